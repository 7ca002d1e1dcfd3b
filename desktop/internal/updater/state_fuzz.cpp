// Fuzzes the update state file: any file decodes or gives an error; a state
// that decodes writes a file that decodes back to the same state; and the
// version order that start-up applies to its versions is a consistent order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/updater/state.h"
#include "internal/updater/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::updater;
  State state;
  if (DecodeState(std::string_view(reinterpret_cast<const char*>(data), size), state)) return 0;
  const std::string file = EncodeState(state);
  State again;
  if (DecodeState(file, again)) std::abort();
  if (!(again == state) || EncodeState(again) != file) std::abort();

  const std::string& a = state.currentVersion;
  const std::string& b = state.latestVersion;
  const int ab = CompareVersions(a, b);
  if (ab < -1 || ab > 1 || CompareVersions(b, a) != -ab) std::abort();
  if (CompareVersions(a, a) != 0) std::abort();
  return 0;
}
