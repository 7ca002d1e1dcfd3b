/*
 * Drives the desktop application through the calls its shell and page make, with fakes in place of
 * the window shell, autostart, notifier, link opener, updater and capture transport. Each fixture
 * builds the app in a fresh temporary folder, and the derived fixtures then swap in fake services
 * and, for screen capture, a capture service. Page calls go by name through the bound methods with
 * a JSON argument array, and their effects are read back from the fakes' recorded calls, the store
 * file, later page calls and the JSON log. Startup hands the app its shell context, so tests that
 * expect window calls or events run it first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "internal/app/app.h"
#include "internal/app/page_records.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/control/session/fake_transport_testing.h"
#include "internal/httpclient/test_server.h"

namespace velmora::app {
namespace {

// Records what the application asks of the shell.
class FakeContext : public shell::Context {
 public:
  // Holds the show, hide, minimise, unminimise and quit calls in the order they came. The other
  // window calls leave no trace, so a test cannot tell from here whether they happened.
  std::vector<std::string> calls;
  // The second part is the whole argument array of the event, so a state or link sent to the page
  // is found at index 0.
  std::vector<std::pair<std::string, base::Json>> events;

  void WindowShow() override { calls.push_back("show"); }
  void WindowHide() override { calls.push_back("hide"); }
  void WindowMinimise() override { calls.push_back("minimise"); }
  void WindowUnminimise() override { calls.push_back("unminimise"); }
  void WindowMaximise() override {}
  void WindowUnmaximise() override {}
  void WindowToggleMaximise() override {}
  void WindowFullscreen() override {}
  void WindowUnfullscreen() override {}
  bool WindowIsMinimised() override { return false; }
  bool WindowIsMaximised() override { return false; }
  bool WindowIsFullscreen() override { return false; }
  shell::WindowPosition WindowGetPosition() override { return {}; }
  shell::WindowSize WindowGetSize() override { return {1180, 760}; }
  void WindowSetPosition(int64_t, int64_t) override {}
  void WindowSetSize(int64_t, int64_t) override {}
  void WindowCenter() override {}
  base::Result<std::vector<shell::Screen>> ScreenGetAll() override { return std::vector<shell::Screen>{}; }
  void WindowSetTheme(const std::string&) override {}
  void EventsEmit(const std::string& name, const base::Json& args) override { events.emplace_back(name, args); }
  base::Result<std::string> OpenFileDialog(const shell::OpenDialogOptions& o) override {
    dialogs.push_back(o);
    return std::string("/home/user/picked.png");
  }
  // Answers success with an empty text, while the file dialog above answers a fixed path. Both put
  // their options in the same list.
  base::Result<std::string> OpenDirectoryDialog(const shell::OpenDialogOptions& o) override {
    dialogs.push_back(o);
    return std::string();
  }
  void Quit() override { calls.push_back("quit"); }
  // Options of file and folder dialogs in one list, in call order, so an index counts both kinds
  // together.
  std::vector<shell::OpenDialogOptions> dialogs;
  bool Alive() override { return true; }
};

// gtest builds a new fixture object for every test, so each one gets its own folder and no store,
// log or queue carries over.
class AppTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so without a temporary folder
  // no test goes on to write files under an empty base path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Builds the app over the temporary folder. The adjust callback runs last and can override any
  // default, but only the default logs folder has been made by then, so a caller that moves the
  // log file makes its folder itself. The result is null on failure, which callers check before
  // use.
  std::shared_ptr<App> Make(const std::vector<std::string>& args,
                            const std::function<void(config::RuntimeConfig&)>& adjust = {}) {
    config::RuntimeConfig cfg;
    cfg.appDataDir = dir_;
    cfg.logsDir = base::JoinPath(dir_, "logs");
    cfg.logFile = base::JoinPath(cfg.logsDir, "desktop.log");
    EXPECT_TRUE(base::MakeDirs(cfg.logsDir, 0700).ok());
    if (adjust) adjust(cfg);
    // The loader holds its own copy of the configuration, so it does not depend on this function's
    // local variable.
    auto app = App::New(args, [cfg] { return base::Result<config::RuntimeConfig>(cfg); });
    // This is an EXPECT because gtest's ASSERT macros need a function that returns void. The
    // failure is still recorded, and the null result lets the caller stop.
    EXPECT_TRUE(app.ok()) << app.error().message();
    return app.ok() ? *app : nullptr;
  }
  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  base::TempDir tmp_{"velmora-app"};
  std::string dir_ = tmp_.path();
};


TEST_F(AppTest, UpdaterStatesReachThePageAndACorruptStateFileStopsTheStart) {
  auto app = Make({});
  ASSERT_TRUE(app);
  auto ctx = std::make_shared<FakeContext>();
  app->Startup(ctx);
  // Without a feed URL the tray's check records the skip and emits it.
  app->CheckForUpdatesFromTray();
  // Calling back() on an empty vector is undefined, so the test stops here if no event came.
  ASSERT_FALSE(ctx->events.empty());
  EXPECT_EQ(ctx->events.back().first, "desktop:update-state");
  EXPECT_EQ(ctx->events.back().second[0]["lastAction"], "check-skipped-empty-feed");
  EXPECT_EQ(ctx->events.back().second[0]["lastError"], "updater feed URL is empty");
  app->Shutdown(ctx);

  // The first app is shut down before its state file is replaced, so it is no longer at work when
  // the cut text goes in. The JSON ends in the middle of a value and cannot be parsed.
  std::string statePath = base::JoinPath(dir_, "storage/updater-state.json");
  ASSERT_TRUE(base::WriteFileAtomic(statePath, "{\"enabled\": tru").ok());
  // The second start takes the first one's configuration, so it looks in the same folder and meets
  // the broken file.
  config::RuntimeConfig cfg = app->Config();
  auto broken = App::New({}, [cfg] { return base::Result<config::RuntimeConfig>(cfg); });
  ASSERT_FALSE(broken.ok());
  // The error has to name the file, since that is what tells the user which of the stored files
  // stopped the start.
  EXPECT_NE(broken.error().message().find("updater-state.json"), std::string::npos);
}

// A damaged store still ends the start, but the user is told which file and
// what is wrong with it, the log says the same, and the file stays as it was.
TEST_F(AppTest, AnUnreadableStoreIsToldToTheUserAndLeftAsItIs) {
  const std::string storePath = base::JoinPath(dir_, "storage/desktop-store.json");
  // Three rows give a file whose content cannot be decoded, the last one a path that cannot be
  // read as a file. The prefix of the error tells the two kinds of failure apart.
  struct Case {
    const char* name;
    std::string content;  // empty: a folder stands where the file should be
    const char* reason;   // the start of the error
  } cases[] = {
      {"cut short", "{\"persistent\": {\"a\": \"b\"", "decode store: "},
      {"a number where a text belongs", "{\"persistent\": {\"a\": 1}}", "decode store: "},
      {"not JSON at all", "\x01garbage", "decode store: "},
      {"a folder", "", "read store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole folder between rows, the log included. The check below reads the first log
    // line, which would otherwise still be the one from the row before.
    std::filesystem::remove_all(dir_);
    // Built by hand because Make treats a failed start as a test failure and passes no notice
    // callback.
    config::RuntimeConfig cfg;
    cfg.appDataDir = dir_;
    cfg.logsDir = base::JoinPath(dir_, "logs");
    cfg.logFile = base::JoinPath(cfg.logsDir, "desktop.log");
    ASSERT_TRUE(base::MakeDirs(cfg.logsDir, 0700).ok());
    if (c.content.empty()) {
      // Making a folder at the store's own path lets the path exist while reading it as a file
      // fails, which is the only way here to reach the read error.
      ASSERT_TRUE(base::MakeDirs(storePath, 0700).ok());
    } else {
      // At this point the app folder holds only the logs folder, so the write has to create the
      // storage folder on its way.
      ASSERT_TRUE(base::WriteFileAtomic(storePath, c.content).ok());
    }
    std::vector<std::pair<std::string, std::string>> notices;
    auto app = App::New({}, [cfg] { return base::Result<config::RuntimeConfig>(cfg); }, {},
                        [&](const std::string& caption, const std::string& text) { notices.emplace_back(caption, text); });
    ASSERT_FALSE(app.ok());
    // Kept so that the notice and the log line can be compared with the very error the caller got,
    // not just with its prefix.
    const std::string reason = app.error().message();
    EXPECT_TRUE(base::HasPrefix(reason, c.reason)) << reason;
    // Exactly one notice per failed start. It is an ASSERT because the lines below index into the
    // list.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "Ошибка запуска Velmora Desktop");
    EXPECT_NE(notices[0].second.find(storePath), std::string::npos) << notices[0].second;
    EXPECT_NE(notices[0].second.find(reason), std::string::npos) << notices[0].second;
    auto log = base::ReadFile(cfg.logFile).value();
    // The log is one JSON object per line, and the failure must be the first thing written to it.
    auto line = base::ParseJson(base::Split(log, "\n").front()).value();
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["message"], "desktop store unreadable");
    EXPECT_EQ(line["path"], storePath);
    EXPECT_EQ(line["error"], reason);
    // The folder row has no content to compare. For the others, the bytes must be unchanged, so a
    // failed start neither repairs nor empties the user's data.
    if (!c.content.empty()) {
      EXPECT_EQ(base::ReadFile(storePath).ValueOr(""), c.content);
    }
  }
}

// Enabling works and disabling always fails without touching the flag, so one fake covers both the
// success and the error path of the launch setting.
class FakeAutoStart : public AutoStart {
 public:
  bool enabled = false;
  bool IsEnabled() override { return enabled; }
  base::Error Enable() override {
    enabled = true;
    return {};
  }
  base::Error Disable() override { return base::Error::New("remove autostart entry: permission denied"); }
};

// Records the notification before returning the preset error, so a failed one still counts as
// shown. A default error means success.
class FakeNotifier : public Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  base::Error fail;
  base::Error Notify(const std::string& title, const std::string& body) override {
    shown.emplace_back(title, body);
    return fail;
  }
};

class FakeOpener : public Opener {
 public:
  std::vector<std::string> opened;
  base::Error OpenExternal(const std::string& url) override {
    opened.push_back(url);
    return base::HasPrefix(url, "https://") ? base::Error() : base::Error::New("refused to open link");
  }
  base::Error Open(const std::string&) override { return {}; }
  base::Error Reveal(const std::string&) override { return {}; }
};

// State changes and results are set by the test, and operations are recorded in order. Reading the
// state is not recorded, so a test can prove that a page call did nothing but read.
class FakeUpdater : public Updater {
 public:
  base::Json state = base::Json::object({{"enabled", true}, {"currentVersion", "1.0.3"}, {"todo", {"stage packages"}}});
  base::Error checkError, downloadError;
  // An error goes back to the page and leaves the app running, while true makes the app quit.
  base::Result<bool> restart = false;
  std::vector<std::string> calls;
  base::Json State() override { return state; }
  base::Error CheckNow(const base::Context&) override {
    calls.push_back("check");
    return checkError;
  }
  base::Error DownloadUpdate(const base::Context&) override {
    calls.push_back("download");
    return downloadError;
  }
  base::Result<bool> RestartAndUpdate(const base::Context&) override {
    calls.push_back("restart");
    return restart;
  }
  base::Error SetCommunicationBusy(bool busy) override {
    calls.push_back(busy ? "busy" : "idle");
    return {};
  }
};

// An application with fake services, called the way the page calls it.
class MethodsTest : public AppTest {
 protected:
  // Starts the app with one link on its command line, which stays queued until a test takes it.
  // The opener slot is left null, and the test that needs an opener sets the services again.
  void SetUp() override {
    AppTest::SetUp();
    app_ = Make({"velmora://invite/first"});
    ASSERT_TRUE(app_);
    app_->UseServices({autoStart_, nullptr, notifier_, updater_});
    app_->UseClock(clock_);
  }
  // Looks the method up by name on each call and runs it on the caller's thread, without the
  // shell's lanes. Arguments are always an array: {"tab", "chat"} gives two text arguments, while
  // {{{"level", "warn"}}} gives one argument that is an object. An unknown name comes back as an
  // error, not a crash.
  base::Result<base::Json> Call(const std::string& name, base::Json args = base::Json::array()) {
    for (auto& m : app_->BoundMethods()) {
      if (m.name == name) return m.call(args);
    }
    return base::Error::New("no method " + name);
  }
  // Reads the file afresh on each call, so it shows what has been written up to that moment. It
  // looks at the default log path only and gives an empty list when the file cannot be read.
  std::vector<base::Json> LogLines() {
    std::vector<base::Json> out;
    for (auto& line : base::Split(base::ReadFile(base::JoinPath(dir_, "logs/desktop.log")).ValueOr(""), "\n")) {
      // Splitting text that ends in a newline leaves an empty last piece, which is not JSON and
      // has to be skipped.
      if (!line.empty()) out.push_back(*base::ParseJson(line));
    }
    return out;
  }

  std::shared_ptr<App> app_;
  // The fixture keeps its own pointers to the fakes, so a test can change an answer or read the
  // recorded calls after the app has been given them.
  std::shared_ptr<FakeAutoStart> autoStart_ = std::make_shared<FakeAutoStart>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  // No test here moves this clock, so a time the app stores can be compared for equality with
  // clock_.Now().
  base::FakeClock clock_{base::Time{} + std::chrono::seconds(1767225600)};
};

// Debug features need both the debug flag and an environment other than production. The third row
// is the one that matters most: production with the flag set still gets neither the context menu
// nor the inspector.
TEST_F(AppTest, DebugFeaturesOnlyOutsideProduction) {
  struct Case {
    config::Environment env;
    bool debug;
    bool want;
  } cases[] = {
      {config::Environment::kStaging, true, true},
      {config::Environment::kDevelopment, true, true},
      {config::Environment::kProduction, true, false},
      {config::Environment::kStaging, false, false},
  };
  for (const auto& c : cases) {
    auto app = Make({}, [&c](config::RuntimeConfig& cfg) {
      cfg.environment = c.env;
      cfg.debug = c.debug;
    });
    ASSERT_TRUE(app);
    auto o = app->ShellOptions({});
    EXPECT_EQ(o.enableContextMenu, c.want);
    EXPECT_EQ(o.openInspectorOnStartup, c.want);
    // Title, instance id and the place of the browser data stay the same in every row, so staging,
    // development and production builds use one and the same id.
    EXPECT_EQ(o.title, "Velmora");
    EXPECT_EQ(o.singleInstanceId, "a6519588-4ef6-4fcb-a678-1bfad53977e0");
    EXPECT_EQ(o.userDataDir, base::JoinPath(dir_, "webview2"));
  }
}

TEST_F(AppTest, WritesTheLogFileTheConfigurationNames) {
  const std::string logFile = base::JoinPath(dir_, "elsewhere/desktop.log");
  // Make creates only the default logs folder, so this one has to exist before the app opens its
  // log there.
  ASSERT_TRUE(base::MakeDirs(base::DirName(logFile), 0700).ok());
  auto app = Make({}, [&](config::RuntimeConfig& cfg) { cfg.logFile = logFile; });
  ASSERT_TRUE(app);
  app->Logger()->Info("written here", {});
  // The file is read while the app is still running, so an entry has to reach it at once and not
  // wait for the shutdown.
  EXPECT_NE(base::ReadFile(logFile).ValueOr("").find("written here"), std::string::npos);
}

TEST_F(AppTest, SecondLaunchQueuesLinksAndSignalsOnlyOnceTheContextExists) {
  // Of the command line only the link is queued, and the flag is dropped. PendingDeepLinks looks
  // at the queue without emptying it.
  auto app = Make({"--x", "velmora://server/1"});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->PendingDeepLinks(), (std::vector<std::string>{"velmora://server/1"}));

  // Before the start-up hook: queued, nothing emitted, no crash.
  app->OnSecondInstanceLaunch({"velmora://invite/a"}, "/tmp");
  app->EmitUpdateState(base::Json::object({{"checking", true}}));
  app->ShowMainWindow();

  auto ctx = std::make_shared<FakeContext>();
  app->Startup(ctx);
  // Two links and a flag give two events, each with a single link, but the window is shown and
  // unminimised once for the launch and not once per link.
  app->OnSecondInstanceLaunch({"velmora://invite/b", "--flag", "velmora://invite/c"}, "/tmp");
  EXPECT_EQ(ctx->calls, (std::vector<std::string>{"show", "unminimise"}));
  // Exactly two, so the link and the update state from before the start-up were not replayed as
  // events. The early link is still in the queue, while the early update state is simply gone.
  ASSERT_EQ(ctx->events.size(), 2u);
  EXPECT_EQ(ctx->events[0].first, "desktop:deep-link");
  EXPECT_EQ(ctx->events[0].second, base::Json::array({"velmora://invite/b"}));
  EXPECT_EQ(ctx->events[1].second, base::Json::array({"velmora://invite/c"}));
  // Sending a link as an event does not remove it from the queue. Taking them returns all four in
  // order of arrival, those from before the start-up first, and leaves the queue empty.
  EXPECT_EQ(app->TakePendingDeepLinks(),
            (std::vector<std::string>{"velmora://server/1", "velmora://invite/a", "velmora://invite/b",
                                      "velmora://invite/c"}));
  EXPECT_TRUE(app->PendingDeepLinks().empty());

  // The log says what came, never the links themselves.
  const std::string log = base::ReadFile(base::JoinPath(dir_, "logs/desktop.log")).ValueOr("");
  // The arguments are joined by spaces with each link cut down to its scheme, while flags stay
  // readable.
  EXPECT_NE(log.find(R"("args":"velmora://[redacted] --flag velmora://[redacted]")"), std::string::npos) << log;
  EXPECT_EQ(log.find("invite/"), std::string::npos) << log;

  // Without links the window is still shown; update states reach the page.
  ctx->calls.clear();
  app->OnSecondInstanceLaunch({}, "/tmp");
  EXPECT_EQ(ctx->calls, (std::vector<std::string>{"show", "unminimise"}));
  app->EmitUpdateState(base::Json::object({{"checking", true}}));
  // The count grows by one, for the update state alone: a launch without links emits nothing.
  ASSERT_EQ(ctx->events.size(), 3u);
  EXPECT_EQ(ctx->events[2].first, "desktop:update-state");
}

TEST_F(MethodsTest, BootstrapHandsOutEveryKeyInOrderAndQueuedLinksOnce) {
  // Each store gets one entry and autostart is switched on, so the checks below see real values
  // and not defaults.
  ASSERT_TRUE(Call("SessionSetItem", {"tab", "chat"}).ok());
  ASSERT_TRUE(Call("PersistentSetItem", {"vl:theme", "dark"}).ok());
  autoStart_->enabled = true;
  auto first = Call("Bootstrap");
  ASSERT_TRUE(first.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : first->items()) keys.push_back(k);
  // Compared as an ordered list, so adding, removing or moving a key in the answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "appCommit", "appBuildTime", "platform", "environment", "network",
                                            "appDataDir", "logFile", "persistent", "session", "window", "launchOnStartup",
                                            "pendingDeepLinks", "updateState", "todo"}));
  EXPECT_EQ((*first)["platform"], "windows");
  EXPECT_EQ((*first)["persistent"], base::Json::object({{"vl:theme", "dark"}}));
  EXPECT_EQ((*first)["session"], base::Json::object({{"tab", "chat"}}));
  EXPECT_EQ((*first)["launchOnStartup"], true);
  EXPECT_EQ((*first)["pendingDeepLinks"], base::Json::array({"velmora://invite/first"}));
  EXPECT_EQ((*first)["updateState"], updater_->state);
  EXPECT_EQ((*first)["network"], config::NetworkConfig{}.ToJson());
  EXPECT_EQ((*first)["window"].begin().key(), "x");
  EXPECT_EQ(base::WriteJson((*first)["todo"]),
            R"({"environment":["Replace staging/production example domains with final public endpoints before shipping installers.","Move secrets like TURN credentials to secure distribution or server-issued credentials."],"updater":["stage packages"]})");

  auto second = Call("Bootstrap");
  // With nothing queued the field is null and not an empty array, so the page must accept both
  // forms.
  EXPECT_TRUE((*second)["pendingDeepLinks"].is_null());
  // A link that arrives after the first hand-out is queued again and given out once, without the
  // earlier one.
  app_->OnSecondInstanceLaunch({"velmora://invite/second"}, "/");
  auto third = Call("Bootstrap");
  EXPECT_EQ((*third)["pendingDeepLinks"], base::Json::array({"velmora://invite/second"}));
}

TEST_F(MethodsTest, PersistentWritesReachTheStoreFileAndSessionWritesStayInMemory) {
  ASSERT_TRUE(Call("PersistentSetItem", {"vl:refreshToken", "r1"}).ok());
  ASSERT_TRUE(Call("SessionSetItem", {"vl:session-only", "s1"}).ok());
  ASSERT_TRUE(Call("SessionSetItem", {"b", "2"}).ok());
  // Read straight after the calls, so a persistent write has to be on disk by the time the page's
  // call returns.
  std::string file = *base::ReadFile(app_->Store()->Path());
  EXPECT_NE(file.find("vl:refreshToken"), std::string::npos);
  EXPECT_EQ(file.find("vl:session-only"), std::string::npos);
  auto diagnostics = Call("DumpDiagnostics");
  ASSERT_TRUE(diagnostics.ok());
  // The diagnostics reach the page as one text holding JSON, so they are parsed a second time
  // here. The count of 2 comes from the session keys "vl:session-only" and "b".
  auto parsed = base::ParseJson(diagnostics->get<std::string>());
  EXPECT_EQ((*parsed)["sessionKeys"], 2);
  // Pins the indented layout of the text, two spaces per level, and "apiBaseUrl" as the first key
  // under "config".
  EXPECT_NE(diagnostics->get<std::string>().find("\n  \"config\": {\n    \"apiBaseUrl\""), std::string::npos);

  ASSERT_TRUE(Call("SessionRemoveItem", {"b"}).ok());
  ASSERT_TRUE(Call("PersistentRemoveItem", {"vl:refreshToken"}).ok());
  EXPECT_TRUE(app_->Store()->PersistentSnapshot().empty());
  ASSERT_TRUE(Call("SessionClear").ok());
  // A cleared session is still present in the answer as an empty value, so the page can read the
  // key without a check.
  EXPECT_TRUE((*Call("Bootstrap"))["session"].empty());
  for (auto& l : LogLines()) {
    if (l["message"] == "persistent set") {
      // Only one persistent key is written in this test, so each line with this message has to
      // name it.
      EXPECT_EQ(l["key"], "vl:refreshToken");
    }
  }
}

TEST_F(MethodsTest, LogKeepsOnlyKnownLevelsAndAlwaysTheContext) {
  // Levels are trimmed and compared without regard to case, so " WARN " is logged as "warn".
  // "warning" is not a known level and falls back to "info" instead of being refused.
  ASSERT_TRUE(Call("Log", {{{"level", " WARN "}, {"message", "one"}, {"context", "auth-storage"}}}).ok());
  ASSERT_TRUE(Call("Log", {{{"LEVEL", "warning"}, {"Message", "two"}}}).ok());
  ASSERT_TRUE(Call("Log", {{{"level", "Error"}, {"message", "three"}}}).ok());
  std::map<std::string, base::Json> byMessage;
  // Indexed by message because the app writes lines of its own around these three. The default
  // value covers lines that carry no message.
  for (auto& l : LogLines()) byMessage[l.value("message", "")] = l;
  EXPECT_EQ(byMessage["one"]["level"], "warn");
  EXPECT_EQ(byMessage["one"]["context"], "auth-storage");
  EXPECT_EQ(byMessage["two"]["level"], "info");
  // The page gave no context for this entry, yet the field is still written, as an empty text.
  EXPECT_EQ(byMessage["two"]["context"], "");
  EXPECT_EQ(byMessage["three"]["level"], "error");
}

TEST_F(MethodsTest, ArgumentsDecodeByKeyAndWrongTypesAreRefused) {
  // Object keys match without regard to case: "X" fills x and "WIDTH" fills the width.
  ASSERT_TRUE(Call("PersistWindowState", {{{"X", 10}, {"y", 20}, {"WIDTH", 800}, {"height", 600}, {"maximised", true}}}).ok());
  store::WindowState saved = app_->Store()->GetWindowState();
  // The field the page left out stays false, and the time of saving comes from the app's clock,
  // which is the fake one.
  EXPECT_EQ(saved, (store::WindowState{10, 20, 800, 600, true, false, clock_.Now()}));

  // Every argument is required: a missing one (or the page's undefined) is
  // refused before anything is stored.
  const std::tuple<std::string, base::Json, const char*> missing[] = {
      {"PersistentSetItem", base::Json::array(), "invalid argument 1: missing"},
      {"PersistentSetItem", base::Json::array({"only-key"}), "invalid argument 2: missing"},
      {"PersistentSetItem", base::Json::array({nullptr, "v"}), "invalid argument 1: missing"},
      {"SessionSetItem", base::Json::array({"only-key"}), "invalid argument 2: missing"},
      {"SetCommunicationActivity", base::Json::array(), "invalid argument 1: missing"},
      {"Log", base::Json::array(), "invalid argument 1: missing"},
  };
  for (const auto& [name, args, error] : missing) {
    auto r = Call(name, args);
    ASSERT_FALSE(r.ok()) << name << args;
    EXPECT_EQ(r.error().message(), error) << name << args;
  }
  // Reads both stores back through the page's own call, to prove that none of the refused calls
  // had stored its key.
  auto boot = *Call("Bootstrap");
  EXPECT_TRUE(boot["persistent"].empty()) << boot["persistent"];
  EXPECT_TRUE(boot["session"].empty()) << boot["session"];

  // Here the arguments are present but of the wrong type. That gives a decoding error, which
  // differs from the one for an absent argument.
  const std::pair<std::string, base::Json> bad[] = {
      {"PersistentSetItem", {1, "x"}},
      {"Log", {"not an object"}},
      {"PersistWindowState", {{{"x", "ten"}}}},
      {"SetLaunchOnStartup", {"yes"}},
  };
  for (const auto& [name, args] : bad) {
    auto r = Call(name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "invalid argument 1: json: cannot unmarshal ")) << r.error().message();
  }
  // When the wrong value sits inside an object, the error names the field and the type it needs,
  // not just the argument number.
  EXPECT_EQ(Call("PersistWindowState", {{{"x", "ten"}}}).error().message(),
            "invalid argument 1: json: cannot unmarshal string into field x of type int64");
}

TEST_F(MethodsTest, NavigationOutOfThePageGoesToTheLinkOpener) {
  auto opener = std::make_shared<FakeOpener>();
  // Sets all four services again, since the fixture left the opener null. The other three are the
  // same fakes as before.
  app_->UseServices({autoStart_, opener, notifier_, updater_});
  auto options = app_->ShellOptions({});
  ASSERT_TRUE(options.onExternalNavigation);
  options.onExternalNavigation("https://velmora.app/legal/terms");
  // The shell callback passes every link on, this one too. Accepting or refusing a link is left to
  // the opener.
  options.onExternalNavigation("file:///etc/passwd");
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://velmora.app/legal/terms", "file:///etc/passwd"}));
  // The page's own call with nothing to open is an error, and the opener is not asked.
  for (const char* blank : {"", "  \t"}) EXPECT_EQ(Call("OpenExternalURL", {blank}).error().message(), "external url is empty");
  ASSERT_TRUE(Call("OpenExternalURL", {"https://velmora.app/pay"}).ok());
  // Two navigations and one page call make three. The blank links in between were turned away
  // before reaching the opener.
  EXPECT_EQ(opener->opened.size(), 3u);
  bool warned = false;
  // The navigation callback has no result to hand back, so the refusal of the file link can be
  // seen only as a warning in the log.
  for (auto& l : LogLines()) warned = warned || (l["message"] == "external navigation failed" && l["level"] == "warn");
  EXPECT_TRUE(warned);
}

TEST_F(MethodsTest, ShellMethodsWaitForTheContext) {
  // These three cannot do their work without a context, so before the start-up they fail with one
  // common error instead of an empty success.
  const std::pair<std::string, base::Json> calls[] = {
      {"OpenFileDialog", base::Json::array({base::Json::object()})},
      {"OpenDirectoryDialog", base::Json::array({"Pick"})},
      {"DownloadUpdate", base::Json::array()}};
  for (const auto& [name, args] : calls) {
    auto r = Call(name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "shell context is not ready") << name;
  }
  // Window commands are forgiving: without a context they succeed and do nothing, so the page
  // needs no error handling for an early click.
  for (const char* name : {"MinimiseToTray", "MinimiseWindow", "ToggleMaximiseWindow", "ShowMainWindow", "QuitApp"}) {
    EXPECT_TRUE(Call(name).ok()) << name;
  }
  // Without the context a check only reads the state.
  auto state = Call("CheckForUpdates");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, updater_->state);
  // The updater was not asked to check, and the refused DownloadUpdate above did not reach it
  // either.
  EXPECT_TRUE(updater_->calls.empty());

  auto ctx = std::make_shared<FakeContext>();
  app_->Startup(ctx);
  auto chosen = Call("OpenFileDialog", {{{"title", "Pick"}, {"defaultDirectory", "/home/user"}, {"filters", {"*.png", "*.jpg"}}}});
  ASSERT_TRUE(chosen.ok()) << chosen.error().message();
  EXPECT_EQ(*chosen, "/home/user/picked.png");
  ASSERT_EQ(ctx->dialogs.size(), 1u);
  EXPECT_EQ(ctx->dialogs[0].title, "Pick");
  // The page's patterns are folded into a single filter, joined by semicolons: "*.png" and "*.jpg"
  // become "*.png;*.jpg" under one display name.
  ASSERT_EQ(ctx->dialogs[0].filters.size(), 1u);
  EXPECT_EQ(ctx->dialogs[0].filters[0].displayName, "Supported files");
  EXPECT_EQ(ctx->dialogs[0].filters[0].pattern, "*.png;*.jpg");
  ASSERT_TRUE(Call("OpenFileDialog", {{{"title", "No filters"}}}).ok());
  // Without patterns no filter is passed at all, rather than one filter with an empty pattern.
  EXPECT_TRUE(ctx->dialogs[1].filters.empty());

  for (const char* name : {"MinimiseToTray", "MinimiseWindow", "ShowMainWindow", "QuitApp"}) ASSERT_TRUE(Call(name).ok());
  // Four calls give five entries, because showing the main window both shows and unminimises it.
  // Going to the tray hides the window, which is not the same as minimising it.
  EXPECT_EQ(ctx->calls, (std::vector<std::string>{"hide", "minimise", "show", "unminimise", "quit"}));
  ASSERT_TRUE(Call("EmitDeepLink", {"velmora://invite/x"}).ok());
  EXPECT_EQ(ctx->events.back(), (std::pair<std::string, base::Json>{"desktop:deep-link", base::Json::array({"velmora://invite/x"})}));
}

TEST_F(MethodsTest, UpdateOperationsAnswerWithTheStateAndRestartQuitsOnlyWhenAsked) {
  auto ctx = std::make_shared<FakeContext>();
  app_->Startup(ctx);
  EXPECT_EQ(*Call("GetUpdateState"), updater_->state);
  EXPECT_TRUE(Call("CheckForUpdates").ok());
  updater_->downloadError = base::Error::New("no update is available to download");
  // The updater's error reaches the page word for word, without a prefix from the app.
  EXPECT_EQ(Call("DownloadUpdate").error().message(), "no update is available to download");

  updater_->restart = base::Error::New("update package is not downloaded");
  EXPECT_EQ(Call("RestartAndUpdate").error().message(), "update package is not downloaded");
  // The error from the restart has to come before any quit, or the app would close without an
  // update to install.
  EXPECT_TRUE(ctx->calls.empty());
  updater_->restart = true;
  EXPECT_TRUE(Call("RestartAndUpdate").ok());
  EXPECT_EQ(ctx->calls, std::vector<std::string>{"quit"});

  ASSERT_TRUE(Call("SetCommunicationActivity", {true}).ok());
  // Both restart attempts reached the updater, the failed one and the successful one.
  // GetUpdateState is not in the list because it only reads the state.
  EXPECT_EQ(updater_->calls, (std::vector<std::string>{"check", "download", "restart", "restart", "busy"}));
}

TEST_F(MethodsTest, TrayCheckTellsTheOutcome) {
  app_->Startup(std::make_shared<FakeContext>());
  // The version has spaces around it to show that it is trimmed before it goes into the text.
  updater_->state = {{"currentVersion", " 1.0.3 "}};
  app_->CheckForUpdatesFromTray();
  updater_->checkError = base::Error::New("fetch manifest: status 500");
  app_->CheckForUpdatesFromTray();
  ASSERT_EQ(notifier_->shown.size(), 2u);
  EXPECT_EQ(notifier_->shown[0], (std::pair<std::string, std::string>{"Velmora Desktop", "У вас установлена последняя версия: 1.0.3."}));
  // The user gets a general text that points to the log. The cause, status 500, appears only in
  // the log's warning.
  EXPECT_EQ(notifier_->shown[1].second, "Не удалось проверить обновления. Подробности в desktop.log.");

  // The failures are now swapped: the check succeeds and the notification fails. The outcome
  // cannot be shown, so a warning in the log is what remains of it.
  notifier_->fail = base::Error::New("notifications unavailable");
  updater_->checkError = {};
  app_->CheckForUpdatesFromTray();
  std::vector<std::string> warnings;
  for (auto& l : LogLines()) {
    // (The tray itself has no event loop to live on here and warns about that.)
    if (l["level"] == "warn" && base::HasPrefix(l.value("message", ""), "tray updater")) {
      warnings.push_back(l.value("message", "") + ": " + l.value("error", ""));
    }
  }
  // One warning per failed step, in the order of the calls. The first check had no failure and
  // left none.
  EXPECT_EQ(warnings, (std::vector<std::string>{"tray updater check failed: fetch manifest: status 500",
                                                "tray updater notification failed: notifications unavailable"}));

  // The rows fix which state wins. An error outranks a finished download, and either staged or
  // downloaded gives the "already downloaded" text. A version that is absent or blank, such as two
  // spaces, selects the wording without a number.
  struct Case {
    base::Json state;
    const char* want;
  } cases[] = {
      {{{"lastError", "x"}, {"downloaded", true}}, "Проверка обновлений завершилась с ошибкой. Подробности в desktop.log."},
      {{{"staged", true}, {"latestVersion", "1.1.0"}}, "Обновление 1.1.0 уже скачано и будет установлено после перезапуска приложения."},
      {{{"downloaded", true}}, "Обновление уже скачано и будет установлено после перезапуска приложения."},
      {{{"updateAvailable", true}, {"latestVersion", "1.2.0"}}, "Доступно обновление 1.2.0. Откройте приложение, чтобы скачать его."},
      {{{"updateAvailable", true}, {"latestVersion", "  "}}, "Доступно обновление приложения."},
      {base::Json::object(), "У вас установлена последняя версия приложения."},
  };
  // Called directly with a state, since the text depends on nothing else.
  for (const auto& c : cases) EXPECT_EQ(TrayUpdateNotificationBody(c.state), c.want) << c.state.dump();
}

TEST_F(MethodsTest, SmallMethods) {
  EXPECT_EQ(*Call("GetLaunchOnStartup"), false);
  ASSERT_TRUE(Call("SetLaunchOnStartup", {true}).ok());
  EXPECT_EQ(*Call("GetLaunchOnStartup"), true);
  // The failure to remove the autostart entry is passed on to the page unchanged.
  EXPECT_EQ(Call("SetLaunchOnStartup", {false}).error().message(), "remove autostart entry: permission denied");
  EXPECT_EQ(Call("EnsurePublicOrigin").error().message(), "desktop public origin is empty");
  ASSERT_TRUE(Call("ShowNotification", {{{"title", "T"}, {"body", "B"}, {"category", "dm"}}}).ok());
  // The notifier gets the title and the body only. The category in the request is accepted and
  // goes no further.
  EXPECT_EQ(notifier_->shown.back(), (std::pair<std::string, std::string>{"T", "B"}));
  // A URL of spaces is treated as empty and refused before any request is made.
  EXPECT_EQ(Call("DoHTTPRequest", {{{"url", " "}}}).error().message(), "request url is empty");
  // When the whole argument has the wrong type, the error names no field, unlike a wrong value
  // inside the object.
  EXPECT_EQ(Call("DoHTTPRequest", {"http://x/"}).error().message(), "invalid argument 1: json: cannot unmarshal string into object");
}

TEST(ResolveAppLink, VelmoraLinksBecomeRoutes) {
  const std::pair<const char*, const char*> cases[] = {
      {"velmora://invite/abc", "/abc"},
      {"  VELMORA://invite/abc  ", "/abc"},
      {"velmora://invite", "/"},
      {"velmora:", "/"},
      {"velmora://server/a%20b/c?x=1#f", "/a b/c"},
      {"velmora:///channels/5", "/channels/5"},
      {"https://velmora.test/x?y=1", "https://velmora.test/x?y=1"},
  };
  for (auto [link, want] : cases) {
    auto r = ResolveAppLink(link);
    ASSERT_TRUE(r.ok()) << link << ": " << r.error().message();
    EXPECT_EQ(*r, want) << link;
  }
  // A link that does not parse is an error and not a route to "/". The port is checked although
  // the host is dropped afterwards, so a non-numeric one still fails.
  const std::pair<const char*, const char*> bad[] = {
      {"velmora://x/%zz", "parse \"velmora://x/%zz\": invalid URL escape \"%zz\""},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"velmora://host:port/x", "parse \"velmora://host:port/x\": invalid port \":port\" after host"},
  };
  for (auto [link, want] : bad) {
    auto r = ResolveAppLink(link);
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST_F(AppTest, ShutDownFailuresAreToldOnStandardError) {
  auto app = Make({});
  ASSERT_TRUE(app);
  // A change that could not be written is still pending at shut-down, and its
  // flush fails again: the shut-down says so instead of dropping it.
  const std::string storage = base::JoinPath(dir_, "storage");
  // A plain file now stands where the store's folder belongs, so creating that folder fails both
  // now and at the shutdown. The path is still free at this point because starting the app does
  // not create it.
  ASSERT_TRUE(base::WriteFileAtomic(storage, "not a folder").ok());
  ASSERT_FALSE(app->Store()->SetPersistent("k", "v").ok());
  ::testing::internal::CaptureStderr();
  app->Shutdown(nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("desktop shell shutdown: store flush: create store dir: "), std::string::npos) << err;
  // The failed flush does not stop the rest of the shutdown: the log is still closed, and without
  // an error of its own.
  EXPECT_EQ(err.find("close log"), std::string::npos) << err;
}

TEST_F(AppTest, ShutDownLeavesAnUnchangedStoreAlone) {
  auto app = Make({});
  ASSERT_TRUE(app);
  ::testing::internal::CaptureStderr();
  app->Shutdown(nullptr);
  // Nothing at all may be printed, so a flush with no changes counts as success.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Starting and quitting without a change must not even create the storage folder.
  EXPECT_FALSE(base::PathExists(base::JoinPath(dir_, "storage")));
}

// Native requests to a server that takes them and never answers: they hold
// none of the threads the store's methods run on, and the shut-down ends them
// instead of waiting out their time limit.
TEST_F(MethodsTest, RequestsHungOnASilentServerHoldNeitherTheStoreNorTheQuit) {
  // Each request is held for 60 seconds, far longer than the 5 seconds the test later allows, so a
  // request that ends in time was ended by the app and not by the server.
  httpclient::testing::Server silent([](const httpclient::testing::Request&, httpclient::testing::Server& server) {
    server.HoldFor(std::chrono::seconds(60));
    return httpclient::testing::Response{};
  });
  ASSERT_TRUE(silent.ok());
  const std::string url = silent.Base() + "/never";

  // The shell runs each lane of slow methods on threads of its own.
  std::map<std::string, shell::BoundMethod> methods;
  for (auto& m : app_->BoundMethods()) methods.emplace(m.name, m);
  for (const char* store : {"Bootstrap", "PersistentSetItem", "PersistentRemoveItem", "PersistentClear"}) {
    // A slow method runs on the threads of its lane. Sharing the lane of DoHTTPRequest would let
    // hung requests use up the threads that a store call needs.
    ASSERT_TRUE(methods.at(store).slow) << store;
    EXPECT_NE(methods.at(store).lane, methods.at("DoHTTPRequest").lane) << store;
  }

  constexpr int kHung = 3;
  // Declared after the server and the URL on purpose. A future from std::async waits for its
  // thread when destroyed, and destruction runs in reverse order, so an early exit waits for the
  // requests while what they use still exists.
  std::vector<std::future<base::Result<base::Json>>> hung;
  for (int i = 0; i < kHung; ++i) {
    // Each call blocks until its request ends, so each gets a thread of its own.
    // std::launch::async is needed, since a deferred call would not start before get().
    hung.push_back(std::async(std::launch::async, [&] { return Call("DoHTTPRequest", {{{"url", url}}}); }));
  }
  const auto arrived = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until all requests are at the server. Without this the shutdown could come before some
  // were sent, and the test would not cover requests in flight. The 10 second limit keeps a
  // failure from looping for ever.
  while (silent.requests() < kHung && std::chrono::steady_clock::now() < arrived) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(silent.requests(), size_t(kHung));
  // A store write has to finish while the three requests are still open.
  ASSERT_TRUE(Call("PersistentSetItem", {"k", "v"}).ok());

  // Taken before the shutdown, so the 5 seconds cover the shutdown itself and the end of all three
  // requests together, not 5 seconds for each.
  const auto quit = std::chrono::steady_clock::now();
  app_->Shutdown(nullptr);
  for (auto& request : hung) {
    ASSERT_EQ(request.wait_until(quit + std::chrono::seconds(5)), std::future_status::ready)
        << "the quit waits for a request in flight";
    // get() may be called once per future, so the result is kept in a variable for both checks.
    auto r = request.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "perform request: Get \"" + url + "\": context canceled");
  }
  // A request the page makes while the program quits is not sent.
  EXPECT_EQ(Call("DoHTTPRequest", {{{"url", url}}}).error().message(),
            "perform request: Get \"" + url + "\": context canceled");
  // Still three: the call made after the shutdown was refused before it reached the network.
  EXPECT_EQ(silent.requests(), size_t(kHung));
}

// The tray's item returns at once; the check and its notification run on a thread of their own.
class ThreadNotifier : public Notifier {
 public:
  // A promise can be set once, and a second notification would throw, so this notifier serves a
  // single check.
  std::promise<std::thread::id> shown;
  base::Error Notify(const std::string&, const std::string&) override {
    shown.set_value(std::this_thread::get_id());
    return {};
  }
};

TEST_F(AppTest, TrayCheckRunsOnAThreadOfItsOwn) {
  auto app = Make({});
  ASSERT_TRUE(app);
  auto notifier = std::make_shared<ThreadNotifier>();
  app->UseServices({nullptr, nullptr, notifier, nullptr});
  auto shown = notifier->shown.get_future();
  app->CheckForUpdatesFromTrayAsync();
  // The wait has a limit because get() on its own would block for ever if no notification came.
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The notification must not run on the thread that clicked the tray item, which here is the
  // test's own.
  EXPECT_NE(shown.get(), std::this_thread::get_id());
}

// The screen-capture methods over a capture service with a stand-in publisher.
class CaptureMethodsTest : public MethodsTest {
 protected:
  // The list starts out empty and a test can fill it later. Tests here start "display:1" and
  // "display:2" without listing them, so ids of that form need no entry in the catalogue.
  class Catalog : public capture::session::SourceCatalog {
   public:
    std::vector<capture::ScreenShareSource> sources;
    std::vector<capture::ScreenShareSource> ListSources() override { return sources; }
    capture::ScreenShareCatalogStatus Status() override { return {}; }
  };

  void SetUp() override {
    MethodsTest::SetUp();
    // The base set-up comes first, because the service takes its logger from the app. The plain
    // pointer is taken before the transport is moved into the service, which then owns it, so
    // fake_ must not be used once the service is gone.
    auto transport = std::make_unique<capture::session::testing::FakeTransport>();
    fake_ = transport.get();
    app_->UseCapture(std::make_shared<capture::session::Service>(capture::session::Service::Options{
        .logger = app_->Logger(), .sourceCatalog = catalog_, .transport = std::move(transport), .runtime = &runtime_}));
  }
  // Starts a capture that publishes; answers its session id.
  std::string StartPublishing() {
    // The order matters: a session has to exist before a publish context can be set, and the
    // publisher is prepared with that context. These are EXPECTs because the function returns a
    // value.
    EXPECT_TRUE(Call("StartDesktopScreenCapture", {{{"sourceId", "display:1"}}}).ok());
    EXPECT_TRUE(Call("SetDesktopScreenCaptureNativePublishContext", {{{"liveKitUrl", "ws://127.0.0.1:1"}, {"token", "t"}}}).ok());
    EXPECT_TRUE(Call("PrepareDesktopScreenCaptureNativePublisher").ok());
    return (*Call("GetDesktopScreenCaptureSession"))["id"];
  }
  // Gives the keys in the order the object holds them, so comparing two lists also checks the
  // order of the fields.
  static std::vector<std::string> Keys(const base::Json& j) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
  }

  base::MapEnv env_;
  // Points at env_ and at the base fixture's clock_, so both have to exist before it. The
  // environment is an object of the test's own with nothing set in it.
  capture::CaptureRuntime runtime_{{.env = &env_, .clock = &clock_}};
  std::shared_ptr<Catalog> catalog_ = std::make_shared<Catalog>();
  capture::session::testing::FakeTransport* fake_ = nullptr;
};

TEST_F(CaptureMethodsTest, PageRecordsHaveTheirFieldsInOrder) {
  auto empty = Call("ListScreenShareSources");
  ASSERT_TRUE(empty.ok());
  // A list without sources has to be an empty array and not null, so the page can loop over it
  // without a check.
  EXPECT_TRUE(empty->is_array());
  EXPECT_TRUE(empty->empty());

  capture::ScreenShareSource display;
  display.ID = "display:1";
  display.Label = "Дисплей 1 (1920x1080)";
  display.Kind = "screen";
  display.Width = 1920;
  display.Height = 1080;
  // Only some of the fields are filled, yet every key is expected in the record. Width and Height
  // are set too and are not among the keys, so the page does not get them here.
  catalog_->sources = {display};
  for (const char* method : {"ListScreenShareSources", "ListDesktopScreenCaptureSources"}) {
    auto listed = Call(method);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(Keys((*listed)[0]),
              (std::vector<std::string>{"id", "label", "kind", "thumbnailDataUrl", "appName", "displayName",
                                        "supportsSystemAudio", "requiresSystemPicker", "available",
                                        "unavailableReason"}));
  }

  auto session = Call("StartDesktopScreenCapture", {{{"sourceId", "display:1"}, {"includeAudio", true}}});
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::vector<std::string> sessionKeys{
      "id", "sourceId", "sourceLabel", "sourceKind", "state", "mode", "adapter", "includeAudio", "startedAt",
      "targetWidth", "targetHeight", "targetFrameRate", "targetBitrateKbps", "contentHint", "bootstrapStage",
      "publisherState", "lastError", "nativeTransportReady", "requiresBrowserFallback"};
  EXPECT_EQ(Keys(*session), sessionKeys);
  // Starting and polling give records of one shape, so the page can handle both in the same way.
  EXPECT_EQ(Keys(*Call("GetDesktopScreenCaptureSession")), sessionKeys);

  auto publisher = Call("SetDesktopScreenCaptureNativePublishContext",
                        {{{"liveKitUrl", "ws://127.0.0.1:7880"}, {"token", "t"}, {"roomName", "room"}}});
  ASSERT_TRUE(publisher.ok());
  const std::vector<std::string> publisherKeys{
      "sessionId", "state", "adapter", "transportState", "roomName", "liveKitUrl", "sessionBound", "roomBound",
      "contextBound", "transportAllocated", "videoEncoderBackend", "audioEncoderBackend", "videoFeedFormat",
      "audioFeedFormat", "videoEncodedReady", "audioEncodedReady", "videoProducerId", "videoProducerBackend",
      "videoProducerState", "audioProducerId", "audioProducerBackend", "audioProducerState", "runtimeReady",
      "observedVideoFrames", "observedAudioFrames", "lastVideoSampleAt", "lastAudioSampleAt", "lastVideoFormat",
      "lastAudioFormat", "backendLastError", "lastError", "readyToPublish", "requiresNativeFrames"};
  EXPECT_EQ(Keys(*publisher), publisherKeys);
  auto prepared = Call("PrepareDesktopScreenCaptureNativePublisher");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(Keys(*prepared), publisherKeys);
  // The publisher is ready only now: the context was set and the prepare call succeeded.
  EXPECT_TRUE((*prepared)["readyToPublish"].get<bool>());
  EXPECT_EQ(Keys(*Call("GetDesktopScreenCaptureNativePublisherState")), publisherKeys);

  auto bridge = Call("PrepareDesktopScreenCapturePublishBridge");
  ASSERT_TRUE(bridge.ok());
  EXPECT_EQ((*bridge)["roomName"], "room");
  // Only the number of fields is pinned for this record and the next one, so a renamed field would
  // not be noticed here.
  EXPECT_EQ(Keys(*bridge).size(), 10u);
  EXPECT_EQ(Keys(*Call("GetDesktopScreenCaptureCapabilities")).size(), 14u);
  EXPECT_EQ((*Call("GetDesktopScreenCaptureNativePublisherCapabilities"))["adapter"], "fake-native-publisher");

  ASSERT_TRUE(Call("StopDesktopScreenCapture").ok());
  EXPECT_FALSE(fake_->live);
  // After the stop the session can still be read and says "idle", so the page's poll gets an
  // answer instead of an error.
  EXPECT_EQ((*Call("GetDesktopScreenCaptureSession"))["state"], "idle");
}

TEST_F(CaptureMethodsTest, RequestsTakeOnlyWhatThePageMayChoose) {
  // The page's encoder mode is ignored: the software encoder's screen budget applies.
  auto session = Call("StartDesktopScreenCapture", {{{"sourceId", "display:2"},
                                                     {"includeAudio", true},
                                                     {"width", 1920},
                                                     {"height", 1080},
                                                     {"frameRate", 60},
                                                     {"videoEncoderMode", "nvenc"}}});
  ASSERT_TRUE(session.ok()) << session.error().message();
  // The page asked for 1080 lines at 60 frames and gets 540 at 10, so the request is a wish that
  // the encoder's budget cuts down.
  EXPECT_EQ((*session)["targetHeight"], 540);
  EXPECT_EQ((*session)["targetFrameRate"], 10);

  // A profile update ignores the source id and the audio flag.
  auto updated = Call("UpdateDesktopScreenCaptureProfile",
                      {{{"sourceId", "window:9"}, {"includeAudio", false}, {"height", 480}, {"contentHint", "motion"}}});
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  // Of the four values sent, only the height and the content hint take effect. The source and the
  // audio setting remain those of the start.
  EXPECT_EQ((*updated)["sourceId"], "display:2");
  EXPECT_EQ((*updated)["targetHeight"], 480);
  EXPECT_EQ((*updated)["contentHint"], "motion");
  EXPECT_TRUE((*updated)["includeAudio"].get<bool>());
}

TEST_F(CaptureMethodsTest, RefusalsRejectWithTheServiceText) {
  // The first three need a running session. The id " 1 " is looked up in the empty catalogue and
  // not found, while the number 5 fails while the arguments are decoded and never reaches the
  // service.
  struct Case {
    const char* method;
    base::Json args;
    const char* error;
  } cases[] = {
      {"UpdateDesktopScreenCaptureProfile", {{{"height", 720}}}, "no active native desktop capture session"},
      {"PrepareDesktopScreenCapturePublishBridge", base::Json::array(), "no active native desktop capture session"},
      {"BindDesktopScreenCaptureRoom", {{{"roomName", "r"}}}, "no active native desktop capture session"},
      {"StartDesktopScreenCapture", {{{"sourceId", " 1 "}}},
       "desktop capture source was not found in native source catalog"},
      {"StartDesktopScreenCapture", {{{"sourceId", 5}}},
       "invalid argument 1: json: cannot unmarshal number into field sourceId of type string"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().message(), c.error) << c.method;
  }
  // The failed start is visible to the page's poll.
  auto failed = Call("GetDesktopScreenCaptureSession");
  // The state comes from the start with " 1 ". The row after it was refused during decoding and so
  // did not replace this error.
  EXPECT_EQ((*failed)["state"], "failed");
  EXPECT_EQ((*failed)["lastError"], "desktop capture source was not found in native source catalog");
  // None of the refused calls got as far as the transport.
  EXPECT_TRUE(fake_->Calls().empty());

  // A second start while one runs.
  ASSERT_TRUE(Call("StartDesktopScreenCapture", {{{"sourceId", "display:1"}}}).ok());
  // A failed session does not block a new start, as the call above shows, but a running one does,
  // even for the same source.
  auto second = Call("StartDesktopScreenCapture", {{{"sourceId", "display:1"}}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "native desktop capture session is already active");
}

TEST_F(CaptureMethodsTest, ShutdownStopsTheCapture) {
  std::string id = StartPublishing();
  ASSERT_TRUE(fake_->live);
  // The capture has to be stopped by the shutdown itself, since no page call stops it here.
  app_->Shutdown(nullptr);
  EXPECT_FALSE(fake_->live);
  bool logged = false;
  for (const auto& line : LogLines()) {
    // The line must carry the id of the session that was running, so the id is read before the
    // shutdown.
    if (line["message"] == "desktop shell capture stopped") logged = line["sessionId"] == id;
  }
  EXPECT_TRUE(logged);
}

// A reload or navigation leaves nobody to stop the old page's capture.
TEST_F(CaptureMethodsTest, ANewPageEndsTheCaptureOfThePageBeforeIt) {
  // A first page load finds no capture to stop, and the transport must not be touched for it.
  app_->PageLoadStarted(nullptr);
  EXPECT_TRUE(fake_->Calls().empty());

  std::string id = StartPublishing();
  ASSERT_TRUE(fake_->live);
  // A completed load of the page that runs it leaves it running.
  app_->DomReady(nullptr);
  ASSERT_TRUE(fake_->live);
  // The stop belongs to the start of a load and not to its completion. DomReady fires for the page
  // that owns the capture, so stopping there would end captures that are still wanted.
  app_->PageLoadStarted(nullptr);
  EXPECT_FALSE(fake_->live);
  EXPECT_EQ((*Call("GetDesktopScreenCaptureSession"))["state"], "idle");
  // Counts the lines for this session only. The message differs from the one at shutdown, so the
  // log tells the two reasons for a stop apart.
  int stopped = 0;
  for (const auto& line : LogLines()) {
    if (line["message"] == "desktop shell page capture stopped" && line["sessionId"] == id) ++stopped;
  }
  EXPECT_EQ(stopped, 1);
  // The new page starts afresh.
  EXPECT_TRUE(Call("StartDesktopScreenCapture", {{{"sourceId", "display:1"}}}).ok());
}

// The fixture never sets a capture service. The methods are bound all the same and answer with an
// error, so the page sees a reason and not an unknown method.
TEST_F(MethodsTest, CaptureMethodsWithoutACaptureServiceSaySo) {
  auto r = Call("GetDesktopScreenCaptureSession");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "capture service is not available");
}

}  // namespace
}  // namespace velmora::app
