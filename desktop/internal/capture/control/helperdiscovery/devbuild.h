// The development rebuild of the capture helper: in a source checkout, a
// helper found in the working folder is rebuilt when its build record does
// not match this platform or its sources are newer, and one is built when none
// is found. Used by developer builds only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/capture/control/helperdiscovery/discovery.h"

namespace velmora::capture::helperdiscovery {

inline constexpr char kHelperCcEnv[] = "VL_CAPTUREHELPER_CC";
inline constexpr char kHelperCxxEnv[] = "VL_CAPTUREHELPER_CXX";
inline constexpr char kHelperBuildTag[] = "capturehelper";
inline constexpr char kBuildRecordSuffix[] = ".build.json";

// Kept beside a helper built here.
struct CaptureHelperBuildMetadata {
  bool nativeBridge = false;
  std::string targetOS;
  std::string targetArch;
  std::string cc;         // left out when empty
  std::string cxx;        // left out when empty
  std::string buildTags;  // left out when empty
};

template <typename V>
void VisitFields(V& v, CaptureHelperBuildMetadata& r) {
  v("nativeBridge", r.nativeBridge);
  v("targetOS", r.targetOS);
  v("targetArch", r.targetArch);
  v("cc", r.cc, base::kOmitEmpty);
  v("cxx", r.cxx, base::kOmitEmpty);
  v("buildTags", r.buildTags, base::kOmitEmpty);
}

// Runs a program to its end in a folder with an environment; its standard
// output and error together, or the run's error (with that output).
struct CommandOutcome {
  base::Error error;
  std::string output;
};
using CommandRunner = std::function<CommandOutcome(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env, const std::string& dir)>;

class DevHelperBuilder {
 public:
  struct Options {
    const base::Env* env = nullptr;  // the process environment when null
    CommandRunner run;               // runs the build tool; the real one when empty
    // Looks a program up on the search path; the real lookup when empty.
    std::function<bool(const std::string& name)> onPath;
  };

  explicit DevHelperBuilder(Options options);

  // The source checkout above one of the paths (a file's folder, or the
  // folder itself), or empty.
  std::string FindDesktopDevRoot(const std::vector<std::string>& paths) const;
  // The rebuilt path, or an error; ErrHelperAlreadyCurrent() when current.
  base::Result<std::string> EnsureUpToDate(const std::string& helper, const std::string& workingDir) const;
  base::Result<std::string> BuildDev(const std::string& workingDir) const;
  base::Result<std::string> BuildAtRoot(const std::string& root, const std::string& output) const;
  base::Result<base::Time> LatestSourceModTime(const std::string& root) const;
  // The compilers as CC and CXX.
  base::Result<std::pair<std::string, std::string>> SelectToolchain() const;

  // Hooks for the helper search, which keep the builder.
  static void Install(std::shared_ptr<const DevHelperBuilder> builder, SearchOptions& search);

 private:
  const base::Env& env_;
  Options options_;
};

std::optional<CaptureHelperBuildMetadata> ReadCaptureHelperBuildMetadata(const std::string& exe);
base::Error WriteCaptureHelperBuildMetadata(const std::string& exe, const CaptureHelperBuildMetadata& record);

}  // namespace velmora::capture::helperdiscovery
