/*
 * Serialises nlohmann JSON values by walking them directly instead of calling dump, so every
 * string and key passes through AppendQuoted's escaping. Write recurses through objects and arrays
 * in each container's own iteration order and hands only null, booleans and numbers to dump.
 * ValidSequenceLength is the single UTF-8 check behind both AppendQuoted and ValidUTF8, so both
 * accept and reject exactly the same byte sequences.
 */
#include "common/json.h"

#include <cstdint>

#include "common/encoding.h"

namespace norvalith::json {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if the byte at
// i does not start a valid, shortest-form, non-surrogate sequence.
size_t ValidSequenceLength(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t rest = s.size() - i;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 are excluded because they could only start overlong forms; C3 A9 decodes to
  // 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (rest < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (rest < 3) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    // The range for the second byte excludes overlong forms after 0xE0 and UTF-16 surrogates after
    // 0xED.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (rest < 4) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    // After 0xF0 the range excludes overlong forms, and after 0xF4 it stops at U+10FFFF; lead
    // bytes from 0xF5 up fall through to the final reject.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
    return 4;
  }
  return 0;
}

// One template serves both Record and Map, so member order is whatever the container iterates:
// insertion order or sorted keys.
template <typename J>
void Write(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, it.key());
        out.push_back(':');
        Write(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Write(out, e);
      }
      out.push_back(']');
      return;
    }
    // Strings go through AppendQuoted instead of dump so that the HTML-safe escapes apply.
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      out.push_back('"');
      out += Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      out.push_back('"');
      return;
    }
    // Written as null so that the output stays valid JSON.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    default:
      out += v.dump();  // null, booleans and numbers
      return;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = ValidSequenceLength(s, i, &cp);
    // An invalid byte is replaced and skipped on its own, so the next byte is examined afresh and
    // may start a valid sequence.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are line terminators in JavaScript source, so they are escaped even though
    // JSON allows them raw.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = ValidSequenceLength(s, i, &cp);
    if (n == 0) {
      // The raw three-byte UTF-8 form of U+FFFD is written once per rejected byte, so each bad
      // byte grows the output by two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Encode(const Record& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string Encode(const Map& value) {
  std::string out;
  Write(out, value);
  return out;
}

}  // namespace norvalith::json
