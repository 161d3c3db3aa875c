/*
 * Checks the QR page helpers end to end. QRPNG must produce a 256 by 256 PNG that zbarimg, run as
 * a separate program, decodes back to the exact URL. RenderQRHTML must escape every piece of text
 * it inserts, embed the image as a base64 data URL, add a warning paragraph only when one is
 * given, and refuse an empty image. WriteQRHTMLFile writes qr/<name>.html under the store with
 * mode 0600, replacing earlier content, and DeleteQRHTMLFile removes it without complaint when it
 * is absent.
 */
#include "identity/qr_page.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvalith::identity {
namespace {

// Reads a whole file as raw bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes a PNG with zbarimg, an implementation none of us wrote.
std::string Scan(const std::string& png) {
  // The PNG goes to a fixed file in gtest's temp directory; --raw prints only the decoded text and
  // -q drops status lines. If the command cannot be started, the result is empty and the
  // comparison fails.
  const std::string path = testing::TempDir() + "/qr-scan.png";
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  if (FILE* p = popen(("zbarimg --raw -q " + path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  // The file is removed before returning, and the trailing newlines zbarimg prints are trimmed so
  // the text compares exactly.
  std::remove(path.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QRPNG, Is256SquareAndScansBackToTheText) {
  // A link-sized URL, with 04 plus 128 hex digits for the key and a UUID nonce, so the code must
  // hold a long payload.
  const std::string url =
      "http://127.0.0.1:18080/pages/apply/agentvc?fields=%7B%22agent_pubkey%22%3A%2204" + std::string(128, 'a') +
      "%22%2C%22nonce%22%3A%2212345678-1234-4123-8123-123456789abc%22%7D";
  auto png = QRPNG(url);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Reads four bytes as a big-endian number, the byte order PNG uses.
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  // Offset 16 skips the 8-byte signature plus the IHDR chunk's 4-byte length and 4-byte type.
  EXPECT_EQ(be32(16), 256);  // IHDR width
  EXPECT_EQ(be32(20), 256);  // IHDR height
  EXPECT_EQ(Scan(*png), url);
}

TEST(QRPage, EscapesEveryInsertedText) {
  // The title goes into the title tag, the heading and the image alt text, so each spot must show
  // it escaped; one step carries a tag to prove that steps are escaped too.
  auto html = RenderQRHTML("a<b&c", "<i>sub</i>", "\x89PNG", "ABCD-EF01-2345", {"扫码 <script>", "确认"}, "");
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<title>a&lt;b&amp;c</title>"), std::string::npos);
  EXPECT_NE(html->find("<h2>a&lt;b&amp;c</h2>"), std::string::npos);
  EXPECT_NE(html->find("alt=\"a&lt;b&amp;c\""), std::string::npos);
  EXPECT_NE(html->find("<li>扫码 &lt;script&gt;</li>\n<li>确认</li>"), std::string::npos);
  EXPECT_EQ(html->find("<script"), std::string::npos);
  EXPECT_EQ(html->find("<i>"), std::string::npos);
  // The four image bytes, base64-encoded, give iVBORw==.
  EXPECT_NE(html->find("src=\"data:image/png;base64,iVBORw==\""), std::string::npos);
  EXPECT_NE(html->find("公钥指纹：<strong>ABCD-EF01-2345</strong>"), std::string::npos);
  EXPECT_EQ(html->find("class=\"warning\""), std::string::npos);
  // No http anywhere means the page refers to nothing outside itself.
  EXPECT_EQ(html->find("http"), std::string::npos);  // nothing to fetch

  auto warned = RenderQRHTML("t", "s", "x", "f", {}, "请勿将二维码发送给第三方。");
  // With no steps, the list is still rendered, empty.
  EXPECT_NE(warned->find("<ol class=\"steps\">\n</ol>"), std::string::npos);
  EXPECT_NE(warned->find("<p class=\"warning\">请勿将二维码发送给第三方。</p>"), std::string::npos);
  EXPECT_EQ(RenderQRHTML("t", "s", "", "f", {}, "").error().message(), "qr html: empty qr image");
}

TEST(QRPage, WriteReplacesAndDeleteIsQuiet) {
  char tmpl[] = "/tmp/qrpage-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  storage::AgentStore store("agent-1", dir);
  auto first = WriteQRHTMLFile(store, "link", "first", "s", "png", "f", {"one"}, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The file lands at qr/<name>.html under the store's base path.
  EXPECT_EQ(*first, store.BasePath() + "/qr/link.html");
  auto second = WriteQRHTMLFile(store, "link", "second", "s", "png", "f", {}, "");
  ASSERT_TRUE(second.has_value());
  const std::string text = ReadFile(*second);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(second->c_str(), &st), 0);
  // Only the owner may read or write the page.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DeleteQRHTMLFile(store, "link");
  EXPECT_FALSE(std::filesystem::exists(*second));
  DeleteQRHTMLFile(store, "revoke");  // nothing there: nothing happens
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvalith::identity
