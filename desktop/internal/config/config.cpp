/*
 * Builds the runtime configuration by walking chains of sources and taking the first value that is
 * not blank. Load first merges the .env files into the environment, since the later steps read
 * from it, then makes the private folders, picks the environment and fills the network addresses.
 * A Resolver, alive for that one call, answers the two chains that also report where their value
 * came from: the version and the update feed. An error in a .env file or a folder ends the load; a
 * missing setting does not.
 */
#include "internal/config/config.h"

#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/strings.h"
#include "internal/config/dotenv.h"

namespace velmora::config {
namespace {

// The record of a versions.json file; other keys are ignored.
struct VersionsFile {
  std::string backend;
  std::string web;
  std::string desktop;
};
template <typename V>
void VisitFields(V& v, VersionsFile& r) {
  v("backend", r.backend);
  v("web", r.web);
  v("desktop", r.desktop);
}

// Nothing when the file is missing or is not such a record.
std::optional<VersionsFile> ReadVersionFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return std::nullopt;
  auto json = base::ParseJson(*data);
  if (!json.ok()) return std::nullopt;
  auto file = base::FromJson<VersionsFile>(*json);
  if (!file.ok()) return std::nullopt;
  return *file;
}

struct Resolved {
  std::string value;
  std::string source;
};

class Resolver {
 public:
  Resolver(const LoadOptions& options, const std::string& execPath) : options_(options), execPath_(execPath) {}

  std::string Var(const char* name) const { return options_.env.Get(name); }

  // The registry lookup is made at most once.
  const InstalledMetadata& Installed() {
    if (!installed_) {
      // An empty function in the options falls back to the real lookup instead of throwing when
      // called.
      installed_ = options_.installedMetadata ? options_.installedMetadata(execPath_) : ReadInstalledMetadata(execPath_);
    }
    return *installed_;
  }

  Resolved AppVersion() {
    if (auto v = base::TrimSpace(Var("VL_DESKTOP_APP_VERSION")); !v.empty()) return {v, "env:VL_DESKTOP_APP_VERSION"};
    if (auto v = base::TrimSpace(options_.build.embeddedAppVersion); !v.empty()) return {v, "embeddedAppVersion"};
    // Being installed is not enough: an entry with a blank version falls through to the
    // versions.json files.
    if (const auto& installed = Installed(); installed.found) {
      if (auto v = base::TrimSpace(installed.version); !v.empty()) return {v, "installed-app"};
    }
    // The first file with a usable desktop version wins. A missing file, one that does not decode
    // and one with a blank version are passed over alike, so a broken file near the front cannot
    // hide a good one further on.
    for (const std::string& folder : VersionFileFolders()) {
      auto file = ReadVersionFile(base::JoinPath(folder, "versions.json"));
      if (!file) continue;
      if (auto v = base::TrimSpace(file->desktop); !v.empty()) return {v, "versions.json"};
    }
    return {"0.0.0", "fallback:0.0.0"};
  }

  Resolved UpdaterFeedURL(const std::string& defaultFeedURL) {
    if (auto v = TrimURL(Var("VL_DESKTOP_UPDATE_MANIFEST_URL")); !v.empty()) {
      return {v, "env:VL_DESKTOP_UPDATE_MANIFEST_URL"};
    }
    if (auto v = TrimURL(options_.build.embeddedUpdaterFeedURL); !v.empty()) return {v, "embeddedUpdaterFeedURL"};
    if (auto v = TrimURL(defaultFeedURL); !v.empty()) return {v, "default-network"};
    // Load passes a default feed in production alone, so this step serves installed programs in
    // the other environments. It comes last, so that a feed named anywhere else wins.
    if (Installed().found) return {TrimURL(kProductionManifestURL), "installed-app-default-production"};
    return {};
  }

