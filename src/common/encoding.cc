/*
 * Converts bytes to and from text as Base64 in two alphabets, as hex, and as percent-encoding. All
 * four public Base64 functions go through one encoder and one decoder, which take the alphabet as
 * a pointer: the standard alphabet is padded and the URL alphabet is not. The decoders reject bad
 * input instead of skipping it, and their Fail messages give the index of the offending input
 * byte.
 */
#include "common/encoding.h"

#include <array>
#include <cstdint>

namespace norvalith {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  // Each full group of three bytes forms a 24-bit value, which is cut into four 6-bit alphabet
  // indices.
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // A tail of one byte yields two symbols and a tail of two bytes yields three; for example "M"
  // (0x4D) gives v=0x4D0000, indices 19 and 16, so "TQ", plus "==" when padded.
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<int8_t, 256> Table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  // Bytes outside the alphabet, including '=', map to -1, so the decoder rejects them wherever
  // they appear.
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  return t;
}

Result<std::string> Decode64(std::string_view in, const char* alphabet, bool padded) {
  static const auto kStdTable = Table(kStd);
  static const auto kURLTable = Table(kURL);
  // The table is chosen by pointer identity, so only kStd or kURL themselves may be passed; any
  // other pointer silently gets the URL table.
  const auto& table = alphabet == kStd ? kStdTable : kURLTable;
  size_t len = in.size();
  // Padded input must be whole 4-symbol groups, and only up to two trailing '=' are stripped; an
  // '=' anywhere else reaches the table as -1 and fails.
  if (padded) {
    if (len % 4 != 0) return Fail("illegal base64 data at input byte {}", len - len % 4);
    if (len >= 1 && in[len - 1] == '=') --len;
    if (len >= 1 && in[len - 1] == '=') --len;
  } else if (len % 4 == 1) {
    return Fail("illegal base64 data at input byte {}", len - 1);
  }
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Bits accumulate six at a time and a byte is emitted whenever eight are available; bits stays
  // below 8 after each step, so only the low bits of acc are ever read.
  for (size_t i = 0; i < len; ++i) {
    const int8_t v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return Fail("illegal base64 data at input byte {}", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For "TQ", the values 19 and 16 fill 12 bits, one byte 0x4D is emitted, and the 4 leftover
    // bits of 16 are zero; "TR" would leave a 1 and fail here.
    return Fail("illegal base64 data at input byte {}", len - 1);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode64(text, kURL, false); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Complete pairs are decoded first, and the high digit is checked before the low one, so the
  // first bad character is the one reported.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0) return Fail("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(text[i]), text[i]);
    if (lo < 0) return Fail("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(text[i + 1]), text[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // An odd trailing character is reported as an invalid byte if it is not hex, otherwise as odd
  // length: "abz" fails on 'z', "abc" fails on length.
  if (text.size() % 2 != 0) {
    if (nibble(text.back()) < 0) {
      return Fail("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(text.back()), text.back());
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Letters and digits are tested by ASCII range, so every byte of a multibyte UTF-8 character is
  // escaped; a space becomes %20.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace norvalith
