/*
 * Turns Json values into text and text into Json values, and looks up object keys without regard
 * to case. Writing recurses through Write, which appends to one output string and hands texts and
 * keys to AppendJsonString and doubles to AppendFloat. Reading uses one Reader per text: its
 * methods share the position at_, each starts on the first byte of its construct and, on success,
 * leaves at_ just past it. A failure is recorded with its position, and false then travels up to
 * Document, which builds the error.
 */
#include "internal/base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/base/strings.h"

namespace velmora::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i) { return DecodeUtf8(s, i); }

// Without a precision, to_chars gives the shortest digits that read back as the same double. A
// whole value gets no fraction: 3.0 is written as 3, which ParseJson returns as an integer.
void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no form for these; write null like a failed value
    out += "null";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  // Very small and very large values use an exponent: 0.000001 stays fixed, 1e21 becomes 1e+21.
  // Zero is excluded because it is below the lower bound but should be a plain 0.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  r = exp ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {  // e-07 -> e-7, as the usual JSON writers print it
    auto e = s.find('e');
    // to_chars pads the exponent to two digits. In "1e-07" the 'e' is at 1, so the zero at 3 is
    // removed; in "1e+21" that place holds a 2 and nothing changes.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
}

void Newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// depth is the nesting level of v itself: its items are indented one level deeper and its closing
// bracket returns to depth. A negative indent gives compact text, while zero still breaks lines
// but adds no spaces.
void Write(std::string& out, const Json& v, const JsonStyle& st, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>(), st.escapeHtml);
      return;
    // JSON has no binary form, so such a value is written as null.
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      // Empty containers return early so that they stay on one line even with indentation.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (st.indent >= 0) Newline(out, st.indent, depth + 1);
        Write(out, item, st, depth + 1);
      }
      if (st.indent >= 0) Newline(out, st.indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers into v allow sorting without copying keys or whole subtrees; they hold because v
      // is not changed while it is written.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (st.sortKeys) {
        // Keys compare byte by byte, so "B" comes before "a".
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out += ',';
        first = false;
        if (st.indent >= 0) Newline(out, st.indent, depth + 1);
        AppendJsonString(out, *key, st.escapeHtml);
        out += st.indent >= 0 ? ": " : ":";
        Write(out, *value, st, depth + 1);
      }
      if (st.indent >= 0) Newline(out, st.indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  // Room for the text at once, growing by at least half each time: an exact
  // reserve per text would copy the whole output again for every text.
  if (const size_t need = out.size() + s.size() + 2; need > out.capacity()) {
    // With 990 bytes used of a capacity of 1000, a text of 20 needs 1012 with its quotes, and 1500
    // are reserved. Escapes can make the text longer than this estimate; the appends then grow the
    // string themselves.
    out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
  }
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes out in one append: a
    // stored value of a megabyte is then a copy, not a million appends.
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      // Stops at every byte that may need more than a plain copy: controls, quotes, backslashes,
      // non-ASCII bytes and, when asked for, the three HTML characters.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (escapeHtml && (c == '<' || c == '>' || c == '&'))) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Takes the remaining control characters, and '<', '>' and '&', which end a run just when
        // escapeHtml is set.
        default: AppendU(out, c);
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Each invalid byte becomes one replacement character and the scan moves on by a single
      // byte, so valid text right after it is kept and the output remains valid UTF-8.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals: always escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // The two characters are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte alone tells them
      // apart.
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string WriteJson(const Json& value, const JsonStyle& style) {
  std::string out;
  Write(out, value, style, 0);
  return out;
}

void AppendJson(std::string& out, const Json& value, const JsonStyle& style) { Write(out, value, style, 0); }

namespace {

// A strict JSON reader (RFC 8259). Texts are scanned in runs and copied
// whole, so a document of large texts reads at the speed of a copy; the
// general-purpose reader goes through them byte by byte.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Json> Document() {
    Json value;
    // Skipping the mark moves at_ only, so error positions still count from the start of the whole
    // text.
    if (s_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // a byte order mark
    SkipSpace();
    if (!Value(value, 0)) return Failure();
    SkipSpace();
    // A document is one value: in "1 2" the second number is an error, not ignored.
    if (at_ != s_.size()) {
      Fail("unexpected text after the value");
      return Failure();
    }
    return value;
  }

 private:
  // Object and Array recurse through Value, so this bounds the stack that input can use. The
  // outermost container has depth 1: 1000 nested arrays are read, 1001 are refused.
  static constexpr int kMaxDepth = 1000;

  Error Failure() const { return Error::New("json: " + error_ + " at byte " + std::to_string(errorAt_)); }
  // Returns false so that callers can record and leave in one statement. The first message is
  // kept, with the position where it arose.
  bool Fail(const char* what) {
    if (error_.empty()) {
      error_ = what;
      errorAt_ = at_;
    }
    return false;
  }
  void SkipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  // substr shortens itself at the end of the text, so a cut-off word such as "tru" simply compares
  // unequal.
  bool Literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return Fail("invalid literal");
    at_ += word.size();
    return true;
  }

  // The first byte decides the kind of value. The caller must have skipped white space, and out
  // has no meaning after false.
  bool Value(Json& out, int depth) {
    if (at_ >= s_.size()) return Fail("unexpected end of input");
    switch (s_[at_]) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }

  bool Object(Json& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    out = Json::object();
    ++at_;
    SkipSpace();
    // The empty object is handled before the loop because the loop demands a key each time round;
    // this is what refuses the trailing comma in {"a":1,}.
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (at_ >= s_.size() || s_[at_] != '"') return Fail("expected a key");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (at_ >= s_.size() || s_[at_] != ':') return Fail("expected ':'");
      ++at_;
      SkipSpace();
      Json value;
      if (!Value(value, depth)) return false;
      out[std::move(key)] = std::move(value);  // a repeated key keeps its place and takes the last value
      SkipSpace();
      if (at_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] == '}') {
        ++at_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(Json& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    out = Json::array();
    ++at_;
    SkipSpace();
    // As with objects, a closing bracket is accepted here but not after a comma: in [1,] it
    // reaches Number and fails as an invalid value.
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      Json value;
      if (!Value(value, depth)) return false;
      out.push_back(std::move(value));
      SkipSpace();
      if (at_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] == ']') {
        ++at_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  // Reads four hex digits of either case, highest first, so "00e9" gives 0xE9. The length is
  // checked once up front, which lets the loop index freely.
  bool Hex4(unsigned& v) {
    if (at_ + 4 > s_.size()) return Fail("unexpected end of input in an escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return Fail("invalid \\u escape");
    }
    return true;
  }

  // Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. Surrogates are not
  // checked here; String must pair or refuse them first.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Decodes a text or key and appends it to out. at_ must be on the opening quote and ends after
  // the closing one.
  bool String(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      size_t run = at_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + at_, run - at_);
      at_ = run;
      if (at_ >= s_.size()) return Fail("unexpected end of input in a text");
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a text");
      if (c >= 0x80) {
        // Multi-byte characters are checked and copied whole; unlike AppendJsonString, which
        // replaces invalid bytes, reading refuses them.
        const size_t n = DecodeUtf8(s_, at_);
        if (n == 0) return Fail("invalid UTF-8 in a text");
        out.append(s_.data() + at_, n);
        at_ += n;
        continue;
      }
      ++at_;  // the backslash
      if (at_ >= s_.size()) return Fail("unexpected end of input in an escape");
      const char e = s_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned hi = 0;
          if (!Hex4(hi)) return false;
          // A low surrogate has meaning only as the second half of a pair, so meeting one first is
          // an error.
          if (hi >= 0xDC00 && hi <= 0xDFFF) return Fail("lone low surrogate in a \\u escape");
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            unsigned lo = 0;
            if (s_.substr(at_, 2) != "\\u") return Fail("lone high surrogate in a \\u escape");
            at_ += 2;
            if (!Hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return Fail("lone high surrogate in a \\u escape");
            AppendUtf8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
          } else {
            AppendUtf8(out, hi);
          }
          break;
        }
        default: return Fail("invalid escape");
      }
    }
  }

  // Checks the JSON grammar first and converts afterwards, since the conversion functions alone
  // would accept forms JSON forbids, such as leading zeros.
  bool Number(Json& out) {
    const size_t start = at_;
    const bool negative = at_ < s_.size() && s_[at_] == '-';
    if (negative) ++at_;
    auto digit = [&] { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; };
    // Value sends every unrecognised first byte here, so this also reports stray characters, hence
    // the general message.
    if (!digit()) return Fail("invalid value");
    // A leading zero stands alone: "01" is read as 0, and the 1 left behind makes the caller fail.
    if (s_[at_] == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    // The spelling decides the type, not the value: 100 is an integer, while 100.0 and 1e2 are
    // doubles.
    bool integral = true;
    if (at_ < s_.size() && s_[at_] == '.') {
      integral = false;
      ++at_;
      if (!digit()) return Fail("invalid number");
      while (digit()) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digit()) return Fail("invalid number");
      while (digit()) ++at_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + at_;
    if (integral) {
      // Negative integers are stored signed and the others unsigned, so code checking the stored
      // type must expect 5 and -5 to differ. One that does not fit falls through to the double
      // below.
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are doubles.
    double v = 0;
    auto r = std::from_chars(first, last, v);
    // An out-of-range result is let through here because from_chars reports overflow and underflow
    // alike and leaves v unset; strtod then separates them: 1e-400 gives 0, 1e400 gives infinity.
    if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return Fail("invalid number");
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero, as the usual readers do; too large is refused.
      v = std::strtod(std::string(first, last).c_str(), nullptr);
      if (!std::isfinite(v)) return Fail("number out of range");
    }
    out = v;
    return true;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view s_;
  size_t at_ = 0;
  // Empty means that nothing has failed yet; Fail relies on this to keep the first error.
  std::string error_;
  size_t errorAt_ = 0;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) { return Reader(text).Document(); }

// An exact match wins over a folded one: with "ID" and "id" present, "id" finds its own entry,
// while "Id" finds whichever comes first in the object's order. The result points into obj and is
// null when nothing matches or obj is not an object.
const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &exact.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Folding goes byte by byte and never changes the length, so keys of another length cannot
    // match.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &it.value();
  }
  return nullptr;
}

}  // namespace velmora::base
