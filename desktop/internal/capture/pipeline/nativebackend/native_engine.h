// The native capture engine as the media backend drives it: the engine's
// plain functions over its opaque session record, behind one interface so a
// program binds the real engine and tests bind a fake of the same shape.
#pragma once

#include <cstdint>
#include <memory>

namespace velmora::capture::nativebackend {

// The engine's opaque session record.
struct EngineState;

class NativeEngine {
 public:
  virtual ~NativeEngine() = default;
  // Never null: failures show through LastError and EncoderReady.
  virtual EngineState* Start(const char* handle, bool includeAudio, uintptr_t hwnd, int32_t displayIndex,
                             int32_t targetWidth, int32_t targetHeight, int32_t targetFrameRate,
                             int32_t targetBitrateKbps, const char* videoEncoderMode) = 0;
  virtual bool RunStep4(EngineState* state) = 0;
  virtual void UpdateProfile(EngineState* state, int32_t targetWidth, int32_t targetHeight, int32_t targetFrameRate,
                             int32_t targetBitrateKbps) = 0;
  // The next frame encoded is a key frame; callable from any thread while
  // the session runs.
  virtual void RequestKeyFrame(EngineState* state) = 0;
  // Frees the record.
  virtual void Stop(EngineState* state) = 0;
  // Texts stay valid until the same thread reads another engine text.
  virtual const char* LastError(EngineState* state) = 0;
  virtual const char* BackendName(EngineState* state) = 0;
  virtual const char* VideoGeometry(EngineState* state) = 0;
  virtual const char* AudioPath(EngineState* state) = 0;
  virtual bool BootstrapEntered(EngineState* state) = 0;
  virtual bool EncoderReady(EngineState* state) = 0;
  virtual bool HasNativeEncodedVideo(EngineState* state) = 0;
  virtual bool HasNativeAudioFeed(EngineState* state) = 0;
};

}  // namespace velmora::capture::nativebackend
