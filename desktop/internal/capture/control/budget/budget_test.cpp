/*
 * Runs sessions through the budget with a real log writer on a temporary file, then checks both
 * the returned session and the logged lines. One helper builds a session from its targets and
 * another budgets it and reads the log back, so a table row needs only input and expected output.
 * The floor lookup is also tested directly, at the edges of its height and rate ranges.
 */
#include "internal/capture/control/budget/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::capture::budget {
namespace {

// Fields stand in the order the table rows list them: width, height, rate, bitrate in kbit/s.
struct Want {
  int64_t width, height, rate, bitrate;
};

// Budgets one session with the capture log in a file of its own and returns
// the log's messages (the text after the time).
struct Budgeted {
  Session out;
  std::vector<std::string> lines;
};

// The log messages are copied into the result before the temporary folder goes out of scope, so
// callers never touch the file. An unreadable log gives no messages rather than a failure, which
// is what the software path's rows rely on if nothing was ever written.
Budgeted Budget(Session in, bool hardware, const std::string& envMode = "") {
  base::TempDir tmp("budget");
  std::string logPath = base::JoinPath(tmp.path(), "capture.log");
  base::MapEnv env({{capturelog::kLogPathEnv, logPath}, {kVideoEncoderModeEnv, envMode}});
  base::FakeClock clock;
  capturelog::Writer log(env, clock);
  Budgeted r;
  r.out = NormalizeCaptureSessionBudget(in, {.hardwareAvailable = hardware, .env = env, .log = log});
  for (const auto& line : base::Split(base::ReadFile(logPath).ValueOr(""), "\n")) {
    // Cuts at the first space, which drops the time and keeps the spaces inside the message.
    // Pieces without a space, such as the empty one after the last newline, are skipped.
    if (auto space = line.find(' '); space != std::string::npos) r.lines.push_back(line.substr(space + 1));
  }
  return r;
}

Session Targets(std::string kind, std::string hint, int64_t w, int64_t h, int64_t fps, int64_t kbps,
                std::string mode = "") {
  Session s;
  s.id = "windows-native-capture:1";
  s.sourceKind = std::move(kind);
  s.contentHint = std::move(hint);
  s.targetWidth = w;
  s.targetHeight = h;
  s.targetFrameRate = fps;
  s.targetBitrateKbps = kbps;
  s.videoEncoderMode = std::move(mode);
  // A field the budget has no business with; the table checks that it comes back unchanged.
  s.lastError = "kept";
  return s;
}

// Each row isolates one rule, and its numbers can be traced by hand. For "premium 1440p60 on a
// screen", the motion floor lifts 7000 to 20000, the premium floor lifts that to 22000, and the
// cap of 30000 leaves it alone. For "4k clamps to 1440p", 50000 is cut to the 20000 cap because
// the rate has already dropped to 30.
TEST(CaptureBudget, Table) {
  struct Case {
    const char* name;
    Session in;
    bool hardware;
    Want want;
    // Trimmed and lower-cased on the hardware path, but exactly as given on the software path,
    // spaces and capitals included.
    const char* hint;  // the content hint afterwards
    const char* mode;
    // Two for a premium window at 1440p60, which is first refused premium and then slowed to 30
    // fps.
    size_t safeguardLines;
  } cases[] = {
      {"defaults on hardware", Targets("screen", "", 0, 0, 0, 0), true, {1280, 720, 30, 7000}, "", "auto", 0},
      {"plain 1080p60 drops to 30 fps", Targets("screen", "", 1920, 1080, 60, 7000), true, {1920, 1080, 30, 9000}, "", "auto", 0},
      {"motion 1080p60 keeps 60 fps", Targets("screen", "motion", 1920, 1080, 60, 7000), true, {1920, 1080, 60, 15000}, "motion", "auto", 0},
      {"premium 1440p60 on a screen", Targets("screen", "motion-premium", 2560, 1440, 60, 7000), true, {2560, 1440, 60, 22000}, "motion-premium", "auto", 0},
      {"premium refused on a window", Targets("application", " Motion-PREMIUM ", 2560, 1440, 60, 7000), true, {2560, 1440, 30, 15000}, "motion", "auto", 2},
      {"4k clamps to 1440p", Targets("screen", "", 3840, 2160, 60, 50000), true, {2560, 1440, 30, 20000}, "", "auto", 0},
      {"below 720 capped at 3000", Targets("screen", "", 1280, 480, 60, 9000), true, {1280, 480, 60, 3000}, "", "auto", 0},
      {"premium 1080p30 cap raised", Targets("screen", "motion-premium", 1920, 1080, 30, 20000), true, {1920, 1080, 30, 16000}, "motion-premium", "auto", 0},
      {"premium below 30 fps changes nothing", Targets("screen", "motion-premium", 1920, 1080, 24, 20000), true, {1920, 1080, 24, 14000}, "motion-premium", "auto", 0},
      {"720p plain floor above motion floor", Targets("screen", "", 1280, 720, 60, 1000), true, {1280, 720, 60, 9000}, "", "auto", 0},
      {"software screen plain", Targets("screen", "", 1920, 1080, 30, 7000), false, {960, 540, 10, 1100}, "", "auto", 0},
      {"software keeps the hint text", Targets("screen", " Motion ", 1920, 1080, 60, 7000), false, {1280, 720, 20, 2200}, " Motion ", "auto", 0},
      {"software window under 720 keeps its size", Targets("application", "", 1920, 700, 60, 7000), false, {1920, 700, 20, 2200}, "", "auto", 0},
      {"software window motion", Targets("application", "motion", 2560, 1440, 60, 9000), false, {1280, 720, 30, 2800}, "motion", "auto", 0},
      {"mode software wins over hardware", Targets("screen", "", 1920, 1080, 30, 7000, "Software"), true, {960, 540, 10, 1100}, "", "software", 0},
      {"nvenc without the runtime", Targets("screen", "", 0, 0, 0, 0, "nvenc"), false, {1280, 720, 30, 7000}, "", "nvenc", 0},
  };
  for (const auto& c : cases) {
    Budgeted r = Budget(c.in, c.hardware);
    const Session& s = r.out;
    EXPECT_EQ(s.targetWidth, c.want.width) << c.name;
    EXPECT_EQ(s.targetHeight, c.want.height) << c.name;
    EXPECT_EQ(s.targetFrameRate, c.want.rate) << c.name;
    EXPECT_EQ(s.targetBitrateKbps, c.want.bitrate) << c.name;
    EXPECT_EQ(s.contentHint, c.hint) << c.name;
    EXPECT_EQ(s.videoEncoderMode, c.mode) << c.name;
    EXPECT_EQ(s.lastError, "kept") << c.name;
    size_t safeguards = 0, budgets = 0;
    for (const auto& line : r.lines) {
      // Adds the bool as 0 or 1. The space in the prefix makes the whole marker word match.
      safeguards += base::HasPrefix(line, "WINDOWS-VIDEO-SAFEGUARD-MARKER ");
      budgets += base::HasPrefix(line, "WINDOWS-VIDEO-BUDGET-MARKER ");
    }
    EXPECT_EQ(safeguards, c.safeguardLines) << c.name;
    // Works out the expected path from the row's mode: with hardware everything but "software"
    // takes it, without hardware only "nvenc" does. The std::string wrappers make this compare
    // text, not pointers.
    bool hardwarePath = c.hardware ? std::string(c.mode) != "software" : std::string(c.mode) == "nvenc";
    // The hardware path logs its budget line exactly once per session.
    EXPECT_EQ(budgets, hardwarePath ? 1u : 0u) << c.name;
  }
}

TEST(CaptureBudget, LogLinesCarryTheirValues) {
  Budgeted r = Budget(Targets("application", "motion-premium", 2560, 1440, 60, 7000), true);
  // Stops the test here on a wrong count, because the lines below are indexed.
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0],
            "WINDOWS-VIDEO-SAFEGUARD-MARKER mode=premium-motion-window-denied sourceKind=application "
            "requested=2560x1440@60fps/7000kbps appliedContent=motion");
  // The applied bitrate still reads 7000, since this line is logged before the floor is looked up;
  // the next one shows the 15000 floor for motion at 1440p30.
  EXPECT_EQ(r.lines[1],
            "WINDOWS-VIDEO-SAFEGUARD-MARKER mode=motion-window-normalized sourceKind=application "
            "requested=2560x1440@60fps/7000kbps applied=2560x1440@30fps/7000kbps");
  EXPECT_EQ(r.lines[2],
            "WINDOWS-VIDEO-BUDGET-MARKER normalized sourceKind=application content=motion target=2560x1440@30fps "
            "bitrate=15000kbps encoderMode=auto hardwareReady=1");

  // A forced hardware mode without the runtime says so.
  Budgeted forced = Budget(Targets("screen", "", 0, 0, 0, 0), false, " NVENC ");
  ASSERT_EQ(forced.lines.size(), 1u);
  // The mode comes from the environment here, and its spaces and capitals are gone in the logged
  // value.
  EXPECT_TRUE(base::HasSuffix(forced.lines[0], "encoderMode=nvenc hardwareReady=0")) << forced.lines[0];
}

