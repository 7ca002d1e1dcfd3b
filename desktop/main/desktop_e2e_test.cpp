// End-to-end runs of the real VelmoraDesktop under the test display: start-up
// log, window, rendered page, second launch, stale lock, and start-up errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Port 9 (discard) on the loopback: nothing listens, so a check fails at once.
constexpr const char* kLocalFeedURL = "http://127.0.0.1:9/desktop/manifest.json";

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Output of a short command, e.g. xdotool or xwininfo.
std::string Capture(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.argv = argv;
  o.stdoutMode = base::Stdio::kPipe;
  o.stderrMode = base::Stdio::kNull;
  auto p = base::Spawn(o);
  if (!p.ok()) return "";
  std::string out = ReadAll((*p)->stdoutFd());
  (void)(*p)->Wait();
  return out;
}

class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test starts one)";
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    home_ = base::JoinPath(root_, "home");
    runtime_ = base::JoinPath(root_, "run");
    work_ = base::JoinPath(root_, "work");
    for (auto* d : {&home_, &runtime_, &work_}) ASSERT_TRUE(base::MakeDirs(*d, 0700).ok());
    logFile_ = base::JoinPath(home_, ".config/Velmora/logs/desktop.log");
  }
  void TearDown() override {
    for (auto& p : running_) {
      if (p) (void)p->Kill();
    }
    running_.clear();
  }

  // Variables the next launches get in place of the test's own.
  std::map<std::string, std::string> envOverride_;

  std::vector<std::string> Env() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos && !base::HasPrefix(kv, "VL_") && !base::HasPrefix(kv, "VITE_")) {
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
    env["HOME"] = home_;
    env["XDG_CONFIG_HOME"] = base::JoinPath(home_, ".config");
    env["XDG_RUNTIME_DIR"] = runtime_;
    env["VL_DESKTOP_ENV"] = "development";
    // The program checks its update feed at start: here a local port where nothing listens.
    env["VL_DESKTOP_UPDATE_MANIFEST_URL"] = kLocalFeedURL;
    for (const auto& [k, v] : envOverride_) env[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  base::Process* Launch(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.argv = {VELMORA_DESKTOP_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = Env();
    o.workingDir = work_;
    o.stdoutMode = base::Stdio::kNull;
    o.stderrMode = base::Stdio::kPipe;
    auto p = base::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    running_.push_back(std::move(*p));
    return running_.back().get();
  }

  // Runs the program to its end (it must end within the timeout) and returns status and standard error.
  std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    base::Process* p = Launch(args);
    if (!p) return {-1, ""};
    bool ended = WaitUntil([&] { return p->TryWait().has_value(); }, timeout);
    if (!ended) {
      (void)p->Kill();
      return {-1, "did not end"};
    }
    return {*p->Wait(), ReadAll(p->stderrFd())};
  }

  std::vector<base::Json> LogLines() const {
    std::vector<base::Json> lines;
    auto text = base::ReadFile(logFile_);
    if (!text.ok()) return lines;
    for (auto& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJson(line);
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok()) lines.push_back(*j);
    }
    return lines;
  }

  bool Logged(const std::string& message, size_t times = 1) const {
    size_t n = 0;
    for (auto& l : LogLines()) n += l.value("message", "") == message;
    return n >= times;
  }

  base::TempDir tmp_{"velmora-e2e"};
  std::string root_, home_, runtime_, work_, logFile_;
  std::vector<std::unique_ptr<base::Process>> running_;
};

