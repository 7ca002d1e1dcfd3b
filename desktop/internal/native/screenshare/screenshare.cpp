/*
 * Lists shareable displays and windows, shrinking each grab to a JPEG data URL. ListSources
 * answers from a fresh cache or calls listSourcesNative, whose display and window passes share one
 * encoder: the enumerator pushes pixels into it, then Finish gives the thumbnail. The encoder
 * needs Begin, then bands in order, then Finish. Catalog and status sit under mu_, which is not
 * held during a listing, so several callers may list at once.
 */
#include "internal/native/screenshare/screenshare.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/strings.h"

namespace velmora::native {

std::pair<int, int> ThumbnailSize(int width, int height) {
  if (width <= kThumbnailMaxWidth && height <= kThumbnailMaxHeight) return {width, height};
  // Whole parts computed exactly: the side whose limit binds gets the limit.
  const int64_t w = width, h = height;
  // Cross-multiplied to compare without rounding: for 1920x1080, 420 * 1080 = 453600 exceeds 236 *
  // 1920 = 453120, so the height binds and the result is 419x236.
  if (int64_t(kThumbnailMaxWidth) * h <= int64_t(kThumbnailMaxHeight) * w) {
    // The minimum of 1 keeps very flat images from losing all rows: 10000x10 would give 4200 /
    // 10000 = 0.
    return {kThumbnailMaxWidth, std::max<int>(1, int(h * kThumbnailMaxWidth / w))};
  }
  return {std::max<int>(1, int(w * kThumbnailMaxHeight / h)), kThumbnailMaxHeight};
}

ThumbnailEncoder::ThumbnailEncoder() : tj_(tjInitCompress()) {}

ThumbnailEncoder::~ThumbnailEncoder() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

void SendImage(const PixelImage& image, PixelSink& sink) {
  sink.Begin(image.width, image.height);
  // A buffer too short for its stated size sends no band, so an encoder's Finish finds rows
  // missing and returns empty.
  if (image.width > 0 && image.height > 0 && image.bgrx.size() >= image.stride * size_t(image.height)) {
    sink.Band(0, image.height, image.bgrx.data(), image.stride);
  }
}

void ThumbnailEncoder::Begin(int width, int height) {
  sourceWidth_ = width;
  sourceHeight_ = height;
  rowsSeen_ = outRow_ = 0;
  // Set afresh for each image, so a failed grab does not spoil the next one.
  broken_ = width <= 0 || height <= 0;
  if (broken_) return;
  auto [tw, th] = ThumbnailSize(width, height);
  scaled_.width = tw;
  scaled_.height = th;
  scaled_.stride = size_t(tw) * 4;
  scaled_.bgrx.resize(scaled_.stride * size_t(th));
  columnStart_.resize(size_t(tw) + 1);
  // Width 1000 onto 420 columns starts them at 0, 2, 4, 7, so the first three boxes are 2, 2 and 3
  // wide. The extra last entry, the width itself, closes the last box.
  for (int ox = 0; ox <= tw; ++ox) columnStart_[size_t(ox)] = int(int64_t(ox) * width / tw);
  rowSums_.assign(size_t(tw) * 3, 0);
}

void ThumbnailEncoder::Band(int y, int rows, const uint8_t* bgrx, size_t stride) {
  // Bands come in order and whole; anything else leaves the image incomplete.
  if (broken_ || y != rowsSeen_ || rows < 0 || rows > sourceHeight_ - y) {
    broken_ = true;
    return;
  }
  for (int r = 0; r < rows; ++r) AddRow(bgrx + size_t(r) * stride);
}

// Each output pixel is the mean of the source box it covers, so nothing
// aliases however far the image shrinks. The boxes of the output rows split
// the source rows between them, so each source row is summed once.
void ThumbnailEncoder::AddRow(const uint8_t* row) {
  const int tw = scaled_.width, th = scaled_.height;
  uint8_t* dst = &scaled_.bgrx[size_t(outRow_) * scaled_.stride];
  ++rowsSeen_;
  // Nothing to average at full size. The fourth byte stays as grabbed here, which is harmless
  // because the JPEG step reads the pixels as BGRX and ignores it.
  if (tw == sourceWidth_ && th == sourceHeight_) {
    std::memcpy(dst, row, scaled_.stride);
    ++outRow_;
    return;
  }
  const int* x0 = columnStart_.data();
  uint32_t* sums = rowSums_.data();
  for (int ox = 0; ox < tw; ++ox) {
    uint32_t b = 0, g = 0, r = 0;
    const int xe = std::max(x0[ox] + 1, x0[ox + 1]);
    for (int x = x0[ox]; x < xe; ++x) {
      const uint8_t* p = row + size_t(x) * 4;
      b += p[0];
      g += p[1];
      r += p[2];
    }
    sums[ox * 3] += b;
    sums[ox * 3 + 1] += g;
    sums[ox * 3 + 2] += r;
  }
  const int y0 = int(int64_t(outRow_) * sourceHeight_ / th);
  // The box ends where the next one starts: 500 rows onto 210 give 0 to 2, 2 to 4, 4 to 7. The
  // output row is written once its last source row is in.
  const int y1 = std::max(y0 + 1, int(int64_t(outRow_ + 1) * sourceHeight_ / th));
  if (rowsSeen_ < y1) return;
  for (int ox = 0; ox < tw; ++ox) {
    // Source pixels in the box. Adding n / 2 rounds to nearest: a sum of 11 over 4 pixels gives 13
    // / 4 = 3, not 2.
    const uint32_t n = uint32_t(y1 - y0) * uint32_t(std::max(x0[ox] + 1, x0[ox + 1]) - x0[ox]);
    dst[ox * 4] = uint8_t((sums[ox * 3] + n / 2) / n);
    dst[ox * 4 + 1] = uint8_t((sums[ox * 3 + 1] + n / 2) / n);
    dst[ox * 4 + 2] = uint8_t((sums[ox * 3 + 2] + n / 2) / n);
    dst[ox * 4 + 3] = 255;
  }
  std::fill(rowSums_.begin(), rowSums_.end(), 0);
  ++outRow_;
}

std::string ThumbnailEncoder::Finish() {
  if (tj_ == nullptr || broken_ || rowsSeen_ != sourceHeight_ || sourceHeight_ <= 0) return "";
  // Null asks TurboJPEG to allocate the buffer, which must go back through tjFree even when
  // compression fails.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int r = tjCompress2(static_cast<tjhandle>(tj_), scaled_.bgrx.data(), scaled_.width, int(scaled_.stride),
                      scaled_.height, TJPF_BGRX, &jpeg, &size, TJSAMP_420, kThumbnailQuality, 0);
  std::string out;
  if (r == 0 && size > 0) {
    out = "data:image/jpeg;base64," + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(jpeg), size));
  }
  if (jpeg) tjFree(jpeg);
  return out;
}

