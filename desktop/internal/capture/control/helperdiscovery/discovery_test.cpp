/*
 * Exercises the helper search, the log path, the log tail, the environment merge and the handshake
 * probe against real files in temporary folders. Environments are in-memory maps, so the search
 * and the probe do not depend on the variables of the process running the tests. Helpers are small
 * shell scripts; the search tests only need them to exist, while the probe test really runs them.
 * Development hooks are replaced by lambdas that return fixed results.
 */
#include "internal/capture/control/helperdiscovery/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::capture::helperdiscovery {
namespace {

using base::JoinPath;

// The ASSERT macros leave only this function on failure, so the calling test carries on. The
// explicit chmod sets the exact mode, which the umask cannot narrow.
void WriteExecutable(const std::string& path, const std::string& script) {
  ASSERT_TRUE(base::MakeDirs(base::DirName(path), 0755).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + script + "\n", 0755).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The members depend on their order: tmp must be built first, since the paths after it are derived
// from its folder. The constructor uses EXPECT because the ASSERT macros return from the function,
// which a constructor does not allow.
struct Tree {
  base::TempDir tmp{"helper-discovery"};
  std::string exeDir = JoinPath(tmp.path(), "app");
  std::string desktopExe = JoinPath(exeDir, "VelmoraDesktop");
  std::string work = JoinPath(tmp.path(), "work");
  Tree() { EXPECT_TRUE(base::MakeDirs(work, 0755).ok() && base::MakeDirs(exeDir, 0755).ok()); }
};

TEST(ResolveHelperCommand, FirstHitWinsInOrder) {
  Tree t;
  base::MapEnv env;
  // No development hooks are set, so a file found in the working folder is returned without a
  // check.
  SearchOptions o{.env = &env, .workingDir = t.work, .trustWorkingDir = true};
  const std::vector<std::string> args = {"--vl-capture-helper", "native-publisher"};

  // Nothing anywhere: every searched path is named.
  auto none = ResolveWindowsCaptureHelperCommand(t.desktopExe, o);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::HasPrefix(none.error().message(),
                              "standalone Windows capture helper executable was not found; searched: " +
                                  JoinPath(t.exeDir, "VelmoraCaptureHelper.exe") + "; "));
  EXPECT_NE(none.error().message().find(JoinPath(t.work, "build/bin/capturehelper")), std::string::npos);

  // Helpers are added from the lowest rank to the highest, so each new file has to displace the
  // one found before it. Adding them the other way round would prove nothing about the order.
  WriteExecutable(JoinPath(t.work, "build/bin/VelmoraCaptureHelper"), "exit 0");
  EXPECT_EQ(ResolveWindowsCaptureHelperCommand(t.desktopExe, o)->path, JoinPath(t.work, "build/bin/VelmoraCaptureHelper"));
  // This is only the third candidate name, yet it wins over build/bin, because all the names in
  // the working folder itself are tried before that subfolder.
  WriteExecutable(JoinPath(t.work, "capture-helper.exe"), "exit 0");
  EXPECT_EQ(ResolveWindowsCaptureHelperCommand(t.desktopExe, o)->path, JoinPath(t.work, "capture-helper.exe"));

  // Beside the desktop executable beats the working folder; a folder of that name does not count.
  ASSERT_TRUE(base::MakeDirs(JoinPath(t.exeDir, "VelmoraCaptureHelper.exe"), 0755).ok());
  // The folder made above holds the first candidate name and is passed over as it is not a regular
  // file; this script has the fourth name and is the first real hit.
  WriteExecutable(JoinPath(t.exeDir, "VelmoraCaptureHelper"), "exit 0");
  auto beside = ResolveWindowsCaptureHelperCommand(t.desktopExe, o);
  EXPECT_EQ(beside->path, JoinPath(t.exeDir, "VelmoraCaptureHelper"));
  EXPECT_EQ(beside->args, args);

  // The override is taken trimmed, without looking at the file.
  ASSERT_TRUE(env.Set("VL_DESKTOP_CAPTURE_HELPER_EXE", "  /nowhere/helper.exe \t").ok());
  // The override wins although a helper still stands beside the desktop executable.
  EXPECT_EQ(ResolveWindowsCaptureHelperCommand(t.desktopExe, o)->path, "/nowhere/helper.exe");
}

TEST(ResolveHelperCommand, WorkingFolderOnlyInDeveloperBuilds) {
  Tree t;
  base::MapEnv env;
  // A usable helper is placed in the working folder, so the failure below can only come from
  // trustWorkingDir being false.
  WriteExecutable(JoinPath(t.work, "VelmoraCaptureHelper"), "exit 0");
  SearchOptions released{.env = &env, .workingDir = t.work, .trustWorkingDir = false};
  auto r = ResolveWindowsCaptureHelperCommand(t.desktopExe, released);
  ASSERT_FALSE(r.ok());
  // The folder must not even show up among the searched paths.
  EXPECT_EQ(r.error().message().find(t.work), std::string::npos);
}

TEST(ResolveHelperCommand, DevelopmentCheckDecidesForACheckout) {
  Tree t;
  base::MapEnv env;
  std::string found = JoinPath(t.work, "capturehelper");
  WriteExecutable(found, "exit 0");
  struct Case {
    const char* name;
    bool inCheckout;
    base::Result<std::string> check;
    base::Result<std::string> want;
  };
  base::Error broken = base::Error::New("capture helper auto-build failed: boom");
  const Case cases[] = {
      {"rebuilt", true, std::string("/rebuilt/helper"), std::string("/rebuilt/helper")},
      {"current", true, ErrHelperAlreadyCurrent(), found},
      {"failed build in a checkout", true, broken, broken},
      {"outside any checkout", false, base::Error::New("desktop dev root was not found"), found},
  };
  // The file in the working folder exists in each case, so only the check's result and the
  // checkout answer vary. A rebuilt path replaces the found one; an error is passed on in one case
  // alone, a real failure inside a checkout.
  for (const auto& c : cases) {
    SearchOptions o{.env = &env,
                    .workingDir = t.work,
                    .trustWorkingDir = true,
                    .devCheck = [&](const std::string&, const std::string&) { return c.check; },
                    .inSourceCheckout = [&](const std::string&) { return c.inCheckout; }};
    auto got = ResolveWindowsCaptureHelperCommand(t.desktopExe, o);
    ASSERT_EQ(got.ok(), c.want.ok()) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->path, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message()) << c.name;
    }
  }

  // With no helper anywhere, one built in the checkout serves.
  base::TempDir empty{"helper-discovery-empty"};
  // The empty folder yields no candidate and devCheck is left unset, so the search runs through to
  // devBuild.
  SearchOptions o{.env = &env,
                  .workingDir = empty.path(),
                  .trustWorkingDir = true,
                  .devBuild = [](const std::string&) { return base::Result<std::string>(std::string("/built/capturehelper")); }};
  EXPECT_EQ(ResolveWindowsCaptureHelperCommand(t.desktopExe, o)->path, "/built/capturehelper");
}

