/*
 * Orders two version texts by parsing each into a list of numbers and a list of pre-release
 * identifiers, then comparing the lists from left to right. Numbers decide first; the pre-release
 * is looked at only when they are all equal. Malformed parts never cause an error: they count as 0
 * or are compared as text, so any two inputs get an answer.
 */
#include "internal/updater/version.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace velmora::updater {
namespace {

struct ParsedVersion {
  std::vector<int64_t> numbers;
  std::vector<std::string> prerelease;
};

// The number formed by the leading ASCII digits; 0 when there are none or it overflows.
int64_t NumericPrefix(std::string_view s) {
  int64_t value = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    // Tested before the multiplication, because signed overflow is undefined behaviour in C++.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<int64_t> SplitNumericIdentifiers(std::string_view core) {
  std::vector<int64_t> out;
  for (const auto& part : base::Split(base::TrimSpace(core), ".")) out.push_back(NumericPrefix(part));
  return out;
}

std::vector<std::string> SplitPrereleaseIdentifiers(std::string_view pre) {
  std::string trimmed = base::TrimSpace(pre);
  // A bare trailing dash therefore means no pre-release: "1.2.3-" equals "1.2.3".
  if (trimmed.empty()) return {};
  return base::Split(trimmed, ".");
}

ParsedVersion ParseSemver(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::string s = base::TrimSpace(v);
  if (s.empty()) return {};
  // The views below point into s, so it must live until both splits are done; the returned lists
  // own their contents.
  std::string_view rest(s);
  // Build metadata goes first, so that a dash inside it, as in "1.2.3+a-b", does not start a
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  std::string_view core = rest, pre;
  // Only the first dash splits; "1.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
  }
  return {SplitNumericIdentifiers(core), SplitPrereleaseIdentifiers(pre)};
}

// Only ASCII digits and fitting a signed 64-bit integer.
bool NumericIdentifier(std::string_view s, int64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Digits too long for 64 bits count as text and so rank above every number that fits.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

int ComparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  // A release is newer than its own pre-releases.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    std::string x = base::TrimSpace(a[i]), y = base::TrimSpace(b[i]);
    if (x == y) continue;
    int64_t nx = 0, ny = 0;
    bool xNum = NumericIdentifier(x, nx), yNum = NumericIdentifier(y, ny);
    if (xNum && yNum) {
      if (nx != ny) return nx < ny ? -1 : 1;
      // Different texts can be the same number, as "01" and "1" are, so the next identifier
      // decides.
      continue;
    }
    if (xNum) return -1;
    if (yNum) return 1;
    return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  ParsedVersion pa = ParseSemver(a), pb = ParseSemver(b);
  size_t n = std::max(pa.numbers.size(), pb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter list is filled up with zeros, which makes "1.2" equal to "1.2.0".
    int64_t x = i < pa.numbers.size() ? pa.numbers[i] : 0;
    int64_t y = i < pb.numbers.size() ? pb.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePrerelease(pa.prerelease, pb.prerelease);
}

}  // namespace velmora::updater
