// The video encoder selection (made once per process), the encoded-path gate
// and the inspection that tells the direct transport which encoders serve a
// session and what its publisher still waits for.
#pragma once

#include <memory>
#include <string>

#include "internal/base/env.h"
#include "internal/capture/control/records/records.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/encoderselect/video_encoder.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/capture/pipeline/publisherstate/publisherstate.h"

namespace velmora::capture::encoderselect {

inline constexpr char kHardwareNvencBackend[] = "hardware-nvenc";

struct WindowsVideoEncoderSelection {
  std::shared_ptr<const SoftwareVideoEncoderFactory> factory;
  std::string preferredBackend;
  bool hardwareAvailable = false;
  bool hardwareAccelerated = false;
};

// The selection for this build's factory: the factory's backend is preferred
// unless NVENC is present.
WindowsVideoEncoderSelection MakeWindowsVideoEncoderSelection(std::shared_ptr<const SoftwareVideoEncoderFactory> factory,
                                                              bool nvencAvailable);

// Names the software encoder this program carries. The desktop program calls
// it at start, before any capture; without it (the capture helper) the
// selection holds the unavailable factory.
void SetBuildSoftwareVideoEncoderFactory(std::shared_ptr<const SoftwareVideoEncoderFactory> factory);

// Computed on the first call (concurrent first callers wait for it) and never
// again: later changes of the driver or of VL_DESKTOP_DISABLE_NVENC take
// effect at the next start.
const WindowsVideoEncoderSelection& CurrentWindowsVideoEncoderSelection();

// Whether the publisher must refuse raw frames and wait for encoded H.264.
bool PublisherRequiresEncodedVideoPath(const Session& session, const NativePublisherState& state,
                                       const WindowsVideoEncoderSelection& selection, const base::Env& env);
bool PublisherRequiresEncodedVideoPath(const Session& session, const NativePublisherState& state);

// The format of the newest sample of the handle's queue; empty without a
// bridge, a handle or a sample.
std::string LatestSampleFormat(const mediabridge::NativeMediaBridge* bridge, const std::string& handle,
                               const std::string& kind);

struct NativeEncoderStatus {
  std::string videoBackend;
  std::string audioBackend;
  std::string videoFormat;
  std::string audioFormat;
  bool videoReady = false;
  bool audioReady = false;
  std::string lastError;

  bool operator==(const NativeEncoderStatus&) const = default;
};

// The direct transport's encoder: what serves the session's media and whether
// each side can be published yet.
class NativeEncoder {
 public:
  virtual ~NativeEncoder() = default;
  virtual NativeEncoderStatus Inspect(const Session& session, const NativePublisherState& state,
                                      const mediabridge::NativeMediaBridge* bridge) const = 0;
};

class WindowsNativeEncoder : public NativeEncoder {
 public:
  struct Options {
    const WindowsVideoEncoderSelection* selection = nullptr;  // the current selection when null
    const base::Env* env = nullptr;                           // the process environment when null
    const capturelog::Writer* log = nullptr;                  // the process's capture log when null
  };

  WindowsNativeEncoder() = default;
  explicit WindowsNativeEncoder(Options options) : options_(options) {}

  NativeEncoderStatus Inspect(const Session& session, const NativePublisherState& state,
                              const mediabridge::NativeMediaBridge* bridge) const override;

 private:
  Options options_;
};

}  // namespace velmora::capture::encoderselect
