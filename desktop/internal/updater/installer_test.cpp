// The staged installer end to end: the service checks a local feed,
// downloads and verifies the package, writes the stage record and starts the
// installer script, which waits for the program to end, replaces it and
// starts it again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"
#include "internal/updater/service.h"
#include "internal/updater/staged_installer.h"
#include "internal/updater/test_http_server.h"

namespace velmora::updater {
namespace {

using testing::TestHttpServer;

// A program that records that it ran by writing word into marker.
std::string FakeProgram(const std::string& word, const std::string& marker) {
  // The shell's echo ends the line, so a run with "new" leaves exactly "new\n" in marker, which is
  // the text the tests wait for. The script text differs by word, so it also tells which program
  // is installed when a file is compared with it.
  return "#!/bin/sh\necho " + word + " > '" + marker + "'\n";
}

// A failed ASSERT in a void helper only leaves the helper; the calling test records the failure
// and goes on. Callers pass paths in folders that nothing else has made, such as "Applications"
// under a new temporary folder.
void WriteExecutable(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::WriteFileAtomic(path, content, 0755, 0755).ok());
}

// Waits until the file's content passes check (the script works in the background).
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& check) {
  // 1000 tries with 20 ms between them give the script about 20 seconds before the wait fails; a
  // passing check ends it at once.
  for (int i = 0; i < 1000; ++i) {
    // A file that cannot be read counts as empty text, so one that does not exist yet simply means
    // another try. A check that accepts empty text would therefore pass without the file.
    if (check(base::ReadFile(path).ValueOr(""))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForContent(const std::string& path, const std::string& text) {
  // The whole text must match, final newline included, so a half-written marker does not end the
  // wait early.
  return WaitForFile(path, [&](const std::string& content) { return content == text; });
}

// Each expected line must come after the one before it, but other log lines may stand between
// them. A line that is missing or out of order fails with the whole log printed.
void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    // The leading "] " is the end of the log's time stamp and the newline ends the entry, so an
    // expected text that is only part of a longer line is not accepted.
    size_t found = log.find("] " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing " << line << " in\n" << log;
    // The next search starts at this match, not behind it. That is enough for lists of different
    // lines, but the same line listed twice would match one entry twice.
    at = found;
  }
}

// A process id that no longer exists.
int64_t EndedPid() {
  base::SpawnOptions o;
  o.argv = {"true"};
  auto p = std::move(base::Spawn(o).value());
  (void)p->Wait();
  // The wait above has collected the child. Until then an ended child still holds its id as a
  // zombie, and a script waiting for that id could see it as present.
  return p->pid();
}

TEST(StagedInstaller, ReplacesTheAppImageAndStartsItAgain) {
  base::TempDir tmp("velmora-install");
  const std::string installed = base::JoinPath(tmp.path(), "Applications/Velmora.AppImage");
  const std::string marker = base::JoinPath(tmp.path(), "marker");
  WriteExecutable(installed, FakeProgram("old", marker));
  const std::string package = FakeProgram("new", marker);

  std::string manifest;
  // The handler holds manifest by reference because the text can only be built once the server is
  // up and its address known. The string is declared before the server, so it outlives the
  // handler, and it must be filled before the first check.
  TestHttpServer server([&](const std::string& path) -> TestHttpServer::Response {
    if (path == "/manifest.json") return {200, "OK", manifest};
    if (path == "/Velmora-1.0.4.AppImage") return {200, "OK", package};
    return {404, "Not Found", ""};
  });
  // The hash is taken over the same bytes the server hands out as the package, so the download
  // passes verification. Changing package after this point would break the match.
  manifest = R"({"version":"1.0.4","url":")" + server.Url("/Velmora-1.0.4.AppImage") + R"(","notes":"n","sha256":")" +
             Sha256Hex(package) + R"(","published_at":"2026-12-15T00:00:00Z"})";

  // The running program is played by a child that the test ends when told to quit.
  base::SpawnOptions sleeper;
  // A minute is far longer than the test needs the program to live, and it also limits how long
  // the child can linger if nothing kills it.
  sleeper.argv = {"sleep", "60"};
  auto program = std::move(base::Spawn(sleeper).value());

  config::RuntimeConfig cfg;
  cfg.environment = config::Environment::kDevelopment;
  cfg.appVersion = "1.0.3";
  cfg.appDataDir = base::JoinPath(tmp.path(), "data");
  cfg.network.updaterFeedURL = server.Url("/manifest.json");
  auto logger = logging::Logger::New(base::JoinPath(tmp.path(), "desktop.log")).value();
  InstallerPlatform platform = SystemInstallerPlatform();
  // The script has to wait for the sleeping child. With the test's own process id it would wait
  // for the test, which in turn waits for the script.
  platform.processId = [pid = program->pid()] { return static_cast<int64_t>(pid); };
  platform.installedExecutable = [installed] { return base::Result<std::string>(installed); };
  HttpClientOptions http;
  // Plain http is refused by default, and the local test server is reached over it.
  http.allowPlainHttp = true;
  ServiceOptions options;
  options.adapter = std::make_shared<StagedInstallerAdapter>(
      std::make_shared<FeedAdapter>(cfg, logger, NewHttpClient(http)), platform);
  auto service = Service::New(logger, nullptr, cfg, options).value();

  ASSERT_TRUE(service->CheckNow({}).ok());
  EXPECT_EQ(service->GetState().lastAction, "check-update-available");
  ASSERT_TRUE(service->DownloadUpdate({}).ok());
  State st = service->GetState();
  // Package, stage record, script and log all end up in this one folder, named after the version
  // in the manifest.
  const std::string versionDir = base::JoinPath(cfg.appDataDir, "updates/1.0.4");
  EXPECT_EQ(st.packagePath, base::JoinPath(versionDir, "Velmora-1.0.4.AppImage"));
  EXPECT_EQ(base::ReadFile(st.packagePath).value(), package);
  EXPECT_TRUE(st.downloaded && st.staged);

  auto restart = service->RestartAndUpdate({});
  ASSERT_TRUE(restart.ok()) << restart.error().message();
  EXPECT_TRUE(*restart);
  EXPECT_EQ(service->GetState().lastAction, "apply-started");
  EXPECT_TRUE(service->GetState().restartPending);
  auto stage = base::ParseJson(base::ReadFile(base::JoinPath(versionDir, "windows-stage.json")).value()).value();
  // Both sides are compared as parsed JSON, so spacing does not matter, while a missing or
  // additional key fails. The type is expected as ".appimage" although the file ends in
  // ".AppImage": the extension is lowercased on the way.
  EXPECT_EQ(stage, base::Json::parse(R"({"applyOnRestart":true,"packagePath":")" + st.packagePath +
                                     R"(","packageType":".appimage","version":"1.0.4","architecture":"amd64","pid":)" +
                                     std::to_string(program->pid()) + R"(,"launcherPath":")" +
                                     base::JoinPath(versionDir, "apply-update.sh") + "\"}"));

  // The installer waits while the program runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The new package is already downloaded and the script started, so an unchanged file here shows
  // that it is the running process that holds the replacement back.
  EXPECT_EQ(base::ReadFile(installed).value(), FakeProgram("old", marker));

  // The program quits; the installer replaces it and starts the new one.
  ASSERT_TRUE(program->Kill().ok());
  (void)program->Wait();
  // Nothing in this test runs the old program, so the marker can only come from the script
  // starting the replaced file.
  ASSERT_TRUE(WaitForContent(marker, "new\n"));
  EXPECT_EQ(base::ReadFile(installed).value(), package);
  struct stat sb {};
  ASSERT_EQ(::stat(installed.c_str(), &sb), 0);
  // The served package is plain data without file modes, so the execute permission has to come
  // from the install; the program could not be started without it.
  EXPECT_NE(sb.st_mode & S_IXUSR, 0u);
  const std::string log = base::JoinPath(versionDir, "apply-update.log");
  // The new program may write its marker before the script has logged the launch. Waiting for that
  // last entry keeps the order check below from reading an incomplete log.
  ASSERT_TRUE(WaitForFile(log, [](const std::string& text) { return text.find("Application launched: ") != std::string::npos; }));
  ExpectLinesInOrder(base::ReadFile(log).value(),
                     {"Updater helper started.", "Waiting for Velmora process to exit.",
                      "Applying package " + st.packagePath + " (.appimage).", "Package install completed.",
                      "Updater completed successfully.", "Application launched: " + installed});
}

