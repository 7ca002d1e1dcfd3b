/*
 * Rewrites a session's size, frame rate and bitrate in one pass: targets of zero or less get
 * defaults, the encoder mode is resolved, and the mode together with the hardware flag picks one
 * of two paths. The hardware path settles hint, height and rate first, because the bitrate floor
 * and cap are looked up from those results. The software path applies ceilings alone and logs
 * nothing. The session travels by value, so the budget exists only in the returned copy.
 */
#include "internal/capture/control/budget/budget.h"

#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/encoderselect/selection.h"

namespace velmora::capture::budget {

namespace {

// Both kind tests want the exact lower-case text. A kind in neither group skips the window
// safeguards and takes the non-screen rows on the software path.
bool WindowLike(const std::string& kind) { return kind == "application" || kind == "window"; }
bool ScreenLike(const std::string& kind) { return kind == "screen" || kind == "display"; }

// The cap before the premium rows: by height, and whether the rate reaches 60.
int64_t HardwareCapKbps(int64_t height, int64_t frameRate) {
  bool high = frameRate >= 60;
  if (height >= 1440) return high ? 28000 : 20000;
  if (height >= 1080) return high ? 22000 : 14000;
  // This row lies under the 720 row, 12000 against 14000 at 60 fps, so a taller picture can have a
  // lower cap.
  if (height >= 900) return high ? 12000 : 9000;
  if (height >= 720) return high ? 14000 : 10000;
  return 3000;
}

void ApplyHardware(Session& s, const std::string& mode, const BudgetInputs& in) {
  std::string hint = base::ToLower(base::TrimSpace(s.contentHint));
  bool motion = hint == "motion";
  bool premium = hint == "motion-premium";
  int64_t& width = s.targetWidth;
  int64_t& height = s.targetHeight;
  int64_t& rate = s.targetFrameRate;
  int64_t& bitrate = s.targetBitrateKbps;

  // Runs before the next test so that a refused window falls into it: premium 2560x1440@60 becomes
  // motion, then drops to 30 fps, and both safeguards are logged.
  if (premium && WindowLike(s.sourceKind)) {
    in.log.Logf(
        "WINDOWS-VIDEO-SAFEGUARD-MARKER mode=premium-motion-window-denied sourceKind={} requested={}x{}@{}fps/{}kbps "
        "appliedContent=motion",
        s.sourceKind, width, height, rate, bitrate);
    hint = "motion";
    motion = true;
    premium = false;
  }
  if (motion && WindowLike(s.sourceKind) && height >= 900 && rate > 30) {
    in.log.Logf(
        "WINDOWS-VIDEO-SAFEGUARD-MARKER mode=motion-window-normalized sourceKind={} requested={}x{}@{}fps/{}kbps "
        "applied={}x{}@30fps/{}kbps",
        s.sourceKind, width, height, rate, bitrate, width, height, bitrate);
    // Changed after the log call, which prints the rate as requested.
    rate = 30;
  }
  // Height alone triggers the clamp; width then becomes 2560 whatever the shape was.
  if (height > 1440) {
    height = 1440;
    width = 2560;
  }
  if (!motion && !premium && height >= 1080 && rate > 30) rate = 30;
  if (rate > 60) rate = 60;

  // Needs the final height and rate: plain 1080p60 at 7000 is down to 30 fps by now, so its floor
  // is 9000, not 14000.
  bitrate = std::max(bitrate, MinimumWindowsDesktopBitrateKbps(height, rate, motion || premium));
  int64_t cap = HardwareCapKbps(height, rate);
  // Premium below 30 fps keeps the ordinary cap: 1080p24 asking for 20000 ends at 14000, while
  // 1080p30 ends at 16000.
  if (premium && rate >= 30 && height >= 900) {
    bool high = rate >= 60;
    int64_t floor = 0;
    if (height >= 1440) {
      floor = high ? 22000 : 17000;
      cap = high ? 30000 : std::max(cap, int64_t{22000});
    } else if (height >= 1080) {
      floor = high ? 18000 : 11000;
      cap = std::max(cap, high ? int64_t{26000} : int64_t{16000});
    } else {
      floor = high ? 11000 : 7500;
      cap = std::max(cap, high ? int64_t{15000} : int64_t{10000});
    }
    bitrate = std::max(bitrate, floor);
  }
  // The cap is applied last and beats the floor, so an edit to the tables must keep each floor at
  // or below its cap.
  bitrate = std::min(cap, bitrate);
  s.videoEncoderMode = mode;
  s.contentHint = hint;
  in.log.Logf(
      "WINDOWS-VIDEO-BUDGET-MARKER normalized sourceKind={} content={} target={}x{}@{}fps bitrate={}kbps "
      "encoderMode={} hardwareReady={}",
      s.sourceKind, hint, width, height, rate, bitrate, mode, in.hardwareAvailable ? 1 : 0);
}

void ApplySoftware(Session& s, const std::string& mode) {
  std::string hint = base::ToLower(base::TrimSpace(s.contentHint));
  bool rich = hint == "motion" || hint == "motion-premium";
  struct Row {
    int64_t maxHeight, width, maxRate, maxBitrate;
  };
  Row row;
  if (ScreenLike(s.sourceKind)) {
    row = rich ? Row{720, 1280, 20, 2200} : Row{540, 960, 10, 1100};
  } else {
    row = rich ? Row{720, 1280, 30, 2800} : Row{720, 1280, 20, 2200};
  }
  // Width is not tested: 1920x700 on a window stays as it is, while 1920x1080 becomes 1280x720.
  if (s.targetHeight > row.maxHeight) {
    s.targetHeight = row.maxHeight;
    s.targetWidth = row.width;
  }
  s.targetFrameRate = std::min(s.targetFrameRate, row.maxRate);
  s.targetBitrateKbps = std::min(s.targetBitrateKbps, row.maxBitrate);
  s.videoEncoderMode = mode;
}

}  // namespace

int64_t MinimumWindowsDesktopBitrateKbps(int64_t height, int64_t frameRate, bool motion) {
  // Columns: at least 60 fps, 30 to 59, 15 to 29, below 15.
  int column = frameRate >= 60 ? 0 : frameRate >= 30 ? 1 : frameRate >= 15 ? 2 : 3;
  struct Cell {
    int64_t motion, plain;
  };
  static constexpr Cell k1440[] = {{20000, 18000}, {15000, 14000}, {18000, 18000}, {18000, 18000}};
  static constexpr Cell k1080[] = {{15000, 14000}, {9500, 9000}, {12500, 12500}, {12500, 12500}};
  static constexpr Cell k900[] = {{8500, 8000}, {6000, 6000}, {8500, 8500}, {8500, 8500}};
  // Plain content has the higher floors in this row, unlike the taller ones: 9000 against 8500 at
  // 60 fps.
  static constexpr Cell k720[] = {{8500, 9000}, {6500, 7000}, {4500, 6000}, {4200, 6500}};
  static constexpr Cell kBelow[] = {{2200, 2200}, {2200, 2200}, {1600, 1600}, {1600, 1600}};
  const Cell* row = height >= 1440 ? k1440 : height >= 1080 ? k1080 : height >= 900 ? k900 : height >= 720 ? k720 : kBelow;
  return motion ? row[column].motion : row[column].plain;
}

Session NormalizeCaptureSessionBudget(Session s, const BudgetInputs& in) {
  if (s.targetWidth <= 0) s.targetWidth = 1280;
  if (s.targetHeight <= 0) s.targetHeight = 720;
  if (s.targetFrameRate <= 0) s.targetFrameRate = 30;
  // Defaults must come before either path, since the software path's std::min would let a zero
  // through.
  if (s.targetBitrateKbps <= 0) s.targetBitrateKbps = 7000;
  std::string mode = ResolveWindowsVideoEncoderMode(s.videoEncoderMode, in.env);
  // "nvenc" takes the hardware path even when no hardware was found, and "software" avoids it even
  // when some was. Other modes follow the flag.
  bool hardware = mode == "nvenc" || (mode != "software" && in.hardwareAvailable);
  if (hardware) {
    ApplyHardware(s, mode, in);
  } else {
    ApplySoftware(s, mode);
  }
  return s;
}

Session NormalizeCaptureSessionBudget(CaptureRuntime& runtime, Session session) {
  const auto& selection = encoderselect::CurrentWindowsVideoEncoderSelection(runtime);
  return NormalizeCaptureSessionBudget(std::move(session),
                                       {.hardwareAvailable = selection.hardwareAvailable,
                                        .env = runtime.env(),
                                        .log = capturelog::LogOf(runtime)});
}

}  // namespace velmora::capture::budget
