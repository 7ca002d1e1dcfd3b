// A writer killed at any moment leaves a store file that decodes and holds
// either the content before the interrupted write or the content after it,
// and nothing that keeps the next start from loading and writing.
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

#include "internal/base/temp_dir.h"
#include "internal/store/store.h"

namespace velmora::store {
namespace {

// Progress the writer shares with the test: the write it is in and the last
// one that returned.
struct Progress {
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> attempt{0};
  std::atomic<int64_t> done{0};
};

// The value of write n: its number and a length that changes from write to
// write, so a torn file could not pass for a whole one.
std::string ValueOf(int64_t n) { return std::to_string(n) + ":" + std::string(static_cast<size_t>(n % 977), 'v'); }

[[noreturn]] void RunWriter(const std::string& dir, Progress* p) {
  auto m = Manager::NewManager(dir);
  if (!m.ok()) ::_exit(2);
  p->started.fetch_add(1);
  for (int64_t n = p->done.load() + 1;; ++n) {
    p->attempt.store(n);
    if ((*m)->SetPersistent("n", ValueOf(n))) ::_exit(3);
    p->done.store(n);
  }
}

TEST(StoreKillTest, EveryKillLeavesTheOldOrTheNewContent) {
  base::TempDir tmp("velmora-store-kill");
  ASSERT_FALSE(tmp.path().empty());
  void* mem = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* p = new (mem) Progress;

  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  const std::string file = tmp.path() + "/storage/desktop-store.json";
  constexpr int kKills = 200;
  int torn = 0, reached = 0;
  for (int round = 0; round < kKills; ++round) {
    int64_t before = p->started.load();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunWriter(tmp.path(), p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p->started.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GT(p->started.load(), before) << "writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

    int64_t attempt = p->attempt.load(), done = p->done.load();
    auto m = Manager::NewManager(tmp.path());
    ASSERT_TRUE(m.ok()) << "round " << round << ": " << m.error().message();
    auto snapshot = (*m)->PersistentSnapshot();
    if (snapshot.empty()) {  // only before the first write has reached the file
      EXPECT_EQ(done, 0) << "round " << round;
      continue;
    }
    ASSERT_EQ(snapshot.count("n"), 1u) << "round " << round;
    int64_t n = std::stoll(snapshot["n"]);
    // The killed write either reached the file or did not; nothing else.
    if (n != done) ++reached;
    EXPECT_TRUE(n == done || n == attempt) << "round " << round << ": " << n << " not in " << done << ".." << attempt;
    EXPECT_EQ(snapshot["n"], ValueOf(n));
    p->done.store(n);  // the next writer goes on from what the file holds

  }
  // Leftover temporary files are the interrupted writes' own, under names no
  // start reads; a start with all of them present removes them, loads and writes.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/storage")) {
    std::string name = e.path().filename().string();
    if (name == "desktop-store.json") continue;
    EXPECT_EQ(name.rfind("desktop-store.json.tmp-", 0), 0u) << name;
    ++torn;
  }
  auto m = Manager::NewManager(tmp.path());
  ASSERT_TRUE(m.ok());
  // The start removed them.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/storage")) {
    EXPECT_EQ(e.path().filename().string(), "desktop-store.json");
  }
  EXPECT_FALSE((*m)->SetPersistent("n", "after"));
  EXPECT_TRUE(std::filesystem::exists(file));
  RecordProperty("interrupted_writes", torn);
  RecordProperty("kills_after_rename", reached);
  ::munmap(mem, sizeof(Progress));
}

}  // namespace
}  // namespace velmora::store
