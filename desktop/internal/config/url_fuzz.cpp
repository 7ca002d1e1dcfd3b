// Fuzzes the configuration URL rules: any text is rejected or read into a
// scheme and host whose parts are consistent with each other.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velmora::config::ParseURL(text);
  if (!parsed) return 0;
  for (char c : parsed->scheme) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  std::string host = parsed->HostName();
  std::string port = parsed->Port();
  if (host.size() > parsed->host.size() || port.size() > parsed->host.size()) std::abort();
  for (char c : port) {
    if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