TEST_F(DesktopRun, ShowsThePageLogsAndHandsSecondLaunchOver) {
  // A usual umask and folders an earlier version left open to others: the
  // program's own folders and its log end up private.
  const mode_t oldMask = ::umask(022);
  const std::string config = base::JoinPath(home_, ".config/Velmora");
  for (const std::string& d : {config, config + "/logs"}) {
    ASSERT_TRUE(base::MakeDirs(d, 0755).ok());
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  base::Process* first = Launch({});
  ::umask(oldMask);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Logged("desktop shell dom ready"); }, 60s)) << ReadAll(first->stderrFd());
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  for (const std::string& d : {config, config + "/logs", config + "/storage"}) EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(modeOf(logFile_), 0600u);

  // The log: one JSON object a line, keys sorted, UTC times.
  auto raw = base::ReadFile(logFile_);
  ASSERT_TRUE(raw.ok());
  for (auto& line : base::Split(*raw, "\n")) {
    if (line.empty()) continue;
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(base::WriteJson(*j, {.sortKeys = true}), line);
    EXPECT_TRUE(base::HasSuffix(j->value("ts", ""), "Z"));
  }
  auto lines = LogLines();
  auto find = [&](const std::string& m) -> const base::Json* {
    for (auto& l : lines) {
      if (l.value("message", "") == m) return &l;
    }
    return nullptr;
  };
  ASSERT_NE(find("desktop shell startup"), nullptr);
  EXPECT_EQ(find("desktop shell startup")->value("phase", ""), "startup");
  const base::Json* cfg = find("desktop runtime config");
  ASSERT_NE(cfg, nullptr);
  for (auto* key : {"environment", "appVersion", "appVersionSource", "updaterFeedURL", "updaterFeedSource", "execPath"}) {
    EXPECT_TRUE(cfg->contains(key)) << key;
  }
  EXPECT_EQ(cfg->value("environment", ""), "development");
  // The start-up hook started the updater: its first check went to the local feed and failed there.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& l : LogLines()) {
      if (l.value("message", "") == "updater check failed") return l.value("feedURL", "") == kLocalFeedURL;
    }
    return false;
  }, 20s));

  // The window: title, size, and a rendered page rather than a blank view.
  std::string id;
  ASSERT_TRUE(WaitUntil([&] {
    id = base::TrimSpace(Capture({"xdotool", "search", "--name", "^Velmora$"}));
    return !id.empty();
  }, 20s));
  id = base::Split(id, "\n").front();
  std::string info = Capture({"xwininfo", "-id", id});
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
  std::string shot = base::JoinPath(root_, "window.png");
  std::string colours;
  ASSERT_TRUE(WaitUntil([&] {
    if (*base::RunToExit({"import", "-window", id, shot}) != 0) return false;
    colours = base::TrimSpace(Capture({"convert", shot, "-format", "%k", "info:"}));
    return !colours.empty() && std::stoi(colours) > 20;
  }, 20s)) << "distinct colours in the window: " << colours;

  // A second launch hands its link over and exits 0.
  auto [status, err] = RunToEnd({"velmora://invite/abc"}, 30s);
  EXPECT_EQ(status, 0) << err;
  ASSERT_TRUE(WaitUntil([&] { return Logged("second instance launch"); }, 10s));
  for (auto& l : LogLines()) {
    if (l.value("message", "") == "second instance launch") {
      // The log shows a link came, not the invite it carries.
      EXPECT_EQ(l.value("args", ""), "velmora://[redacted]");
    }
  }

  // A quit request ends the program through its shut-down hook.
  ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return first->TryWait().has_value(); }, 20s));
  EXPECT_EQ(*first->Wait(), 0);
  EXPECT_TRUE(Logged("desktop shell shutdown"));
}

TEST_F(DesktopRun, FiveLaunchesAtOnceGiveOneInstance) {
  std::vector<base::Process*> launches;
  for (int i = 0; i < 5; ++i) {
    launches.push_back(Launch({"velmora://invite/" + std::to_string(i)}));
    ASSERT_NE(launches.back(), nullptr);
  }
  // Four hand their link over and end with status 0; one stays.
  auto ended = [&] {
    size_t n = 0;
    for (base::Process* p : launches) n += p->TryWait().has_value();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return ended() >= 4; }, 120s));
  base::Process* instance = nullptr;
  for (base::Process* p : launches) {
    if (!p->TryWait()) {
      instance = p;
      continue;
    }
    EXPECT_EQ(*p->TryWait(), 0) << ReadAll(p->stderrFd());
  }
  ASSERT_NE(instance, nullptr) << "every launch ended";
  ASSERT_TRUE(WaitUntil([&] { return Logged("desktop shell dom ready"); }, 60s)) << ReadAll(instance->stderrFd());
  EXPECT_TRUE(WaitUntil([&] { return Logged("second instance launch", 4); }, 20s));

  // Every window titled "Velmora" belongs to the one instance.
  std::set<std::string> owners;
  ASSERT_TRUE(WaitUntil([&] {
    owners.clear();
    for (auto& id : base::Split(base::TrimSpace(Capture({"xdotool", "search", "--name", "^Velmora$"})), "\n")) {
      if (!id.empty()) owners.insert(base::TrimSpace(Capture({"xdotool", "getwindowpid", id})));
    }
    return !owners.empty();
  }, 20s));
  EXPECT_EQ(owners, (std::set<std::string>{std::to_string(instance->pid())}));
  EXPECT_EQ(ended(), 4u);

  ASSERT_EQ(kill(instance->pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return instance->TryWait().has_value(); }, 20s));
  EXPECT_EQ(*instance->Wait(), 0);
}

