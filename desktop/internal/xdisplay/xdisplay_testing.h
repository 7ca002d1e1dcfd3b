// An X server of a test's own (Xvfb), for tests that need a display no other
// test shares or one without some extensions.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace velmora::xdisplay::testing {

class OwnXServer {
 public:
  // extraArgs go to Xvfb (e.g. "-extension", "RANDR" to leave one out); the
  // display number is written to a file in dir. name() is empty when the
  // server did not come up.
  OwnXServer(const std::string& dir, const std::string& screen, const std::vector<std::string>& extraArgs = {}) {
    const std::string file = base::JoinPath(dir, "display");
    base::SpawnOptions o;
    o.argv = {"sh", "-c", "f=$0; s=$1; shift; exec Xvfb -displayfd 3 -screen 0 \"$s\" -nolisten tcp \"$@\" 3>\"$f\"",
              file, screen};
    o.argv.insert(o.argv.end(), extraArgs.begin(), extraArgs.end());
    o.stdoutMode = o.stderrMode = base::Stdio::kNull;
    auto p = base::Spawn(o);
    if (!p.ok()) return;
    server_ = std::move(*p);
    // Up to 20 s: on a loaded machine Xvfb can take seconds to come up.
    for (int i = 0; i < 2000 && name_.empty() && !server_->TryWait(); ++i) {
      auto text = base::ReadFile(file);
      if (text.ok() && base::HasSuffix(*text, "\n")) name_ = ":" + base::TrimSpace(*text);
      if (name_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OwnXServer() {
    if (server_) {
      (void)server_->Kill();
      (void)server_->Wait();
    }
  }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

  const std::string& name() const { return name_; }
  int pid() const { return server_ ? server_->pid() : -1; }

 private:
  std::unique_ptr<base::Process> server_;
  std::string name_;
};

}  // namespace velmora::xdisplay::testing
