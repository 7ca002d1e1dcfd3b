// Plain records to and from JSON objects. A record lists its fields once, in
// key order, with a VisitFields function found by argument-dependent lookup:
//
//   template <typename V>
//   void VisitFields(V& v, Session& r) { v("id", r.id); v("includeAudio", r.includeAudio); ... }
//
// Field types: std::string, bool, int64_t, std::vector<std::string>, maps of
// texts (keys in sorted order), times (UTC RFC 3339 text with up to nine
// fractional digits), nested records, lists of records and std::optional<record>
// (left out when absent). Passing kOmitEmpty after a text field leaves the key
// out while the text is empty.
//
// Reading follows the usual JSON decoder rules: keys match exactly or else
// ignoring ASCII case, unknown keys are ignored, missing keys and null leave
// the field as it was, and a value of the wrong type is an error.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/time.h"

namespace velmora::base {

struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

namespace json_record {
struct Probe {
  template <typename... A>
  void operator()(A&&...) {}
};
}  // namespace json_record

template <typename T>
concept JsonRecord = requires(json_record::Probe& p, T& r) { VisitFields(p, r); };

template <JsonRecord T>
Json ToJson(const T& record);
template <JsonRecord T>
Error FromJson(const Json& json, T& record);

namespace json_record {

class Writer {
 public:
  Json out = Json::object();

  void operator()(const char* key, const std::string& v) { out[key] = v; }
  void operator()(const char* key, const std::string& v, OmitEmpty) {
    if (!v.empty()) out[key] = v;
  }
  void operator()(const char* key, bool v) { out[key] = v; }
  void operator()(const char* key, int64_t v) { out[key] = v; }
  void operator()(const char* key, const std::vector<std::string>& v) {
    Json list = Json::array();
    for (const auto& s : v) list.push_back(s);
    out[key] = std::move(list);
  }
  void operator()(const char* key, const std::map<std::string, std::string>& v) {
    Json map = Json::object();
    for (const auto& [k, s] : v) map[k] = s;
    out[key] = std::move(map);
  }
  void operator()(const char* key, const Time& v) { out[key] = FormatRfc3339NanoUtc(v); }
  template <JsonRecord R>
  void operator()(const char* key, const R& v) {
    out[key] = ToJson(v);
  }
  template <JsonRecord R>
  void operator()(const char* key, const std::optional<R>& v) {
    if (v) out[key] = ToJson(*v);
  }
  template <JsonRecord R>
  void operator()(const char* key, const std::vector<R>& v) {
    Json list = Json::array();
    for (const auto& r : v) list.push_back(ToJson(r));
    out[key] = std::move(list);
  }
};

// Kind of a JSON value in decoder error texts.
inline const char* Kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

class Reader {
 public:
  Reader(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  Error error;

  void operator()(const char* key, std::string& v, OmitEmpty = {}) {
    const Json* j = Find(key);
    if (!j) return;
    if (!j->is_string()) return Mismatch(key, *j, "string");
    v = j->get<std::string>();
  }
  void operator()(const char* key, bool& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (!j->is_boolean()) return Mismatch(key, *j, "bool");
    v = j->get<bool>();
  }
  void operator()(const char* key, int64_t& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (j->type() == Json::value_t::number_integer) {
      v = j->get<int64_t>();
    } else if (j->type() == Json::value_t::number_unsigned &&
               j->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v = static_cast<int64_t>(j->get<uint64_t>());
    } else {
      Mismatch(key, *j, "int64");
    }
  }
  void operator()(const char* key, std::vector<std::string>& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (!j->is_array()) return Mismatch(key, *j, "list of strings");
    std::vector<std::string> out;
    for (const auto& item : *j) {
      if (!item.is_string()) return Mismatch(key, item, "list of strings");
      out.push_back(item.get<std::string>());
    }
    v = std::move(out);
  }
  // Every value must be a text (null included: it is not one).
  void operator()(const char* key, std::map<std::string, std::string>& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (!j->is_object()) return Mismatch(key, *j, "map of strings");
    std::map<std::string, std::string> out = v;
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (!it.value().is_string()) {
        std::string entry = Path(key) + "[";
        AppendJsonString(entry, it.key());
        error = Error::New(std::string("json: cannot unmarshal ") + Kind(it.value()) + " into field " + entry +
                           "] of type string");
        return;
      }
      out[it.key()] = it.value().get<std::string>();
    }
    v = std::move(out);
  }
  void operator()(const char* key, Time& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (!j->is_string()) return Mismatch(key, *j, "RFC 3339 time");
    auto t = ParseRfc3339(j->get_ref<const std::string&>());
    if (!t.ok()) {
      error = Error::Wrap("json: field " + Path(key) + ": ", t.error());
      return;
    }
    v = *t;
  }
  template <JsonRecord R>
  void operator()(const char* key, R& v) {
    const Json* j = Find(key);
    if (!j) return;
    Nested(key, *j, v);
  }
  template <JsonRecord R>
  void operator()(const char* key, std::vector<R>& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (!j->is_array()) return Mismatch(key, *j, "list of objects");
    std::vector<R> out;
    for (const auto& item : *j) {
      R r{};
      if (!item.is_null()) Nested(key, item, r);
      if (!error.ok()) return;
      out.push_back(std::move(r));
    }
    v = std::move(out);
  }
  template <JsonRecord R>
  void operator()(const char* key, std::optional<R>& v) {
    const Json* j = Find(key);
    if (!j) return;
    R r{};
    if (v) r = *v;
    Nested(key, *j, r);
    if (error.ok()) v = std::move(r);
  }

 private:
  const Json* Find(const char* key) const {
    if (!error.ok()) return nullptr;
    const Json* j = FindKeyFold(obj_, key);
    return (j && !j->is_null()) ? j : nullptr;
  }
  std::string Path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  void Mismatch(const char* key, const Json& j, const char* want) {
    error = Error::New(std::string("json: cannot unmarshal ") + Kind(j) + " into field " + Path(key) + " of type " + want);
  }
  template <JsonRecord R>
  void Nested(const char* key, const Json& j, R& v) {
    if (!j.is_object()) return Mismatch(key, j, "object");
    Reader inner(j, Path(key));
    VisitFields(inner, v);
    error = inner.error;
  }

  const Json& obj_;
  std::string path_;
};

}  // namespace json_record

// Every field of the record, in its order (optional and kOmitEmpty fields only when set).
template <JsonRecord T>
Json ToJson(const T& record) {
  json_record::Writer w;
  // The writer only reads; VisitFields takes a mutable record so one listing serves both directions.
  VisitFields(w, const_cast<T&>(record));
  return std::move(w.out);
}

// Fills record from an object (null leaves it unchanged).
template <JsonRecord T>
Error FromJson(const Json& json, T& record) {
  if (json.is_null()) return Error();
  if (!json.is_object()) return Error::New(std::string("json: cannot unmarshal ") + json_record::Kind(json) + " into object");
  json_record::Reader r(json, "");
  VisitFields(r, record);
  return r.error;
}

template <JsonRecord T>
Result<T> FromJson(const Json& json) {
  T record{};
  if (Error err = FromJson(json, record)) return err;
  return record;
}

}  // namespace velmora::base
