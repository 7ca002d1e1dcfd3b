#include "internal/logging/logger.h"

#include <map>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::logging {
namespace {

using namespace std::chrono_literals;

// 2024-05-06T07:08:09.1234Z
const base::Time kT0{std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h + 8min + 9s + 123400000ns};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::shared_ptr<Logger> Open() {
    auto logger = Logger::New(path_, clock_);
    EXPECT_TRUE(logger.ok()) << logger.error().message();
    return logger.ok() ? *logger : nullptr;
  }
  std::vector<std::string> Lines() {
    auto text = base::ReadFile(path_);
    EXPECT_TRUE(text.ok());
    auto lines = base::Split(text.ValueOr(""), "\n");
    EXPECT_EQ(lines.back(), "") << "every line ends with a line feed";
    lines.pop_back();
    return lines;
  }

  base::TempDir tmp_{"velmora-logging"};
  const std::string& dir_ = tmp_.path();
  const std::string path_ = base::JoinPath(dir_, "desktop.log");
  base::FakeClock clock_{kT0};
};

TEST_F(LoggerTest, FieldRulesKeepOnlyTextKeyedPairs) {
  auto log = Open();
  // A number used as a key, an empty key and a trailing key without a value are all dropped.
  log->Info("start <up> & go", {"error", base::Error::New("boom & <bust>"), 42, "v", "", "w", "trailing"});
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         R"({"error":"boom \u0026 \u003cbust\u003e","level":"info","message":"start \u003cup\u003e \u0026 go",)"
                         R"("ts":"2024-05-06T07:08:09.1234Z"})"});
}

TEST_F(LoggerTest, ValueKindsLevelsAndOverrides) {
  auto log = Open();
  std::string owned = "owned";
  log->Debug("d", {"z", true, "b", -7, "u", std::numeric_limits<uint64_t>::max(), "f", 1.5, "n", nullptr, "s",
                   std::string_view("view"), "o", owned, "i64", int64_t{-9000000000}, "u8", uint8_t{200}});
  log->Warn("w");
  clock_.Advance(500ms);
  log->Error("e", {"level", "custom", "ts", "then", "message", "replaced"});
  log->Write("info", "vec", std::vector<Value>{"k", "v", "k", "second"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"({"b":-7,"f":1.5,"i64":-9000000000,"level":"debug","message":"d","n":null,"o":"owned",)"
                         R"("s":"view","ts":"2024-05-06T07:08:09.1234Z","u":18446744073709551615,"u8":200,"z":true})",
                         R"({"level":"warn","message":"w","ts":"2024-05-06T07:08:09.1234Z"})",
                         R"({"level":"custom","message":"replaced","ts":"then"})",
                         R"({"k":"second","level":"info","message":"vec","ts":"2024-05-06T07:08:09.6234Z"})",
                     }));
}

TEST_F(LoggerTest, TokensInLoggedURLsAreRedacted) {
  auto log = Open();
  log->Info("native http request", {"url", "wss://rtc.example/rtc?access_token=secret.jwt&auto_subscribe=0"});
  log->Warn("dial wss://rtc.example/rtc?access_token=other.jwt failed");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"({"level":"info","message":"native http request","ts":"2024-05-06T07:08:09.1234Z",)"
                         R"("url":"wss://rtc.example/rtc?access_token=REDACTED\u0026auto_subscribe=0"})",
                         R"({"level":"warn","message":"dial wss://rtc.example/rtc?access_token=REDACTED failed",)"
                         R"("ts":"2024-05-06T07:08:09.1234Z"})",
                     }));
}

TEST_F(LoggerTest, LongTextsAreCutOnACharacterBoundary) {
  auto log = Open();
  const std::string huge(50 << 20, 'm');
  std::string cyrillic;
  while (cyrillic.size() < kMaxTextBytes + 100) cyrillic += "я";
  cyrillic = "x" + cyrillic;  // the cut falls inside a two-byte character
  log->Info(huge, {"key", cyrillic, "short", "kept"});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 3 * kMaxTextBytes);
  auto line = base::ParseJson(lines[0]).value();
  EXPECT_EQ(line["message"], std::string(kMaxTextBytes, 'm') + "... (" + std::to_string(huge.size() - kMaxTextBytes) + " bytes cut)");
  std::string key = line["key"];
  EXPECT_TRUE(base::HasPrefix(key, cyrillic.substr(0, kMaxTextBytes - 1) + "... (")) << key.substr(kMaxTextBytes - 8);
  EXPECT_EQ(line["short"], "kept");
}

TEST_F(LoggerTest, CreatesAPrivateFileAndTightensAnOpenOne) {
  const mode_t old = ::umask(022);
  {
    auto log = Open();
    log->Info("first");
    EXPECT_TRUE(log->Close().ok());
  }
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A log an earlier version left readable by others is closed when opened again.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto log = Open();
  log->Info("second");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"first\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"second\""), std::string::npos);
  ::umask(old);
}

