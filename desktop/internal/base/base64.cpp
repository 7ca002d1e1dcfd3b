/*
 * Converts between raw bytes and padded base64 text, three bytes to four characters. Encoding
 * indexes the alphabet directly; decoding uses a reverse table built from that same alphabet at
 * compile time, so the two directions cannot drift apart. Decoding skips line breaks but rejects
 * other foreign characters and incomplete or misplaced padding.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace velmora::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> t{};
  // Zero is the value of "A", so unused entries need -1 to stand out as illegal.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

Error Illegal(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The writes below fill
  // exactly this size.
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A lone byte 0x4D becomes 0x4D0000, whose top sextets are 19 and 16, giving "TQ==". The
    // missing low bytes count as zero.
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;      // sextets in the current quantum
  int padding = 0;   // "=" seen in the current quantum
  bool ended = false;  // a padded quantum closed the data
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Skipped breaks still advance i, so error positions refer to the original text.
    if (c == '\r' || c == '\n') continue;
    if (ended) return Illegal(i);
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (have < 2) return Illegal(i);
      ++padding;
      ++have;
      if (have == 4) ended = true;
      continue;
    }
    // Data after padding inside a group is illegal, as in "TQ=A".
    if (padding > 0) return Illegal(i);
    const int8_t v = kReverse[c];
    if (v < 0) return Illegal(i);
    quantum = (quantum << 6) | uint32_t(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>((quantum >> 8) & 0xFF));
      out.push_back(static_cast<char>(quantum & 0xFF));
      quantum = 0;
      have = 0;
    }
  }
  if (ended) {
    // Padding added no bits, so the sextets are shifted into place here: "TQ==" holds 1232, and
    // 1232 << 12 is 0x4D0000, whose top byte is 0x4D.
    quantum <<= 6 * padding;
    out.push_back(static_cast<char>(quantum >> 16));
    if (padding == 1) out.push_back(static_cast<char>((quantum >> 8) & 0xFF));
    return out;
  }
  // A group left short, such as "TQ" or "TQ=", is an error placed at the end of the text; padding
  // is required.
  if (have != 0) return Illegal(text.size());
  return out;
}

}  // namespace velmora::base
