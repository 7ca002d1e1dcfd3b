// The persistent store: one JSON file under the per-user data folder with the
// page's persistent key/value storage and the saved window placement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/time.h"

namespace velmora::store {

// The window's placement as the web-view shell reports and takes it.
struct WindowState {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Maximised = false;
  bool Fullscreen = false;
  base::Time UpdatedAt{};

  bool operator==(const WindowState&) const = default;

  // {"x", "y", "width", "height", "maximised", "fullscreen", "updatedAt"} in
  // that order; "updatedAt" in UTC RFC 3339 with up to nine fractional digits.
  base::Json ToJson() const;
  // Decodes json over base (all zero without one): keys match ignoring case,
  // unknown keys are ignored, absent keys and nulls keep base's values.
  static base::Result<WindowState> FromJson(const base::Json& json, const WindowState& base);
  static base::Result<WindowState> FromJson(const base::Json& json);
};

template <typename V>
void VisitFields(V& v, WindowState& r) {
  v("x", r.X);
  v("y", r.Y);
  v("width", r.Width);
  v("height", r.Height);
  v("maximised", r.Maximised);
  v("fullscreen", r.Fullscreen);
  v("updatedAt", r.UpdatedAt);
}

// The placement used when nothing is stored.
WindowState DefaultWindowState(base::Time now);

// The most bytes one persistent entry (key and value together) may hold. The
// page keeps small settings here; a larger entry is refused, since every
// change rewrites the whole file and every start reads it.
inline constexpr size_t kMaxEntryBytes = size_t(1) << 20;

class Manager {
 public:
  // The store file is appDataDir/storage/desktop-store.json; it is loaded
  // once here and left untouched until the first change.
  static base::Result<std::shared_ptr<Manager>> NewManager(const std::string& appDataDir,
                                                           const base::Clock& clock = base::SystemClock());
  // The store file's path for a data folder.
  static std::string PathIn(const std::string& appDataDir);

  std::map<std::string, std::string> PersistentSnapshot() const;
  // Each change rewrites the whole file and returns the write error; a change
  // whose write fails stays in memory and goes out with the next write.
  // SetPersistent refuses, changing nothing, a key or value that is not
  // well-formed UTF-8 (it could not be stored as given) and an entry above
  // kMaxEntryBytes.
  base::Error SetPersistent(const std::string& key, const std::string& value);
  base::Error DeletePersistent(const std::string& key);
  base::Error ClearPersistent();

  WindowState GetWindowState() const;
  // Stores state as given (the caller sets UpdatedAt) and writes the file.
  base::Error SetWindowState(const WindowState& state);

  // Writes the file when it holds changes that no write has stored yet (a
  // change whose write failed); otherwise leaves the file untouched.
  base::Error Flush();
  const std::string& Path() const { return path_; }

 private:
  Manager(std::string path, base::Time now);
  base::Error Load();
  base::Error FlushLocked();

  mutable std::shared_mutex mu_;
  const std::string path_;
  std::map<std::string, std::string> persistent_;
  WindowState window_;
  bool unwritten_ = false;  // a change is only in memory
};

}  // namespace velmora::store
