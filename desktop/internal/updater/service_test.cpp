// The updater service's rules over a stand-in adapter: start-up
// normalisation, checks, downloads, the hand-over to the installer and its
// deferral during calls, persistence and emit order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/updater/service.h"

namespace velmora::updater {
namespace {

// Scripted adapter: tests set the answers of Check and PrepareRestart, may replace the download
// function, and read the counters to prove which calls the service made or held back. mu guards
// the answers and counters against the service's own checking thread.
class FakeAdapter : public Adapter {
 public:
  std::mutex mu;
  base::Result<CheckResult> check = CheckResult{};
  int checks = 0;
  // Called for each download; the default writes the package into the folder.
  std::function<base::Result<std::string>(const Manifest&, const std::string&)> download =
      [](const Manifest& m, const std::string& dir) -> base::Result<std::string> {
    std::string path = base::JoinPath(dir, "Velmora-" + m.version + ".AppImage");
    // A real file is needed: a service built later on the same state drops a package whose path
    // does not exist.
    if (auto err = base::WriteFileAtomic(path, "package " + m.version)) return err;
    return path;
  };
  int downloads = 0;
  // True stands for an installer that was started and now waits for the program to quit.
  base::Result<bool> restart = true;
  int restarts = 0;
  std::condition_variable changed;

  // Sets what later checks return. The fake compares no versions, so available has to be given to
  // match the version; the URL is never fetched.
  void Offer(const std::string& version, bool available) {
    std::lock_guard lock(mu);
    check = CheckResult{Manifest{version, "http://127.0.0.1:1/Velmora-" + version + ".AppImage", "notes " + version,
                                 "00", ""},
                        available};
  }

  base::Result<CheckResult> Check(const base::Context&, const std::string&) override {
    std::lock_guard lock(mu);
    ++checks;
    // Wakes the periodic test, which waits on this condition until enough checks have been
    // counted.
    changed.notify_all();
    return check;
  }
  base::Result<std::string> Download(const base::Context&, const Manifest& m, const std::string& dir) override {
    {
      // The lock ends before download runs, so a test can block inside the download without
      // holding up Check or the other calls that take mu.
      std::lock_guard lock(mu);
      ++downloads;
    }
    return download(m, dir);
  }
  std::string Name() const override { return "windows-staged-installer"; }
  base::Result<bool> PrepareRestart(const base::Context&, const State&) override {
    std::lock_guard lock(mu);
    ++restarts;
    return restart;
  }
  std::vector<std::string> Todo() const override { return {"note one", "note two"}; }
};

// Gives each test its own folder, log, clock and fake adapter. Services are locals of the tests
// and so end before the fixture, which the emit callback needs because it holds a plain this.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cfg_.environment = config::Environment::kDevelopment;
    cfg_.appVersion = "1.0.3";
    cfg_.appDataDir = tmp_.path();
    // The surrounding spaces are deliberate: the tests expect the trimmed URL in the state.
    cfg_.network.updaterFeedURL = " http://127.0.0.1:1/manifest.json ";
    logger_ = logging::Logger::New(base::JoinPath(tmp_.path(), "desktop.log"), clock_).value();
  }

  // Copies cfg_ and interval_ into the service, so a test must change them before this call.
  // Calling it again over the same folder acts as a restart of the program.
  base::Result<std::shared_ptr<Service>> Make() {
    ServiceOptions o;
    o.adapter = adapter_;
    o.clock = &clock_;
    o.checkInterval = interval_;
    return Service::New(
        logger_,
        [this](const State& s) {
          // Emits can come from the checking thread as well as from the test's own.
          std::lock_guard lock(emitMu_);
          emitted_.push_back(s);
        },
        cfg_, o);
  }
  std::string StatePath() const { return base::JoinPath(tmp_.path(), "storage/updater-state.json"); }
  std::vector<std::string> EmittedActions() {
    std::lock_guard lock(emitMu_);
    std::vector<std::string> out;
    for (const auto& s : emitted_) out.push_back(s.lastAction);
    return out;
  }
  std::string Log() const { return base::ReadFile(base::JoinPath(tmp_.path(), "desktop.log")).ValueOr(""); }
  // A service that has downloaded version 1.0.4.
  std::shared_ptr<Service> Downloaded() {
    adapter_->Offer("1.0.4", true);
    auto s = Make().value();
    // The check has to come first, since DownloadUpdate refuses while updateAvailable is false.
    // EXPECT is used because ASSERT works only in functions returning void.
    EXPECT_TRUE(s->CheckNow({}).ok());
    EXPECT_TRUE(s->DownloadUpdate({}).ok());
    EXPECT_TRUE(s->GetState().downloaded);
    return s;
  }

