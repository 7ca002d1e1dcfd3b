// Test helpers of the desktop-integration tests: a log in a scratch folder
// whose lines can be read back, and an X display of a test's own.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/xdisplay/xdisplay_testing.h"

namespace velmora::native::testing {

class TestLog {
 public:
  explicit TestLog(const std::string& dir) : path_(base::JoinPath(dir, "desktop.log")) {
    auto l = logging::Logger::New(path_);
    if (l.ok()) logger_ = *l;
  }
  std::shared_ptr<logging::Logger> logger() const { return logger_; }

  std::vector<base::Json> Lines() const {
    std::vector<base::Json> out;
    auto text = base::ReadFile(path_);
    if (!text.ok()) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJson(line);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
  // The first line with the message, or null.
  base::Json Find(const std::string& message) const {
    for (auto& l : Lines()) {
      if (l.value("message", "") == message) return l;
    }
    return nullptr;
  }

 private:
  std::string path_;
  std::shared_ptr<logging::Logger> logger_;
};

// A display of the test's own, so a tray host here is seen by no other test.
class OwnDisplay {
 public:
  // extraArgs go to Xvfb (e.g. "-extension", "MIT-SHM" to leave one out).
  explicit OwnDisplay(const std::string& dir, const std::string& screen = "1280x800x24",
                      const std::vector<std::string>& extraArgs = {})
      : server_(dir, screen, extraArgs) {}
  ~OwnDisplay() {
    for (auto* p : {&host_, &wm_}) {
      if (*p) {
        (void)(*p)->Kill();
        (void)(*p)->Wait();
      }
    }
  }
  const std::string& name() const { return server_.name(); }
  int serverPid() const { return server_.pid(); }
  // Programs on this display (DISPLAY must name it).
  bool StartTrayHost() {
    return Start(host_, {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                         "--height", "24"});
  }
  bool StartWindowManager() { return Start(wm_, {"openbox", "--sm-disable"}); }

 private:
  static bool Start(std::unique_ptr<base::Process>& slot, std::vector<std::string> argv) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.stdoutMode = o.stderrMode = base::Stdio::kNull;
    auto p = base::Spawn(o);
    if (!p.ok()) return false;
    slot = std::move(*p);
    return true;
  }
  // Declared first, so the programs on the display end before the server.
  xdisplay::testing::OwnXServer server_;
  std::unique_ptr<base::Process> host_, wm_;
};

}  // namespace velmora::native::testing
