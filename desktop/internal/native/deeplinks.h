// Deep links handed to the program on its command line.
#pragma once

#include <string>
#include <vector>

namespace velmora::native {

// The arguments, unchanged and in order, whose trimmed, lower-cased form
// begins with "velmora://".
std::vector<std::string> ExtractDeepLinks(const std::vector<std::string>& args);

}  // namespace velmora::native