// Runs the installer script directly and to its end, without service, feed or download. Apply sets
// the paths that Tarball, Log and the package callbacks use, so those work only once it has begun;
// each call gets a root folder of its own, which keeps markers and leftovers of one case out of
// the next.
class TarballTest : public ::testing::Test {
 public:
  // A fatal failure in SetUp skips the test body, so no test builds its paths on an empty root.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // Runs the installer script for package against an installed program in
  // its own folder; the script's exit status.
  int Apply(const std::string& caseName, const std::string& packageName,
            const std::function<void(const std::string& packagePath)>& makePackage) {
    root_ = base::JoinPath(tmp_.path(), caseName);
    installDir_ = base::JoinPath(root_, "opt/velmora");
    marker_ = base::JoinPath(root_, "marker");
    WriteExecutable(base::JoinPath(installDir_, "VelmoraDesktop"), FakeProgram("old", marker_));
    EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(installDir_, "old-data.txt"), "old").ok());
    packagePath_ = base::JoinPath(root_, "updates/1.0.4/" + packageName);
    EXPECT_TRUE(base::MakeDirs(base::DirName(packagePath_), 0700).ok());
    makePackage(packagePath_);

    InstallerPlatform platform = SystemInstallerPlatform();
    // EndedPid runs once, when the lambda is made, and the script's wait for the program ends
    // straight away.
    platform.processId = [pid = EndedPid()] { return pid; };
    platform.installedExecutable = [this] { return base::Result<std::string>(base::JoinPath(installDir_, "VelmoraDesktop")); };
    // No feed adapter is needed, because only the script is generated here.
    StagedInstallerAdapter adapter(nullptr, platform);
    State st;
    st.packagePath = packagePath_;
    st.latestVersion = "1.0.4";
    auto script = adapter.WriteUpdateLauncher(st);
    EXPECT_TRUE(script.ok()) << script.error().message();
    // The tests expect 0 or 1 from the script, so -1 stands apart as "the script was not written
    // or could not be run".
    if (!script.ok()) return -1;
    return base::RunToExit({"/bin/sh", *script}).ValueOr(-1);
  }
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. The sort is by byte value, so capitals come first:
    // "VelmoraDesktop" stands before "lib" in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Log() { return base::ReadFile(base::JoinPath(base::DirName(packagePath_), "apply-update.log")).ValueOr(""); }
  // A tarball of files under one top folder.
  void Tarball(const std::string& out, const std::map<std::string, std::string>& files) {
    std::string src = base::JoinPath(root_, "src");
    for (const auto& [name, content] : files) WriteExecutable(base::JoinPath(src, "velmora-1.0.4/" + name), content);
    // With -C the archive's names start at "velmora-1.0.4/" instead of carrying the temporary
    // path, which gives the package its single top folder.
    ASSERT_EQ(base::RunToExit({"tar", "-czf", out, "-C", src, "velmora-1.0.4"}).ValueOr(-1), 0);
  }

  base::TempDir tmp_{"velmora-tarball"};
  std::string root_, installDir_, marker_, packagePath_;
};

