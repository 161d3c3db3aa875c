#include "logger/quote.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace norvalith::logger {
namespace {

struct Decoded {
  char32_t rune;
  size_t width;
  bool valid;
};

// Strict UTF-8 decoding: overlong forms, surrogates and code points past
// U+10FFFF are invalid and consume a single byte.
Decoded DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t r = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() <= need) return {0xFFFD, 1, false};
  for (size_t i = 1; i <= need; ++i) {
    const uint8_t c = b(i);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return {0xFFFD, 1, false};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, need + 1, true};
}

// Non-ASCII code points Go does not treat as printable: controls, separators
// other than the ASCII space, format characters, private use, noncharacters
// and the wholly unassigned planes. Scattered unassigned code points inside
// assigned blocks are not listed and print as themselves.
constexpr std::pair<char32_t, char32_t> kNonPrintable[] = {
    {0x80, 0xA0},         {0xAD, 0xAD},         {0x600, 0x605},
    {0x61C, 0x61C},       {0x6DD, 0x6DD},       {0x70F, 0x70F},
    {0x890, 0x891},       {0x8E2, 0x8E2},       {0x1680, 0x1680},
    {0x180E, 0x180E},     {0x2000, 0x200F},     {0x2028, 0x202F},
    {0x205F, 0x2064},     {0x2066, 0x206F},     {0x3000, 0x3000},
    {0xD800, 0xF8FF},     {0xFDD0, 0xFDEF},     {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},     {0xFFFE, 0xFFFF},     {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},   {0x13430, 0x1343F},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},   {0x1FFFE, 0x1FFFF},   {0x2FFFE, 0x2FFFF},
    {0x323B0, 0xE00FF},   {0xE01F0, 0x10FFFF},
};

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return std::ranges::none_of(
      kNonPrintable, [r](const auto& range) { return r >= range.first && r <= range.second; });
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (IsPrint(d.rune)) {
      out.append(text.substr(0, d.width));
    } else {
      switch (d.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<uint32_t>(d.rune));
          } else if (d.rune < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(d.rune));
          }
      }
    }
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace norvalith::logger
