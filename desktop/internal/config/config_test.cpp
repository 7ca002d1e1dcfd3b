/*
 * Runs the configuration loader against throwaway folders and an in-memory environment, so the
 * real user's settings and files stay out of the results. Most load tests follow one path: fill a
 * Sandbox with variables and files, take a ProductionBuild or an EmptyBuild, call MustLoad and
 * compare the outcome with a table row. The other tests call the URL, .env, user folder and
 * install-lookup helpers directly. Files must be written before the load, because the loader reads
 * them once during the call.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "internal/base/file.h"
#include "internal/config/dotenv.h"
#include "internal/config/installed.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// Owns one new folder and deletes it with its contents at the end of the scope. A copy would
// delete the same folder at its own end, so objects are not to be copied.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-config-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, which is why tmpl is a local
    // string that can be changed. The folder it makes is new, so tests running side by side do not
    // meet.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view rel) const { return base::JoinPath(path_, rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The ASSERT macros return from the function they stand in, so this one must be void. A failure
// marks the test as failed but does not stop the caller.
void WriteText(const std::string& path, const std::string& text) {
  // MakeDirs and WriteFileAtomic return an error that is true when something went wrong, hence
  // ASSERT_FALSE for success.
  ASSERT_FALSE(base::MakeDirs(base::DirName(path), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(path, text, 0644, 0755));
}

// A build with its values filled in, apart from the build time. The fixed example addresses make
// it plain in a failed comparison that a value came from the build and not from a default.
BuildValues ProductionBuild() {
  return BuildValues{
      .embeddedEnvironment = "production",
      .embeddedAPIBaseURL = "https://api.example.test",
      .embeddedWSBaseURL = "wss://api.example.test/ws",
      .embeddedMediaBaseURL = "https://api.example.test",
      .embeddedLiveKitURL = "wss://rtc.example.test",
      .embeddedPublicOrigin = "https://app.example.test",
      .embeddedUpdaterFeedURL = "https://dl.example.test/desktop/windows/manifest.json",
      .embeddedSmartCaptchaSiteKey = "site-key",
      .embeddedSmartCaptchaScriptURL = "https://captcha.example.test/captcha.js?render=onload",
      .embeddedLiveKitCustomICE = "1",
      .embeddedAppVersion = "1.0.3",
      .embeddedAppCommit = "production",
      .embeddedAppBuildTime = "",
  };
}

// A build that fixes nothing but the environment.
BuildValues EmptyBuild(std::string environment) {
  // An empty initializer still takes the generated constants as defaults, so the fields have to be
  // cleared by hand. A field added to BuildValues must be added to this list too, or the real
  // build's value leaks into the tests.
  BuildValues b{};
  for (std::string* field :
       {&b.embeddedAPIBaseURL, &b.embeddedWSBaseURL, &b.embeddedMediaBaseURL, &b.embeddedLiveKitURL,
        &b.embeddedPublicOrigin, &b.embeddedUpdaterFeedURL, &b.embeddedSmartCaptchaSiteKey,
        &b.embeddedSmartCaptchaScriptURL, &b.embeddedLiveKitCustomICE, &b.embeddedAppVersion, &b.embeddedAppCommit,
        &b.embeddedAppBuildTime}) {
    field->clear();
  }
  b.embeddedEnvironment = std::move(environment);
  return b;
}

// A process laid out under one temporary folder: source tree "src", working
// folder "work", executable "app/bin/VelmoraDesktop", config folder "config".
struct Sandbox {
  TempDir root;
  base::MapEnv env;
  InstalledMetadata installed;
  std::vector<std::string> lookups;  // exec paths the installed lookup was asked about

  // The variables given here stand for the process environment before any .env file is read.
  explicit Sandbox(Vars vars = {}) : env(std::move(vars)) {}

  // The options refer to this sandbox's env, and both functions capture the sandbox itself, so it
  // must outlive them. Variables that a load takes from .env files stay in env, where a test can
  // look at them afterwards.
  LoadOptions Options(BuildValues build, bool trusted = true) {
    return LoadOptions{
        .env = env,
        .workingDir = root / "work",
        .executablePath = root / "app/bin/VelmoraDesktop",
        .userConfigDir = [this](const base::Env&) -> base::Result<std::string> { return root / "config"; },
        .sourceTree = root / "src",
        .build = std::move(build),
        .trustWorkingDir = trusted,
        .installedMetadata =
            [this](const std::string& execPath) {
              // Each call is recorded, so a test can check both the path asked about and how often
              // the lookup ran.
              lookups.push_back(execPath);
              return installed;
            },
    };
  }

  // On failure the message is reported and an empty configuration returned, so the caller's
  // comparisons go on without reading a value that is not there.
  RuntimeConfig MustLoad(BuildValues build) {
    auto cfg = Load(Options(std::move(build)));
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : RuntimeConfig{};
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the nine permission bits and drops the file type and the set-group-ID bit, so
  // 02775 would read as 0775.
  return st.st_mode & 0777;
}

// Names are matched without regard to case or outer spaces, and an unknown or empty name means
// development. For yes/no texts the fallback is the opposite of the wanted value wherever the word
// is known, so a word that went unrecognised would show.
TEST(ConfigHelpers, ParseEnvironmentAndBool) {
  struct EnvCase {
    const char* text;
    Environment want;
  } envCases[] = {
      {"production", Environment::kProduction}, {"PRODUCTION ", Environment::kProduction},
      {" Staging", Environment::kStaging},      {"qa", Environment::kDevelopment},
      {"", Environment::kDevelopment},          {"development", Environment::kDevelopment},
  };
  for (const auto& c : envCases) EXPECT_EQ(ParseEnvironment(c.text), c.want) << c.text;
  EXPECT_EQ(EnvironmentName(Environment::kStaging), "staging");

  struct BoolCase {
    const char* text;
    bool fallback, want;
  } boolCases[] = {
      {"1", false, true},    {" ON ", false, true}, {"Yes", false, true}, {"true", false, true},
      {"0", true, false},    {"no", true, false},   {"OFF", true, false}, {"false", true, false},
      {"maybe", false, false}, {"maybe", true, true}, {"", true, true},
      {"TRUE", false, true},  {"y", false, false},  {"enabled", false, false}, {"", false, false},
  };
  for (const auto& c : boolCases) EXPECT_EQ(ParseBool(c.text, c.fallback), c.want) << c.text;
}

TEST(ConfigHelpers, UrlTexts) {
  // Spaces go first and then the trailing slashes, however many there are; a text made of slashes
  // alone ends up empty.
  EXPECT_EQ(TrimURL("  https://a.test//  "), "https://a.test");
  EXPECT_EQ(TrimURL("///"), "");
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");

  struct Case {
    const char* text;
    const char* api;  // AbsoluteAPIBase
    const char* any;  // AbsoluteURL
  } cases[] = {
      {" https://a.test/ ", "https://a.test", "https://a.test"},
      {"http://a.test", "http://a.test", "http://a.test"},
      {"ws://a.test:7880/", "", "ws://a.test:7880"},
      {"wss://a.test", "", "wss://a.test"},
      {"/api", "", ""},
      {"a.test", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbsoluteAPIBase(c.text), c.api) << c.text;
    EXPECT_EQ(AbsoluteURL(c.text), c.any) << c.text;
  }
}

// A text that does not parse gives an empty port and an empty host, while a sound address without
// a port still gives its host. User names and the brackets of an IPv6 address are left out of the
// host, and its letter case is kept.
TEST(ConfigHelpers, PortAndHostName) {
  struct Case {
    const char* text;
    const char* port;
    const char* host;
  } cases[] = {
      {"http://127.0.0.1:5173/app", "5173", "127.0.0.1"},
      {" https://App.Example.test ", "", "App.Example.test"},
      {"ws://user:pw@h.test:7880/x?y#z", "7880", "h.test"},
      {"http://[::1]:8080/", "8080", "::1"},
      {"http://h.test:80a/", "", ""},    // port not numeric
      {"http://bad host/", "", ""},      // space in the host
      {"http://h.test/%zz", "", ""},     // broken escape
      {"://h.test", "", ""},             // no scheme before ":"
      {"localhost:5173", "", ""},        // scheme "localhost", no authority
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortOfURL(c.text), c.port) << c.text;
    EXPECT_EQ(HostNameOfURL(c.text), c.host) << c.text;
  }
}

TEST(ConfigNetwork, PageFormKeepsFieldOrder) {
  NetworkConfig n{.apiBaseURL = "https://a.test", .turnTLS = true};
  // The text is compared, not a parsed object, because only the text shows a changed order of the
  // fields.
  EXPECT_EQ(base::WriteJson(n.ToJson()),
            R"({"apiBaseUrl":"https://a.test","wsBaseUrl":"","mediaBaseUrl":"","liveKitUrl":"","publicOrigin":"",)"
            R"("updaterFeedURL":"","smartCaptchaSiteKey":"","smartCaptchaScriptURL":"","turnHost":"",)"
            R"("turnUsername":"","turnCredential":"","turnTLS":true,"liveKitCustomICE":false})");
}

TEST(ConfigNetwork, WebSocketBaseBesideTheAPIBase) {
  struct Case {
    const char *api, *want;
  } cases[] = {
      {"https://api.test", "wss://api.test/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
      {"https://api.test/v1/", "wss://api.test/v1/ws"},
      {" HTTPS://Api.test:8443 ", "wss://Api.test:8443/ws"},
      {"ftp://api.test", ""},
      {"/api", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveWSBaseURL(c.api), c.want) << c.api;
}

TEST(ConfigBuild, CaptchaSiteKeyHasTheVendorsForm) {
  // The vendor's 5-character prefix and 48 letters and digits.
  const std::string key = build::kSmartCaptchaSiteKey;
  // The length is asserted before the text is cut, since substr(5) throws on a string shorter than
  // five characters. 53 is the prefix of 5 plus 48.
  ASSERT_EQ(key.size(), 53u) << key;
  EXPECT_EQ(key.substr(0, 5), "ysc1_");
  for (char c : key.substr(5)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
}

TEST(ConfigLoad, NothingSetGivesTheBuildValues) {
  Sandbox box;
  RuntimeConfig cfg = box.MustLoad(ProductionBuild());
  EXPECT_EQ(cfg.environment, Environment::kProduction);
  // The TURN fields are not named, so they must keep their defaults; comparing whole records also
  // catches a field that was filled by mistake.
  NetworkConfig want{
      .apiBaseURL = "https://api.example.test",
      .wsBaseURL = "wss://api.example.test/ws",
      .mediaBaseURL = "https://api.example.test",
      .liveKitURL = "wss://rtc.example.test",
      .publicOrigin = "https://app.example.test",
      .updaterFeedURL = "https://dl.example.test/desktop/windows/manifest.json",
      .smartCaptchaSiteKey = "site-key",
      .smartCaptchaScriptURL = "https://captcha.example.test/captcha.js?render=onload",
      .liveKitCustomICE = true,
  };
  EXPECT_EQ(cfg.network, want);
  EXPECT_EQ(cfg.updaterFeedSource, "embeddedUpdaterFeedURL");
  EXPECT_EQ(cfg.appVersion, "1.0.3");
  EXPECT_EQ(cfg.appVersionSource, "embeddedAppVersion");
  EXPECT_EQ(cfg.appCommit, "production");
  EXPECT_EQ(cfg.appBuildTime, "");
  EXPECT_EQ(cfg.execPath, box.root / "app/bin/VelmoraDesktop");
  EXPECT_EQ(cfg.appDataDir, box.root / "config/Velmora");
  EXPECT_EQ(cfg.logsDir, box.root / "config/Velmora/logs");
  EXPECT_EQ(cfg.logFile, box.root / "config/Velmora/logs/desktop.log");
  EXPECT_EQ(ModeOf(cfg.appDataDir), 0700u);
  EXPECT_EQ(ModeOf(cfg.logsDir), 0700u);
  EXPECT_EQ(ModeOf(cfg.appDataDir + "/storage"), 0700u);
}

// The program's folders are the user's alone, whatever the umask and however
// an earlier run or the user left them; the folder above is not the program's.
TEST(ConfigLoad, OwnFoldersArePrivateAndLooserOnesAreTightened) {
  // The umask is pinned so that the result does not hang on the shell that runs the tests. With
  // 022 a plain mkdir at 0777 would leave 0755, which the checks for 0700 would catch.
  const mode_t old = ::umask(022);
  for (bool preexisting : {false, true}) {
    SCOPED_TRACE(preexisting ? "folders there at 0755" : "no folders yet");
    Sandbox box;
    const std::string velmora = box.root / "config/Velmora";
    ASSERT_FALSE(base::MakeDirs(box.root / "config", 0755));
    ::chmod((box.root / "config").c_str(), 0755);
    if (preexisting) {
      for (const char* sub : {"", "/logs", "/storage"}) {
        // The chmod is needed because the umask also cuts the mode given to mkdir: 0775 under 022
        // becomes 0755. chmod ignores the umask, so the folders really start out open to the
        // group.
        ASSERT_FALSE(base::MakeDirs(velmora + sub, 0755));
        ::chmod((velmora + sub).c_str(), 02775);
      }
    }
    RuntimeConfig cfg = box.MustLoad(ProductionBuild());
    EXPECT_EQ(ModeOf(cfg.appDataDir), 0700u);
    EXPECT_EQ(ModeOf(cfg.logsDir), 0700u);
    EXPECT_EQ(ModeOf(cfg.appDataDir + "/storage"), 0700u);
    // The folder above must keep its 0755: tightening it would change access to the settings of
    // other programs.
    EXPECT_EQ(ModeOf(box.root / "config"), 0755u);
  }
  ::umask(old);
}

// Each row sets up a contest between neighbouring sources: own variable, build value, web build
// variable, default. In the "turn settings" row the own TLS text "maybe" is chosen ahead of the
// web build's "1", cannot be read as yes or no, and so gives the default false.
TEST(ConfigLoad, NetworkChains) {
  struct Case {
    const char* name;
    Vars vars;
    BuildValues build;
    // A row lists just the keys it is about, under their JSON spelling, such as "apiBaseUrl" for
    // apiBaseURL.
    std::map<std::string, base::Json> want;  // page keys
  } cases[] = {
      {"own variable trimmed", {{"VL_DESKTOP_API_BASE_URL", "  https://own.test//  "}}, ProductionBuild(),
       {{"apiBaseUrl", "https://own.test"}, {"wsBaseUrl", "wss://api.example.test/ws"}}},
      {"build beats web build", {{"VITE_API_BASE_URL", "https://vite.test"}}, ProductionBuild(),
       {{"apiBaseUrl", "https://api.example.test"}}},
      {"web build API over https, derived media and ws", {{"VITE_API_BASE_URL", "https://vite.test/api/"}},
       EmptyBuild("production"),
       {{"apiBaseUrl", "https://vite.test/api"},
        {"mediaBaseUrl", "https://vite.test/api"},
        {"wsBaseUrl", "wss://vite.test/api/ws"}}},
      {"web build API over ws ignored", {{"VITE_API_BASE_URL", "ws://vite.test"}}, EmptyBuild("production"),
       {{"apiBaseUrl", ""}, {"wsBaseUrl", ""}}},
      {"relative web build API ignored", {{"VITE_API_BASE_URL", "/api"}}, EmptyBuild("production"),
       {{"apiBaseUrl", ""}}},
      {"web build LiveKit over ws accepted", {{"VITE_LIVEKIT_URL", "ws://lk.test:7880/"}}, EmptyBuild("production"),
       {{"liveKitUrl", "ws://lk.test:7880"}}},
      {"captcha from the web build",
       {{"VITE_SMARTCAPTCHA_SITE_KEY", " vite-key "}, {"VITE_SMARTCAPTCHA_SCRIPT_URL", "captcha.js"}},
       EmptyBuild("production"), {{"smartCaptchaSiteKey", "vite-key"}, {"smartCaptchaScriptURL", ""}}},
      {"turn settings",
       {{"VL_DESKTOP_TURN_HOST", " turn.test "}, {"VITE_TURN_HOST", "vite-turn.test"}, {"VITE_TURN_USERNAME", "u"},
        {"VL_DESKTOP_TURN_TLS", "maybe"}, {"VITE_TURN_TLS", "1"}},
       ProductionBuild(), {{"turnHost", "turn.test"}, {"turnUsername", "u"}, {"turnCredential", ""}, {"turnTLS", false}}},
      {"turn TLS from the web build", {{"VITE_TURN_TLS", "yes"}}, ProductionBuild(), {{"turnTLS", true}}},
      {"custom ICE turned off", {{"VL_DESKTOP_LIVEKIT_CUSTOM_ICE", "off"}}, ProductionBuild(),
       {{"liveKitCustomICE", false}}},
      {"custom ICE from the web build", {{"VITE_LIVEKIT_CUSTOM_ICE", "true"}}, EmptyBuild("production"),
       {{"liveKitCustomICE", true}}},
      {"production without build URLs", {}, EmptyBuild("production"),
       {{"apiBaseUrl", ""}, {"liveKitUrl", ""}, {"publicOrigin", ""}, {"updaterFeedURL", kProductionManifestURL}}},
  };
  for (auto& c : cases) {
    Sandbox box(c.vars);
    // Going through ToJson lets one table hold both texts and booleans and look fields up by name.
    base::Json got = box.MustLoad(c.build).network.ToJson();
    for (const auto& [key, value] : c.want) EXPECT_EQ(got[key], value) << c.name << ": " << key;
  }
}

// With nothing set, an empty environment name means development and the local addresses are filled
// in. VL_DESKTOP_FRONTEND_PORT moves the public origin alone: " 3000 " is trimmed and replaces
// 34115, while the API and LiveKit ports stay.
TEST(ConfigLoad, DevelopmentDefaultsWithoutBuildURLs) {
  struct Case {
    Vars vars;
    NetworkConfig want;
  } cases[] = {
      {{},
       {.apiBaseURL = "http://127.0.0.1:8080",
        .wsBaseURL = "ws://127.0.0.1:8080/ws",
        .mediaBaseURL = "http://127.0.0.1:8080",
        .liveKitURL = "ws://127.0.0.1:7880",
        .publicOrigin = "http://localhost:34115"}},
      {{{"VL_DESKTOP_FRONTEND_PORT", " 3000 "}},
       {.apiBaseURL = "http://127.0.0.1:8080",
        .wsBaseURL = "ws://127.0.0.1:8080/ws",
        .mediaBaseURL = "http://127.0.0.1:8080",
        .liveKitURL = "ws://127.0.0.1:7880",
        .publicOrigin = "http://localhost:3000"}},
  };
  for (auto& c : cases) {
    Sandbox box(c.vars);
    RuntimeConfig cfg = box.MustLoad(EmptyBuild(""));
    EXPECT_EQ(cfg.environment, Environment::kDevelopment);
    // The whole network record is compared, so the update feed and captcha settings must stay
    // empty in development too.
    EXPECT_EQ(cfg.network, c.want) << base::WriteJson(cfg.network.ToJson());
    EXPECT_EQ(cfg.updaterFeedSource, "");
  }
}

TEST(ConfigLoad, DevelopmentRepairOfFrontendURLs) {
  struct Case {
    const char* name;
    Vars vars;
    const char *api, *ws, *media, *liveKit;
  } cases[] = {
      {"dev server API", {{"VITE_API_BASE_URL", "http://localhost:5173"}}, "http://localhost:8080",
       "ws://localhost:8080/ws", "http://localhost:8080", "ws://localhost:7880"},
      {"explicit LiveKit kept",
       {{"VITE_API_BASE_URL", "http://localhost:5173"}, {"VL_DESKTOP_LIVEKIT_URL", "ws://lk.test:7880"}},
       "http://localhost:8080", "ws://localhost:8080/ws", "http://localhost:8080", "ws://lk.test:7880"},
      {"explicit WebSocket kept",
       {{"VITE_API_BASE_URL", "http://localhost:5173"}, {"VL_DESKTOP_WS_BASE_URL", "ws://localhost:5173/ws"}},
       "http://localhost:8080", "ws://localhost:5173/ws", "http://localhost:8080", "ws://localhost:7880"},
      {"API on the public origin's port",
       {{"VL_DESKTOP_PUBLIC_ORIGIN", "http://app.test:3000/"}, {"VITE_API_BASE_URL", "http://app.test:3000/api"}},
       "http://app.test:8080", "ws://app.test:8080/ws", "http://app.test:8080", "ws://app.test:7880"},
      {"API on the public origin's host",
       {{"VL_DESKTOP_PUBLIC_ORIGIN", "http://App.test"}, {"VITE_API_BASE_URL", "http://app.TEST/api"}},
       "http://app.TEST:8080", "ws://app.TEST:8080/ws", "http://app.TEST:8080", "ws://app.TEST:7880"},
      {"explicit API left alone", {{"VL_DESKTOP_API_BASE_URL", "http://localhost:5173"}}, "http://localhost:5173",
       "ws://localhost:5173/ws", "http://localhost:5173", "ws://127.0.0.1:7880"},
      {"IPv6 loopback", {{"VITE_API_BASE_URL", "http://[::1]:5173"}}, "http://[::1]:8080", "ws://[::1]:8080/ws",
       "http://[::1]:8080", "ws://[::1]:7880"},
      {"backend API untouched", {{"VITE_API_BASE_URL", "http://10.0.0.5:8080"}}, "http://10.0.0.5:8080",
       "ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080", "ws://127.0.0.1:7880"},
      {"not in staging", {{"VL_DESKTOP_ENV", "staging"}, {"VITE_API_BASE_URL", "http://localhost:5173"}},
       "http://localhost:5173", "ws://localhost:5173/ws", "http://localhost:5173", ""},
  };
  for (auto& c : cases) {
    Sandbox box(c.vars);
    NetworkConfig n = box.MustLoad(EmptyBuild("development")).network;
    EXPECT_EQ(n.apiBaseURL, c.api) << c.name;
    EXPECT_EQ(n.wsBaseURL, c.ws) << c.name;
    EXPECT_EQ(n.mediaBaseURL, c.media) << c.name;
    EXPECT_EQ(n.liveKitURL, c.liveKit) << c.name;
  }
}

// The switch follows ParseBool with false as the fallback, so "enabled", which is not one of its
// words, leaves debugging off.
TEST(ConfigLoad, DebugSwitchIsReadOnce) {
  struct Case {
    Vars vars;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"VL_DESKTOP_DEBUG", " Yes"}}, true},
      {{{"VL_DESKTOP_DEBUG", "enabled"}}, false},
  };
  for (auto& c : cases) {
    Sandbox box(c.vars);
    EXPECT_EQ(box.MustLoad(ProductionBuild()).debug, c.want);
  }
  // A .env file of the working folder may turn it on too.
  Sandbox box;
  // This works because the sandbox trusts the working folder unless told otherwise, and because
  // the .env files are merged before the switch is read.
  WriteText(box.root / "work/.env", "VL_DESKTOP_DEBUG=1\n");
  EXPECT_TRUE(box.MustLoad(ProductionBuild()).debug);
}

// An unknown name in the variable still beats the build: "qa" over "production" gives development.
// A blank variable does not count as set, so "staging" from the build comes through.
TEST(ConfigLoad, EffectiveEnvironment) {
  struct Case {
    Vars vars;
    const char* build;
    Environment want;
  } cases[] = {
      {{{"VL_DESKTOP_ENV", "PRODUCTION "}}, "development", Environment::kProduction},
      {{{"VL_DESKTOP_ENV", "qa"}}, "production", Environment::kDevelopment},
      {{{"VL_DESKTOP_ENV", "  "}}, "staging", Environment::kStaging},
      {{}, "", Environment::kDevelopment},
  };
  for (auto& c : cases) {
    base::MapEnv env(c.vars);
    EXPECT_EQ(EffectiveEnvironment(env, EmptyBuild(c.build)), c.want) << c.build;
  }
}

// The rows go down the chain one source at a time, with a lower source often filled in as well to
// show that it loses. An installed program with a blank version does not end the search.
TEST(ConfigLoad, VersionChain) {
  struct Case {
    const char* name;
    Vars vars;
    std::string embedded;
    InstalledMetadata installed;
    // Folders are tried in the order work, the sandbox root, app/bin, app, src. In the row with
    // bad files the first is broken JSON, the second is blank and the third has a number for
    // backend, which rejects the whole record, so app/versions.json supplies "0.7".
    std::map<std::string, std::string> files;  // relative to the sandbox
    const char *version, *source;
  } cases[] = {
      {"own variable", {{"VL_DESKTOP_APP_VERSION", " 2.0.0 "}}, "1.0.3", {}, {}, "2.0.0",
       "env:VL_DESKTOP_APP_VERSION"},
      {"build value", {}, " 1.0.3 ", {"9.9.9", "", true}, {}, "1.0.3", "embeddedAppVersion"},
      {"installed program", {}, "", {" 1.2.3 ", "", true}, {{"work/versions.json", R"({"desktop":"0.1"})"}},
       "1.2.3", "installed-app"},
      {"versions.json in the working folder", {}, "", {}, {{"work/versions.json", R"({"Desktop":" 0.9.1 "})"}},
       "0.9.1", "versions.json"},
      {"undecodable and blank files skipped",
       {},
       "",
       {},
       {{"work/versions.json", "{"},
        {"versions.json", R"({"desktop":"  ","web":"x"})"},
        {"app/bin/versions.json", R"({"desktop":"0.5","backend":7})"},
        {"app/versions.json", R"({"desktop":"0.7","extra":1})"}},
       "0.7",
       "versions.json"},
      {"source tree last", {}, "", {}, {{"src/versions.json", R"({"desktop":"0.8"})"}}, "0.8", "versions.json"},
      {"fallback", {}, "", {"", "", true}, {}, "0.0.0", "fallback:0.0.0"},
  };
  for (auto& c : cases) {
    Sandbox box(c.vars);
    box.installed = c.installed;
    for (const auto& [rel, text] : c.files) WriteText(box.root / rel, text);
    BuildValues build = ProductionBuild();
    // Just the version is replaced, so the rest of the production build cannot cause a difference
    // between rows.
    build.embeddedAppVersion = c.embedded;
    RuntimeConfig cfg = box.MustLoad(build);
    EXPECT_EQ(cfg.appVersion, c.version) << c.name;
    EXPECT_EQ(cfg.appVersionSource, c.source) << c.name;
  }
}

// The default feed of production is tried before the installed program's. Both give the same
// address, so the source text is what tells the two rows apart. With no source at all, the address
// and the source are both empty.
TEST(ConfigLoad, FeedChain) {
  struct Case {
    const char* name;
    Vars vars;
    BuildValues build;
    bool installed;
    const char *url, *source;
  } cases[] = {
      {"own variable", {{"VL_DESKTOP_UPDATE_MANIFEST_URL", " https://feed.test/m.json/ "}}, ProductionBuild(), false,
       "https://feed.test/m.json", "env:VL_DESKTOP_UPDATE_MANIFEST_URL"},
      {"build value", {}, ProductionBuild(), true, "https://dl.example.test/desktop/windows/manifest.json",
       "embeddedUpdaterFeedURL"},
      {"production default", {}, EmptyBuild("production"), false, kProductionManifestURL, "default-network"},
      {"installed program", {}, EmptyBuild("development"), true, kProductionManifestURL,
       "installed-app-default-production"},
      {"none", {}, EmptyBuild("development"), false, "", ""},
  };
  for (auto& c : cases) {
    Sandbox box(c.vars);
    box.installed.found = c.installed;
    RuntimeConfig cfg = box.MustLoad(c.build);
    EXPECT_EQ(cfg.network.updaterFeedURL, c.url) << c.name;
    EXPECT_EQ(cfg.updaterFeedSource, c.source) << c.name;
  }
}

TEST(ConfigLoad, UnknownExecutablePathBecomesTheProgramName) {
  Sandbox box;
  LoadOptions options = box.Options(EmptyBuild("development"));
  // An error stands in for a path that the system could not tell; the load must go on with a name
  // in its place.
  options.executablePath = base::Error::New("readlink failed");
  auto cfg = Load(options);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->execPath, "Velmora");
  // One entry also proves that the lookup is shared: this build names neither a feed nor a
  // version, so both chains need the installed data, yet it is fetched once.
  EXPECT_EQ(box.lookups, std::vector<std::string>{"Velmora"});
}

TEST(ConfigLoad, FolderErrors) {
  {
    Sandbox box;
    LoadOptions options = box.Options(ProductionBuild());
    options.userConfigDir = [](const base::Env&) -> base::Result<std::string> { return base::Error::New("no home"); };
    auto cfg = Load(options);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "resolve user config dir: no home");
  }
  {
    Sandbox box;
    // A plain file where the folder should be makes the creation fail in the same way for any
    // user, even one whose rights get past permission bits.
    WriteText(box.root / "config/Velmora", "not a folder");
    auto cfg = Load(box.Options(ProductionBuild()));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "create logs dir: mkdir " + (box.root / "config/Velmora") + ": not a directory");
  }
  {
    Sandbox box;
    // Writing this file also creates the data folder above it, so the first two folders succeed
    // and the load fails at the storage folder.
    WriteText(box.root / "config/Velmora/storage", "not a folder");
    auto cfg = Load(box.Options(ProductionBuild()));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(),
              "create storage dir: mkdir " + (box.root / "config/Velmora/storage") + ": not a directory");
  }
}

// A relative XDG_CONFIG_HOME is treated as if it were not set. HOME then gives its ".config"
// folder, and without HOME the result is an error.
TEST(ConfigUserDir, XdgThenHome) {
  struct Case {
    Vars vars;
    const char* want;  // nullptr: error
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", "relative"}}, nullptr},
  };
  for (auto& c : cases) {
    base::MapEnv env(c.vars);
    auto dir = UserConfigDir(env);
    if (c.want == nullptr) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME is set");
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(*dir, c.want);
    }
  }
}

// Within a pass a later file replaces an earlier one, but a pass leaves alone what was set before
// it began. B goes from "src" to "src-local" in the first pass, so "prod" in the second cannot
// change it; D is new in the second pass and ends as "prod-local". A was in the environment from
// the start and stays "real".
TEST(ConfigDotEnv, PassesNeverReplaceWhatIsSet) {
  Sandbox box(Vars{{"A", "real"}});
  WriteText(box.root / "src/.env", "A=src\nB=src\nC=src\nVL_DESKTOP_ENV=production\n");
  WriteText(box.root / "src/.env.local", "B=src-local\n");
  WriteText(box.root / "app/bin/.env", "C=exec\n");
  WriteText(box.root / "src/.env.production", "B=prod\nD=prod\n");
  WriteText(box.root / "app/.env.production.local", "D=prod-local\n");
  WriteText(box.root / "src/desktop/.env.development", "E=dev\n");
  // The build says development on purpose: the files of the second pass must follow the
  // VL_DESKTOP_ENV that the first pass has just read.
  ASSERT_FALSE(LoadDesktopEnv(box.Options(EmptyBuild("development"))));
  EXPECT_EQ(box.env.Get("A"), "real");
  EXPECT_EQ(box.env.Get("B"), "src-local");  // first pass wins over the environment's file
  EXPECT_EQ(box.env.Get("C"), "exec");       // executable folder after the source tree
  EXPECT_EQ(box.env.Get("D"), "prod-local");
  EXPECT_FALSE(box.env.Lookup("E"));  // the first pass chose production
}

// Both the working folder and its desktop subfolder are covered. Without trust their files are
// passed over silently: the load gives no error and the keys stay unset.
TEST(ConfigDotEnv, WorkingFolderOnlyWhenTrusted) {
  for (bool trusted : {true, false}) {
    Sandbox box;
    WriteText(box.root / "work/.env", "W=1\n");
    WriteText(box.root / "work/desktop/.env.local", "WD=1\n");
    ASSERT_FALSE(LoadDesktopEnv(box.Options(ProductionBuild(), trusted)));
    EXPECT_EQ(box.env.Lookup("W").has_value(), trusted);
    EXPECT_EQ(box.env.Lookup("WD").has_value(), trusted);
  }
}

TEST(ConfigDotEnv, FileFormat) {
  struct Case {
    const char* name;
    // The two longest texts sit on either side of the limit. "L=" plus 65532 letters and a "\r" is
    // 65535 bytes and is accepted; "L=" plus 65534 letters is 65536 bytes and is refused, even
    // with no line break after it.
    std::string text;
    Vars want;
    std::string error;  // "%s" stands for the file's path
  } cases[] = {
      {"export prefix", "export KEY=value\n", {{"KEY", "value"}}, ""},
      {"single quotes keep inner spaces", "Q='  two words  '", {{"Q", "  two words  "}}, ""},
      {"quote at one end kept", "H=\"half\nT=tail'", {{"H", "\"half"}, {"T", "tail'"}}, ""},
      {"hash kept and no unescaping", "V=a # b\nW=\"x\\ny\"", {{"V", "a # b"}, {"W", "x\\ny"}}, ""},
      {"comments, blanks and CRLF", "# c\r\n\r\n   \r\n  K = v \r\n", {{"K", "v"}}, ""},
      {"set variables stay", "PRESENT=file\nN=1", {{"PRESENT", "env"}, {"N", "1"}}, ""},
      {"empty key", "A=1\n=x\n", {}, "parse env file %s:2: empty key"},
      {"no equals sign", "A=1\n\n# x\nnoequals\n", {}, "parse env file %s:4: expected KEY=VALUE"},
      {"present key still checked", "PRESENT\n", {}, "parse env file %s:1: expected KEY=VALUE"},
      // The limit counts a line's bytes before its "\n", a "\r" included.
      {"longest line", "L=" + std::string(64 * 1024 - 4, 'x') + "\r\n", {{"L", std::string(64 * 1024 - 4, 'x')}}, ""},
      {"line too long", "A=1\nL=" + std::string(64 * 1024 - 2, 'x'), {}, "scan env file %s: token too long"},
  };
  for (auto& c : cases) {
    TempDir dir;
    std::string path = dir / ".env";
    WriteText(path, c.text);
    base::MapEnv env(Vars{{"PRESENT", "env"}});
    // The last argument names the keys that were set beforehand. The loader leaves these alone,
    // but their lines must still be well formed.
    base::Error err = LoadDotEnvFile(path, env, {"PRESENT"});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      std::string want = c.error;
      // The path is new on each run, so it is put in place of the two characters "%s" here.
      want.replace(want.find("%s"), 2, path);
      EXPECT_EQ(err.message(), want) << c.name;
    }
    // Rows that expect an error list no keys, so nothing is claimed about what lines before the
    // bad one have set.
    for (const auto& [key, value] : c.want) EXPECT_EQ(env.Get(key), value) << c.name << ": " << key;
  }
}

// Reads work as in the map it derives from, but each attempt to set a variable fails, which brings
// out the loader's error for a refused write.
class FailingEnv : public base::MapEnv {
 public:
  base::Error Set(const std::string&, const std::string&) override { return base::Error::New("refused"); }
};

TEST(ConfigDotEnv, ErrorsEndLoad) {
  {
    TempDir dir;
    WriteText(dir / ".env", "\nK=v\n");
    FailingEnv env;
    EXPECT_EQ(LoadDotEnvFile(dir / ".env", env, {}).message(), "set env K from " + (dir / ".env") + ":2: refused");
  }
  {
    TempDir dir;
    base::MapEnv env;
    EXPECT_EQ(LoadDotEnvFile(dir / "missing", env, {}).message(),
              "open env file " + (dir / "missing") + ": open " + (dir / "missing") + ": no such file or directory");
  }
  {
    Sandbox box;
    // The name matches the production build's environment, so the file is read in the second pass;
    // the bad line must end the whole load.
    WriteText(box.root / "app/bin/.env.production", "broken\n");
    auto cfg = Load(box.Options(ProductionBuild()));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(),
              "parse env file " + (box.root / "app/bin/.env.production") + ":1: expected KEY=VALUE");
    // The .env files are read before the folders are made, so a failed load leaves no data folder
    // behind.
    EXPECT_FALSE(base::PathExists(box.root / "config/Velmora"));
  }
}

// Paths are made comparable as text: lower case, backslashes, no doubled or trailing separators,
// "." and ".." worked out. "C:/Apps//Velmora/./bin/../" becomes "c:\apps\velmora", while the two
// leading backslashes of a network share stay.
TEST(ConfigInstalled, NormalizeWindowsPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"  C:\\Program Files\\Velmora\\  ", "c:\\program files\\velmora"},
      {"C:/Apps//Velmora/./bin/../", "c:\\apps\\velmora"},
      {"C:\\", "c:"},
      {"\\\\Server\\Share\\Velmora\\", "\\\\server\\share\\velmora"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeWindowsPath(c.path), c.want) << c.path;
}

// An entry fits when its location equals the executable's folder after both are normalized, or
// when it has no location. Entries are tried in order, and one that was not opened or has no
// version is skipped. The result carries the trimmed version and the normalized location.
TEST(ConfigInstalled, MatchesTheExecutablesInstallLocation) {
  const std::string exe = "C:\\Users\\u\\AppData\\Local\\Programs\\Velmora\\VelmoraDesktop.exe";
  struct Case {
    const char* name;
    std::vector<UninstallEntry> entries;
    // "Velmora" is the name Load uses when the executable's path is unknown; it must not match an
    // entry that names a real folder.
    std::string execPath;
    InstalledMetadata want;
  } cases[] = {
      {"case and trailing backslash ignored",
       {{true, " 1.0.2 ", "c:\\users\\U\\appdata\\local\\programs\\VELMORA\\"}},
       exe,
       {"1.0.2", "c:\\users\\u\\appdata\\local\\programs\\velmora", true}},
      {"executable elsewhere skips the key, second key used",
       {{true, "1.0.1", "D:\\Other"}, {true, "1.0.0", ""}},
       exe,
       {"1.0.0", "", true}},
      {"unopened key and missing version skipped",
       {{false, "9", ""}, {true, std::nullopt, ""}},
       exe,
       {}},
      {"unknown executable path does not match a real location",
       {{true, "1.0.2", "C:\\Programs\\Velmora"}},
       "Velmora",
       {}},
  };
  for (const auto& c : cases) {
    InstalledMetadata got = MatchInstalledMetadata(c.entries, c.execPath);
    EXPECT_EQ(got.found, c.want.found) << c.name;
    EXPECT_EQ(got.version, c.want.version) << c.name;
    EXPECT_EQ(got.installLocation, c.want.installLocation) << c.name;
  }
}

}  // namespace
}  // namespace velmora::config