 private:
  // The working folder, its parent, the executable's folder, its parent and
  // the source tree (the working folder when none is recorded).
  std::vector<std::string> VersionFileFolders() const {
    std::vector<std::string> folders;
    // ok() is tested first because the result holds no path to look at when the lookup failed.
    bool haveWorkingDir = options_.workingDir.ok() && !options_.workingDir->empty();
    if (haveWorkingDir) {
      folders.push_back(*options_.workingDir);
      folders.push_back(base::DirName(*options_.workingDir));
    }
    if (options_.executablePath.ok()) {
      std::string execDir = base::DirName(*options_.executablePath);
      folders.push_back(execDir);
      folders.push_back(base::DirName(execDir));
    }
    if (std::string tree = base::TrimSpace(options_.sourceTree); !tree.empty()) {
      folders.push_back(tree);
    } else if (haveWorkingDir) {
      folders.push_back(*options_.workingDir);
    }
    return folders;
  }

  // Both references must outlive the resolver. Load meets this by declaring cfg, which holds the
  // path, before the resolver and by not changing execPath afterwards.
  const LoadOptions& options_;
  const std::string& execPath_;
  std::optional<InstalledMetadata> installed_;
};

}  // namespace

bool ParseBool(std::string_view text, bool fallback) {
  std::string value = base::ToLower(base::TrimSpace(text));
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  return fallback;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  // The entries are views, often of temporary strings that live until the end of the caller's full
  // expression; the result is a string of its own, so it may be kept.
  for (std::string_view value : values) {
    std::string trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

Environment EffectiveEnvironment(const base::Env& env, const BuildValues& build) {
  // The text is chosen before it is parsed. VL_DESKTOP_ENV set to "qa" therefore gives development
  // even when the build says "production"; a blank variable leaves the choice to the build.
  return ParseEnvironment(FirstNonEmpty({env.Get("VL_DESKTOP_ENV"), build.embeddedEnvironment}));
}

base::Result<RuntimeConfig> Load() { return Load(LoadOptions{}); }

base::Result<RuntimeConfig> Load(const LoadOptions& options) {
  // This must come first: the .env files may set the environment's name and the variables read
  // below. A failure here returns before a folder is made.
  if (auto err = LoadDesktopEnv(options)) return err;

  RuntimeConfig cfg;
  auto configDir = options.userConfigDir ? options.userConfigDir(options.env) : UserConfigDir(options.env);
  if (!configDir.ok()) return base::Error::Wrap("resolve user config dir: ", configDir.error());
  cfg.appDataDir = base::JoinPath(*configDir, "Velmora");
  cfg.logsDir = base::JoinPath(cfg.appDataDir, "logs");
  // The data folder and the logs are the user's alone: the log shows what the
  // user did and where. Folders an earlier version left open are closed.
  if (auto err = MakePrivateDir(cfg.appDataDir)) return base::Error::Wrap("create logs dir: ", err);
  if (auto err = MakePrivateDir(cfg.logsDir)) return base::Error::Wrap("create logs dir: ", err);

  cfg.execPath = options.executablePath.ok() && !options.executablePath->empty() ? *options.executablePath : "Velmora";
  cfg.environment = EffectiveEnvironment(options.env, options.build);
  Resolver resolver(options, cfg.execPath);
  auto var = [&](const char* name) { return resolver.Var(name); };
  const BuildValues& build = options.build;

  NetworkConfig defaults;
  if (cfg.environment == Environment::kProduction) defaults.updaterFeedURL = kProductionManifestURL;

  ExplicitNetwork explicitValues{
      .apiBaseURL = FirstNonEmpty({var("VL_DESKTOP_API_BASE_URL"), build.embeddedAPIBaseURL}),
      .wsBaseURL = FirstNonEmpty({var("VL_DESKTOP_WS_BASE_URL"), build.embeddedWSBaseURL}),
      .mediaBaseURL = FirstNonEmpty({var("VL_DESKTOP_MEDIA_BASE_URL"), build.embeddedMediaBaseURL}),
      .liveKitURL = FirstNonEmpty({var("VL_DESKTOP_LIVEKIT_URL"), build.embeddedLiveKitURL}),
      .publicOrigin = FirstNonEmpty({var("VL_DESKTOP_PUBLIC_ORIGIN"), build.embeddedPublicOrigin}),
  };

  NetworkConfig& n = cfg.network;
  // AbsoluteAPIBase gives an empty text for a relative address such as "/api", so the chain moves
  // on to the default.
  n.apiBaseURL = TrimURL(
      FirstNonEmpty({explicitValues.apiBaseURL, AbsoluteAPIBase(var("VITE_API_BASE_URL")), defaults.apiBaseURL}));
  n.wsBaseURL = TrimURL(FirstNonEmpty({explicitValues.wsBaseURL, defaults.wsBaseURL}));
  n.mediaBaseURL = TrimURL(FirstNonEmpty({explicitValues.mediaBaseURL, defaults.mediaBaseURL}));
  n.liveKitURL =
      TrimURL(FirstNonEmpty({explicitValues.liveKitURL, AbsoluteURL(var("VITE_LIVEKIT_URL")), defaults.liveKitURL}));
  n.publicOrigin = TrimURL(FirstNonEmpty({explicitValues.publicOrigin, defaults.publicOrigin}));
  Resolved feed = resolver.UpdaterFeedURL(defaults.updaterFeedURL);
  n.updaterFeedURL = feed.value;
  cfg.updaterFeedSource = feed.source;
  n.smartCaptchaSiteKey = FirstNonEmpty({var("VL_DESKTOP_SMARTCAPTCHA_SITE_KEY"), build.embeddedSmartCaptchaSiteKey,
                                         var("VITE_SMARTCAPTCHA_SITE_KEY"), defaults.smartCaptchaSiteKey});
  n.smartCaptchaScriptURL =
      TrimURL(FirstNonEmpty({var("VL_DESKTOP_SMARTCAPTCHA_SCRIPT_URL"), build.embeddedSmartCaptchaScriptURL,
                             AbsoluteURL(var("VITE_SMARTCAPTCHA_SCRIPT_URL")), defaults.smartCaptchaScriptURL}));
  n.turnHost = FirstNonEmpty({var("VL_DESKTOP_TURN_HOST"), var("VITE_TURN_HOST"), defaults.turnHost});
  n.turnUsername = FirstNonEmpty({var("VL_DESKTOP_TURN_USERNAME"), var("VITE_TURN_USERNAME"), defaults.turnUsername});
  n.turnCredential =
      FirstNonEmpty({var("VL_DESKTOP_TURN_CREDENTIAL"), var("VITE_TURN_CREDENTIAL"), defaults.turnCredential});
  // The first text that is not blank is picked and then parsed. "maybe" in the own variable thus
  // hides "1" in the web build's and yields the default.
  n.turnTLS = ParseBool(FirstNonEmpty({var("VL_DESKTOP_TURN_TLS"), var("VITE_TURN_TLS")}), defaults.turnTLS);
  n.liveKitCustomICE = ParseBool(FirstNonEmpty({var("VL_DESKTOP_LIVEKIT_CUSTOM_ICE"), build.embeddedLiveKitCustomICE,
                                                var("VITE_LIVEKIT_CUSTOM_ICE")}),
                                 defaults.liveKitCustomICE);

  // n refers to cfg.network, so each step moves the record out and assigns the result back into
  // the configuration.
  n = ApplyDerivedNetworkDefaults(cfg.environment, std::move(n), options.env);
  n = SanitizeDesktopRuntimeNetwork(cfg.environment, std::move(n), explicitValues, options.env);

  Resolved version = resolver.AppVersion();
  cfg.appVersion = version.value;
  cfg.appVersionSource = version.source;
  cfg.appCommit = FirstNonEmpty({var("VL_DESKTOP_APP_COMMIT"), build.embeddedAppCommit, "dev"});
  cfg.appBuildTime = FirstNonEmpty({var("VL_DESKTOP_APP_BUILD_TIME"), build.embeddedAppBuildTime});
  cfg.debug = ParseBool(var("VL_DESKTOP_DEBUG"), false);

  cfg.logFile = base::JoinPath(cfg.logsDir, "desktop.log");
  // The store inside is private.
  if (auto err = MakePrivateDir(base::JoinPath(cfg.appDataDir, "storage"))) {
    return base::Error::Wrap("create storage dir: ", err);
  }
  return cfg;
}

}  // namespace velmora::config
