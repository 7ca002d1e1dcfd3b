// Entry points of the engine: start, the first-sample call, profile update,
// stop and the null-safe readers.
#include "internal/capture/engine/engine.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/capture/engine/profile.h"
#include "internal/capture/engine/session.h"

namespace velmora::capture::engine {

// Creates, adjusts, queries and ends one capture session behind a C interface, with the text,
// clock and log helpers it needs. The start call builds a State, applies the profile, selects an
// encoder and optionally starts audio; later calls pass that State back. String fields are copied
// out under textMutex, and the C readers then hand out a per-thread copy. Stop must be the last
// call on a State, because it joins the worker threads and then frees it.
std::string HrText(int32_t code) {
  char buf[16];
  // Going through uint32_t first stops a negative code from being sign-extended where long has 64
  // bits: -2147467259 gives 0x80004005, ten characters, which fits the buffer.
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(code)));
  return buf;
}

EngineLog* LogOf(const State* s) { return s != nullptr && s->host != nullptr ? s->host->log : nullptr; }

// A host clock may count from a different origin than steady_clock, so compare only times taken
// through the same host.
int64_t MonotonicNs(const State* s) {
  if (s != nullptr && s->host != nullptr && s->host->monotonicNs) return s->host->monotonicNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// This is the kernel's thread id, the number that /proc and system tools show, not the pthread
// handle.
unsigned long ThreadIdValue() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

std::string HandleOf(State* s) { return TextOf(s, &State::handle); }

// The return value is copied before the lock is released, so the caller's string stays valid while
// another thread replaces the field through SetText.
std::string TextOf(State* s, const std::string State::*field) {
  std::lock_guard lock(s->textMutex);
  return s->*field;
}

void SetText(State* s, std::string State::*field, std::string value) {
  std::lock_guard lock(s->textMutex);
  s->*field = std::move(value);
}

// Leaves w and h untouched when no output type is configured or either side is zero, so the caller
// must set fallback values first. The state itself must not be null.
void CodedFrameSize(const State* s, int* w, int* h) {
  const MediaType* out = s->configuredOutputType.get();
  if (out == nullptr || out->width == 0 || out->height == 0) return;
  *w = int(out->width);
  *h = int(out->height);
}

// Records the failure for the last-error reader and logs it. With a null state it does nothing
// visible, since the log is reached through the state. The optional detail text goes into
// lastError only, not into the log line.
void Step4Fail(State* s, const char* reason, const Hr& hr) {
  const char* why = (reason != nullptr && *reason != '\0') ? reason : "unknown";
  std::string hrText = HrText(hr.code);
  std::string handle, kind;
  if (s != nullptr) {
    std::string text = std::string("WINDOWS-MF-H264-POC-MARKER-4 fail reason=") + why + " hr=" + hrText;
    if (!hr.detail.empty()) text += " detail=" + hr.detail;
    std::lock_guard lock(s->textMutex);
    s->lastError = std::move(text);
    // Handle and encoder kind are copied under the same lock as the error, so the log call below
    // runs without holding textMutex.
    handle = s->handle;
    kind = s->encoderKind;
  }
  EngineLog* log = LogOf(s);
  if (log != nullptr) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-4 fail reason=%s hr=%s handle=%s encoderKind=%s threadId=%lu", why,
              hrText.c_str(), handle.c_str(), kind.c_str(), ThreadIdValue());
  }
}

namespace {

// Logs the requested values beside the applied ones, as ApplyTargetProfile may return different
// numbers. It takes textMutex itself, so callers call it with the mutex released.
void LogProfileApplied(State* s, int32_t w, int32_t h, int32_t f, int32_t k, const char* suffix) {
  EngineLog* log = LogOf(s);
  if (log == nullptr) return;
  std::lock_guard lock(s->textMutex);
  log->Logf(
      "WINDOWS-MF-H264-PROD-MARKER-2 profile-applied handle=%s profile=%s requested=%dx%d@%dfps/%dkbps "
      "applied=%dx%d@%dfps/%dkbps%s",
      s->handle.c_str(), s->activeProfile.c_str(), w, h, f, k, s->targetWidth, s->targetHeight, s->targetFrameRate,
      s->targetBitrateKbps, suffix);
}

void ApplyProfile(State* s, int32_t w, int32_t h, int32_t f, int32_t k) {
  AppliedProfile p = ApplyTargetProfile(w, h, f, k);
  // All five fields change under one lock, so LogProfileApplied cannot print a mix of two
  // profiles.
  std::lock_guard lock(s->textMutex);
  s->targetWidth = p.width;
  s->targetHeight = p.height;
  s->targetFrameRate = p.frameRate;
  s->targetBitrateKbps = p.bitrateKbps;
  s->activeProfile = p.name;
}

// Each thread has one buffer, shared by all the string readers. A returned pointer is good only
// until the same thread calls another of them: read the error, then the encoder kind, and the
// first pointer must no longer be used.
const char* CopyToThreadBuffer(std::string text) {
  thread_local std::string buffer;
  buffer = std::move(text);
  return buffer.c_str();
}

}  // namespace

}  // namespace velmora::capture::engine

