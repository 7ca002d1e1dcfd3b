// The small records that cross between the page and the host methods, the
// decoding of a page call's arguments, and the pure rules the methods use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"

namespace velmora::app {

struct LogEntry {
  std::string level, message, context;
};
template <typename V>
void VisitFields(V& v, LogEntry& r) {
  v("level", r.level);
  v("message", r.message);
  v("context", r.context);
}

struct NotificationRequest {
  std::string title, body, category;
};
template <typename V>
void VisitFields(V& v, NotificationRequest& r) {
  v("title", r.title);
  v("body", r.body);
  v("category", r.category);
}

struct WindowStateInput {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool maximised = false, fullscreen = false;
};
template <typename V>
void VisitFields(V& v, WindowStateInput& r) {
  v("x", r.x);
  v("y", r.y);
  v("width", r.width);
  v("height", r.height);
  v("maximised", r.maximised);
  v("fullscreen", r.fullscreen);
}

struct FileDialogOptions {
  std::string title, defaultFilename, defaultDirectory;
  std::vector<std::string> filters;
};
template <typename V>
void VisitFields(V& v, FileDialogOptions& r) {
  v("title", r.title);
  v("defaultFilename", r.defaultFilename);
  v("defaultDirectory", r.defaultDirectory);
  v("filters", r.filters);
}

// The start-up record; ToJson writes the keys in the page's order.
struct BootstrapPayload {
  std::string appVersion, appCommit, appBuildTime;
  std::string platform = "windows";
  std::string environment;
  base::Json network = base::Json::object();
  std::string appDataDir, logFile;
  std::map<std::string, std::string> persistent, session;
  base::Json window = base::Json::object();
  bool launchOnStartup = false;
  std::optional<std::vector<std::string>> pendingDeepLinks;  // null when nothing was queued
  base::Json updateState = base::Json::object();
  std::map<std::string, std::vector<std::string>> todo;

  base::Json ToJson() const&;
  base::Json ToJson() &&;
};

// The two notes of the environment in the start-up record's "todo".
std::vector<std::string> EnvironmentTodo();

// Positional arguments of a page call (a JSON array). Every argument a method
// takes is required: a missing one (or null, the page's undefined) is an
// error, as is a value of another type; both name the argument.
base::Error MissingArg(size_t index);
base::Result<std::string> ArgText(const base::Json& args, size_t index);
base::Result<bool> ArgBool(const base::Json& args, size_t index);
template <base::JsonRecord T>
base::Result<T> ArgRecord(const base::Json& args, size_t index) {
  T record{};
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return MissingArg(index);
  if (base::Error err = base::FromJson(args[index], record)) {
    return base::Error::New("invalid argument " + std::to_string(index + 1) + ": " + err.message());
  }
  return record;
}

// A level of the page's log lines: "warn", "debug" and "error" (trimmed, any
// case) stay, everything else is "info".
std::string PageLogLevel(std::string_view level);

// A velmora link becomes the page route of its path ("velmora://invite/abc"
// gives "/abc"); any other link comes back unchanged. A link that does not
// parse as a URL is an error.
base::Result<std::string> ResolveAppLink(std::string_view link);

// The body of the notification after a check from the tray, from the update
// state's keys; the title is always "Velmora Desktop".
std::string TrayUpdateNotificationBody(const base::Json& state);

}  // namespace velmora::app
