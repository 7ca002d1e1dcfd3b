// The tray against a display of the test's own: with a tray host (trayer) the
// icon and its menu exist and work; without one the program goes on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/native/native_testing.h"
#include "internal/native/tray/tray.h"

namespace velmora::native {
namespace {

using namespace std::chrono_literals;

// Processes UI events until done or the timeout.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The test thread is also the UI thread and runs no loop of its own, so the queued start of
    // the tray happens only in here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look after the deadline, for a condition met during the final sleep.
  return done();
}

using testing::OwnDisplay;

// Gives each test its own display, log and temporary folder. tmp_ is declared first because the
// display and the log are built from its path, and so it is also destroyed last.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    // Qt reads both variables when the application is constructed, so they are set before MakeApp.
    // That call is left to the test, which can start a tray host first.
    setenv("DISPLAY", display_.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  void MakeApp() {
    // QApplication keeps a reference to argc and uses argv for its whole life, so these must
    // outlast the function.
    static int argc = 1;
    static char name[] = "tray_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  // The application goes while the display it is connected to still runs.
  void TearDown() override { app_.reset(); }

  base::TempDir tmp_{"velmora-tray"};
  OwnDisplay display_{tmp_.path()};
  testing::TestLog log_{tmp_.path()};
  std::unique_ptr<QApplication> app_;
};

TEST_F(TrayTest, IconAndMenuWithATrayHost) {
  ASSERT_TRUE(display_.StartTrayHost()) << "trayer is missing (scripts/setup installs it)";
  MakeApp();
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15s)) << "no tray host appeared";

  QMainWindow window;
  window.resize(300, 200);
  std::vector<std::string> calls;
  TrayManager tray(log_.logger(), base::JoinPath(tmp_.path(), "missing.ico"),
                   {.Show = [&] { calls.push_back("show"), window.show(); },
                    .Hide = [&] { calls.push_back("hide"), window.hide(); },
                    .CheckForUpdates = [&] { calls.push_back("check"); },
                    .Quit = [&] { calls.push_back("quit"); }});
  ASSERT_TRUE(tray.Start().ok());
  ASSERT_TRUE(tray.Start().ok());  // once only
  TrayManager::Snapshot s;
  // The host docks the icon some time after show(), so visibility alone is not enough; a width
  // above zero means it has a place.
  ASSERT_TRUE(PumpUntil([&] { return (s = tray.Inspect()).visible && s.width > 0; }, 10s));
  EXPECT_EQ(s.tooltip, "Velmora Desktop");
  EXPECT_EQ(s.menu, (std::vector<std::string>{"Открыть Velmora", "Свернуть в трей", "", "Проверить обновления", "",
                                              "Выход"}));
  // The missing icon file falls back to the standard icon with a warning.
  EXPECT_EQ(log_.Find("tray icon load failed").value("path", ""), base::JoinPath(tmp_.path(), "missing.ico"));
  int icons = 0;
  // Counts Qt's internal tray widget by class name: exactly one proves the second Start made no
  // other icon.
  for (QWidget* w : QApplication::topLevelWidgets()) icons += w->inherits("QSystemTrayIconSys");
  EXPECT_EQ(icons, 1);

  // "Открыть Velmora" shows the hidden window, the other items call theirs.
  EXPECT_FALSE(window.isVisible());
  ASSERT_TRUE(tray.Trigger("Открыть Velmora"));
  EXPECT_TRUE(window.isVisible());
  // The hide item comes first and the other two leave the window alone, so it ends hidden, as the
  // click test below needs.
  for (const char* item : {"Свернуть в трей", "Проверить обновления", "Выход"}) ASSERT_TRUE(tray.Trigger(item));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "hide", "check", "quit"}));

  // A real left click on the icon in the tray host shows the window. The host
  // may still be placing the icon, so the click follows its current place.
  auto clickIcon = [&] {
    s = tray.Inspect();
    // Aims at the centre: an icon at x 100 with width 24 is clicked at 112.
    const std::string x = std::to_string(s.x + s.width / 2), y = std::to_string(s.y + s.height / 2);
    // A command that could not be run counts as exit code 1, and so as a failed click.
    return base::RunToExit({"xdotool", "mousemove", x, y, "click", "1"}).ValueOr(1) == 0;
  };
  bool shown = false;
  // Up to 20 clicks with 500 ms each give the host about ten seconds to settle.
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    ASSERT_TRUE(clickIcon());
    shown = PumpUntil([&] { return window.isVisible(); }, 500ms);
  }
  EXPECT_TRUE(shown);

  EXPECT_TRUE(tray.ShowMessage("Title", "Body").ok());
  ASSERT_TRUE(tray.Shutdown().ok());
  // Shutdown has emptied the manager, so inspection yields the default snapshot, messages fail,
  // and a second Shutdown has nothing to do and succeeds.
  EXPECT_FALSE(tray.Inspect().exists);
  EXPECT_FALSE(tray.ShowMessage("Title", "Body").ok());
  EXPECT_TRUE(tray.Shutdown().ok());
}

TEST_F(TrayTest, WithoutATrayHostTheProgramGoesOn) {
  MakeApp();
  TrayManager tray(log_.logger(), "", {});
  // Start succeeds even here, since the missing host is noticed only when the queued run executes;
  // hence the wait for the log entry.
  ASSERT_TRUE(tray.Start().ok());
  ASSERT_TRUE(PumpUntil([&] { return !log_.Find("tray initialization failed").is_null(); }, 10s));
  EXPECT_EQ(log_.Find("tray initialization failed").value("level", ""), "warn");
  EXPECT_FALSE(tray.Inspect().exists);
  EXPECT_FALSE(tray.ShowMessage("t", "b").ok());
  EXPECT_TRUE(tray.Shutdown().ok());
}

TEST(TrayIcon, Candidates) {
  base::TempDir tmp("velmora-trayicon");
  const std::string root = tmp.path(), exec = base::JoinPath(root, "app/bin/VelmoraDesktop");
  // The blank path adds no candidate, leaving four places derived from the executable and one from
  // the source tree.
  EXPECT_EQ(TrayIconCandidates(" ", exec, "/src"),
            (std::vector<std::string>{root + "/app/bin/icon.ico", root + "/app/bin/windows/icon.ico",
                                      root + "/app/windows/icon.ico", root + "/app/Resources/icon.ico",
                                      "/src/desktop/build/windows/icon.ico"}));
  EXPECT_EQ(ResolveTrayIcon("", exec, ""), "");
  // The content is not a real icon: the search asks only whether a regular file is there.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/app/windows/icon.ico", "ico").ok());
  EXPECT_EQ(ResolveTrayIcon("", exec, ""), root + "/app/windows/icon.ico");
  // An explicit path that does not exist is passed over rather than ending the search.
  EXPECT_EQ(ResolveTrayIcon(root + "/nope.ico", exec, ""), root + "/app/windows/icon.ico");
}

}  // namespace
}  // namespace velmora::native