TEST(ResolveHelperLogPath, CreatesTheFolderAndAnEmptyFile) {
  base::TempDir tmp{"helper-log"};
  base::MapEnv env;
  // With the variable unset the call still succeeds, with an empty path.
  EXPECT_EQ(*ResolveHelperLogPath(env), "");
  std::string path = JoinPath(tmp.path(), "a/b/capture.log");
  ASSERT_TRUE(env.Set("VL_DESKTOP_CAPTURE_HELPER_LOG", " " + path + " ").ok());
  EXPECT_EQ(*ResolveHelperLogPath(env), path);
  EXPECT_EQ(*base::ReadFile(path), "");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Holds under a umask such as 022; a stricter one such as 077 would leave 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder where the file should be: the launch fails with the cause.
  ASSERT_TRUE(base::MakeDirs(JoinPath(tmp.path(), "dir.log"), 0755).ok());
  ASSERT_TRUE(env.Set("VL_DESKTOP_CAPTURE_HELPER_LOG", JoinPath(tmp.path(), "dir.log")).ok());
  // A folder cannot be opened for writing, so the open fails although the parent folder exists.
  EXPECT_FALSE(ResolveHelperLogPath(env).ok());
}

TEST(ReadHelperLogTail, KeepsTheLastEightLines) {
  base::TempDir tmp{"helper-tail"};
  std::string path = JoinPath(tmp.path(), "capture.log");
  // The file does not exist yet, which gives an empty tail and no error.
  EXPECT_EQ(ReadHelperLogTail(path), "");
  ASSERT_TRUE(base::WriteFileAtomic(path, "a\nb\nc\n").ok());
  EXPECT_EQ(ReadHelperLogTail(path), "a | b | c");
  std::string twelve;
  // Of the twelve lines the first four must go; the blank lines added at the end are trimmed and
  // do not count among the eight.
  for (int i = 1; i <= 12; ++i) twelve += "line" + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, twelve + "\n\n").ok());
  EXPECT_EQ(ReadHelperLogTail(path), "line5 | line6 | line7 | line8 | line9 | line10 | line11 | line12");
}

