#include "internal/native/deeplinks.h"

#include "internal/base/strings.h"

namespace velmora::native {

std::vector<std::string> ExtractDeepLinks(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (base::HasPrefix(base::ToLower(base::TrimSpace(arg)), "velmora://")) links.push_back(arg);
  }
  return links;
}

}  // namespace velmora::native
