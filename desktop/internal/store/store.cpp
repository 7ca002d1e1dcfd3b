#include "internal/store/store.h"

#include <limits>
#include <mutex>

#include "internal/base/file.h"

namespace velmora::store {
namespace {

constexpr int64_t kDefaultWidth = 1180;
constexpr int64_t kDefaultHeight = 760;

base::Error WrongType(std::string_view path, std::string_view want, const base::Json& got) {
  return base::Error::New(std::string(path) + ": want " + std::string(want) + ", got " + got.type_name());
}

// A JSON integer into a signed 64-bit field; fractions and overflow fail.
base::Error DecodeInt(const base::Json& v, std::string_view path, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return base::Error();
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Error::New(std::string(path) + ": number " + std::to_string(u) + " overflows int64");
    }
    out = static_cast<int64_t>(u);
    return base::Error();
  }
  return WrongType(path, "an integer", v);
}

base::Error DecodeBool(const base::Json& v, std::string_view path, bool& out) {
  if (!v.is_boolean()) return WrongType(path, "a boolean", v);
  out = v.get<bool>();
  return base::Error();
}

base::Error DecodeTime(const base::Json& v, std::string_view path, base::Time& out) {
  if (!v.is_string()) return WrongType(path, "an RFC 3339 text", v);
  auto t = base::ParseRfc3339(v.get_ref<const std::string&>());
  if (!t.ok()) return base::Error::Wrap(std::string(path) + ": ", t.error());
  out = *t;
  return base::Error();
}

// Calls decode with the member of obj matching key ignoring case; an absent
// member or a null keeps the field as it was. name is the object's own name
// in error texts ("" for a bare window object).
template <typename T, typename F>
base::Error Field(const base::Json& obj, std::string_view name, std::string_view key, T& field, F decode) {
  const base::Json* v = base::FindKeyFold(obj, key);
  if (v == nullptr || v->is_null()) return base::Error();
  std::string path = name.empty() ? std::string(key) : std::string(name) + "." + std::string(key);
  return decode(*v, path, field);
}

base::Error DecodeWindow(const base::Json& json, std::string_view name, WindowState& w) {
  if (json.is_null()) return base::Error();
  if (!json.is_object()) return WrongType(name.empty() ? "window" : name, "an object", json);
  base::Error err;
  if (!err) err = Field(json, name, "x", w.X, DecodeInt);
  if (!err) err = Field(json, name, "y", w.Y, DecodeInt);
  if (!err) err = Field(json, name, "width", w.Width, DecodeInt);
  if (!err) err = Field(json, name, "height", w.Height, DecodeInt);
  if (!err) err = Field(json, name, "maximised", w.Maximised, DecodeBool);
  if (!err) err = Field(json, name, "fullscreen", w.Fullscreen, DecodeBool);
  if (!err) err = Field(json, name, "updatedAt", w.UpdatedAt, DecodeTime);
  return err;
}

base::Error DecodePersistent(const base::Json& json, std::map<std::string, std::string>& out) {
  if (json.is_null()) {
    out.clear();
    return base::Error();
  }
  if (!json.is_object()) return WrongType("persistent", "an object", json);
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!it.value().is_string()) {
      std::string path = "persistent[";
      base::AppendJsonString(path, it.key());
      return WrongType(path + "]", "a text", it.value());
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return base::Error();
}

// The file's content decoded over the current values.
base::Error DecodeStore(std::string_view text, std::map<std::string, std::string>& persistent, WindowState& window) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const base::Json& root = *parsed;
  if (root.is_null()) return base::Error();
  if (!root.is_object()) return WrongType("store", "an object", root);
  if (const base::Json* v = base::FindKeyFold(root, "persistent")) {
    if (auto err = DecodePersistent(*v, persistent)) return err;
  }
  if (const base::Json* v = base::FindKeyFold(root, "window")) return DecodeWindow(*v, "window", window);
  return base::Error();
}

std::string EncodeStore(const std::map<std::string, std::string>& persistent, const WindowState& window) {
  base::Json root = base::Json::object();
  base::Json map = base::Json::object();
  for (const auto& [key, value] : persistent) map[key] = value;  // std::map keeps the keys sorted
  root["persistent"] = std::move(map);
  root["window"] = window.ToJson();
  return base::WriteJson(root, {.indent = 2});
}

}  // namespace

base::Json WindowState::ToJson() const {
  base::Json j = base::Json::object();
  j["x"] = X;
  j["y"] = Y;
  j["width"] = Width;
  j["height"] = Height;
  j["maximised"] = Maximised;
  j["fullscreen"] = Fullscreen;
  j["updatedAt"] = base::FormatRfc3339NanoUtc(UpdatedAt);
  return j;
}

base::Result<WindowState> WindowState::FromJson(const base::Json& json, const WindowState& base) {
  WindowState w = base;
  if (auto err = DecodeWindow(json, "", w)) return err;
  return w;
}

base::Result<WindowState> WindowState::FromJson(const base::Json& json) { return FromJson(json, WindowState{}); }

WindowState DefaultWindowState(base::Time now) {
  WindowState w;
  w.Width = kDefaultWidth;
  w.Height = kDefaultHeight;
  w.UpdatedAt = now;
  return w;
}

base::Result<std::shared_ptr<Manager>> Manager::NewManager(const std::string& appDataDir, const base::Clock& clock) {
  std::string path = base::JoinPath(base::JoinPath(appDataDir, "storage"), "desktop-store.json");
  std::shared_ptr<Manager> m(new Manager(std::move(path), clock.Now()));
  if (auto err = m->Load()) return err;
  return m;
}

Manager::Manager(std::string path, base::Time now) : path_(std::move(path)), window_(DefaultWindowState(now)) {}

base::Error Manager::Load() {
  std::unique_lock lock(mu_);
  auto data = base::ReadFile(path_);
  if (!data.ok()) {
    if (data.error().Is(base::ErrNotExist())) return base::Error();
    return base::Error::Wrap("read store: ", data.error());
  }
  if (data->empty()) return base::Error();
  if (auto err = DecodeStore(*data, persistent_, window_)) return base::Error::Wrap("decode store: ", err);
  return base::Error();
}

base::Error Manager::FlushLocked() {
  unwritten_ = true;
  if (auto err = base::MakeDirs(base::DirName(path_), 0700)) return base::Error::Wrap("create store dir: ", err);
  // Encoding plain texts, integers and a formatted time cannot fail.
  std::string data = EncodeStore(persistent_, window_);
  if (base::Error err = base::WriteFileAtomic(path_, data, 0600, 0700)) return err;
  unwritten_ = false;
  return {};
}

std::map<std::string, std::string> Manager::PersistentSnapshot() const {
  std::shared_lock lock(mu_);
  return persistent_;
}

base::Error Manager::SetPersistent(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  persistent_[key] = value;
  return FlushLocked();
}

base::Error Manager::DeletePersistent(const std::string& key) {
  std::unique_lock lock(mu_);
  persistent_.erase(key);
  return FlushLocked();
}

base::Error Manager::ClearPersistent() {
  std::unique_lock lock(mu_);
  persistent_.clear();
  return FlushLocked();
}

WindowState Manager::GetWindowState() const {
  std::shared_lock lock(mu_);
  return window_;
}

base::Error Manager::SetWindowState(const WindowState& state) {
  std::unique_lock lock(mu_);
  window_ = state;
  return FlushLocked();
}

base::Error Manager::Flush() {
  std::unique_lock lock(mu_);
  if (!unwritten_) return {};
  return FlushLocked();
}

}  // namespace velmora::store
