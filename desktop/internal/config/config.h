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
#include "internal/config/platform.h"

namespace velmora::config {

enum class Environment { kDevelopment, kStaging, kProduction };

// "development", "staging" or "production".
std::string_view EnvironmentName(Environment env);

struct NetworkConfig {
  std::string apiBaseURL;
  std::string wsBaseURL;
  std::string mediaBaseURL;
  std::string liveKitURL;
  std::string publicOrigin;
  std::string updaterFeedURL;
  std::string smartCaptchaSiteKey;
  std::string smartCaptchaScriptURL;
  std::string turnHost;
  std::string turnUsername;
  std::string turnCredential;
  bool turnTLS = false;
  bool liveKitCustomICE = false;

  // The form the page receives, keys in field order.
  base::Json ToJson() const;

  bool operator==(const NetworkConfig&) const = default;
};

// The page's keys, in field order.
template <typename V>
void VisitFields(V& v, NetworkConfig& r) {
  v("apiBaseUrl", r.apiBaseURL);
  v("wsBaseUrl", r.wsBaseURL);
  v("mediaBaseUrl", r.mediaBaseURL);
  v("liveKitUrl", r.liveKitURL);
  v("publicOrigin", r.publicOrigin);
  v("updaterFeedURL", r.updaterFeedURL);
  v("smartCaptchaSiteKey", r.smartCaptchaSiteKey);
  v("smartCaptchaScriptURL", r.smartCaptchaScriptURL);
  v("turnHost", r.turnHost);
  v("turnUsername", r.turnUsername);
  v("turnCredential", r.turnCredential);
  v("turnTLS", r.turnTLS);
  v("liveKitCustomICE", r.liveKitCustomICE);
}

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
Environment EffectiveEnvironment();
Environment EffectiveEnvironment(const base::Env& env, const BuildValues& build);

// Pure helpers.
Environment ParseEnvironment(std::string_view text);
bool ParseBool(std::string_view text, bool fallback);
// Surrounding white space and every trailing "/" removed.
std::string TrimURL(std::string_view text);
// The first entry that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
// TrimURL of text when it is an http(s) URL, else empty.
std::string AbsoluteAPIBase(std::string_view text);
// TrimURL of text when it is an http(s) or ws(s) URL, else empty.
std::string AbsoluteURL(std::string_view text);
// Port and host name (without port or brackets) of a URL; empty when it does not parse.
std::string PortOfURL(std::string_view text);
std::string HostNameOfURL(std::string_view text);

// The network settings given by the program's own variables or the build,
// before any fallback; the development repair leaves these alone.
struct ExplicitNetwork {
  std::string apiBaseURL;
  std::string wsBaseURL;
  std::string mediaBaseURL;
  std::string liveKitURL;
  std::string publicOrigin;
};

// Fills the settings that follow from others (media and WebSocket from the
// API base) and, in development, the local service's addresses.
NetworkConfig ApplyDerivedNetworkDefaults(Environment environment, NetworkConfig network, const base::Env& env);

// In development, points URLs that lead to the web interface's development
// server at the local backend and LiveKit instead; other environments pass.
NetworkConfig SanitizeDesktopRuntimeNetwork(Environment environment, NetworkConfig network,
                                            const ExplicitNetwork& explicitValues, const base::Env& env);

}  // namespace velmora::config
