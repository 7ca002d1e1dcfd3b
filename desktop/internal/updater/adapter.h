// The updater's adapter: the feed, the package download and the hand-over to
// the staged installer, behind one interface so the service can be tested
// with a stand-in.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/updater/manifest.h"
#include "internal/updater/state.h"

namespace velmora::updater {

struct CheckResult {
  Manifest manifest;
  bool available = false;  // the manifest's version is newer than the running one
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::Result<CheckResult> Check(const base::Context& ctx, const std::string& currentVersion) = 0;
  // Downloads and verifies the package into targetDir; the path of the file.
  virtual base::Result<std::string> Download(const base::Context& ctx, const Manifest& manifest,
                                             const std::string& targetDir) = 0;
  virtual std::string Name() const = 0;
  // Prepares and starts the installer for the staged package; true tells the
  // caller to quit so the installer can replace the program.
  virtual base::Result<bool> PrepareRestart(const base::Context& ctx, const State& state) = 0;
  virtual std::vector<std::string> Todo() const = 0;
};

}  // namespace velmora::updater
