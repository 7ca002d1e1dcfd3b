// The platform layers the engine drives, behind narrow interfaces so that a
// Linux layer (XCB, OpenH264, PulseAudio) and scriptable fakes for tests sit
// side by side. Results are status codes with the engine's numeric values and,
// on failure, the platform's own detail text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::capture::engine {

// Status codes, kept at the numeric values the engine's texts print.
inline constexpr int32_t kSOk = 0;
inline constexpr int32_t kSFalse = 1;
inline constexpr int32_t kEFail = int32_t(0x80004005u);
inline constexpr int32_t kEPointer = int32_t(0x80004003u);
inline constexpr int32_t kENotImpl = int32_t(0x80004001u);
inline constexpr int32_t kEOutOfMemory = int32_t(0x8007000Eu);
inline constexpr int32_t kEInvalidArg = int32_t(0x80070057u);
inline constexpr int32_t kMFEInvalidMediaType = int32_t(0xC00D36B4u);
inline constexpr int32_t kMFENotAccepting = int32_t(0xC00D36B5u);
inline constexpr int32_t kMFENoMoreTypes = int32_t(0xC00D36B9u);
inline constexpr int32_t kMFETransformNeedMoreInput = int32_t(0xC00D6D72u);
inline constexpr int32_t kAudClientEDeviceInvalidated = int32_t(0x88890004u);
inline constexpr int32_t kAudClientEServiceNotRunning = int32_t(0x88890010u);

struct Hr {
  int32_t code = kSOk;
  // What the platform said, for the texts (empty on success).
  std::string detail;

  Hr() = default;
  Hr(int32_t c, std::string d = {}) : code(c), detail(std::move(d)) {}  // NOLINT: codes convert
  bool ok() const { return code >= 0; }
};

// "0x%08lx" of the code taken as unsigned 32-bit.
std::string HrText(int32_t code);

// --- Encoder transforms -----------------------------------------------------

enum class Subtype { kNone, kH264, kNV12, kYUY2, kRGB32, kARGB32, kUnknown };

struct MediaType {
  bool video = true;
  Subtype subtype = Subtype::kNone;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 0;
  uint32_t fpsDen = 0;
  uint32_t interlace = 0;
  uint32_t bitrate = 0;
  uint32_t profile = 0;
  uint32_t aspectNum = 0;
  uint32_t aspectDen = 0;
};

enum class TransformMessage { kFlush, kBeginStreaming, kStartOfStream };

struct TransformAttributes {
  uint32_t async = 0;
  uint32_t dynamicFormatChange = 0;
  uint32_t d3d11Aware = 0;
  uint32_t d3dAware = 0;
};

// Output stream flag: the transform gives out buffers of its own.
inline constexpr uint32_t kOutputProvidesSamples = 0x100;

struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t alignment = 0;
};

// One encoded output; the bytes belong to the transform and stay valid until
// its next call.
struct EncodedOutput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int64_t sampleTime = 0;  // 100-ns units
  int64_t duration = 0;
  uint32_t status = 0;
};

// An H.264 encoder driven by direct input and output calls on stream 0.
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  // Fails when the transform has no attribute store.
  virtual Hr GetAttributes(TransformAttributes* out) = 0;
  virtual Hr UnlockAsync() = 0;
  // kMFENoMoreTypes past the last index.
  virtual Hr GetOutputAvailableType(uint32_t index, MediaType* out) = 0;
  virtual Hr SetOutputType(const MediaType& type) = 0;
  // The output type as the encoder codes it (frame size, profile) once one is
  // set; kENotImpl when that is just the type that was set.
  virtual Hr GetOutputCurrentType(MediaType* out) {
    (void)out;
    return kENotImpl;
  }
  virtual Hr GetInputAvailableType(uint32_t index, MediaType* out) = 0;
  virtual Hr SetInputType(const MediaType& type) = 0;
  // Codec settings (GOP size, forced key frames).
  virtual bool HasCodecSettings() = 0;
  virtual Hr SetGopSize(uint32_t frames) = 0;
  virtual Hr ForceKeyFrame() = 0;
  virtual Hr ProcessMessage(TransformMessage message) = 0;
  virtual Hr GetOutputStreamInfo(OutputStreamInfo* out) = 0;
  // One raw frame in the configured input type; the bytes are read during the call.
  virtual Hr ProcessInput(const uint8_t* data, size_t size, int64_t sampleTime, int64_t duration) = 0;
  // kMFETransformNeedMoreInput when nothing is ready.
  virtual Hr ProcessOutput(EncodedOutput* out) = 0;
};

