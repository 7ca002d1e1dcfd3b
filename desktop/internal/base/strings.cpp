/*
 * Trims, compares, splits, joins, redacts and quotes text held as UTF-8 bytes. Case folding
 * touches ASCII letters only, while trimming and quoting also look at whole code points. Trimming
 * uses its own small decoder, limited to two and three byte characters, and quoting relies on the
 * strict DecodeUtf8. The functions keep no state and return new strings or plain values.
 */
#include "internal/base/strings.h"

#include <algorithm>

namespace velmora::base {
namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Unicode white space outside ASCII: U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsWideSpace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 white-space character that starts s (0 when none).
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return IsSpace(s[0]) ? 1 : 0;
  // Checks the bounds too, so a character cut off at the end of s counts as broken.
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  char32_t c;
  size_t n;
  // The bytes C2 A0 give 0x02 << 6 | 0x20 = 0xA0, a white-space character of length 2.
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    c = char32_t(b0 & 0x1F) << 6 | char32_t(static_cast<unsigned char>(s[1]) & 0x3F);
    n = 2;
  } else if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    c = char32_t(b0 & 0x0F) << 12 | char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 6 |
        char32_t(static_cast<unsigned char>(s[2]) & 0x3F);
    n = 3;
  } else {
    return 0;  // longer characters hold no white space; broken bytes are not white space
  }
  return IsWideSpace(c) ? n : 0;
}

// Length of the UTF-8 white-space character that ends s (0 when none).
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.back()) < 0x80) return IsSpace(s.back()) ? 1 : 0;
  // The match must fill all n bytes. For E3 80 80 (U+3000) the two-byte try starts on a
  // continuation byte and gives 0; the three-byte try gives 3.
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return std::string(s);
}

// Bytes of multi-byte characters pass through unchanged, so the length stays the same.
std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// substr clamps to the end of s, so a prefix longer than s compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a longer suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" split at "," gives "a", "" and "b". An empty s gives one empty
// string, so the result has at least one element.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start each time without moving on, and the loop would never
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Copies the text up to and including each key, then skips the value: "?access_token=abc&x=1"
// becomes "?access_token=REDACTED&x=1". The key is matched with exact case.
std::string RedactAccessTokens(std::string_view s) {
  static constexpr std::string_view kKey = "access_token=";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(kKey, start);
    if (pos == std::string_view::npos) break;
    size_t value = pos + kKey.size();
    // A backslash also ends the value, which keeps an escaped quote after it intact.
    size_t end = value;
    while (end < s.size() && s[end] != '&' && s[end] != '#' && s[end] != '"' && s[end] != '\'' && s[end] != '\\' &&
           !IsSpace(s[end])) {
      ++end;
    }
    out.append(s.substr(start, value - start));
    // An empty value stays empty.
    if (end > value) out += "REDACTED";
    start = end;
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Code points that print as themselves in a quoted text.
bool Printable(char32_t cp) {
  if (cp < 0xa0) return false;  // C1 controls
  if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2060 && cp <= 0x2064)) return false;
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xfffe) == 0xfffe || (cp >= 0xfff9 && cp <= 0xfffb)) return false;
  return true;
}

}  // namespace

// i must be below s.size(), since the first byte is read unchecked. codePoint is written only on
// success.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* codePoint) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t cp;
  // Lead bytes C0, C1 and F5 upwards begin no valid sequence and fall through to 0.
  if (c < 0x80) {
    n = 1;
    cp = c;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, which is
  // below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  if (codePoint) *codePoint = cp;
  return n;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // A continue here moves the for loop on to the next byte; default leaves the switch for the
      // handling below.
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Skips a single byte, so a valid sequence right after a broken one is still found.
      ++i;
      continue;
    }
    if (Printable(cp)) {
      out.append(s.substr(i, n));
    } else {
      bool wide = cp > 0xffff;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace velmora::base
