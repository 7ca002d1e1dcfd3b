/*
 * Finds the source checkout above a path, decides whether the helper there is stale, and if so
 * configures and builds it with CMake and copies the result to where it is wanted. A build record
 * beside the helper says what it was built for; staleness is judged from that record and from file
 * times. Both entry points, one that checks first and one that always builds, end in the same
 * build routine. Outside programs and path lookups go through replaceable functions, which lets
 * tests run without a compiler.
 */
#include "internal/capture/control/helperdiscovery/devbuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/capture/control/helperdiscovery/run_collected.h"

namespace velmora::capture::helperdiscovery {

namespace fs = std::filesystem;

namespace {

// What this platform's helper is built for.
constexpr char kTargetOS[] = "linux";
constexpr char kTargetArch[] = "amd64";
// The source checkout: its build file and the helper's entry source.
constexpr char kModuleFile[] = "CMakeLists.txt";
// Together with the build file this identifies a checkout root; a folder with only one of the two
// is passed over.
constexpr char kEntrySource[] = "desktop/cmd/capturehelper/main.cpp";
// The helper's runner, controller and protocol live below internal/capture;
// the H.264 and X display readers it uses sit beside it.
const char* const kSourceFolders[] = {"desktop/cmd/capturehelper", "desktop/internal/capture", "desktop/internal/h264",
                                      "desktop/internal/xdisplay"};
// Lower case with the dot, to match the lower-cased extension the source walk compares.
const char* const kSourceExtensions[] = {".c", ".cc", ".cpp", ".cxx", ".h", ".hpp"};
// Where the checkout's helper build lives, and the helper's file in it.
constexpr char kBuildFolder[] = "build/capturehelper-dev";
constexpr char kBuiltHelper[] = "desktop/cmd/capturehelper/VelmoraCaptureHelper";
constexpr char kDevHelperName[] = "capturehelper";
// Applies to each tool run separately, so configuring and building may take this long each.
constexpr auto kBuildLimit = std::chrono::minutes(30);
constexpr size_t kMaxBuildOutput = 1 << 20;

// Keeps the nanoseconds, so a source saved later within the same second as the helper still counts
// as newer.
base::Time ModTime(const struct stat& st) {
  return base::Time{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

CommandOutcome RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& dir) {
  base::SpawnOptions so;
  so.argv = argv;
  so.env = env;
  so.workingDir = dir;
  // With no input to read, a tool that prompts cannot sit waiting for an answer.
  so.stdinMode = base::Stdio::kNull;
  so.stdoutMode = so.stderrMode = base::Stdio::kPipe;
  RunOutcome r = RunCollected(so, kBuildLimit, kMaxBuildOutput);
  // A timeout gets its own message in place of the run's error, and the output collected so far is
  // kept for the report.
  if (r.timedOut) return {base::Error::New("build timed out"), r.output};
  return {r.runError, r.output};
}

bool OnSearchPath(const base::Env& env, const std::string& name) {
  for (const auto& dir : base::Split(env.Get("PATH"), ":")) {
    if (dir.empty()) continue;
    std::string path = base::JoinPath(dir, name);
    // The regular-file test is needed as well, because directories commonly pass X_OK too.
    if (base::IsRegularFile(path) && ::access(path.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Keeps a reference to the given environment, which must therefore outlive the builder.
DevHelperBuilder::DevHelperBuilder(Options options)
    : env_(options.env ? *options.env : base::ProcessEnv()), options_(std::move(options)) {
  if (!options_.run) options_.run = RunTool;
  // Captures this, so a builder using the default lookup has to stay at its address; Install holds
  // it through a shared pointer, which keeps it there.
  if (!options_.onPath) options_.onPath = [this](const std::string& name) { return OnSearchPath(env_, name); };
}

void DevHelperBuilder::Install(std::shared_ptr<const DevHelperBuilder> b, SearchOptions& search) {
  search.devCheck = [b](const std::string& helper, const std::string& wd) { return b->EnsureUpToDate(helper, wd); };
  search.devBuild = [b](const std::string& wd) { return b->BuildDev(wd); };
  search.inSourceCheckout = [b](const std::string& path) { return !b->FindDesktopDevRoot({path}).empty(); };
}

// Tries the paths in order and climbs from each towards the file system root, so the first path
// with a checkout above it wins. From desktop/internal it looks there, then in desktop, then in
// the checkout root, where both marker files are found.
std::string DevHelperBuilder::FindDesktopDevRoot(const std::vector<std::string>& paths) const {
  std::set<std::string> seen;
  for (const auto& raw : paths) {
    std::string path = base::TrimSpace(raw);
    if (path.empty()) continue;
    std::string dir = base::AbsolutePath(base::IsRegularFile(path) ? base::DirName(path) : path);
    while (true) {
      // A folder seen before was already checked along with its parents, without a match, so this
      // climb can end.
      if (!seen.insert(dir).second) break;
      if (base::IsRegularFile(base::JoinPath(dir, kModuleFile)) && base::IsRegularFile(base::JoinPath(dir, kEntrySource))) {
        return dir;
      }
      std::string parent = base::DirName(dir);
      // The top folder is its own parent; without this test the climb would not move on.
      if (parent == dir) break;
      dir = parent;
    }
  }
  return "";
}

// A missing source folder is skipped, but finding no source at all is an error, since there would
// be no time to compare the helper with.
base::Result<base::Time> DevHelperBuilder::LatestSourceModTime(const std::string& root) const {
  std::optional<base::Time> latest;
  for (const char* folder : kSourceFolders) {
    std::string dir = base::JoinPath(root, folder);
    if (!base::IsDirectory(dir)) continue;
    std::error_code ec;
    // The error_code forms report a failed walk through ec instead of throwing.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string ext = base::ToLower(it->path().extension().string());
      bool source = false;
      for (const char* e : kSourceExtensions) source = source || ext == e;
      struct stat st{};
      if (!source || ::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!latest || ModTime(st) > *latest) latest = ModTime(st);
    }
    // A partial walk could miss the newest file and make a stale helper look current, so the whole
    // check fails instead.
    if (ec) return base::Error::New("walk " + dir + ": " + ec.message());
  }
  if (!latest) return base::Error::New("helper source entries were not found");
  return *latest;
}

// Returns the path after a rebuild. A current helper comes back as the ErrHelperAlreadyCurrent()
// error, which callers must tell apart from real failures.
base::Result<std::string> DevHelperBuilder::EnsureUpToDate(const std::string& helper,
                                                           const std::string& workingDir) const {
  std::string root = FindDesktopDevRoot({workingDir, helper});
  if (root.empty()) return base::Error::New("desktop dev root was not found");
  struct stat st{};
  if (::stat(helper.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return base::Error::New("helper binary was not found");
  // A missing or unreadable record is no error; it skips the time check and leads straight to a
  // rebuild.
  auto record = ReadCaptureHelperBuildMetadata(helper);
  if (record && record->nativeBridge && base::EqualFold(record->targetOS, kTargetOS) &&
      record->buildTags.find(kHelperBuildTag) != std::string::npos) {
    auto latest = LatestSourceModTime(root);
    if (!latest.ok()) return latest.error();
    // Equal times count as current; only a strictly newer source triggers a build.
    if (!(*latest > ModTime(st))) return ErrHelperAlreadyCurrent();
  }
  return BuildAtRoot(root, helper);
}

// Builds without asking whether an existing helper is current, and puts the result directly in the
// checkout root.
base::Result<std::string> DevHelperBuilder::BuildDev(const std::string& workingDir) const {
  std::string root = FindDesktopDevRoot({workingDir});
  if (root.empty()) return base::Error::New("desktop dev root was not found");
  return BuildAtRoot(root, base::JoinPath(root, kDevHelperName));
}

base::Result<std::pair<std::string, std::string>> DevHelperBuilder::SelectToolchain() const {
  std::string cc = base::TrimSpace(env_.Get(kHelperCcEnv));
  // Compilers named in the environment win and are not looked up on the search path. Without a C++
  // one, the C compiler's name serves for both.
  if (!cc.empty()) {
    std::string cxx = base::TrimSpace(env_.Get(kHelperCxxEnv));
    return std::make_pair(cc, cxx.empty() ? cc : cxx);
  }
  // Both halves of a pair must be present: with gcc but no g++, the choice moves on to clang and
  // clang++.
  if (options_.onPath("gcc") && options_.onPath("g++")) return std::make_pair(std::string("gcc"), std::string("g++"));
  if (options_.onPath("clang") && options_.onPath("clang++")) {
    return std::make_pair(std::string("clang"), std::string("clang++"));
  }
  return base::Error::New(
      "capture helper auto-build needs a C and C++ compiler pair on the search path or through VL_CAPTUREHELPER_CC "
      "and VL_CAPTUREHELPER_CXX");
}

base::Result<std::string> DevHelperBuilder::BuildAtRoot(const std::string& root, const std::string& output) const {
  if (root.empty() || output.empty()) return base::Error::New("helper build path is incomplete");
  auto tools = SelectToolchain();
  if (!tools.ok()) return tools.error();
  const auto& [cc, cxx] = *tools;
  std::vector<std::string> env = HelperEnvironment(env_, {"CC=" + cc, "CXX=" + cxx});
  std::string dir = base::JoinPath(root, kBuildFolder);
  // Configuring comes first because it creates the build folder the second step works in. The
  // shell, frontend and benchmarks are switched off, and only the helper target is built.
  const std::vector<std::vector<std::string>> steps = {
      {"cmake", "-S", root, "-B", dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVELMORA_WITH_SHELL=OFF",
       "-DVELMORA_WITH_FRONTEND=OFF", "-DVELMORA_BENCHMARKS=OFF", "-DCMAKE_C_COMPILER=" + cc,
       "-DCMAKE_CXX_COMPILER=" + cxx},
      {"cmake", "--build", dir, "--target", "VelmoraCaptureHelper"},
  };
  for (const auto& step : steps) {
    CommandOutcome r = options_.run(step, env, root);
    if (!r.error.ok()) {
      std::string out = base::TrimSpace(r.output);
      // The tool's own output explains more than an exit status, so the run's error is used only
      // when there was no output.
      return base::Error::New("capture helper auto-build failed: " + (out.empty() ? r.error.message() : out));
    }
  }
  std::string built = base::JoinPath(dir, kBuiltHelper);
  // Catches steps that report success without leaving the helper at the expected place.
  if (!base::IsRegularFile(built)) return base::Error::New("capture helper auto-build did not produce helper executable");
  if (built != output) {
    auto bytes = base::ReadFile(built);
    if (!bytes.ok()) return bytes.error();
    if (auto err = base::WriteFileAtomic(output, *bytes, 0755, 0755)) return err;
  }
  // Filled by position, so the order must follow the struct's fields. The record is written after
  // the helper is in place, so a failed build or copy writes none.
  CaptureHelperBuildMetadata record{true, kTargetOS, kTargetArch, cc, cxx, kHelperBuildTag};
  if (auto err = WriteCaptureHelperBuildMetadata(output, record)) return err;
  return output;
}

// Missing file, bad JSON and fields that do not fit all give the same empty result.
std::optional<CaptureHelperBuildMetadata> ReadCaptureHelperBuildMetadata(const std::string& exe) {
  auto text = base::ReadFile(exe + kBuildRecordSuffix);
  if (!text.ok()) return std::nullopt;
  auto json = base::ParseJson(*text);
  if (!json.ok()) return std::nullopt;
  CaptureHelperBuildMetadata record;
  if (base::FromJson(*json, record)) return std::nullopt;
  return record;
}

base::Error WriteCaptureHelperBuildMetadata(const std::string& exe, const CaptureHelperBuildMetadata& record) {
  return base::WriteFileAtomic(exe + kBuildRecordSuffix, base::WriteJson(base::ToJson(record)), 0644, 0755);
}

}  // namespace velmora::capture::helperdiscovery