TEST_F(TarballTest, ReplacesOnlyThePackagesFilesInTheInstallFolder) {
  // The program installed into a shared folder (like ~/.local/bin): the
  // other files there belong to someone else.
  std::string other(3000, '\0');
  // The values step by 7 modulo 256 and, as 7 is odd, run through all 256 bytes before repeating:
  // index 36 gives 252, index 37 gives 3. Zero bytes and newlines are thus included, and any
  // handling of the file as text would show.
  for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<char>(i * 7);
  int status = Apply("good", "Velmora-1.0.4.tar.gz", [&](const std::string& pkg) {
    // Written inside the callback because installDir_ is set by then and the script has not
    // started yet.
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(installDir_, "other-tool"), other, 0755, 0755).ok());
    Tarball(pkg, {{"VelmoraDesktop", FakeProgram("new", marker_)}, {"new-data.txt", "new"}, {"lib/part.so", "part"}});
  });
  EXPECT_EQ(status, 0) << Log();
  // "old-data.txt" stays although the new package lacks it: files are replaced one by one, the
  // folder is not swapped as a whole.
  EXPECT_EQ(Entries(installDir_), (std::vector<std::string>{"VelmoraDesktop", "lib", "new-data.txt", "old-data.txt", "other-tool"}));
  EXPECT_EQ(base::ReadFile(base::JoinPath(installDir_, "other-tool")).value(), other);
  EXPECT_EQ(base::ReadFile(base::JoinPath(installDir_, "old-data.txt")).value(), "old");
  EXPECT_EQ(base::ReadFile(base::JoinPath(installDir_, "lib/part.so")).value(), "part");
  // The parent folder holds nothing but the install folder, so no unpacking or backup folder was
  // left beside it.
  EXPECT_EQ(Entries(base::DirName(installDir_)), std::vector<std::string>{"velmora"});
  ASSERT_TRUE(WaitForContent(marker_, "new\n"));
  ExpectLinesInOrder(Log(), {"Updater helper started.", "Applying package " + packagePath_ + " (.tar.gz).",
                             "Replacing the package's 3 files in " + installDir_ + "; other files there are kept.",
                             "Package install completed.", "Updater completed successfully."});
}