std::string ThumbnailEncoder::DataURL(const PixelImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.bgrx.size() < image.stride * size_t(image.height)) return "";
  SendImage(image, *this);
  return Finish();
}

void ThumbnailEncoder::Scale(const PixelImage& in, PixelImage& out) {
  SendImage(in, *this);
  out = scaled_;
}

ScreenShareService::ScreenShareService(std::shared_ptr<logging::Logger> logger,
                                       std::shared_ptr<SourceEnumerator> enumerator, const base::Clock& clock)
    : logger_(std::move(logger)), enumerator_(std::move(enumerator)), clock_(clock) {}

ScreenShareCatalogStatus ScreenShareService::Status() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return status_;
}

void ScreenShareService::setStatus(std::string state, std::string lastError, int64_t sourceCount) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  status_ = {std::move(state), std::move(lastError), sourceCount};
}

std::vector<ScreenShareSource> ScreenShareService::ListSources() {
  {
    std::vector<ScreenShareSource> copy;
    ScreenShareCatalogStatus status;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      if (!cache_.empty() && clock_.Now() - cacheAt_ < kScreenShareCatalogCacheTTL) {
        copy = cache_;
        status = status_;
      }
    }
    // Runs after the shared lock is released, because setStatus takes mu_ exclusively and would
    // deadlock against this thread's own hold.
    if (!copy.empty()) {
      if (status.State != "ready") setStatus("ready", "", int64_t(copy.size()));
      return copy;
    }
  }
  setStatus("loading", "", 0);
  auto listed = listSourcesNative();
  if (!listed.ok()) {
    std::vector<ScreenShareSource> stale;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      // The old list serves whatever its age. cacheAt_ stays as it was, so an expired cache is
      // tried again on the next call.
      stale = cache_;
    }
    if (!stale.empty()) {
      setStatus("ready", "", int64_t(stale.size()));
      if (logger_) logger_->Warn("screen share source refresh failed; serving cached catalog", {"error", listed.error()});
      return stale;
    }
    setStatus("error", listed.error().message(), 0);
    if (logger_) logger_->Warn("screen share source listing failed", {"error", listed.error()});
    return {};
  }
  // An empty listing leaves the cache alone, so an earlier catalog can still stand in if a later
  // refresh fails.
  if (listed->empty()) {
    setStatus("empty", "native source catalog returned no usable sources", 0);
    return {};
  }
  {
    // List, time and status change under one lock, so no reader sees a new list with an old time.
    // The age counts from the end of the listing, not its start.
    std::unique_lock<std::shared_mutex> lock(mu_);
    cache_ = *listed;
    cacheAt_ = clock_.Now();
    status_ = {"ready", "", int64_t(listed->size())};
  }
  return *listed;
}

