// Runtime configuration of the desktop program: resolved once at start from
// the process environment, optional .env files, the values fixed in the
// build, the web build's variables and per-environment defaults, then handed
// by value to the services that need it.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "build_values.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/config/environment.h"
#include "internal/config/network.h"
#include "internal/config/platform.h"
#include "internal/config/url.h"

namespace velmora::config {

struct RuntimeConfig {
  Environment environment = Environment::kDevelopment;
  std::string appVersion;
  std::string appVersionSource;
  std::string appCommit;
  std::string appBuildTime;
  NetworkConfig network;
  std::string updaterFeedSource;
  std::string appDataDir;
  std::string logsDir;
  std::string logFile;
  std::string execPath;
  // VL_DESKTOP_DEBUG: the context menu and the inspector, outside "production" only.
  bool debug = false;
};

// The update manifest of the production service; the feed URL of installed
// programs and of the production environment when the build names none.
inline constexpr const char* kProductionManifestURL = build::kProductionManifestURL;

// Values fixed in the build. Another build may leave any of them empty; the
// chains skip empty ones.
struct BuildValues {
  std::string embeddedEnvironment = build::kEnvironment;
  std::string embeddedAPIBaseURL = build::kAPIBaseURL;
  std::string embeddedWSBaseURL = build::kWSBaseURL;
  std::string embeddedMediaBaseURL = build::kMediaBaseURL;
  std::string embeddedLiveKitURL = build::kLiveKitURL;
  std::string embeddedPublicOrigin = build::kPublicOrigin;
  std::string embeddedUpdaterFeedURL = build::kUpdaterFeedURL;
  std::string embeddedSmartCaptchaSiteKey = build::kSmartCaptchaSiteKey;
  std::string embeddedSmartCaptchaScriptURL = build::kSmartCaptchaScriptURL;
  std::string embeddedLiveKitCustomICE = build::kLiveKitCustomICE;
  std::string embeddedAppVersion = build::kAppVersion;
  std::string embeddedAppCommit = build::kAppCommit;
  std::string embeddedAppBuildTime = build::kAppBuildTime;
};

// Everything Load consults besides the files themselves. The defaults are the
// running process; tests replace them.
struct LoadOptions {
  base::Env& env = base::ProcessEnv();
  base::Result<std::string> workingDir = base::WorkingDir();
  base::Result<std::string> executablePath = base::ExecutablePath();
  std::function<base::Result<std::string>(const base::Env&)> userConfigDir = UserConfigDir;
  // The source tree the program was built from; empty: the working folder stands in.
  std::string sourceTree = build::kSourceTree;
  BuildValues build;
  // Whether .env files in the working folder are honoured (developer builds only).
  bool trustWorkingDir = build::kDeveloperBuild;
  std::function<InstalledMetadata(const std::string& execPath)> installedMetadata = ReadInstalledMetadata;
};

// Resolves the whole configuration and creates the logs and storage folders.
// May set process variables from .env files: call it on the main thread
// before any other thread exists.
base::Result<RuntimeConfig> Load();
base::Result<RuntimeConfig> Load(const LoadOptions& options);

// The environment named by VL_DESKTOP_ENV, else by the build.
Environment EffectiveEnvironment(const base::Env& env, const BuildValues& build);

// The one reading of a yes/no setting: trimmed and lower-cased "1", "on",
// "yes", "true" are true; "0", "no", "off", "false" false; anything else
// (also empty) is fallback.
bool ParseBool(std::string_view text, bool fallback);
// The first entry that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace velmora::config