using namespace velmora::capture::engine;

extern "C" {

VLWindowsMFH264State* vl_windows_mf_h264_start(const VLWindowsMFH264Host* host, const char* handle,
                                               bool includeAudio, uintptr_t hwnd, int32_t displayIndex,
                                               int32_t targetWidth, int32_t targetHeight, int32_t targetFrameRate,
                                               int32_t targetBitrateKbps, const char* videoEncoderMode) {
  auto* s = new State();
  // Only the pointer is kept, so the host must outlive the state, up to the final log line in
  // stop. It is set first because the clock and log helpers below look it up through the state.
  s->host = host;
  ApplyProfile(s, targetWidth, targetHeight, targetFrameRate, targetBitrateKbps);
  s->hwnd = hwnd;
  s->displayIndex = displayIndex;
  s->includeAudio = includeAudio;
  s->startupRequestedNs.store(MonotonicNs(s));
  {
    // The block releases textMutex before LogProfileApplied takes it again. A null handle or mode
    // leaves the field at its initial value.
    std::lock_guard lock(s->textMutex);
    if (handle != nullptr) s->handle = handle;
    if (videoEncoderMode != nullptr) s->requestedVideoEncoderMode = videoEncoderMode;
  }
  s->bootstrapEntered.store(true);
  LogProfileApplied(s, targetWidth, targetHeight, targetFrameRate, targetBitrateKbps, "");

  // There is no apartment model or media platform to start on this system;
  // both steps report success so stop's bookkeeping stays the same.
  s->comInitialized = true;
  s->mfStarted = true;
  if (EngineLog* log = LogOf(s)) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-2 mf-startup-ok handle=%s width=%d height=%d fps=%d bitrate=%d encoderMode=%s",
              s->handle.c_str(), s->targetWidth, s->targetHeight, s->targetFrameRate, s->targetBitrateKbps,
              s->requestedVideoEncoderMode.c_str());
  }

  // Nothing is checked here, so start returns a non-null state however the selection turns out.
  SelectAndConfigureEncoder(s);

  if (s->includeAudio) {
    if (EngineLog* log = LogOf(s)) {
      log->Logf(
          "WINDOWS-AUDIO-PROD-MARKER-2 duplicate-guard handle=%s shouldStart=%d includeAudio=%d threadPresent=%d "
          "nativeAudioFeed=%d",
          s->handle.c_str(), s->audioThread.joinable() ? 0 : 1, 1, s->audioThread.joinable() ? 1 : 0,
          s->nativeAudioFeed.load() ? 1 : 0);
    }
    // Assigning over a std::thread that is still joinable terminates the process, hence the check
    // before starting the loop.
    if (!s->audioThread.joinable()) StartAudioLoop(s);
  }
  return s;
}

bool vl_windows_mf_h264_run_step4_poc(VLWindowsMFH264State* state) { return RunStep4(state); }

// Rewrites only the stored targets and profile name; the transform and the configured media types
// are not touched by this call.
void vl_windows_mf_h264_update_profile(VLWindowsMFH264State* s, int32_t targetWidth, int32_t targetHeight,
                                       int32_t targetFrameRate, int32_t targetBitrateKbps) {
  if (s == nullptr) return;
  ApplyProfile(s, targetWidth, targetHeight, targetFrameRate, targetBitrateKbps);
  LogProfileApplied(s, targetWidth, targetHeight, targetFrameRate, targetBitrateKbps, " reason=update-profile");
}