class EncoderActivation {
 public:
  virtual ~EncoderActivation() = default;
  // Empty when the encoder has no name.
  virtual std::string FriendlyName() const = 0;
  virtual Hr Activate(std::unique_ptr<EncoderTransform>* out) = 0;
};

struct EncoderEnumeration {
  Hr hr;
  std::vector<std::unique_ptr<EncoderActivation>> entries;
};

// --- Screen grabs -------------------------------------------------------------

// Pixels in memory order blue, green, red, and a fourth byte, rows top to
// bottom; valid until the next grab.
struct GrabbedFrame {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// One source's grabs on the thread that opened it.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  virtual Hr Grab(GrabbedFrame* out) = 0;
  // Whether WaitForChange can tell when the source's pixels change.
  virtual bool TracksChanges() const { return false; }
  // Returns true once the source has changed since the last grab (at once
  // when it already has), false at `until` when it has not.
  virtual bool WaitForChange(std::chrono::steady_clock::time_point until) {
    (void)until;
    return false;
  }
};

// --- Loopback audio -----------------------------------------------------------

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

struct AudioFormat {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extensionSize = 0;
  uint16_t validBits = 0;
  uint32_t channelMask = 0;
  // The extensible sub-format is IEEE float.
  bool floatSubformat = false;
};

// Buffer flag: the packet is silence (its data is not to be read).
inline constexpr uint32_t kBufferSilent = 2;

enum class WaitResult { kSignalled, kTimeout, kFailed };

// The default playback device's loopback, used from one thread.
class LoopbackDevice {
 public:
  virtual ~LoopbackDevice() = default;
  // Picks the default device; path names it for the log.
  virtual Hr SelectDefaultDevice(std::string* name) = 0;
  virtual Hr GetMixFormat(AudioFormat* out) = 0;
  // kSOk supported, kSFalse with a closest match (hasClosest), else unsupported.
  virtual Hr IsFormatSupported(const AudioFormat& desired, AudioFormat* closest, bool* hasClosest) = 0;
  virtual Hr Initialize(const AudioFormat& format, int64_t bufferDuration100ns) = 0;
  virtual Hr Start() = 0;
  virtual WaitResult Wait(int timeoutMs) = 0;
  virtual Hr GetNextPacketSize(uint32_t* frames) = 0;
  virtual Hr GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) = 0;
  virtual Hr ReleaseBuffer(uint32_t frames) = 0;
  // Real gaps of the capture (the server's buffer overflowed) since the last call.
  virtual uint64_t TakeOverflows() = 0;
  virtual void Stop() = 0;
};

// --- The platform -------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;
  // H.264 encoders of one kind; no hardware entries on this platform.
  virtual EncoderEnumeration EnumerateH264Encoders(bool hardware) = 0;
  // Opened on the capture thread and used only there; window 0 means display
  // displayIndex (1-based). Failures show at the grab.
  virtual std::unique_ptr<ScreenGrabber> OpenGrabber(uintptr_t window, int32_t displayIndex) = 0;
  // Opened on the loopback thread and used only there.
  virtual std::unique_ptr<LoopbackDevice> OpenLoopback() = 0;
};

// This system's layers: XCB grabs, the OpenH264 transform, PulseAudio loopback.
std::unique_ptr<Platform> NewSystemPlatform();

}  // namespace velmora::capture::engine
