// Small text helpers shared by every module (ASCII semantics).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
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
