// The catalog of what the user can share: every display, then the visible
// top-level windows (top of the stacking order first), each with a small JPEG
// thumbnail. A non-empty listing is cached for 5 seconds, since each one grabs
// every source. No UI toolkit: capture control uses it from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capture/model/screen_share.h"
#include "internal/logging/logger.h"

namespace velmora::native {

using capture::ScreenShareCatalogStatus;
using capture::ScreenShareSource;

inline constexpr std::chrono::seconds kScreenShareCatalogCacheTTL{5};
inline constexpr size_t kMaxCatalogSources = 128;
inline constexpr size_t kMaxCatalogWindows = 96;
inline constexpr int kThumbnailMaxWidth = 420, kThumbnailMaxHeight = 236;
inline constexpr int kThumbnailQuality = 80;

// One monitor: its rectangle on the desktop, and its mode's size when known.
struct MonitorEntry {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::string deviceName;
  int64_t modeWidth = 0, modeHeight = 0;  // 0: unknown
};

// One top-level window as the enumeration saw it.
struct WindowEntry {
  uint64_t id = 0;
  std::string title;
  int64_t width = 0, height = 0;
  bool rectKnown = true;
  bool visible = false;
  bool minimised = false;
};

// Pixels as grabbed: rows of 4-byte blue, green, red, unused.
struct PixelImage {
  int width = 0, height = 0;
  size_t stride = 0;
  std::vector<uint8_t> bgrx;
};

// Takes a grabbed image band by band, top to bottom, so that a grab needs no
// buffer of the whole image.
class PixelSink {
 public:
  virtual ~PixelSink() = default;
  // The image's size, before its first band.
  virtual void Begin(int width, int height) = 0;
  // rows rows from row y on: 4-byte blue, green, red, unused pixels, rows
  // stride bytes apart. The bytes are only valid during the call.
  virtual void Band(int y, int rows, const uint8_t* bgrx, size_t stride) = 0;
};

// Gives a whole image to a sink as one band.
void SendImage(const PixelImage& image, PixelSink& sink);

// The platform's side of a listing. Calls may come from several listings at once.
class SourceEnumerator {
 public:
  virtual ~SourceEnumerator() = default;
  // The monitors in enumeration order; an error when they cannot be listed.
  virtual base::Result<std::vector<MonitorEntry>> Monitors() = 0;
  // Top-level windows that could be shared, top of the stacking order first.
  virtual std::vector<WindowEntry> Windows() = 0;
  // The window's program name: its executable's file name without extension; empty when unknown.
  virtual std::string AppName(uint64_t window) = 0;
  // The monitor's pixels into out; false when they cannot be read (out may
  // have been given part of them).
  virtual bool GrabMonitor(const MonitorEntry& monitor, PixelSink& out) = 0;
  // The window's own content, also where other windows cover it.
  virtual bool GrabWindow(const WindowEntry& window, PixelSink& out) = 0;
  // The windows a listing is about to grab, so that their requests can go
  // out together rather than one round trip after another.
  virtual void PrepareWindowGrabs(const std::vector<WindowEntry>& /*windows*/) {}
};

// The display's enumerator over XCB (displayName empty: $DISPLAY). It keeps
// one connection; X errors fail only the request that caused them.
std::shared_ptr<SourceEnumerator> NewXcbSourceEnumerator(const std::string& displayName = "");

// The thumbnail's size: within 420 by 236 with the aspect kept, never enlarged.
std::pair<int, int> ThumbnailSize(int width, int height);

// Scales and encodes thumbnails: an image given band by band is averaged
// down to ThumbnailSize as its rows arrive, then encoded. Keeps its buffers
// between images. Not shared between threads.
class ThumbnailEncoder : public PixelSink {
 public:
  ThumbnailEncoder();
  ~ThumbnailEncoder() override;
  ThumbnailEncoder(const ThumbnailEncoder&) = delete;
  ThumbnailEncoder& operator=(const ThumbnailEncoder&) = delete;

  void Begin(int width, int height) override;
  void Band(int y, int rows, const uint8_t* bgrx, size_t stride) override;
  // "data:image/jpeg;base64," + the JPEG at quality 80 of the image given
  // since Begin; empty when it is incomplete or on any failure.
  std::string Finish();

  // The same for a whole image.
  std::string DataURL(const PixelImage& image);
  // Area-averaged down to ThumbnailSize (BGRX into out).
  void Scale(const PixelImage& in, PixelImage& out);

 private:
  void AddRow(const uint8_t* row);

  void* tj_ = nullptr;
  int sourceWidth_ = 0, sourceHeight_ = 0;
  int rowsSeen_ = 0;  // source rows taken so far
  int outRow_ = 0;    // the output row being summed
  bool broken_ = false;
  PixelImage scaled_;
  std::vector<uint32_t> rowSums_;
  std::vector<int> columnStart_;  // first source column of each output column, and the width at the end
};

class ScreenShareService {
 public:
  ScreenShareService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<SourceEnumerator> enumerator,
                     const base::Clock& clock = base::SystemClock());

  // Displays first, then windows; the cached list when it is under 5 seconds
  // old. Failures never reach the caller: they give the stale cache or an
  // empty list, and the status tells why.
  std::vector<ScreenShareSource> ListSources();
  ScreenShareCatalogStatus Status() const;
  bool SupportsSystemPicker() const { return true; }

 private:
  base::Result<std::vector<ScreenShareSource>> listSourcesNative();
  base::Result<std::vector<ScreenShareSource>> listDisplaySources(ThumbnailEncoder& encoder);
  std::vector<ScreenShareSource> listWindowSources(size_t limit, ThumbnailEncoder& encoder);
  void setStatus(std::string state, std::string lastError, int64_t sourceCount);

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<SourceEnumerator> enumerator_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  ScreenShareCatalogStatus status_;
  std::vector<ScreenShareSource> cache_;
  base::Time cacheAt_{};
};

}  // namespace velmora::native
