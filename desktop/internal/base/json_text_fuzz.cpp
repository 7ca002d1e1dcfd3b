// Fuzzes the JSON text writer: whatever a parse accepts, every style of the
// writer gives text that parses back to the same value, and any string (valid
// UTF-8 or not) is written as a JSON string that parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json_text.h"

namespace {

using velmora::base::Json;
using velmora::base::JsonStyle;

void CheckString(std::string_view text, bool escapeHtml) {
  std::string out;
  velmora::base::AppendJsonString(out, text, escapeHtml);
  auto back = velmora::base::ParseJson(out);
  if (!back.ok() || !back->is_string()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckString(text, true);
  CheckString(text, false);

  auto parsed = velmora::base::ParseJson(text);
  if (!parsed.ok()) return 0;
  for (JsonStyle style : {JsonStyle{}, JsonStyle{.indent = 2}, JsonStyle{.escapeHtml = false},
                          JsonStyle{.indent = 2, .escapeHtml = false}}) {
    std::string written = velmora::base::WriteJson(*parsed, style);
    auto back = velmora::base::ParseJson(written);
    if (!back.ok()) std::abort();
    // Numbers compare by value: a whole float is written without a fraction
    // and reads back as an integer.
    if (*back != *parsed) std::abort();
  }
  std::string sorted = velmora::base::WriteJson(*parsed, JsonStyle{.sortKeys = true});
  auto back = velmora::base::ParseJson(sorted);
  if (!back.ok() || back->size() != parsed->size()) std::abort();
  return 0;
}
