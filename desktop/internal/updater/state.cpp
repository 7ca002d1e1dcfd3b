/*
 * Turns the update state into JSON and back through a single list of fields. VisitFields hands
 * each key and member to a visitor, Writer or Reader, whose overloads choose the conversion by the
 * member's type. ToJson and EncodeState go through Writer, while DecodeState parses the text and
 * lets Reader lay the values it finds over the given state. Reader keeps the first error and skips
 * the fields after it, so fields visited earlier stay changed.
 */
#include "internal/updater/state.h"

#include "internal/base/json_record.h"

namespace velmora::updater {
namespace {

constexpr const char* kZeroInstant = "0001-01-01T00:00:00Z";

// Lists the fields once for both directions.
template <typename V>
void VisitFields(V& v, State& s) {
  // A State member missing from this list would be neither written nor read. The order also
  // decides what a bad value leaves behind: a wrong type for latestVersion comes after
  // currentVersion has been replaced.
  v("enabled", s.enabled);
  v("adapter", s.adapter);
  v("feedURL", s.feedURL);
  v("checking", s.checking);
  v("updateAvailable", s.updateAvailable);
  v("downloading", s.downloading);
  v("downloaded", s.downloaded);
  v("staged", s.staged);
  v("restartPending", s.restartPending);
  v("communicationBusy", s.communicationBusy);
  v("currentVersion", s.currentVersion);
  v("latestVersion", s.latestVersion);
  v("notes", s.notes);
  v("packageURL", s.packageURL);
  v("packagePath", s.packagePath);
  v("lastCheckedAt", s.lastCheckedAt);
  v("lastDownloadedAt", s.lastDownloadedAt);
  v("lastAction", s.lastAction);
  v("lastError", s.lastError);
  v("todo", s.todo);
}

struct Writer {
  base::Json out = base::Json::object();
  void operator()(const char* key, bool v) { out[key] = v; }
  void operator()(const char* key, const std::string& v) { out[key] = v; }
  void operator()(const char* key, const Instant& v) { out[key] = FormatInstant(v); }
  // Starting from an array makes an empty list come out as [] and not as null.
  void operator()(const char* key, const std::vector<std::string>& v) {
    base::Json list = base::Json::array();
    for (const auto& s : v) list.push_back(s);
    out[key] = std::move(list);
  }
};

struct Reader {
  // A reference, so the parsed document has to outlive the Reader.
  const base::Json& obj;
  base::Error error;

  // Gives null for an absent key, for a JSON null and after an earlier error; in all three cases
  // the calling overload returns and leaves its member as it was.
  const base::Json* Find(const char* key) {
    if (error) return nullptr;
    const base::Json* j = base::FindKeyFold(obj, key);
    return (j && !j->is_null()) ? j : nullptr;
  }
  void Mismatch(const char* key, const base::Json& j, const char* want) {
    error = base::Error::New(std::string("json: cannot unmarshal ") + base::json_record::Kind(j) + " into field " + key + " of type " + want);
  }
  void operator()(const char* key, bool& v) {
    const base::Json* j = Find(key);
    if (!j) return;
    if (!j->is_boolean()) return Mismatch(key, *j, "bool");
    v = j->get<bool>();
  }
  void operator()(const char* key, std::string& v) {
    const base::Json* j = Find(key);
    if (!j) return;
    if (!j->is_string()) return Mismatch(key, *j, "string");
    v = j->get<std::string>();
  }
  void operator()(const char* key, Instant& v) {
    const base::Json* j = Find(key);
    if (!j) return;
    if (!j->is_string()) return Mismatch(key, *j, "time");
    const auto& text = j->get_ref<const std::string&>();
    // Compared as text before parsing, so what FormatInstant writes for an unset instant is read
    // back as unset and not as a time in the year 1.
    if (text == kZeroInstant) {
      v.reset();
      return;
    }
    auto t = base::ParseRfc3339(text);
    if (!t.ok()) {
      error = base::Error::Wrap(std::string("json: field ") + key + ": ", t.error());
      return;
    }
    v = *t;
  }
  void operator()(const char* key, std::vector<std::string>& v) {
    const base::Json* j = Find(key);
    if (!j) return;
    if (!j->is_array()) return Mismatch(key, *j, "list of strings");
    // Collected apart and moved in at the end, so a bad item leaves the old list whole: ["a", 3]
    // is an error and "a" is not kept.
    std::vector<std::string> out;
    for (const auto& item : *j) {
      if (!item.is_string()) return Mismatch(key, item, "list of strings");
      out.push_back(item.get<std::string>());
    }
    v = std::move(out);
  }
};

}  // namespace

std::string FormatInstant(const Instant& t) { return t ? base::FormatRfc3339NanoUtc(*t) : kZeroInstant; }

base::Json ToJson(const State& state) {
  Writer w;
  // VisitFields takes a mutable State because Reader assigns through it. Writer's overloads take
  // values or const references, so the cast changes nothing in state.
  VisitFields(w, const_cast<State&>(state));
  return std::move(w.out);
}

std::string EncodeState(const State& state) {
  base::JsonStyle style;
  style.indent = 2;
  return base::WriteJson(ToJson(state), style);
}

base::Error DecodeState(std::string_view data, State& state) {
  auto parsed = base::ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  // A document that is just null succeeds and leaves state untouched, the same as a null field.
  if (parsed->is_null()) return base::Error();
  if (!parsed->is_object()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + base::json_record::Kind(*parsed) + " into update state");
  }
  Reader r{*parsed, {}};
  VisitFields(r, state);
  return r.error;
}

}  // namespace velmora::updater
