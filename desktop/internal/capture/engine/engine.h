// The native capture engine's plain-function interface: one opaque session
// record per capture, created by start and freed by stop. A session grabs a
// display or a window, encodes it to H.264 and (when asked) captures the
// system audio, and hands its output to the host through three callbacks.
//
// The host (the publishing pipeline) builds one engine host per process: the
// callbacks, the platform layers and the engine log. Every session of that
// process is started with it, and it must outlive them.
//
// Every entry point accepts a null record and returns its neutral value. The
// text readers return a buffer of the calling thread that stays valid until
// the same thread calls a text reader of the engine again.
#pragma once

#include <cstdint>
#include <functional>

// Callbacks, called by the engine's threads without any engine lock held.
// Texts are zero-terminated; payloads are lent for the call only, so the
// callee copies what it keeps. `context` is the callbacks' own pointer, passed
// back as given.

// One Annex-B access unit for the handle's desktop sender: 1 taken, 0 the
// handle has no desktop sender (the engine then calls record-video with the
// same unit), -1 rejected. Called by the thread that runs the first-sample
// call and afterwards by the push thread.
typedef int32_t (*VLWindowsDesktopSenderPushVideoFn)(void* context, const char* handle, int64_t timestampNs,
                                                     int64_t durationNs, int32_t width, int32_t height,
                                                     const char* profile, const uint8_t* payload,
                                                     int32_t payloadLen);
// A unit that push-video answered with 0: stride 0, format "video/h264".
typedef void (*VLWindowsProducerRecordVideoFn)(void* context, const char* handle, int64_t timestampNs,
                                               int32_t width, int32_t height, int32_t stride, const char* format,
                                               const uint8_t* payload, int32_t payloadLen);
// One 20 ms chunk of interleaved 32-bit float frames, format "audio/pcm-f32le".
// Called by the audio publish thread.
typedef void (*VLWindowsProducerRecordAudioFn)(void* context, const char* handle, int64_t timestampNs,
                                               int32_t sampleRate, int32_t channels, const char* format,
                                               const uint8_t* payload, int32_t payloadLen);

struct VLWindowsMFH264Callbacks {
  void* context = nullptr;
  VLWindowsDesktopSenderPushVideoFn pushVideo = nullptr;
  VLWindowsProducerRecordVideoFn recordVideo = nullptr;
  VLWindowsProducerRecordAudioFn recordAudio = nullptr;
};

namespace velmora::capture::engine {

class Platform;
class EngineLog;

// What every session of a process shares. Nothing here is owned.
struct EngineHost {
  VLWindowsMFH264Callbacks callbacks;
  // Screen grabs, encoder transforms and loopback audio.
  Platform* platform = nullptr;
  // The engine's log writer and its on/off switch.
  EngineLog* log = nullptr;
  // Monotonic clock in nanoseconds; the steady clock when empty.
  std::function<int64_t()> monotonicNs;
  // When set, told for each unit leaving the push queue how long ago its frame
  // was grabbed, in nanoseconds (for measurements).
  std::function<void(int64_t)> latencyProbe;
};

}  // namespace velmora::capture::engine

typedef velmora::capture::engine::EngineHost VLWindowsMFH264Host;
// One capture session; its fields are the engine's own.
struct VLWindowsMFH264State;

extern "C" {

// Starts a session: applies the target-profile ladder, configures an H.264
// encoder and, with includeAudio, starts the loopback capture. Blocks until an
// encoder is configured or found missing. Never returns null: failures are
// reported through the last-error text and an encoder that is not ready.
// hwnd is the X window id to capture, 0 for display displayIndex (1-based).
VLWindowsMFH264State* vl_windows_mf_h264_start(const VLWindowsMFH264Host* host, const char* handle,
                                               bool includeAudio, uintptr_t hwnd, int32_t displayIndex,
                                               int32_t targetWidth, int32_t targetHeight, int32_t targetFrameRate,
                                               int32_t targetBitrateKbps, const char* videoEncoderMode);

// Encodes a first unit, hands it over through push-video, then starts the
// push and capture-and-encode threads. False means no thread was started.
bool vl_windows_mf_h264_run_step4_poc(VLWindowsMFH264State* state);

// Applies the ladder to new targets; the profile name travels with the
// following units, the encoder keeps its configured size, rate and bitrate.
void vl_windows_mf_h264_update_profile(VLWindowsMFH264State* state, int32_t targetWidth, int32_t targetHeight,
                                       int32_t targetFrameRate, int32_t targetBitrateKbps);

// Asks for a key frame: the next frame the session encodes is one. Cheap and
// safe from any thread while the session runs (a viewer's picture-loss request).
void vl_windows_mf_h264_request_keyframe(VLWindowsMFH264State* state);

// Stops every thread of the session, releases the encoder and frees the record.
void vl_windows_mf_h264_stop(VLWindowsMFH264State* state);

const char* vl_windows_mf_h264_last_error(VLWindowsMFH264State* state);
const char* vl_windows_mf_h264_backend_name(VLWindowsMFH264State* state);
const char* vl_windows_mf_h264_encoder_kind(VLWindowsMFH264State* state);
const char* vl_windows_mf_h264_video_geometry(VLWindowsMFH264State* state);
const char* vl_windows_mf_h264_audio_path(VLWindowsMFH264State* state);
bool vl_windows_mf_h264_bootstrap_entered(VLWindowsMFH264State* state);
bool vl_windows_mf_h264_encoder_ready(VLWindowsMFH264State* state);
bool vl_windows_mf_h264_has_native_encoded_video(VLWindowsMFH264State* state);
bool vl_windows_mf_h264_has_native_audio_feed(VLWindowsMFH264State* state);

}  // extern "C"