TEST_F(DesktopRun, StaleLockAfterACrashDoesNotBlockTheNextStart) {
  base::Process* first = Launch({});
  ASSERT_TRUE(WaitUntil([&] { return Logged("desktop shell dom ready"); }, 60s));
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  (void)first->Wait();
  base::Process* second = Launch({});
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return Logged("desktop shell dom ready", 2); }, 60s)) << ReadAll(second->stderrFd());
}

// The number after "label:" in xwininfo's output, or -1.
int64_t InfoValue(const std::string& info, const std::string& label) {
  auto at = info.find(label + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(info.substr(at + label.size() + 1));
}

TEST_F(DesktopRun, AWindowStateSavedInOneRunIsRestoredOnTheNext) {
  auto findWindow = [&] {
    std::string id;
    EXPECT_TRUE(WaitUntil([&] {
      id = base::TrimSpace(Capture({"xdotool", "search", "--name", "^Velmora$"}));
      return !id.empty();
    }, 20s));
    return id.empty() ? id : base::Split(id, "\n").front();
  };
  auto placedAt = [&](const std::string& id, std::string& info) {
    info = Capture({"xwininfo", "-id", id});
    return InfoValue(info, "Width") == 1000 && InfoValue(info, "Height") == 640 &&
           InfoValue(info, "Absolute upper-left X") == 210 && InfoValue(info, "Absolute upper-left Y") == 140;
  };
  auto quit = [&](base::Process* p) {
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return p->TryWait().has_value(); }, 20s));
    EXPECT_EQ(*p->Wait(), 0);
  };
  const std::string store = base::JoinPath(home_, ".config/Velmora/storage/desktop-store.json");

  // First run: the user resizes the window, then drags it elsewhere (a move
  // alone, which the page hears of as no resize); the program saves where it is.
  base::Process* first = Launch({});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Logged("desktop shell dom ready"); }, 60s)) << ReadAll(first->stderrFd());
  std::string id = findWindow();
  ASSERT_FALSE(id.empty());
  std::string info;
  ASSERT_TRUE(WaitUntil([&] {
    info = Capture({"xwininfo", "-id", id});
    if (InfoValue(info, "Width") == 1000 && InfoValue(info, "Height") == 640) return true;
    (void)Capture({"xdotool", "windowsize", id, "1000", "640"});
    return false;
  }, 20s)) << info;
  auto savedWindow = [&] {
    auto parsed = base::ParseJson(base::ReadFile(store).ValueOr(""));
    return parsed.ok() && parsed->contains("window") ? (*parsed)["window"] : base::Json();
  };
  base::Json saved;
  // The resize is saved first, so that the move below is one on its own.
  ASSERT_TRUE(WaitUntil([&] {
    saved = savedWindow();
    return saved.value("width", 0) == 1000 && saved.value("height", 0) == 640;
  }, 20s)) << saved.dump();
  ASSERT_TRUE(saved.value("x", 0) != 210 || saved.value("y", 0) != 140) << saved.dump();
  ASSERT_TRUE(WaitUntil([&] {
    if (placedAt(id, info)) return true;
    (void)Capture({"xdotool", "windowmove", id, "210", "140"});
    return false;
  }, 20s)) << info;
  EXPECT_TRUE(WaitUntil([&] {
    saved = savedWindow();
    return saved.value("width", 0) == 1000 && saved.value("height", 0) == 640 && saved.value("x", 0) == 210 &&
           saved.value("y", 0) == 140;
  }, 20s)) << saved.dump();
  quit(first);

  // Second run: the window opens where the first one was left.
  base::Process* second = Launch({});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Logged("desktop shell startup", 2); }, 60s));
  id = findWindow();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(WaitUntil([&] { return placedAt(id, info); }, 20s)) << info;
  quit(second);
}

