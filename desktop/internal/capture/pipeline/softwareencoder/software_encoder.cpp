/*
 * Encodes raw frames with OpenH264 at a size that fits the session and follows the source
 * downwards. The factory derives rates and a first size from the session and sample, then opens
 * the stream through Rebuild. Each Encode checks the sample, fits its requested size into the
 * current one, reopens the stream if that changes the size, converts to I420 and encodes. One
 * mutex covers the stream, converter, size and rates, while key frame requests go through an
 * atomic flag. The RGBA picture helpers stand apart from this path.
 */
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"

namespace velmora::capture::softwareencoder {
namespace {

constexpr char kFormatBgra[] = "video/bgra8";
constexpr char kFormatRgba[] = "video/rgba8";
constexpr char kFormatNrgba[] = "video/nrgba8";

// Copies rows of 4-byte pixels into a packed picture, swapping the first and
// third byte when asked, with alpha set to 255.
RgbaPicture CopyOpaque(const uint8_t* src, int width, int height, int64_t stride, bool swapRedBlue) {
  RgbaPicture pic{width, height, width * 4, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src + size_t(y) * size_t(stride);
    uint8_t* out = pic.pixels.data() + size_t(y) * size_t(pic.stride);
    for (int x = 0; x < width; ++x) {
      uint32_t p;
      std::memcpy(&p, in + size_t(x) * 4, 4);
      // Read as a little-endian word, bytes 10 20 30 (hex) are 0x302010; green stays in place and
      // the outer two trade places, giving 0x102030, stored as 30 20 10.
      if (swapRedBlue) p = (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
      p |= 0xff000000u;
      std::memcpy(out + size_t(x) * 4, &p, 4);
    }
  }
  return pic;
}

}  // namespace

int64_t SoftwareTargetBitrate(const Session& s) {
  if (s.targetBitrateKbps > 0) {
    int64_t bits = 0;
    // A kilobit value too large to multiply by 1000 saturates, and FillOpenH264Params later clamps
    // it to the int range.
    if (__builtin_mul_overflow(s.targetBitrateKbps, int64_t(1000), &bits)) return INT64_MAX;
    return bits;
  }
  const int64_t w = s.targetWidth, h = s.targetHeight;
  // Either side reaching a step is enough, so 1920x800 gets the 1080 rate. The lowest rate needs
  // both sides below its limits, which includes a target size of 0x0.
  if (w >= 2560 || h >= 1440) return 4'200'000;
  if (w >= 1920 || h >= 1080) return 3'400'000;
  if (w >= 1280 || h >= 720) return 1'800'000;
  if (w < 960 && h < 540) return 950'000;
  return 1'250'000;
}

int64_t SoftwareFrameRate(const Session& s) { return s.targetFrameRate > 0 ? s.targetFrameRate : kDefaultFrameRate; }

VideoSize NormalizeSoftwareVideoDimensions(int64_t w, int64_t h, int64_t tw, int64_t th) {
  if (w < 1 || h < 1) return {};
  if (tw > 0 && th > 0 && (tw < w || th < h)) {
    // The smaller ratio keeps the aspect ratio and fits both sides: 1000x502 into 500x500 scales
    // by 0.5 to 500x251, and the even step makes it 500x250.
    double scale = std::min(double(tw) / double(w), double(th) / double(h));
    if (scale > 0 && scale < 1) {
      w = int64_t(double(w) * scale);
      h = int64_t(double(h) * scale);
    }
  }
  // Clearing the low bit rounds down, so the result stays inside the box, except that a side of 1
  // is raised to 2. The upper bound INT_MAX - 1 is itself even.
  auto even = [](int64_t side) { return int(std::clamp<int64_t>(side & ~int64_t(1), 2, INT_MAX - 1)); };
  return {even(w), even(h)};
}

base::Result<RgbaPicture> RawVideoSampleToImage(const NativeMediaSample& sample) {
  auto layout = CheckRawVideoSample(sample);
  if (!layout.ok()) return layout.error();
  const uint8_t* src = sample.payload->data();
  switch (layout->format) {
    case RawPixelFormat::kBgra:
      return CopyOpaque(src, sample.width, sample.height, layout->stride, /*swapRedBlue=*/true);
    case RawPixelFormat::kRgba:
      return CopyOpaque(src, sample.width, sample.height, layout->stride, /*swapRedBlue=*/false);
    case RawPixelFormat::kNrgba:
      break;
  }
  // Alpha is meaningful here, so the bytes are copied unchanged, row padding and source stride
  // included; the other two formats come out packed and opaque.
  return RgbaPicture{sample.width, sample.height, int(layout->stride),
                     std::vector<uint8_t>(src, src + int64_t(sample.height) * layout->stride)};
}

RgbaPicture ResizeNRGBANearest(RgbaPicture picture, int w, int h) {
  if (w <= 0 || h <= 0) {
    // A size that is not positive yields a zero-filled picture with the bad side raised to 1: 0x5
    // becomes 1x5.
    int bw = std::max(w, 1), bh = std::max(h, 1);
    return RgbaPicture{bw, bh, bw * 4, std::vector<uint8_t>(size_t(bw) * size_t(bh) * 4)};
  }
  if (picture.width == w && picture.height == h) return picture;
  RgbaPicture out{w, h, w * 4, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  if (picture.width <= 0 || picture.height <= 0) return out;
  std::vector<size_t> columns(static_cast<size_t>(w));
  // Byte offsets of the source pixels are the same for every row, so they are worked out once.
  // Going from 6 pixels to 4 picks columns 0, 1, 3, 4, at offsets 0, 4, 12, 16.
  for (int x = 0; x < w; ++x) columns[size_t(x)] = size_t(int64_t(x) * picture.width / w) * 4;
  int64_t previousRow = -1;
  for (int y = 0; y < h; ++y) {
    int64_t sy = int64_t(y) * picture.height / h;
    uint8_t* dst = out.pixels.data() + size_t(y) * size_t(out.stride);
    // Starting previousRow at -1 keeps the first row from matching, so dst - stride is inside the
    // buffer. Scaling 2 rows to 5 reads source rows 0, 0, 0, 1, 1.
    if (sy == previousRow) {
      // Rows that map to the same source row are copies of the one before.
      std::memcpy(dst, dst - out.stride, size_t(out.stride));
      continue;
    }
    const uint8_t* src = picture.pixels.data() + size_t(sy) * size_t(picture.stride);
    for (int x = 0; x < w; ++x) std::memcpy(dst + size_t(x) * 4, src + columns[size_t(x)], 4);
    previousRow = sy;
  }
  return out;
}

WindowsOpenH264Encoder::WindowsOpenH264Encoder(int64_t frameRate, int64_t targetRate, EncoderOptions options)
    : frameRate_(frameRate), targetRate_(targetRate), options_(options) {}

WindowsOpenH264Encoder::~WindowsOpenH264Encoder() = default;

// Closing twice is harmless. The size is kept, so a later Encode or a Reconfigure with new rates
// opens a stream again.
base::Error WindowsOpenH264Encoder::Close() {
  std::lock_guard lock(mu_);
  if (!encoder_) return {};
  base::Error err = encoder_->Close();
  encoder_.reset();
  return err;
}

// Takes the lock for outside callers. Code already holding mu_ must call RebuildLocked, because
// std::mutex is not recursive.
base::Error WindowsOpenH264Encoder::Rebuild(int width, int height) {
  std::lock_guard lock(mu_);
  return RebuildLocked(width, height);
}

base::Error WindowsOpenH264Encoder::RebuildLocked(int width, int height) {
  // Checked before the old encoder is closed, so a bad size leaves a running stream untouched.
  if (width <= 0 || height <= 0) {
    return base::Error::New(fmt::format("software video encoder got invalid dimensions {}x{}", width, height));
  }
  if (encoder_) {
    // The old encoder goes whatever its close reports; the new one decides.
    (void)encoder_->Close();
    encoder_.reset();
  }
  OpenH264Settings settings{width, height, frameRate_, targetRate_, options_.frameSkip};
  settings.sizeLimitedSlices = options_.sizeLimitedSlices;
  auto stream = OpenH264Stream::Open(settings);
  if (!stream.ok()) return stream.error();
  // The size is recorded after a successful open. If opening fails, encoder_ stays null with the
  // former size, and the next Encode tries again.
  encoder_ = std::move(*stream);
  width_ = width;
  height_ = height;
  return {};
}

base::Result<std::vector<uint8_t>> WindowsOpenH264Encoder::Encode(const NativeMediaSample& sample,
                                                                  int width, int height) {
  auto layout = CheckRawVideoSample(sample);
  if (!layout.ok()) return layout.error();
  std::lock_guard lock(mu_);
  // The picture may shrink with its source but never grows again: a larger
  // source is scaled down into the current size.
  VideoSize fitted = NormalizeSoftwareVideoDimensions(width, height, width_, height_);
  // The current size acts as the box, so it ratchets down: after 1280x720 shrinks to 640x480, a
  // 1280x720 source is fitted as 640x360. A null encoder_ forces a build even when the size
  // matches.
  if (!encoder_ || fitted != VideoSize{width_, height_}) {
    if (base::Error err = RebuildLocked(fitted.width, fitted.height)) return err;
  }
  auto planes = converter_.Convert(sample, *layout, fitted.width, fitted.height);
  if (!planes.ok()) return planes.error();
  // Taken after conversion succeeds, so a rejected frame leaves the request pending. The exchange
  // clears it in the same step, and a request arriving later waits for the next frame.
  if (keyFramePending_.exchange(false)) encoder_->ForceKeyFrame();
  std::vector<uint8_t> unit;
  if (base::Error err = encoder_->Encode(*planes, unit)) return err;
  // Empty without an error when rate control skipped the picture.
  return unit;
}

base::Error WindowsOpenH264Encoder::Reconfigure(const Session& session) {
  int64_t frameRate = SoftwareFrameRate(session);
  int64_t targetRate = SoftwareTargetBitrate(session);
  std::lock_guard lock(mu_);
  // Unchanged rates keep the stream going; a rebuild would restart its frame count and reference
  // pictures.
  if (frameRate == frameRate_ && targetRate == targetRate_) return {};
  frameRate_ = frameRate;
  targetRate_ = targetRate;
  // The rates are fixed when a stream opens, so new ones need a new stream at the same size.
  // Before any size is known they are just stored for the first build.
  if (width_ > 0 && height_ > 0) return RebuildLocked(width_, height_);
  return {};
}

base::Result<std::unique_ptr<SoftwareVideoEncoder>> WindowsOpenH264EncoderFactory::Create(
    const NativeMediaSample& sample, const Session& session) const {
  auto encoder = std::make_unique<WindowsOpenH264Encoder>(SoftwareFrameRate(session), SoftwareTargetBitrate(session),
                                                          options_);
  VideoSize size =
      NormalizeSoftwareVideoDimensions(sample.width, sample.height, session.targetWidth, session.targetHeight);
  // Opening the stream here makes an unusable size or a failing library surface at creation
  // instead of at the first frame.
  if (base::Error err = encoder->Rebuild(size.width, size.height)) return err;
  return std::unique_ptr<SoftwareVideoEncoder>(std::move(encoder));
}

bool WindowsOpenH264EncoderFactory::Supports(std::string_view format) const {
  std::string f = base::ToLower(base::TrimSpace(format));
  // Keep this list in step with CheckRawVideoSample, which trims and lowercases the same way and
  // rejects other formats on each frame.
  return f == kFormatBgra || f == kFormatRgba || f == kFormatNrgba;
}

}  // namespace velmora::capture::softwareencoder
