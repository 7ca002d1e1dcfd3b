// The page bridge without a page: calls go in as the page makes them, on the
// UI thread, and the answers are read off the bridge's reply signal. Needs no
// display.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/shell/shell_linux.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 4;

// What the hanging methods wait on, as a call waits on a server that never
// answers; opened at the end of each test.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once n calls wait at the gate at the same time.
  bool WaitForInside(int n, std::chrono::milliseconds most) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, most, [&] { return inside_ >= n; });
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  void Start(std::vector<BoundMethod> methods) {
    options_.methods = std::move(methods);
    pools_ = std::make_unique<SlowPools>(options_.methods, kThreads);
    bridge_ = std::make_unique<HostBridge>(options_, pools_.get(), nullptr);
    ui_ = std::make_shared<UiThread>(bridge_.get());
    bridge_->SetUiThread(ui_);
    QObject::connect(bridge_.get(), &HostBridge::reply, [this](const QString& id, const QString& envelope) {
      replies_[id.toStdString()] = envelope.toStdString();
    });
  }
  void TearDown() override {
    gate_.Open();
    if (pools_) pools_->Drain();
    if (ui_) ui_->Close();
  }

  // Calls a slow method as the page does; its answer comes later.
  void Call(const std::string& id, const std::string& method) {
    ASSERT_TRUE(bridge_->call(QString::fromStdString(id), QString::fromStdString("app.App." + method), "[]").isEmpty());
  }

  // Runs the event loop until every id is answered or the time is up.
  bool WaitForReplies(const std::set<std::string>& ids, std::chrono::milliseconds most) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    auto answered = [&] {
      for (const auto& id : ids) {
        if (!replies_.count(id)) return false;
      }
      return true;
    };
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
      QEventLoop loop;
      QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return answered();
  }

  Options options_;
  Gate gate_;
  std::unique_ptr<SlowPools> pools_;
  std::unique_ptr<HostBridge> bridge_;
  std::shared_ptr<UiThread> ui_;
  std::map<std::string, std::string> replies_;
};

base::Result<base::Json> Written(const base::Json&) { return base::Json("written"); }

TEST_F(BridgeTest, CallsHungOnTheirLaneLeaveEveryOtherSlowMethodItsThreads) {
  Start({
      {"Fetch", [this](const base::Json&) -> base::Result<base::Json> {
         gate_.Pass();
         return base::Json("fetched");
       }, true, "remote"},
      {"Write", Written, true},
  });
  // More hanging calls than the lane has threads: the lane is full and some wait for a thread.
  std::set<std::string> fetches;
  for (int i = 0; i < kThreads + 3; ++i) {
    fetches.insert("fetch-" + std::to_string(i));
    Call("fetch-" + std::to_string(i), "Fetch");
  }
  ASSERT_TRUE(gate_.WaitForInside(kThreads, 10s));

  Call("write", "Write");
  ASSERT_TRUE(WaitForReplies({"write"}, 10s)) << "a slow method waited behind the hung lane";
  EXPECT_EQ(replies_["write"], R"({"ok":true,"result":"written"})");
  // The lane is bounded: it never ran more calls at once than its threads.
  EXPECT_EQ(gate_.Inside(), kThreads);
  for (const auto& id : fetches) EXPECT_FALSE(replies_.count(id)) << id;

  // Released, the hung calls and those that waited for a thread all answer.
  gate_.Open();
  ASSERT_TRUE(WaitForReplies(fetches, 10s));
  for (const auto& id : fetches) EXPECT_EQ(replies_[id], R"({"ok":true,"result":"fetched"})") << id;
}

}  // namespace
}  // namespace velmora::shell

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
