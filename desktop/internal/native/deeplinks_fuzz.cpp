// Fuzzes deep-link extraction over a command line (arguments split at NUL
// bytes): the links come out unchanged, in order, and only from the arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/native/deeplinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);

  auto links = velmora::native::ExtractDeepLinks(args);
  size_t at = 0;
  for (const auto& link : links) {
    while (at < args.size() && args[at] != link) ++at;
    if (at == args.size()) std::abort();
    ++at;
  }
  return 0;
}
