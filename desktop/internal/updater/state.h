// The update state: what the updater knows about the feed, the download and
// the pending restart. The page reads it under these keys, and it is kept in
// "updater-state.json" between runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/time.h"

namespace velmora::updater {

// An instant that may never have been set; unset is written as the zero
// instant "0001-01-01T00:00:00Z".
using Instant = std::optional<base::Time>;

struct State {
  bool enabled = false;
  std::string adapter;
  std::string feedURL;
  bool checking = false;
  bool updateAvailable = false;
  bool downloading = false;
  bool downloaded = false;
  bool staged = false;
  bool restartPending = false;
  bool communicationBusy = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string notes;
  std::string packageURL;
  std::string packagePath;
  Instant lastCheckedAt;
  Instant lastDownloadedAt;
  std::string lastAction;
  std::string lastError;
  std::vector<std::string> todo;

  bool operator==(const State&) const = default;
};

// Action words of lastAction.
namespace action {
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kCheckSkippedEmptyFeed = "check-skipped-empty-feed";
inline constexpr const char* kCheckStarted = "check-started";
inline constexpr const char* kCheckFailed = "check-failed";
inline constexpr const char* kCheckUpdateAvailable = "check-update-available";
inline constexpr const char* kCheckNoUpdate = "check-no-update";
inline constexpr const char* kDownloadStarted = "download-started";
inline constexpr const char* kDownloadCompleted = "download-completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kApplyStarted = "apply-started";
inline constexpr const char* kApplyNotRequired = "apply-not-required";
inline constexpr const char* kNormalizedCurrentVersion = "normalized-current-version";
inline constexpr const char* kNormalizedMissingPackage = "normalized-missing-package";
}  // namespace action

// The text form of an instant: RFC 3339 in UTC with up to nine fractional digits.
std::string FormatInstant(const Instant& t);

// Every key, in field order.
base::Json ToJson(const State& state);
// The state file's form: the JSON object indented by two spaces.
std::string EncodeState(const State& state);
// Decodes a state file over state: keys present (matched ignoring case)
// replace values, absent keys and nulls keep them, unknown keys are ignored.
// Text that is not JSON, or a value of the wrong type, is an error; state may
// then be partly changed.
base::Error DecodeState(std::string_view data, State& state);

}  // namespace velmora::updater