  base::TempDir tmp_{"velmora-updater"};
  // A fixed clock makes the saved timestamps exact, as in the lastCheckedAt comparison below.
  base::FakeClock clock_{base::ParseRfc3339("2026-12-15T12:00:00Z").value()};
  config::RuntimeConfig cfg_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::chrono::nanoseconds interval_ = std::chrono::hours(4);
  std::mutex emitMu_;
  std::vector<State> emitted_;
};

TEST_F(ServiceTest, EmptyFeedChecksNothingAndSaysSo) {
  // Blank rather than empty, so the test also covers the trimming that decides whether updates are
  // enabled.
  cfg_.network.updaterFeedURL = "  ";
  auto s = Make().value();
  s->Start({});
  EXPECT_FALSE(s->GetState().enabled);
  EXPECT_TRUE(s->CheckNow({}).ok());
  State st = s->GetState();
  EXPECT_EQ(st.lastAction, "check-skipped-empty-feed");
  EXPECT_EQ(st.lastError, "updater feed URL is empty");
  EXPECT_EQ(st.feedURL, "");
  // A disabled updater reports success and changes nothing, unlike the error for an enabled one
  // without an update.
  EXPECT_TRUE(s->DownloadUpdate({}).ok());
  EXPECT_EQ(s->GetState(), st);
  EXPECT_EQ(adapter_->checks, 0);
  std::string log = Log();
  EXPECT_NE(log.find("updater check skipped: feed URL is empty"), std::string::npos);
  EXPECT_NE(log.find("updater download skipped: updater disabled"), std::string::npos);
}

// Each case saves a state file, builds a service on it and checks the repaired result. The first
// package exists, so only the version comparison can drop it: 1.0.3 against 1.0.3. The other two
// offer 1.0.4, which is newer than the running version, so only the missing file matters, and the
// offer in the second case stays available.
TEST_F(ServiceTest, StartUpNormalisesTheSavedState) {
  std::string package = base::JoinPath(tmp_.path(), "updates/1.0.4/Velmora.AppImage");
  ASSERT_TRUE(base::WriteFileAtomic(package, "pkg").ok());
  struct Case {
    const char* name;
    std::string saved;
    const char* wantAction;
    bool wantAvailable;
  } cases[] = {
      {"running version is the saved latest one",
       R"({"updateAvailable":true,"downloaded":true,"staged":true,"latestVersion":"1.0.3","notes":"n",
           "packageURL":"u","packagePath":")" + package + R"(","lastAction":"download-completed","adapter":"old"})",
       "normalized-current-version", false},
      {"package file is gone",
       R"({"updateAvailable":true,"downloaded":true,"staged":true,"restartPending":true,"latestVersion":"1.0.4",
           "packageURL":"u","packagePath":"/nowhere/Velmora.AppImage","lastAction":"download-completed"})",
       "normalized-missing-package", true},
      {"package file is gone, other action kept",
       R"({"downloaded":true,"latestVersion":"1.0.4","packagePath":"/nowhere/x","lastAction":"failed"})", "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(StatePath(), c.saved).ok());
    // No lock is needed here: Start is never called in this test, so emits happen only inside
    // Make, on this thread.
    emitted_.clear();
    auto s = Make();
    ASSERT_TRUE(s.ok()) << s.error().message();
    State st = (*s)->GetState();
    EXPECT_EQ(st.lastAction, c.wantAction);
    EXPECT_EQ(st.updateAvailable, c.wantAvailable);
    EXPECT_FALSE(st.downloaded || st.staged || st.restartPending);
    EXPECT_EQ(st.packagePath, "");
    EXPECT_EQ(st.packageURL, "");
    // Configuration wins over the file.
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.currentVersion, "1.0.3");
    EXPECT_EQ(st.adapter, "windows-staged-installer");
    EXPECT_EQ(st.feedURL, "http://127.0.0.1:1/manifest.json");
    EXPECT_EQ(st.todo, (std::vector<std::string>{"note one", "note two"}));
    // The normalised state was written and emitted.
    ASSERT_EQ(emitted_.size(), 1u);
    // The emitted copy, the state in memory and the file must agree, whichever repair was made.
    EXPECT_EQ(emitted_[0], st);
    EXPECT_EQ(base::ReadFile(StatePath()).value(), EncodeState(st));
  }
}

