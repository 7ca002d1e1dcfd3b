// Test helper: fills every field of a record with a value distinct from the
// others (texts carrying "<&>"), so a key read into the wrong field shows in
// a round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/json_text.h"

namespace velmora::base {

class DistinctFiller {
 public:
  void operator()(const char* key, std::string& v, OmitEmpty = {}) { v = std::string(key) + "<&>" + std::to_string(n_++); }
  void operator()(const char*, bool& v) { v = (n_++ % 2) == 0; }
  void operator()(const char*, int64_t& v) { v = (n_++) * 1000000007LL; }
  void operator()(const char* key, std::vector<std::string>& v) { v = {std::string(key), std::to_string(n_++)}; }
  template <JsonRecord R>
  void operator()(const char*, R& v) {
    VisitFields(*this, v);
  }
  template <JsonRecord R>
  void operator()(const char*, std::optional<R>& v) {
    v.emplace();
    VisitFields(*this, *v);
  }

 private:
  int64_t n_ = 1;
};

template <JsonRecord T>
T FilledRecord() {
  T r{};
  DistinctFiller f;
  VisitFields(f, r);
  return r;
}

// The record written as JSON text and read back.
template <JsonRecord T>
Result<T> RoundTrip(const T& r) {
  auto parsed = ParseJson(WriteJson(ToJson(r)));
  if (!parsed.ok()) return parsed.error();
  return FromJson<T>(*parsed);
}

}  // namespace velmora::base