// The tail is read from the end of the file; what it shows must not depend on
// where the reads fall: lines longer than a read, a large log, leading space.
TEST(ReadHelperLogTail, ReadsFromTheEndWhateverTheLineLengths) {
  base::TempDir tmp{"helper-tail-end"};
  std::string path = JoinPath(tmp.path(), "capture.log");
  // Longer than two of the 16384-byte blocks that the reader takes, so one line spans several
  // reads.
  const std::string longLine(40000, 'x');
  std::string big;
  // About 3.5 MB of lines, none of which may show up in the tail.
  for (int i = 0; i < 200000; ++i) big += "early line " + std::to_string(i) + "\n";
  struct Case {
    std::string data, want;
  };
  // In turn: a large log whose last block suffices; nine lines, two of them long, where the eighth
  // newline from the end follows "first"; a long line just before the last eight; eight lines
  // after 30000 newlines, where only seven newlines survive trimming and the read goes on to the
  // start; and whitespace alone.
  const Case cases[] = {
      {big + "1\n2\n3\n4\n5\n6\n7\n8\n\n", "1 | 2 | 3 | 4 | 5 | 6 | 7 | 8"},
      {"first\n" + longLine + "\n" + longLine + "\n2\n3\n4\n5\n6\n7\n",
       longLine + " | " + longLine + " | 2 | 3 | 4 | 5 | 6 | 7"},
      {longLine + "\n1\n2\n3\n4\n5\n6\n7\n8", "1 | 2 | 3 | 4 | 5 | 6 | 7 | 8"},
      {std::string(30000, '\n') + "  a\nb\nc\nd\ne\nf\ng\nh", "a | b | c | d | e | f | g | h"},
      {std::string(30000, ' ') + "\n\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.data).ok());
    // A failure prints the size to tell the cases apart, as the data itself may run to megabytes.
    EXPECT_EQ(ReadHelperLogTail(path), c.want) << c.data.size();
  }
}

TEST(HelperEnvironment, LaterEntriesReplaceEarlierOnes) {
  base::MapEnv env(std::map<std::string, std::string>{{"PATH", "/bin"}, {"VL_DESKTOP_CAPTURE_HELPER_ACTIVE", "0"}});
  // The replaced variable keeps its place after PATH, and the new one is appended with its second
  // '=' intact.
  auto got = HelperEnvironment(env, {"VL_DESKTOP_CAPTURE_HELPER_ACTIVE=1", "X=a=b"});
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "VL_DESKTOP_CAPTURE_HELPER_ACTIVE=1", "X=a=b"}));
}

TEST(ProbeHelper, JudgesTheHandshake) {
  base::TempDir tmp{"helper-probe"};
  base::MapEnv env(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  std::string log = JoinPath(tmp.path(), "capture.log");
  std::string where;
  struct Case {
    const char* name;
    std::string script;
    std::string wantPrefix;  // empty: success
  };
  // The script echoes the transport from its environment, so a ready answer also proves that the
  // probe passed the variable on.
  const std::string ok = R"(printf '{"mode":"capture-helper","platform":"windows","version":"v0","ready":true,"transport":"%s"}\n' "$VL_DESKTOP_CAPTURE_HELPER_TRANSPORT")";
  // The "ready" script ends with tests of its arguments, folder and log variable; if one is wrong,
  // it exits non-zero and the probe reports a failure. In the "hangs" case exec replaces the
  // shell, so the process killed at the limit is the sleep itself.
  const Case cases[] = {
      {"ready", ok + "; [ \"$1 $2\" = '--vl-capture-helper handshake' ] && [ \"$PWD\" = \"$(dirname \"$0\")\" ] && "
                     "[ \"$VL_DESKTOP_CAPTURE_HELPER_LOG\" = '" + log + "' ]",
       ""},
      {"not ready",
       R"(echo '{"mode":"capture-helper","platform":"windows","version":"v0","ready":false,"transport":"other"}')",
       "capture helper handshake is not ready: exe=@ cwd=" + tmp.path() + " log=" + log +
           " mode=capture-helper transport=other ready=false error="},
      {"invalid", "echo hello",
       "capture helper handshake returned invalid payload: exe=@ cwd=" + tmp.path() + " log=" + log + " output=hello"},
      {"failed", "echo broken >&2; exit 3",
       "capture helper handshake failed: exe=@ cwd=" + tmp.path() + " log=" + log + " err=exit status 3 output=broken"},
      {"silent failure", "exit 1", "capture helper handshake failed: exe=@ cwd=" + tmp.path() + " log=" + log +
                                       " err=exit status 1 output=<empty>"},
      {"hangs", "exec sleep 30", "capture helper handshake timed out after 300ms: exe=@"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string helper = JoinPath(tmp.path(), "helper" + std::to_string(n++));
    WriteExecutable(helper, c.script);
    // The short limit keeps the hanging case quick. Not being a whole number of seconds, it is
    // printed as "300ms".
    auto err = ProbeWindowsCaptureHelper(helper, log, {.env = &env, .timeout = std::chrono::milliseconds(300)});
    std::string want = c.wantPrefix;
    // The '@' in an expected text stands for the helper's path, known only once the script has
    // been written.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, helper);
    if (want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(base::HasPrefix(err.message(), want)) << c.name << ": " << err.message();
    }
  }
  // Only the prefix is compared, leaving the system's wording of the cause open.
  auto missing = ProbeWindowsCaptureHelper(JoinPath(tmp.path(), "missing"), "", {.env = &env});
  EXPECT_TRUE(base::HasPrefix(missing.message(), "capture helper handshake failed: exe=")) << missing.message();
}

}  // namespace
}  // namespace velmora::capture::helperdiscovery