TEST_F(TarballTest, FailedInstallLeavesTheInstalledProgramAsItWas) {
  // The table's lambdas capture nothing, so make receives the fixture as an argument. error is a
  // fragment to find in the log, and entries is the sorted content expected in the install folder
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(TarballTest&, const std::string&)> make;
    const char* error;
    std::vector<std::string> entries;
  } cases[] = {
      {"corrupt", [](TarballTest&, const std::string& pkg) { ASSERT_TRUE(base::WriteFileAtomic(pkg, "not a tarball").ok()); },
       "Updater failed: unpack ", {"VelmoraDesktop", "old-data.txt"}},
      {"no-program",
       [](TarballTest& t, const std::string& pkg) { t.Tarball(pkg, {{"README", "no program here"}}); },
       "Updater failed: package does not contain the program VelmoraDesktop", {"VelmoraDesktop", "old-data.txt"}},
      // A file where the package needs a folder stops the install half-way:
      // the files already replaced are put back.
      {"blocked",
       [](TarballTest& t, const std::string& pkg) {
         ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(t.installDir_, "lib"), "a file").ok());
         // "aa.txt" and "zz.txt" sort on either side of the blocked "lib/part.so". Neither may be
         // left in the install folder, whichever of them was moved before the failure.
         t.Tarball(pkg, {{"VelmoraDesktop", FakeProgram("new", t.marker_)}, {"aa.txt", "a"}, {"lib/part.so", "p"}, {"zz.txt", "z"}});
       },
       "Updater failed: move the new lib/part.so into ", {"VelmoraDesktop", "lib", "old-data.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ".tgz" name takes the short spelling through the tarball path, next to the ".tar.gz" of
    // the test above.
    int status = Apply(c.name, "Velmora-1.0.4.tgz", [&](const std::string& pkg) { c.make(*this, pkg); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Entries(installDir_), c.entries);
    EXPECT_EQ(base::ReadFile(base::JoinPath(installDir_, "VelmoraDesktop")).value(), FakeProgram("old", marker_));
    EXPECT_EQ(base::ReadFile(base::JoinPath(installDir_, "old-data.txt")).value(), "old");
    EXPECT_EQ(Entries(base::DirName(installDir_)), std::vector<std::string>{"velmora"});
    EXPECT_NE(Log().find(c.error), std::string::npos) << Log();
    // The program as it was is started again.
    EXPECT_TRUE(WaitForContent(marker_, "old\n"));
  }
}

TEST_F(TarballTest, UnsupportedPackageTypeWritesNothing) {
  root_ = tmp_.path();
  // The capitals are deliberate input: the error below names ".zip", so the extension is
  // lowercased before it is judged, while the file keeps its name.
  std::string pkg = base::JoinPath(root_, "updates/1.0.4/Velmora.ZIP");
  ASSERT_TRUE(base::WriteFileAtomic(pkg, "zip").ok());
  InstallerPlatform platform = SystemInstallerPlatform();
  platform.installedExecutable = [] { return base::Result<std::string>(std::string("/opt/velmora/VelmoraDesktop")); };
  StagedInstallerAdapter adapter(nullptr, platform);
  State st;
  st.packagePath = pkg;
  auto r = adapter.PrepareRestart({}, st);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported windows update package type \".zip\"");
  // The refusal comes before any output: no script, stage record or log appears next to the
  // package.
  EXPECT_EQ(Entries(base::DirName(pkg)), std::vector<std::string>{"Velmora.ZIP"});
  // A path of blanks alone is treated as empty.
  st.packagePath = "  ";
  EXPECT_EQ(adapter.WriteUpdateLauncher(st).error().message(), "staged package path is empty");
}

}  // namespace
}  // namespace velmora::updater
