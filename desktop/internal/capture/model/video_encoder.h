// The encoder interfaces that cross capture modules: the software H.264
// encoder the publisher engine puts between the media bridge and a video
// track when the bridge holds raw frames (only the desktop program carries a
// real one; the capture helper's factory is never available), and the direct
// transport's encoder inspection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/model/media_sample.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"

namespace velmora::capture {

class SoftwareVideoEncoder {
 public:
  virtual ~SoftwareVideoEncoder() = default;
  virtual std::string BackendName() const = 0;
  // Releases the running encoder; a second call does nothing.
  [[nodiscard]] virtual base::Error Close() = 0;
  // One raw frame to one Annex-B access unit; empty when the encoder skipped the frame.
  virtual base::Result<std::vector<uint8_t>> Encode(const NativeMediaSample& sample, int width, int height) = 0;
  // Takes the session's frame rate and bitrate; the picture size stays.
  [[nodiscard]] virtual base::Error Reconfigure(const Session& session) = 0;
  // The next frame encoded is a key frame. Cheap; callable from any thread.
  virtual void ForceKeyFrame() = 0;
};

class SoftwareVideoEncoderFactory {
 public:
  virtual ~SoftwareVideoEncoderFactory() = default;
  virtual bool Available() const = 0;
  virtual std::string BackendName() const = 0;
  virtual base::Result<std::unique_ptr<SoftwareVideoEncoder>> Create(const NativeMediaSample& sample,
                                                                     const Session& session) const = 0;
  // Whether raw frames of this format can be encoded.
  virtual bool Supports(std::string_view format) const = 0;
};

// The factory of a build without a software encoder (the capture helper):
// never available, supports nothing, has no backend name, and refuses to
// create with the awaiting-encoded-samples error.
class UnavailableSoftwareVideoEncoderFactory : public SoftwareVideoEncoderFactory {
 public:
  bool Available() const override { return false; }
  std::string BackendName() const override { return ""; }
  base::Result<std::unique_ptr<SoftwareVideoEncoder>> Create(const NativeMediaSample& sample,
                                                             const Session& session) const override;
  bool Supports(std::string_view) const override { return false; }
};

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
// each side can be published yet. samples is the session's media bridge (null
// when there is none).
class NativeEncoder {
 public:
  virtual ~NativeEncoder() = default;
  virtual NativeEncoderStatus Inspect(const Session& session, const NativePublisherState& state,
                                      const MediaSampleSource* samples) const = 0;
};

}  // namespace velmora::capture