TEST_F(ServiceTest, CorruptStateFileStopsTheStartAndStaysAsItWas) {
  const std::string corrupt = "{\"enabled\": true, \"downloaded\": ";
  ASSERT_TRUE(base::WriteFileAtomic(StatePath(), corrupt).ok());
  auto s = Make();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("decode updater state"), std::string::npos) << s.error().message();
  // New returns the load error before its first write, so the unreadable content is still there to
  // be examined.
  EXPECT_EQ(base::ReadFile(StatePath()).value(), corrupt);

  // An empty file, by contrast, counts as no saved state.
  ASSERT_TRUE(base::WriteFileAtomic(StatePath(), "").ok());
  ASSERT_TRUE(Make().ok());
}

TEST_F(ServiceTest, ChecksPersistEachChangeThenEmitItInOrder) {
  adapter_->Offer("1.0.4", true);
  auto s = Make().value();
  ASSERT_TRUE(s->CheckNow({}).ok());
  State st = s->GetState();
  EXPECT_TRUE(st.updateAvailable);
  EXPECT_FALSE(st.checking);
  EXPECT_EQ(st.latestVersion, "1.0.4");
  EXPECT_EQ(st.notes, "notes 1.0.4");
  EXPECT_EQ(st.lastAction, "check-update-available");
  EXPECT_EQ(FormatInstant(st.lastCheckedAt), "2026-12-15T12:00:00Z");
  // Exactly two entries: a fresh state needs no repair, so building the service emits nothing
  // before the check.
  EXPECT_EQ(EmittedActions(), (std::vector<std::string>{"check-started", "check-update-available"}));
  EXPECT_EQ(base::ReadFile(StatePath()).value(), EncodeState(st));
  // Private file in a private folder.
  EXPECT_EQ(std::filesystem::status(StatePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  {
    std::lock_guard lock(adapter_->mu);
    adapter_->check = base::Error::New("manifest request failed: 503 Service Unavailable");
  }
  base::Error err = s->CheckNow({});
  EXPECT_EQ(err.message(), "manifest request failed: 503 Service Unavailable");
  EXPECT_EQ(s->GetState().lastAction, "check-failed");
  // The returned error and the saved lastError carry the same text, so the page can show what the
  // caller got.
  EXPECT_EQ(s->GetState().lastError, err.message());
  EXPECT_FALSE(s->GetState().checking);
  EXPECT_NE(Log().find("updater check failed"), std::string::npos);
}

// Walks one staged package through three checks: the same version, a newer one, and no update at
// all.
TEST_F(ServiceTest, ChecksForgetAStagedPackageWhenNoLongerCurrent) {
  auto s = Downloaded();
  std::string package = s->GetState().packagePath;
  EXPECT_EQ(package, base::JoinPath(tmp_.path(), "updates/1.0.4/Velmora-1.0.4.AppImage"));
  EXPECT_EQ(EmittedActions().back(), "download-completed");

  // The same version again keeps the package.
  ASSERT_TRUE(s->CheckNow({}).ok());
  // Comparing 1.0.4 with 1.0.4 gives 0, and only a result above 0 makes the package stale.
  EXPECT_TRUE(s->GetState().staged);
  EXPECT_EQ(s->GetState().packagePath, package);

  // A newer version makes it stale.
  adapter_->Offer("1.0.5", true);
  ASSERT_TRUE(s->CheckNow({}).ok());
  State st = s->GetState();
  EXPECT_TRUE(st.updateAvailable);
  EXPECT_FALSE(st.downloaded || st.staged);
  EXPECT_EQ(st.packagePath, "");

  // No update any more clears the rest.
  ASSERT_TRUE(s->DownloadUpdate({}).ok());
  adapter_->Offer("1.0.3", false);
  ASSERT_TRUE(s->CheckNow({}).ok());
  st = s->GetState();
  EXPECT_FALSE(st.updateAvailable || st.downloaded || st.staged || st.restartPending);
  EXPECT_EQ(st.packagePath, "");
  EXPECT_EQ(st.packageURL, "");
  EXPECT_EQ(st.lastAction, "check-no-update");
}

TEST_F(ServiceTest, DownloadRefusals) {
  auto s = Make().value();
  // A fresh state offers nothing, so the call ends before it reaches the adapter.
  EXPECT_EQ(s->DownloadUpdate({}).message(), "no update available");

  // A version that is not one folder name writes nothing outside "updates".
  adapter_->Offer("../x", true);
  // The check accepts "../x" as it stands; the name is tested only when a download needs a folder.
  ASSERT_TRUE(s->CheckNow({}).ok());
  base::Error err = s->DownloadUpdate({});
  EXPECT_NE(err.message().find("cannot be used as a folder name"), std::string::npos) << err.message();
  EXPECT_EQ(adapter_->downloads, 0);
  EXPECT_FALSE(base::PathExists(base::JoinPath(tmp_.path(), "x")));
  EXPECT_EQ(s->GetState().lastAction, "failed");
  // downloading was set before the name was refused, so this proves that the failure path reset
  // it.
  EXPECT_FALSE(s->GetState().downloading);

  // The feed no longer offering an update leaves the state alone.
  adapter_->Offer("1.0.4", true);
  ASSERT_TRUE(s->CheckNow({}).ok());
  State before = s->GetState();
  // The saved state still offers 1.0.4, so only the second check inside DownloadUpdate can notice
  // the change.
  adapter_->Offer("1.0.3", false);
  EXPECT_EQ(s->DownloadUpdate({}).message(), "no update available");
  EXPECT_EQ(s->GetState(), before);
}

// Holds the first download inside the adapter with two promises: entered tells the test that it
// got there, release lets it finish.
TEST_F(ServiceTest, SecondDownloadWhileOneRunsIsRefused) {
  adapter_->Offer("1.0.4", true);
  auto s = Make().value();
  ASSERT_TRUE(s->CheckNow({}).ok());
  std::promise<void> entered, release;
  // Copied before the replacement below; calling adapter_->download from the new function would
  // call itself.
  auto inner = adapter_->download;
  adapter_->download = [&, inner](const Manifest& m, const std::string& dir) {
    entered.set_value();
    release.get_future().wait();
    return inner(m, dir);
  };
  auto first = std::async(std::launch::async, [&] { return s->DownloadUpdate({}); });
  // By now downloading is set and the running flag is held, so the checks below do not depend on
  // timing.
  entered.get_future().wait();
  // EXPECT rather than ASSERT: leaving the test before release is set would hang, because a future
  // from std::async waits for its task when destroyed.
  EXPECT_TRUE(s->GetState().downloading);
  EXPECT_EQ(s->DownloadUpdate({}).message(), "update download already in progress");
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(s->GetState().downloaded);
  // The refused call never reached the adapter.
  EXPECT_EQ(adapter_->downloads, 1);
}

TEST_F(ServiceTest, RestartNeedsADownloadedPackage) {
  adapter_->Offer("1.0.4", true);
  auto s = Make().value();
  ASSERT_TRUE(s->CheckNow({}).ok());
  State before = s->GetState();
  auto r = s->RestartAndUpdate({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "update is not downloaded");
  // The refusal is logged and returned but not recorded in the state.
  EXPECT_EQ(s->GetState(), before);
  EXPECT_EQ(adapter_->restarts, 0);
}

// Follows a deferred restart from the request during a call to the hand-over once the call ends.
TEST_F(ServiceTest, RestartWaitsForCommunicationActivityToEnd) {
  auto s = Downloaded();
  ASSERT_TRUE(s->SetCommunicationBusy(true).ok());
  EXPECT_TRUE(s->GetState().communicationBusy);
  auto r = s->RestartAndUpdate({});
  ASSERT_TRUE(r.ok());
  // False without an error means that the caller should keep running for now.
  EXPECT_FALSE(*r);
  EXPECT_EQ(adapter_->restarts, 0);
  EXPECT_TRUE(s->GetState().restartPending);
  EXPECT_EQ(s->GetState().lastAction, "apply-not-required");

  // Still busy: nothing resumes.
  ASSERT_TRUE(s->SetCommunicationBusy(true).ok());
  EXPECT_EQ(adapter_->restarts, 0);

  ASSERT_TRUE(s->SetCommunicationBusy(false).ok());
  // The resumed restart runs within SetCommunicationBusy on this thread, so the count is already
  // final.
  EXPECT_EQ(adapter_->restarts, 1);
  EXPECT_EQ(s->GetState().lastAction, "apply-started");
  // Still true, but now because the adapter reported a started installer, no longer because of the
  // deferral.
  EXPECT_TRUE(s->GetState().restartPending);
  EXPECT_NE(Log().find("updater apply resumed after communication activity ended"), std::string::npos);

  // The installer already waits: asking again only tells the caller to quit.
  r = s->RestartAndUpdate({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(adapter_->restarts, 1);
}

TEST_F(ServiceTest, CallFlagOfAnEndedRunDoesNotDeferTheNextStart) {
  {
    auto s = Downloaded();
    ASSERT_TRUE(s->SetCommunicationBusy(true).ok());
  }  // the program ends during the call
  // Reads the file left by the first service: the package is still on disk and stays staged, and
  // only the call flag is reset.
  auto s = Make().value();
  EXPECT_FALSE(s->GetState().communicationBusy);
  State saved;
  // DecodeState returns an error object that tests false on success. Reading the file shows that
  // the reset was saved as well as made in memory.
  ASSERT_FALSE(DecodeState(base::ReadFile(StatePath()).value(), saved));
  EXPECT_FALSE(saved.communicationBusy);
  auto r = s->RestartAndUpdate({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // One hand-over in total, as the first service was never asked to restart.
  EXPECT_EQ(adapter_->restarts, 1);
}

TEST_F(ServiceTest, FailedHandOverIsRecorded) {
  auto s = Downloaded();
  adapter_->restart = base::Error::New("launch staged updater: no shell");
  auto r = s->RestartAndUpdate({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s->GetState().lastAction, "failed");
  EXPECT_EQ(s->GetState().lastError, "launch staged updater: no shell");
  // The failure comes before restartPending would be set, so the end of a later call does not
  // start the installer by itself.
  EXPECT_FALSE(s->GetState().restartPending);
}

TEST_F(ServiceTest, StartChecksAtOnceAndThenPeriodicallyUntilTheContextEnds) {
  // Short enough for several rounds within the wait below; it must be set before Make copies it.
  interval_ = std::chrono::milliseconds(5);
  adapter_->Offer("1.0.3", false);
  auto s = Make().value();
  auto [ctx, cancel] = base::WithCancel({});
  s->Start(ctx);
  // Without the guard in Start, assigning a new thread over the running one would terminate the
  // process.
  s->Start(ctx);  // a second start adds no task
  {
    std::unique_lock lock(adapter_->mu);
    // Three checks mean the one at once and at least two timed ones. Ten seconds is only the limit
    // for a slow machine.
    ASSERT_TRUE(adapter_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return adapter_->checks >= 3; }));
  }
  cancel();
  // Drops the last reference, so the destructor has joined the thread and checks can be read
  // without the lock.
  s.reset();  // joins the task
  int after = adapter_->checks;
  EXPECT_GE(after, 3);
  EXPECT_EQ(adapter_->checks, after);
}

}  // namespace
}  // namespace velmora::updater
