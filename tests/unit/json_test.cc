/*
 * Pins the JSON encoder's output byte for byte: string escaping in AppendQuoted; compact encoding,
 * where Record keeps insertion order and Map sorts keys; binary values as standard base64; and
 * ValidUTF8 replacing each bad byte with U+FFFD.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace norvalith::json {
namespace {

TEST(JSONEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b&c", R"("a\u003cb\u0026c")"},
      {">", R"("\u003e")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"\x7f", "\"\x7f\""},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong form, a surrogate, and a code point past U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(JSONEncode, RecordsKeepOrderMapsSortAndOutputIsCompact) {
  // Map keys sort by byte value, so Alpha comes before beta.
  Map inner = {{"zeta", 1}, {"Alpha", 2}, {"beta", nullptr}};
  Record r;
  r["status"] = "linked";
  r["count"] = -3;
  r["ok"] = true;
  r["map"] = inner;
  r["list"] = Record::array({"x", 1.5});
  EXPECT_EQ(Encode(r), R"({"status":"linked","count":-3,"ok":true,"map":{"Alpha":2,"beta":null,"zeta":1},"list":["x",1.5]})");
  EXPECT_EQ(Encode(Map{{"b", 1}, {"a", Map::object()}}), R"({"a":{},"b":1})");
}

TEST(JSONEncode, BinaryIsStandardBase64) {
  // The bytes 0xfb 0xff 0x00 split into the 6-bit groups 62, 63, 60 and 0, which are +, /, 8 and
  // A.
  Record r = {{"bytes", Record::binary({0xfb, 0xff, 0x00})}};
  EXPECT_EQ(Encode(r), R"({"bytes":"+/8A"})");
}

TEST(JSONEncode, ValidUTF8ReplacesEachBadByte) {
  EXPECT_EQ(ValidUTF8("ok\xff\xfe!"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(ValidUTF8("中"), "中");
}

}  // namespace
}  // namespace norvalith::json
