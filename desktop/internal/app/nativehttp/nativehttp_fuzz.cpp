// Fuzzes the page's DoHTTPRequest argument: any JSON text decodes and is
// checked, or gives an error, without sending anything. A request that passes
// carries nothing that could break the request line or the headers, and has a
// time limit the transfer can count down.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "internal/app/nativehttp/nativehttp.h"

namespace {

bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::app::nativehttp;
  auto request = ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok()) return 0;
  auto prepared = PrepareRequest(*request, "Velmora Desktop (Windows) 1.0.0", Limits{});
  if (!prepared.ok()) return 0;

  if (!Printable(prepared->wireURL) || !Printable(prepared->method)) std::abort();
  std::set<std::string> names;
  int userAgents = 0;
  for (const auto& [name, value] : prepared->headers) {
    if (!Printable(name) || name.find(':') != std::string::npos || !names.insert(name).second) std::abort();
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") std::abort();
    if (name == "User-Agent") ++userAgents;
  }
  if (userAgents != 1) std::abort();
  if (prepared->timeout <= std::chrono::milliseconds::zero()) std::abort();
  // The transfer's deadline: UndefinedBehaviorSanitizer stops an overflow here.
  volatile auto deadline = std::chrono::steady_clock::now() + prepared->timeout;
  (void)deadline;
  return 0;
}
