#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/app/app.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"

namespace velmora::app {
namespace {

// Records what the application asks of the shell.
class FakeContext : public shell::Context {
 public:
  std::vector<std::string> calls;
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
  void WindowSetTheme(const std::string&) override {}
  void EventsEmit(const std::string& name, const base::Json& args) override { events.emplace_back(name, args); }
  base::Result<std::string> OpenFileDialog(const shell::OpenDialogOptions&) override { return std::string(); }
  base::Result<std::string> OpenDirectoryDialog(const shell::OpenDialogOptions&) override { return std::string(); }
  void Quit() override { calls.push_back("quit"); }
  bool Alive() override { return true; }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::shared_ptr<App> Make(const std::vector<std::string>& args) {
    config::RuntimeConfig cfg;
    cfg.appDataDir = dir_;
    cfg.logsDir = base::JoinPath(dir_, "logs");
    cfg.logFile = base::JoinPath(cfg.logsDir, "desktop.log");
    EXPECT_TRUE(base::MakeDirs(cfg.logsDir, 0700).ok());
    auto app = App::New(args, [cfg] { return base::Result<config::RuntimeConfig>(cfg); });
    EXPECT_TRUE(app.ok()) << app.error().message();
    return app.ok() ? *app : nullptr;
  }
  base::TempDir tmp_{"velmora-app"};
  std::string dir_ = tmp_.path();
};

TEST(ParseEnvBool, OnlyTheFourTrueWords) {
  for (auto* yes : {"1", " on ", "Yes", "TRUE"}) EXPECT_TRUE(ParseEnvBool(yes)) << yes;
  for (auto* no : {"", "0", "off", "y", "enabled"}) EXPECT_FALSE(ParseEnvBool(no)) << no;
}

TEST_F(AppTest, DebugFeaturesOnlyOutsideProduction) {
  auto app = Make({});
  ASSERT_TRUE(app);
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
    auto o = app->ShellOptions(c.env, c.debug, {});
    EXPECT_EQ(o.enableContextMenu, c.want);
    EXPECT_EQ(o.openInspectorOnStartup, c.want);
    EXPECT_EQ(o.title, "Velmora");
    EXPECT_EQ(o.singleInstanceId, "a6519588-4ef6-4fcb-a678-1bfad53977e0");
    EXPECT_EQ(o.userDataDir, base::JoinPath(dir_, "webview2"));
  }
}

TEST_F(AppTest, SecondLaunchQueuesLinksAndSignalsOnlyOnceTheContextExists) {
  auto app = Make({"--x", "velmora://server/1"});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->PendingDeepLinks(), (std::vector<std::string>{"velmora://server/1"}));

  // Before the start-up hook: queued, nothing emitted, no crash.
  app->OnSecondInstanceLaunch({"velmora://invite/a"}, "/tmp");
  app->EmitUpdateState(base::Json::object({{"checking", true}}));
  app->ShowMainWindow();

  auto ctx = std::make_shared<FakeContext>();
  app->Startup(ctx);
  app->OnSecondInstanceLaunch({"velmora://invite/b", "--flag", "velmora://invite/c"}, "/tmp");
  EXPECT_EQ(ctx->calls, (std::vector<std::string>{"show", "unminimise"}));
  ASSERT_EQ(ctx->events.size(), 2u);
  EXPECT_EQ(ctx->events[0].first, "desktop:deep-link");
  EXPECT_EQ(ctx->events[0].second, base::Json::array({"velmora://invite/b"}));
  EXPECT_EQ(ctx->events[1].second, base::Json::array({"velmora://invite/c"}));
  EXPECT_EQ(app->TakePendingDeepLinks(),
            (std::vector<std::string>{"velmora://server/1", "velmora://invite/a", "velmora://invite/b",
                                      "velmora://invite/c"}));
  EXPECT_TRUE(app->PendingDeepLinks().empty());

  // Without links the window is still shown; update states reach the page.
  ctx->calls.clear();
  app->OnSecondInstanceLaunch({}, "/tmp");
  EXPECT_EQ(ctx->calls, (std::vector<std::string>{"show", "unminimise"}));
  app->EmitUpdateState(base::Json::object({{"checking", true}}));
  ASSERT_EQ(ctx->events.size(), 3u);
  EXPECT_EQ(ctx->events[2].first, "desktop:update-state");
}

}  // namespace
}  // namespace velmora::app