// Pairs of rows sit on either side of the limits: 60 and 59 fps, 30 and 29, 15 and 14, and heights
// 720 and 719. A limit that moves by one, or turns from inclusive to exclusive, picks another cell
// and fails.
TEST(CaptureBudget, FloorTable) {
  struct Case {
    int64_t height, rate;
    int64_t motion, plain;
  } cases[] = {
      {1440, 60, 20000, 18000}, {1440, 30, 15000, 14000}, {1440, 15, 18000, 18000}, {1440, 14, 18000, 18000},
      {1080, 60, 15000, 14000}, {1080, 59, 9500, 9000},   {1080, 29, 12500, 12500}, {900, 60, 8500, 8000},
      {900, 30, 6000, 6000},    {900, 1, 8500, 8500},     {720, 60, 8500, 9000},    {720, 30, 6500, 7000},
      {720, 15, 4500, 6000},    {720, 14, 4200, 6500},    {719, 60, 2200, 2200},    {480, 15, 1600, 1600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinimumWindowsDesktopBitrateKbps(c.height, c.rate, true), c.motion) << c.height << "@" << c.rate;
    EXPECT_EQ(MinimumWindowsDesktopBitrateKbps(c.height, c.rate, false), c.plain) << c.height << "@" << c.rate;
  }
}

}  // namespace
}  // namespace velmora::capture::budget