void vl_windows_mf_h264_request_keyframe(VLWindowsMFH264State* s) {
  if (s == nullptr || s->closed.load()) return;
  // Requests are a flag, not a count, so several made before it is consumed merge into one.
  s->keyframeRequested.store(true);
}

void vl_windows_mf_h264_stop(VLWindowsMFH264State* s) {
  if (s == nullptr) return;
  if (s->closed.exchange(true)) return;
  // Both stop flags are raised before any wake-up, so a woken thread finds them already set.
  s->step5StopRequested.store(true);
  s->pushStopRequested.store(true);
  {
    // Taking and dropping the mutex closes a gap: a thread that tested a flag under it just before
    // the change is by now really waiting, so the notify reaches it. Without this the wake-up
    // could be lost and the join below could hang.
    std::lock_guard lock(s->pushMutex);
  }
  s->pushCv.notify_all();
  {
    std::lock_guard lock(s->audioMutex);
  }
  s->audioCv.notify_all();
  // Threads that were never started are not joinable and are skipped. Stop must not run on one of
  // these four threads, since a thread cannot join itself.
  for (std::thread* t : {&s->step5Thread, &s->audioThread, &s->audioPublishThread, &s->pushThread}) {
    if (t->joinable()) t->join();
  }
  // The transform is touched only after the joins, when none of those threads can still be using
  // it. In OpenH264Transform a flush discards an access unit that was coded but not yet collected.
  if (s->transform) s->transform->ProcessMessage(TransformMessage::kFlush);
  s->configuredInputType.reset();
  s->configuredOutputType.reset();
  s->configuredInputSubtype = Subtype::kNone;
  s->configuredOutputSubtype = Subtype::kNone;
  s->transform.reset();
  s->mfStarted = false;
  s->comInitialized = false;
  s->encoderReady.store(false);
  s->step5LoopRunning.store(false);
  s->pushThreadRunning.store(false);
  if (EngineLog* log = LogOf(s)) {
    log->Logf("WINDOWS-MF-H264-PROD-MARKER-1 shutdown-clean handle=%s count=%llu dropped=%llu nativeEncodedVideo=%d",
              s->handle.c_str(), static_cast<unsigned long long>(s->encodedSamplesCount.load()),
              static_cast<unsigned long long>(s->droppedFramesCount.load()), s->nativeEncodedVideo.load() ? 1 : 0);
  }
  // Comes after the log line, which still reads the handle, the counters and the host from the
  // state.
  delete s;
}

const char* vl_windows_mf_h264_last_error(VLWindowsMFH264State* s) {
  return CopyToThreadBuffer(s == nullptr ? std::string() : TextOf(s, &State::lastError));
}
const char* vl_windows_mf_h264_backend_name(VLWindowsMFH264State* s) {
  // A null state still gives the base backend name here and "none" for the encoder kind, while the
  // other string readers give an empty string.
  return CopyToThreadBuffer(s == nullptr ? std::string(kBackendBaseName) : TextOf(s, &State::backendName));
}
const char* vl_windows_mf_h264_encoder_kind(VLWindowsMFH264State* s) {
  return CopyToThreadBuffer(s == nullptr ? std::string("none") : TextOf(s, &State::encoderKind));
}
const char* vl_windows_mf_h264_video_geometry(VLWindowsMFH264State* s) {
  return CopyToThreadBuffer(s == nullptr ? std::string() : TextOf(s, &State::videoGeometry));
}
const char* vl_windows_mf_h264_audio_path(VLWindowsMFH264State* s) {
  return CopyToThreadBuffer(s == nullptr ? std::string() : TextOf(s, &State::audioPath));
}
// The flag readers use atomic loads without textMutex, and a null state reads as false.
bool vl_windows_mf_h264_bootstrap_entered(VLWindowsMFH264State* s) { return s != nullptr && s->bootstrapEntered.load(); }
bool vl_windows_mf_h264_encoder_ready(VLWindowsMFH264State* s) { return s != nullptr && s->encoderReady.load(); }
bool vl_windows_mf_h264_has_native_encoded_video(VLWindowsMFH264State* s) {
  return s != nullptr && s->nativeEncodedVideo.load();
}
bool vl_windows_mf_h264_has_native_audio_feed(VLWindowsMFH264State* s) {
  return s != nullptr && s->nativeAudioFeed.load();
}

}  // extern "C"
