/*
 * Checks the capture log writer against real files in a temporary folder and a clock that the
 * tests move by hand. A test builds an environment map that names the log path, writes through a
 * Writer or through the runtime's shared one, then reads the file back and compares whole lines or
 * the parts that matter. Covered are the switched-off state, the time stamp in several zones, a
 * folder that does not exist, masking of access tokens, and many threads writing at once. A last
 * table test covers the counting rule that thins repeated messages.
 */
#include "internal/capture/pipeline/capturelog/capturelog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::capture::capturelog {
namespace {

using namespace std::chrono;
using Vars = std::map<std::string, std::string>;

class CaptureLogTest : public ::testing::Test {
 protected:
  // The zone is state of the whole process, so the value found here is kept for TearDown. Without
  // that, a test calling SetZone would change the local time seen by tests that run after it.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    const char* tz = getenv("TZ");
    if (tz) savedTz_ = tz;
  }
  void TearDown() override {
    // An unset variable and a set one are restored differently: savedTz_ has no value when TZ was
    // not there, and then it must be removed again.
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone, so changing the variable is not enough; tzset makes it read
    // TZ again.
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  base::TempDir tmp_{"capturelog"};
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads tmp_.
  const std::string& dir_ = tmp_.path();
  std::optional<std::string> savedTz_;
};

// 2024-05-06T07:08:09.120000000Z
const base::Time kAt = base::Time{sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9} + milliseconds{120}};

TEST_F(CaptureLogTest, OffWhileVariableUnsetOrEmpty) {
  base::FakeClock clock(kAt);
  std::string path = base::JoinPath(dir_, "capture.log");
  base::MapEnv unset;
  base::MapEnv empty(Vars{{kLogPathEnv, ""}});
  for (const base::Env* env : {static_cast<const base::Env*>(&unset), static_cast<const base::Env*>(&empty)}) {
    Writer w(*env, clock);
    EXPECT_FALSE(w.Enabled());
    w.Logf("WINDOWS-VIDEO-BUDGET-MARKER x={}", 1);
    w.Write("plain");
  }
  // The whole folder is checked rather than the one path, so a file created under another name
  // would fail the test too.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(CaptureLogTest, LinesCarryLocalTimeWithZone) {
  struct Case {
    const char* tz;
    const char* stamp;
  };
  // POSIX zone strings count the offset westwards, so the sign is the reverse of the printed one.
  // "<+03>-3" lies three hours ahead and turns 07:08 into 10:08, while "<-0530>5:30" lies behind
  // and gives 01:38.
  const Case cases[] = {
      {"UTC0", "2024-05-06T07:08:09.12Z"},
      {"<+03>-3", "2024-05-06T10:08:09.12+03:00"},
      {"<-0530>5:30", "2024-05-06T01:38:09.12-05:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    // A file of its own for each zone, because the comparison below expects the text to hold
    // exactly two lines.
    std::string path = base::JoinPath(dir_, std::string("log-") + c.stamp);
    base::MapEnv env(Vars{{kLogPathEnv, path}});
    base::FakeClock clock(kAt);
    Writer w(env, clock);
    w.Logf("DESKTOP-SENDER-MARKER sender-started session={} ok={} n={}", "s1", true, 42);
    // One extra nanosecond makes the second stamp need all nine fraction digits, whereas the first
    // is cut to .12.
    clock.Advance(nanoseconds{1});
    w.Write("second");
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text.ok()) << text.error().message();
    std::string second = base::FormatRfc3339NanoLocal(kAt + nanoseconds{1});
    EXPECT_EQ(*text, std::string(c.stamp) + " DESKTOP-SENDER-MARKER sender-started session=s1 ok=true n=42\n" + second +
                         " second\n")
        << c.tz;
  }
}

// Write reports nothing to its caller, and the writer must not create the parent folder to make
// the write succeed.
TEST_F(CaptureLogTest, MissingFolderLosesLinesSilently) {
  std::string path = base::JoinPath(dir_, "missing/capture.log");
  base::MapEnv env(Vars{{kLogPathEnv, path}});
  base::FakeClock clock(kAt);
  Writer(env, clock).Write("lost");
  EXPECT_FALSE(base::PathExists(base::JoinPath(dir_, "missing")));
}

TEST_F(CaptureLogTest, NeverWritesAccessTokens) {
  std::string path = base::JoinPath(dir_, "capture.log");
  base::MapEnv env(Vars{{kLogPathEnv, path}});
  base::FakeClock clock(kAt);
  // The key access_token stands in the format and its value in an argument, so the two meet only
  // in the formatted line; masking has to work there. The parameter after the token must survive.
  Writer(env, clock)
      .Logf("DESKTOP-SENDER-MARKER signal-dial-failed url={} err=\"dial {}?access_token={}&auto_subscribe=0\"",
            "wss://media.example", "wss://media.example/rtc", "eyJhbGciOi.secret");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("eyJhbGciOi"), std::string::npos) << *text;
  EXPECT_NE(text->find("access_token=REDACTED&auto_subscribe=0"), std::string::npos) << *text;
}

TEST_F(CaptureLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  std::string path = base::JoinPath(dir_, "capture.log");
  base::MapEnv env(Vars{{kLogPathEnv, path}});
  CaptureRuntime runtime({.env = &env});
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &runtime] {
      for (int i = 0; i < kLines; ++i) {
        HelperRuntimeLogf(runtime, "MARKER thread={} line={} pad={}", t, i, std::string(300, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Both calls must return the same object: the threads share one writer per runtime.
  EXPECT_EQ(&LogOf(runtime), &LogOf(runtime));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  auto lines = base::Split(*text, "\n");
  // 8 threads times 200 lines make 1600, and the newline after the last line adds one empty piece
  // to the split, hence 1601.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const auto& line : lines) {
    auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_TRUE(base::ParseRfc3339(line.substr(0, space)).ok()) << line;
    EXPECT_TRUE(base::HasSuffix(line, " pad=" + std::string(300, 'x'))) << line;
  }
}

TEST(CaptureLogThinning, FirstUnitsAndEveryNth) {
  struct Case {
    int64_t count, first, every;
    bool want;
  };
  // The first number is the running count. With 3 and 30, counts up to 3 pass, 4 does not, 60
  // passes as a multiple of 30 and 61 does not. An interval of 0 matches nothing and must not be
  // divided by.
  const Case cases[] = {
      {1, 1, 120, true},   {2, 1, 120, false}, {120, 1, 120, true}, {240, 1, 120, true},
      {3, 3, 30, true},    {4, 3, 30, false},  {60, 3, 30, true},   {61, 3, 30, false},
      {2, 2, 30, true},    {5, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstOrEveryNth(c.count, c.first, c.every), c.want) << c.count << " " << c.first << " " << c.every;
  }
}

}  // namespace
}  // namespace velmora::capture::capturelog
