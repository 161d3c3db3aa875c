/*
 * Renders text as a QR PNG and wraps that image in a standalone HTML page. QRPNG encodes with
 * libqrencode at error-correction level M. It then scales the module grid plus a quiet zone onto a
 * 256 by 256 grayscale image, which libpng writes into a string. RenderQRHTML escapes every caller
 * text and embeds the PNG as a base64 data URL. WriteQRHTMLFile stores the page under the agent's
 * qr directory with mode 0600, and DeleteQRHTMLFile removes it quietly.
 */
#include "identity/qr_page.h"

#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/encoding.h"
#include "logger/logger.h"
#include "storage/atomic_write.h"

namespace norvalith::identity {
namespace {

constexpr int kImageSize = 256;
constexpr int kQuietZone = 4;  // modules on each side

// Styles are inline and the image is a data URL, so the page works offline.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{title}</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f5f5f5;font-family:-apple-system,"Microsoft YaHei",sans-serif}
.card{background:#fff;border-radius:16px;padding:40px;box-shadow:0 4px 24px rgba(0,0,0,.08);text-align:center;max-width:400px}
h2{font-size:20px;color:#333;margin:0 0 8px}
.sub{font-size:14px;color:#888;margin:0 0 24px}
.qr-img{width:240px;height:240px;image-rendering:pixelated}
.fingerprint{background:#f0f7ff;border-radius:8px;font-size:14px;padding:12px;margin:20px 0}
.fingerprint strong{font-family:monospace;font-size:16px;color:#1a73e8;letter-spacing:2px}
.steps{text-align:left;font-size:13px;color:#666;line-height:1.8}
.warning{font-size:12px;color:#e53935}
</style>
</head>
<body>
<div class="card">
)";

// libpng write callback: appends each chunk to the std::string passed as the io pointer.
void AppendPNG(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Nothing is buffered outside the string, so there is nothing to flush.
void FlushPNG(png_structp) {}

}  // namespace

// Only the five characters & < > " ' are replaced; every other byte, UTF-8 included, is copied
// unchanged. For example, a<b becomes a&lt;b.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> QRPNG(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return Fail("qr encode: {}", std::strerror(errno));
  const int modules = code->width + 2 * kQuietZone;
  // Each module needs at least one pixel. A 25-module symbol plus the quiet zone is 33 modules,
  // which fits; anything over 256 is refused.
  if (modules > kImageSize) return Fail("qr encode: text too long for a {} px image", kImageSize);

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return Fail("qr png: cannot allocate");
  }
  std::vector<png_byte> row(kImageSize);
  // libpng jumps back here on a write error, and the partial image in out is discarded.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail("qr png: encoding failed");
  }
  png_set_write_fn(png, &out, AppendPNG, FlushPNG);
  png_set_IHDR(png, info, kImageSize, kImageSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kImageSize; ++y) {
    // Maps pixels to modules by integer scaling. With 33 modules, x=31 gives 31*33/256-4 = -1
    // (quiet zone) and x=32 gives 0, the first module.
    const int my = y * modules / kImageSize - kQuietZone;
    for (int x = 0; x < kImageSize; ++x) {
      const int mx = x * modules / kImageSize - kQuietZone;
      const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                        (code->data[my * code->width + mx] & 1);
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<std::string> RenderQRHTML(std::string_view title, std::string_view subtitle, std::string_view png,
                                 std::string_view fingerprint, const std::vector<std::string>& steps,
                                 std::string_view warning) {
  // An empty image is refused before any HTML is built.
  if (png.empty()) return Fail("qr html: empty qr image");
  const std::string safe_title = EscapeHTML(title);
  std::string html(kHead);
  // Replaces the single {title} placeholder in kHead; 7 is the length of "{title}".
  html.replace(html.find("{title}"), 7, safe_title);
  html += "<h2>" + safe_title + "</h2>\n";
  html += "<p class=\"sub\">" + EscapeHTML(subtitle) + "</p>\n";
  // The escaped title is reused as the image's alt text.
  html += "<img class=\"qr-img\" src=\"data:image/png;base64," + Base64Encode(png) + "\" alt=\"" + safe_title + "\"/>\n";
  html += "<div class=\"fingerprint\">公钥指纹：<strong>" + EscapeHTML(fingerprint) + "</strong></div>\n";
  html += "<ol class=\"steps\">\n";
  for (const auto& step : steps) html += "<li>" + EscapeHTML(step) + "</li>\n";
  html += "</ol>\n";
  if (!warning.empty()) html += "<p class=\"warning\">" + EscapeHTML(warning) + "</p>\n";
  html += "</div>\n</body>\n</html>\n";
  return html;
}

std::string QRHTMLPath(const storage::AgentStore& store, std::string_view page) {
  // Example: base path /a and page "apply" give /a/qr/apply.html.
  return store.BasePath() + "/qr/" + std::string(page) + ".html";
}

Result<std::string> WriteQRHTMLFile(const storage::AgentStore& store, std::string_view page, std::string_view title,
                                    std::string_view subtitle, std::string_view png, std::string_view fingerprint,
                                    const std::vector<std::string>& steps, std::string_view warning) {
  auto html = RenderQRHTML(title, subtitle, png, fingerprint, steps, warning);
  if (!html) return std::unexpected(html.error());
  const std::string path = QRHTMLPath(store, page);
  // Written through storage::AtomicWrite with permission bits 0600, so only the owner can read and
  // write it.
  if (auto s = storage::AtomicWrite(path, *html, 0600); !s) return Wrapf("qr html: write", s.error());
  return path;
}

void DeleteQRHTMLFile(const storage::AgentStore& store, std::string_view page) {
  const std::string path = QRHTMLPath(store, page);
  struct stat st {};
  // A path that stat cannot see returns silently; only a failed remove is logged, at debug level.
  if (::stat(path.c_str(), &st) != 0) return;
  if (std::remove(path.c_str()) != 0) logger::Debug("qr html: delete {} failed: {}", path, std::strerror(errno));
}

}  // namespace norvalith::identity
