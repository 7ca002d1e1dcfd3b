// A shell context for tests: records window commands as words ("size 800x600",
// "centre", "maximise", ...) and events, and reports the screens it is given.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/shell/shell.h"

namespace velmora::shell {

// Window commands pass through Record into one ordered list, and events go into a second; one
// mutex guards both, so code under test may call from several threads while the test reads. State
// queries give fixed answers that do not follow the recorded commands.
class FakeContext : public Context {
 public:
  // Returned as it stands by ScreenGetAll, and a Result so that a test can also supply an error.
  // The mutex does not cover it, so set it before other threads use the context.
  base::Result<std::vector<Screen>> screens = std::vector<Screen>{};

  // Returns a copy made under the lock, so the caller can walk it while further calls are
  // recorded.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, base::Json>> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  void WindowShow() override { Record("show"); }
  void WindowHide() override { Record("hide"); }
  void WindowMinimise() override { Record("minimise"); }
  void WindowUnminimise() override { Record("unminimise"); }
  void WindowMaximise() override { Record("maximise"); }
  void WindowUnmaximise() override { Record("unmaximise"); }
  void WindowToggleMaximise() override { Record("toggle-maximise"); }
  void WindowFullscreen() override { Record("fullscreen"); }
  void WindowUnfullscreen() override { Record("unfullscreen"); }
  // Stays false even after WindowMinimise, which only records its word.
  bool WindowIsMinimised() override { return false; }
  bool WindowIsMaximised() override { return false; }
  bool WindowIsFullscreen() override { return false; }
  WindowPosition WindowGetPosition() override { return {}; }
  WindowSize WindowGetSize() override { return {1180, 760}; }
  void WindowSetPosition(int64_t x, int64_t y) override { Record("move " + std::to_string(x) + "," + std::to_string(y)); }
  void WindowSetSize(int64_t w, int64_t h) override { Record("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void WindowCenter() override { Record("centre"); }
  base::Result<std::vector<Screen>> ScreenGetAll() override { return screens; }
  void WindowSetTheme(const std::string& theme) override { Record("theme " + theme); }
  void EventsEmit(const std::string& name, const base::Json& args) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(name, args);
  }
  // An empty path is the interface's sign for a cancelled dialog, so callers take that branch
  // here.
  base::Result<std::string> OpenFileDialog(const OpenDialogOptions&) override { return std::string(); }
  base::Result<std::string> OpenDirectoryDialog(const OpenDialogOptions&) override { return std::string(); }
  void Quit() override { Record("quit"); }
  // Remains true after Quit, which is recorded but ends nothing.
  bool Alive() override { return true; }

 private:
  // Takes the lock itself and std::mutex is not recursive, so it must not be called with mu_
  // already held.
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, base::Json>> events_;
};

}  // namespace velmora::shell