TEST_F(DesktopRun, StartUpErrorsEndWithStatusOne) {
  {
    auto [status, err] = RunToEnd({"--vl-capture-helper"}, 20s);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("capture helper mode requires a subcommand"), std::string::npos) << err;
  }
  {
    std::string env = base::JoinPath(work_, ".env");
    ASSERT_TRUE(base::WriteFileAtomic(env, "GOOD=1\nBROKEN LINE\n").ok());
    auto [status, err] = RunToEnd({}, 20s);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("parse env file " + env + ":2: expected KEY=VALUE"), std::string::npos) << err;
    unlink(env.c_str());
  }
}

// A damaged store still ends the start with status 1, but first the user sees
// why: a message box names the file and what is wrong with it. The log says
// the same, and the file is left as it was.
TEST_F(DesktopRun, ADamagedStoreIsShownToTheUserAndLeftAsItIs) {
  const std::string store = base::JoinPath(home_, ".config/Velmora/storage/desktop-store.json");
  const std::string damaged = "{\"persistent\": {\"vl:theme\": 7}}";
  ASSERT_TRUE(base::WriteFileAtomic(store, damaged).ok());
  base::Process* p = Launch({});
  ASSERT_NE(p, nullptr);
  std::string box;
  ASSERT_TRUE(WaitUntil([&] {
    box = base::TrimSpace(Capture({"xdotool", "search", "--name", "^Ошибка запуска Velmora Desktop$"}));
    return !box.empty() || p->TryWait().has_value();
  }, 30s));
  ASSERT_FALSE(box.empty()) << "no message box; the program ended with " << p->TryWait().value_or(-1) << ": "
                            << ReadAll(p->stderrFd());
  box = base::Split(box, "\n").front();
  const std::string shot = base::JoinPath(root_, "store-error.png");
  (void)base::RunToExit({"import", "-window", box, shot});
  if (const char* keep = std::getenv("VELMORA_E2E_SHOTS")) (void)base::RunToExit({"cp", shot, base::JoinPath(keep, "store-error.png")});
  // The log line is written before the box shows.
  bool logged = false;
  for (auto& l : LogLines()) {
    if (l.value("message", "") != "desktop store unreadable") continue;
    logged = true;
    EXPECT_EQ(l.value("level", ""), "error");
    EXPECT_EQ(l.value("path", ""), store);
    EXPECT_TRUE(base::HasPrefix(l.value("error", ""), "decode store: ")) << l.dump();
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(p->TryWait().has_value()) << "the program ended while its message was shown";

  // The user closes the box (its default button); then the program ends.
  std::string geometry = Capture({"xdotool", "getwindowgeometry", "--shell", box});
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  const int x = value("X") + value("WIDTH") / 2, y = value("Y") + value("HEIGHT") / 2;
  ASSERT_TRUE(WaitUntil([&] {
    (void)Capture({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "key", "Return"});
    return p->TryWait().has_value();
  }, 20s));
  EXPECT_EQ(*p->Wait(), 1);
  std::string err = ReadAll(p->stderrFd());
  EXPECT_NE(err.find("decode store: "), std::string::npos) << err;
  EXPECT_EQ(*base::ReadFile(store), damaged);
}

// With a display that is named but cannot be reached, the damaged store still
// ends the start with status 1 and its line on standard error.
TEST_F(DesktopRun, ADamagedStoreWithAnUnreachableDisplayEndsWithItsLine) {
  const std::string store = base::JoinPath(home_, ".config/Velmora/storage/desktop-store.json");
  const std::string damaged = "{\"persistent\": {\"vl:theme\": 7}}";
  ASSERT_TRUE(base::WriteFileAtomic(store, damaged).ok());
  envOverride_ = {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", ""}};
  auto [status, err] = RunToEnd({}, 30s);
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("decode store: "), std::string::npos) << err;
  EXPECT_EQ(*base::ReadFile(store), damaged);
}

}  // namespace
}  // namespace velmora
