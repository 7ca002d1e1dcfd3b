// An updater killed at any moment while it writes its state leaves a state
// file that the next start loads, holding either the state before the
// interrupted write or the one after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/updater/service.h"

namespace velmora::updater {
namespace {

// Progress the writer shares with the test: the check it is in and the last
// one that returned.
struct Progress {
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> attempt{0};
  std::atomic<int64_t> done{0};
};

std::string VersionOf(int64_t n) { return "2.0." + std::to_string(n); }
// Notes whose length changes from check to check, so a torn file could not
// pass for a whole one.
std::string NotesOf(int64_t n) { return std::to_string(n) + ":" + std::string(static_cast<size_t>(n % 977), 'n'); }

// A feed whose every check finds the next version.
class CountingFeed : public Adapter {
 public:
  explicit CountingFeed(Progress* p) : p_(p) {}
  base::Result<CheckResult> Check(const base::Context&, const std::string&) override {
    const int64_t n = p_->attempt.load();
    return CheckResult{Manifest{VersionOf(n), "http://127.0.0.1:1/Velmora-" + VersionOf(n) + ".AppImage", NotesOf(n), "00", ""},
                       true};
  }
  base::Result<std::string> Download(const base::Context&, const Manifest&, const std::string&) override {
    return base::Error::New("not used");
  }
  std::string Name() const override { return "windows-staged-installer"; }
  base::Result<bool> PrepareRestart(const base::Context&, const State&) override { return false; }
  std::vector<std::string> Todo() const override { return {}; }

 private:
  Progress* p_;
};

class StateKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cfg_.environment = config::Environment::kDevelopment;
    cfg_.appVersion = "1.0.0";
    cfg_.appDataDir = tmp_.path();
    cfg_.network.updaterFeedURL = "http://127.0.0.1:1/manifest.json";
    void* mem = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    p_ = new (mem) Progress;
  }
  void TearDown() override {
    if (p_) ::munmap(p_, sizeof(Progress));
  }

  base::Result<std::shared_ptr<Service>> Open(const std::string& logName) {
    auto logger = logging::Logger::New(base::JoinPath(tmp_.path(), logName));
    if (!logger.ok()) return logger.error();
    ServiceOptions o;
    o.adapter = std::make_shared<CountingFeed>(p_);
    return Service::New(*logger, nullptr, cfg_, o);
  }

  [[noreturn]] void RunWriter() {
    auto s = Open("writer.log");
    if (!s.ok()) ::_exit(2);
    p_->started.fetch_add(1);
    for (int64_t n = p_->done.load() + 1;; ++n) {
      p_->attempt.store(n);
      if ((*s)->CheckNow({})) ::_exit(3);
      p_->done.store(n);
    }
  }

  base::TempDir tmp_{"velmora-updater-kill"};
  config::RuntimeConfig cfg_;
  Progress* p_ = nullptr;
};

TEST_F(StateKillTest, EveryKillLeavesTheOldOrTheNewState) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  constexpr int kKills = 200;
  int reached = 0;
  for (int round = 0; round < kKills; ++round) {
    int64_t before = p_->started.load();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunWriter();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p_->started.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GT(p_->started.load(), before) << "writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

    const int64_t attempt = p_->attempt.load(), done = p_->done.load();
    auto s = Open("test.log");
    ASSERT_TRUE(s.ok()) << "round " << round << ": " << s.error().message();
    State st = (*s)->GetState();
    if (st.latestVersion.empty()) {  // only before the first check has reached the file
      EXPECT_EQ(done, 0) << "round " << round;
      continue;
    }
    ASSERT_EQ(st.latestVersion.rfind("2.0.", 0), 0u) << "round " << round << ": " << st.latestVersion;
    const int64_t n = std::stoll(st.latestVersion.substr(4));
    // The killed check either reached the file or did not; nothing else.
    if (n != done) ++reached;
    EXPECT_TRUE(n == done || n == attempt) << "round " << round << ": " << n << " not in " << done << ".." << attempt;
    EXPECT_EQ(st.notes, NotesOf(n)) << "round " << round;
    EXPECT_EQ(st.packageURL, "http://127.0.0.1:1/Velmora-" + VersionOf(n) + ".AppImage") << "round " << round;
    EXPECT_TRUE(st.lastAction == "check-started" || st.lastAction == "check-update-available") << st.lastAction;
    p_->done.store(n);  // the next writer goes on from what the file holds
  }
  // What an interrupted write leaves is its own temporary file, under a name
  // no start reads; a start with all of them present loads and writes.
  int torn = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path() + "/storage")) {
    std::string name = e.path().filename().string();
    if (name == kStateFileName) continue;
    EXPECT_EQ(name.rfind(std::string(kStateFileName) + ".tmp-", 0), 0u) << name;
    ++torn;
  }
  auto s = Open("test.log");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->SetCommunicationBusy(true));
  EXPECT_TRUE((*s)->GetState().communicationBusy);
  RecordProperty("interrupted_writes", torn);
  RecordProperty("kills_after_rename", reached);
}

}  // namespace
}  // namespace velmora::updater
