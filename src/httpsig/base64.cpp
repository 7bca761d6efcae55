/*
 * Encodes three bytes at a time into four characters, and decodes through a table built at compile
 * time from the same alphabet, so the two directions agree. Decoding and the check both strip the
 * padding first and then look up each character, which keeps their verdicts the same.
 */
#include "httpsig/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ciconfig::httpsig {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so -1 marks the bytes outside the alphabet, '=' among them.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

// The characters of `text` before its padding, or nullopt when the padding or the length is
// not that of an encoding: padding, when present, must complete the last group of four.
std::optional<std::string_view> Unpadded(std::string_view text) {
  size_t end = text.size();
  size_t padding = 0;
  // At most two are stripped; a third stays in the data and fails the table lookup, so "A===" is
  // refused.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  // A lone last character carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  return text.substr(0, end);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  Base64Append(out, bytes);
  return out;
}

void Base64Append(std::string& out, std::string_view bytes) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The single byte 0x41 gives n = 0x410000 and indices 16 and 16, hence "QQ==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

std::optional<std::string> Base64Decode(std::string_view text) {
  const std::optional<std::string_view> data = Unpadded(text);
  if (!data) return std::nullopt;
  std::string out(data->size() * 3 / 4, '\0');
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : *data) {
    const int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written are not cleared: they shift off the top of the unsigned value, and the
    // mask below drops those still there.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  out.resize(written);
  return out;
}

bool IsBase64(std::string_view text) {
  const std::optional<std::string_view> data = Unpadded(text);
  return data && std::all_of(data->begin(), data->end(),
                             [](char c) { return kDecode[static_cast<unsigned char>(c)] >= 0; });
}

}  // namespace ciconfig::httpsig