base::Result<std::vector<ScreenShareSource>> ScreenShareService::listSourcesNative() {
  if (!enumerator_) return base::Error::New("no source enumerator");
  ThumbnailEncoder encoder;
  auto sources = listDisplaySources(encoder);
  if (!sources.ok()) return sources.error();
  if (sources->size() < kMaxCatalogSources) {
    // With 2 displays the limit is min(96, 126) = 96, with 40 it is min(96, 88) = 88. The test
    // above keeps the unsigned subtraction from wrapping.
    const size_t limit = std::min(kMaxCatalogWindows, kMaxCatalogSources - sources->size());
    auto windows = listWindowSources(limit, encoder);
    sources->insert(sources->end(), windows.begin(), windows.end());
  }
  return sources;
}

base::Result<std::vector<ScreenShareSource>> ScreenShareService::listDisplaySources(ThumbnailEncoder& encoder) {
  auto monitors = enumerator_->Monitors();
  if (!monitors.ok()) return monitors.error();
  std::vector<ScreenShareSource> out;
  int n = 0;
  for (const auto& m : *monitors) {
    ++n;
    ScreenShareSource s;
    // The ID is the position in enumeration order, counted from 1, so it may name another monitor
    // once that order changes.
    s.ID = "display:" + std::to_string(n);
    s.Label = "Дисплей " + std::to_string(n);
    if (!m.deviceName.empty() && m.modeWidth > 0 && m.modeHeight > 0) {
      s.Label += " (" + std::to_string(m.modeWidth) + "x" + std::to_string(m.modeHeight) + ")";
    }
    s.Kind = "screen";
    s.Width = int64_t(m.right) - m.left;
    s.Height = int64_t(m.bottom) - m.top;
    // A failed grab keeps the source in the list without a thumbnail; the next Begin discards any
    // partial rows.
    if (enumerator_->GrabMonitor(m, encoder)) s.ThumbnailDataURL = encoder.Finish();
    s.AppName = "Windows";
    s.DisplayName = n == 1 ? "Основной дисплей" : "Внешний дисплей";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ScreenShareSource> ScreenShareService::listWindowSources(size_t limit, ThumbnailEncoder& encoder) {
  std::vector<WindowEntry> taken;
  for (auto& w : enumerator_->Windows()) {
    // The limit counts windows before the stricter size test below: a 100x70 window takes a place
    // here and is dropped there.
    if (taken.size() >= limit) break;
    w.title = base::TrimSpace(w.title);
    if (!w.visible || w.title.empty() || !w.rectKnown) continue;
    if (!w.minimised && (w.width < 80 || w.height < 60)) continue;
    taken.push_back(std::move(w));
  }
  std::vector<WindowEntry> listed;
  for (auto& w : taken) {
    if (listed.size() >= limit) break;
    if (w.width < 120 || w.height < 80) continue;
    listed.push_back(std::move(w));
  }
  // Called once with the final list, before the first grab, so no request goes out for a window
  // that was filtered out.
  enumerator_->PrepareWindowGrabs(listed);
  std::vector<ScreenShareSource> out;
  for (const auto& w : listed) {
    ScreenShareSource s;
    s.ID = "window:" + std::to_string(w.id);
    s.Label = w.title;
    s.Kind = "application";
    s.Width = w.width;
    s.Height = w.height;
    if (enumerator_->GrabWindow(w, encoder)) s.ThumbnailDataURL = encoder.Finish();
    s.AppName = base::TrimSpace(enumerator_->AppName(w.id));
    // Program "Editor" with title "notes" gives "Editor — notes"; a program name equal to the
    // title, ignoring case, is not repeated.
    s.DisplayName = s.AppName.empty() || base::EqualFold(s.AppName, w.title) ? w.title : s.AppName + " — " + w.title;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velmora::native
