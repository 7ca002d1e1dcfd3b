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

}  // namespace velmora::base
