// The video encoder selection (made once per capture runtime, that is once
// per process), the encoded-path gate and the inspection that tells the
// direct transport which encoders serve a session and what its publisher
// still waits for.
#pragma once

#include <memory>
#include <string>

#include "internal/base/env.h"
#include "internal/capture/model/media_sample.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/model/video_encoder.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"

namespace velmora::capture::encoderselect {

// The encoder interfaces live in the capture model.
using capture::NativeEncoder;
using capture::NativeEncoderStatus;
using capture::SoftwareVideoEncoder;
using capture::SoftwareVideoEncoderFactory;
using capture::UnavailableSoftwareVideoEncoderFactory;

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

// The runtime's selection: its software encoder factory is preferred unless
// NVENC is present (VL_DESKTOP_DISABLE_NVENC read from the runtime's
// environment). Made on the first call (concurrent first callers wait for
// it) and never again: later changes of the driver or of the variable take
// effect at the next start.
class VideoEncoderSelectionTable {
 public:
  explicit VideoEncoderSelectionTable(CaptureRuntime& runtime);
  const WindowsVideoEncoderSelection& selection() const { return selection_; }

 private:
  WindowsVideoEncoderSelection selection_;
};

const WindowsVideoEncoderSelection& CurrentWindowsVideoEncoderSelection(CaptureRuntime& runtime);

// Whether the publisher must refuse raw frames and wait for encoded H.264.
bool PublisherRequiresEncodedVideoPath(const Session& session, const NativePublisherState& state,
                                       const WindowsVideoEncoderSelection& selection, const base::Env& env);
bool PublisherRequiresEncodedVideoPath(CaptureRuntime& runtime, const Session& session,
                                       const NativePublisherState& state);

// The format of the newest sample of the handle's queue; empty without a
// bridge, a handle or a sample.
std::string LatestSampleFormat(const MediaSampleSource* bridge, const std::string& handle, const std::string& kind);

class WindowsNativeEncoder : public NativeEncoder {
 public:
  // Tests give their own pieces; all three are required.
  struct Options {
    const WindowsVideoEncoderSelection* selection = nullptr;
    const base::Env* env = nullptr;
    const capturelog::Writer* log = nullptr;
  };

  // The runtime's selection, environment and capture log.
  explicit WindowsNativeEncoder(CaptureRuntime& runtime);
  explicit WindowsNativeEncoder(Options options);

  NativeEncoderStatus Inspect(const Session& session, const NativePublisherState& state,
                              const MediaSampleSource* bridge) const override;

 private:
  const WindowsVideoEncoderSelection& selection_;
  const base::Env& env_;
  const capturelog::Writer& log_;
};

}  // namespace velmora::capture::encoderselect