// A writer that never pauses: the file moves aside once full, a few earlier
// files stay, and the folder never holds more than their sum. Two loggers on
// the same path (two processes) rotate it once between them, losing no line.
TEST_F(LoggerTest, RotatesAtItsSizeAndKeepsAFewFiles) {
  const Rotation rotation{.maxBytes = 4096, .keep = 2};
  auto a = Logger::New(path_, clock_, rotation).value();
  auto b = Logger::New(path_, clock_, rotation).value();
  const std::string pad(200, 'p');
  constexpr int kLines = 2000;  // about 500 KB, far more than the three files hold
  auto run = [&](const std::shared_ptr<Logger>& log, const char* who) {
    for (int i = 0; i < kLines; ++i) log->Info(who, {"pad", pad, "i", i});
  };
  std::thread t1(run, a, "a");
  std::thread t2(run, b, "b");
  t1.join();
  t2.join();
  std::vector<std::string> names;
  int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
    total += static_cast<int64_t>(entry.file_size());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.log", "desktop.log.1", "desktop.log.2"}));
  const int64_t line = 300;  // one line is well under this
  EXPECT_LE(total, 3 * (rotation.maxBytes + 2 * line));
  // Each earlier file was full when it moved aside; all hold whole lines only.
  for (const char* name : {"desktop.log.2", "desktop.log.1", "desktop.log"}) {
    auto text = base::ReadFile(base::JoinPath(dir_, name)).ValueOr("");
    if (std::string_view(name) != "desktop.log") {
      EXPECT_GE(static_cast<int64_t>(text.size()), rotation.maxBytes) << name;
    }
    for (const auto& l : base::Split(text, "\n")) {
      if (!l.empty()) {
        EXPECT_TRUE(base::ParseJson(l).ok()) << name << ": " << l.substr(0, 80);
      }
    }
    struct stat st{};
    ASSERT_EQ(::stat(base::JoinPath(dir_, name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // No line lost between the two: what the files keep of each writer, oldest
  // file first, is one unbroken run that ends with its last line.
  std::map<std::string, std::vector<int64_t>> kept;
  for (const char* name : {"desktop.log.2", "desktop.log.1", "desktop.log"}) {
    for (const auto& l : base::Split(base::ReadFile(base::JoinPath(dir_, name)).ValueOr(""), "\n")) {
      if (l.empty()) continue;
      auto json = base::ParseJson(l);
      if (json.ok()) kept[json.value().value("message", "")].push_back(json.value()["i"].get<int64_t>());
    }
  }
  // A writer that finished early may have had every line rotated away.
  ASSERT_FALSE(kept["a"].empty() && kept["b"].empty());
  for (const char* who : {"a", "b"}) {
    const auto& lines = kept[who];
    if (lines.empty()) continue;
    EXPECT_EQ(lines.back(), kLines - 1) << who;
    for (size_t k = 1; k < lines.size(); ++k) ASSERT_EQ(lines[k], lines[k - 1] + 1) << who << " after line " << lines[k - 1];
  }
}

TEST_F(LoggerTest, CloseDropsLaterLinesAndOpenFailureIsReturned) {
  auto log = Open();
  log->Info("kept");
  EXPECT_TRUE(log->Close().ok());
  log->Info("lost");
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(log->Close().message(), "close " + path_ + ": file already closed");

  std::string missing = base::JoinPath(dir_, "no/such/desktop.log");
  auto failed = Logger::New(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(base::ErrNotExist()));
  EXPECT_EQ(failed.error().message(), "open " + missing + ": no such file or directory");
}

// Two writers (one logger shared by two threads, or two loggers as two
// processes would hold) never mix or lose parts of lines.
TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kLines = 400;
  const std::string big(8192, 'x');
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one logger" : "two loggers");
    std::filesystem::remove(path_);
    auto a = Open();
    auto b = shared ? a : Open();
    auto run = [&](const std::shared_ptr<Logger>& log, const std::string& who) {
      for (int i = 0; i < kLines; ++i) log->Info(who, {"pad", big, "i", i});
    };
    std::thread t1(run, a, "a");
    std::thread t2(run, b, "b");
    t1.join();
    t2.join();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u * kLines);
    int next[2] = {0, 0};
    for (const auto& line : lines) {
      auto parsed = base::ParseJson(line);
      ASSERT_TRUE(parsed.ok()) << line.substr(0, 80);
      int who = (*parsed)["message"] == "a" ? 0 : 1;
      EXPECT_EQ((*parsed)["pad"], big);
      EXPECT_EQ((*parsed)["i"], next[who]++);  // each writer's lines in its own order
    }
  }
}

}  // namespace
}  // namespace velmora::logging
