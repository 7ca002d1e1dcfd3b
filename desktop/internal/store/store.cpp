/*
 * Keeps the page's key/value entries and the window placement in memory and mirrors them to one
 * JSON file. NewManager clears old temporary files, starts from defaults and loads the file over
 * them. After that, reads copy from memory under a shared lock, while each change takes the
 * exclusive lock, updates memory and rewrites the whole file through FlushLocked. unwritten_
 * records that memory is ahead of the file, which lets Flush retry a failed write and otherwise do
 * nothing.
 */
#include "internal/store/store.h"

#include <mutex>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/store/temp_files.h"

namespace velmora::store {
namespace {

constexpr int64_t kDefaultWidth = 1180;
constexpr int64_t kDefaultHeight = 760;

// The store file's content: "persistent", then "window".
struct PersistedState {
  std::map<std::string, std::string> persistent;
  WindowState window;
};
// Names the fields for both decoding and encoding, so a renamed key here would no longer find what
// existing files hold.
template <typename V>
void VisitFields(V& v, PersistedState& r) {
  v("persistent", r.persistent);
  v("window", r.window);
}

// Walks the text one code point at a time; a length of 0 from the decoder means the bytes at i are
// malformed. Empty text passes.
bool WellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = base::DecodeUtf8(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The key as an error names it: quoted, and cut when long.
std::string KeyForError(const std::string& key) {
  constexpr size_t kShown = 64;
  if (key.size() <= kShown) return base::Quote(key);
  // Steps back from byte 64 while it is a continuation byte, so no character is split. If a
  // two-byte letter fills bytes 63 and 64, the cut moves to 63.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return base::Quote(key.substr(0, cut)) + "…";
}

base::Error CheckEntry(const std::string& key, const std::string& value) {
  if (!WellFormedUtf8(key)) return base::Error::New("store key " + KeyForError(key) + " is not well-formed UTF-8");
  if (!WellFormedUtf8(value)) return base::Error::New("store value of " + KeyForError(key) + " is not well-formed UTF-8");
  // Key and value share the limit: a 3-byte key leaves 1048573 bytes for the value.
  const size_t size = key.size() + value.size();
  if (size > kMaxEntryBytes) {
    return base::Error::New("store value of " + KeyForError(key) + " is too large: " + std::to_string(size) +
                            " bytes, at most " + std::to_string(kMaxEntryBytes));
  }
  return {};
}

}  // namespace

base::Json WindowState::ToJson() const { return base::ToJson(*this); }

base::Result<WindowState> WindowState::FromJson(const base::Json& json, const WindowState& base) {
  // Works on a copy, so a decode that fails halfway returns only the error and leaves base
  // untouched.
  WindowState w = base;
  if (auto err = base::FromJson(json, w)) return err;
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

std::string Manager::PathIn(const std::string& appDataDir) {
  return base::JoinPath(base::JoinPath(appDataDir, "storage"), "desktop-store.json");
}

base::Result<std::shared_ptr<Manager>> Manager::NewManager(const std::string& appDataDir, const base::Clock& clock) {
  std::string path = PathIn(appDataDir);
  // Writes of a killed run leave their temporary files; nothing else would remove them.
  RemoveStaleTempFiles(path);
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Manager> m(new Manager(std::move(path), clock.Now()));
  if (auto err = m->Load()) return err;
  return m;
}

Manager::Manager(std::string path, base::Time now) : path_(std::move(path)), window_(DefaultWindowState(now)) {}

// A missing file and an empty one both count as a first start and keep the defaults; any other
// read failure is an error.
base::Error Manager::Load() {
  std::unique_lock lock(mu_);
  auto data = base::ReadFile(path_);
  if (!data.ok()) {
    if (data.error().Is(base::ErrNotExist())) return base::Error();
    return base::Error::Wrap("read store: ", data.error());
  }
  if (data->empty()) return base::Error();
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok()) return base::Error::Wrap("decode store: ", parsed.error());
  // Decoded over the defaults: absent keys keep them.
  PersistedState state{.persistent = std::move(persistent_), .window = window_};
  // persistent_ has already been moved out at this point, so a manager whose load fails must not
  // be used; NewManager drops it.
  if (auto err = base::FromJson(*parsed, state)) return base::Error::Wrap("decode store: ", err);
  persistent_ = std::move(state.persistent);
  window_ = state.window;
  return base::Error();
}

// The caller must hold mu_ exclusively.
base::Error Manager::FlushLocked() {
  // Set before the first step that can fail, so each early return leaves the change marked as
  // unwritten.
  unwritten_ = true;
  // Done at each write, so a folder removed while the program runs is created again.
  if (auto err = base::MakeDirs(base::DirName(path_), 0700)) return base::Error::Wrap("create store dir: ", err);
  // Encoding plain texts, integers and a formatted time cannot fail.
  const std::string data = base::WriteJson(base::ToJson(PersistedState{persistent_, window_}), {.indent = 2});
  if (base::Error err = base::WriteFileAtomic(path_, data, 0600, 0700)) return err;
  unwritten_ = false;
  return {};
}

std::map<std::string, std::string> Manager::PersistentSnapshot() const {
  std::shared_lock lock(mu_);
  return persistent_;
}

base::Error Manager::SetPersistent(const std::string& key, const std::string& value) {
  // Checked before locking, since it touches no member and a large value takes time to scan.
  if (auto err = CheckEntry(key, value)) return err;
  std::unique_lock lock(mu_);
  persistent_[key] = value;
  return FlushLocked();
}

base::Error Manager::DeletePersistent(const std::string& key) {
  std::unique_lock lock(mu_);
  // Erasing an absent key is no error, and the file is still rewritten.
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
