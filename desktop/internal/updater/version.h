// Version comparison of the update feed: dotted numbers with an optional
// pre-release after "-" and build metadata after "+" (dropped).
#pragma once

#include <string_view>

namespace velmora::updater {

// -1 when a is older than b, 0 when they are the same version, 1 when newer.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace velmora::updater
