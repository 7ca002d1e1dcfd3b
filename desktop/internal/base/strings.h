// Small text helpers shared by every module (ASCII semantics).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// Without white space at either end: ASCII white space and the Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), as "trimmed" means for links, URLs and settings.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Replaces the value of every "access_token=" parameter (up to "&", "#", a
// quote or white space) with "REDACTED", so URLs can be logged without tokens.
std::string RedactAccessTokens(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0 when
// the bytes there are not one; the code point goes to codePoint when given.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* codePoint = nullptr);

// The text in double quotes with Go-style escapes (the "%q" form of messages):
// \" and \\, \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as
// \xHH, non-printing code points as \uHHHH; printable UTF-8 is kept.
std::string Quote(std::string_view s);

}  // namespace velmora::base
