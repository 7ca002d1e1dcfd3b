// Encoder selection and configuration during start, and the first encoded
// sample that the first-sample call hands over before the capture threads run.
#include <algorithm>
#include <cstdio>
#include <string>

#include "internal/capture/engine/media_type.h"
#include "internal/capture/engine/session.h"

namespace velmora::capture::engine {
namespace {

// Names the first entry, the one SelectAndConfigureEncoder would try. "none" means an empty list
// and "unknown" an entry without a name.
std::string NameOrNone(const EncoderEnumeration& e) {
  if (e.entries.empty()) return "none";
  std::string name = e.entries.front()->FriendlyName();
  return name.empty() ? "unknown" : name;
}

std::string ActivationName(EncoderActivation& a) {
  std::string name = a.FriendlyName();
  return name.empty() ? "unknown" : name;
}

// Sets last-error to text and logs it with the given fields.
void FailWith(State* s, const std::string& text) { SetText(s, &State::lastError, text); }

// Sets how often keyframes come, by the encoder's own GOP setting where it accepts one and by a
// longer forced window where it does not. Without codec settings it returns before touching the
// keyframe fields in State.
void ConfigureKeyframePolicy(State* s, EncoderTransform& t, uint32_t fps, const char* kind) {
  EngineLog* log = LogOf(s);
  if (!t.HasCodecSettings()) {
    if (log) {
      log->Logf("WINDOWS-MF-H264-PROD-MARKER-3 keyframe-policy handle=%s status=codecapi-unavailable hr=%s fps=%u",
                s->handle.c_str(), HrText(kENotImpl).c_str(), fps);
    }
    return;
  }
  (void)kind;
  s->nextForcedKeyframeFrame = 2;
  s->keyframeForceUntilFrame = 3;
  // At least 30 frames: 15 fps gives 30, 60 fps gives 60.
  s->keyframeIntervalFrames = int32_t(std::max<uint32_t>(fps, 30));
  Hr hr = t.SetGopSize(uint32_t(s->keyframeIntervalFrames));
  s->keyframeGopConfigured = hr.ok();
  // When the GOP size is refused, the window of forced keyframes grows from frame 3 to two
  // seconds' worth, frame 60 at 30 fps. The floor of 3 matters at 1 fps, where twice the rate
  // would be 2.
  if (!hr.ok()) s->keyframeForceUntilFrame = int32_t(std::max<uint32_t>(2 * fps, 3));
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-PROD-MARKER-3 keyframe-policy handle=%s status=gop-configured fps=%u gopFrames=%u "
        "startupForceUntilFrame=%d periodicForce=%d hr=%s",
        s->handle.c_str(), fps, unsigned(s->keyframeIntervalFrames), s->keyframeForceUntilFrame, hr.ok() ? 0 : 1,
        HrText(hr.code).c_str());
  }
}

}  // namespace

// Tries the first hardware encoder and, if there is none or it cannot be configured, the first
// software one. Nothing is returned: the outcome is read from encoderReady and lastError. Further
// entries of either list are counted in the log but not tried.
void SelectAndConfigureEncoder(State* s) {
  EngineLog* log = LogOf(s);
  Platform* platform = s->host != nullptr ? s->host->platform : nullptr;
  EncoderEnumeration hardware, software;
  if (platform != nullptr) {
    // Both lists are fetched up front, so the log shows the software choice even when hardware is
    // used.
    hardware = platform->EnumerateH264Encoders(true);
    software = platform->EnumerateH264Encoders(false);
  }
  const bool hwFound = !hardware.entries.empty(), swFound = !software.entries.empty();
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-2 encoder-enum-result handle=%s hardwareFound=%d hardwareCount=%u hardwareHr=%s "
        "hardwareName=%s softwareFound=%d softwareCount=%u softwareHr=%s softwareName=%s",
        s->handle.c_str(), hwFound ? 1 : 0, unsigned(hardware.entries.size()), HrText(hardware.hr.code).c_str(),
        NameOrNone(hardware).c_str(), swFound ? 1 : 0, unsigned(software.entries.size()),
        HrText(software.hr.code).c_str(), NameOrNone(software).c_str());
    // This is the preference before any configuration; the fallback below may still end up with
    // the software encoder.
    const char* kind = hwFound ? "hardware" : swFound ? "software" : "none";
    std::string name = hwFound ? NameOrNone(hardware) : swFound ? NameOrNone(software) : "none";
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-2 encoder-selected handle=%s selectedKind=%s selectedName=%s hardwareFound=%d "
        "softwareFound=%d",
        s->handle.c_str(), kind, name.c_str(), hwFound ? 1 : 0, swFound ? 1 : 0);
  }
  if (!hwFound && !swFound) {
    std::string text = "WINDOWS-MF-H264-POC-MARKER-2 no-h264-encoder-path-found";
    FailWith(s, text);
    if (log) log->Logf("%s handle=%s", text.c_str(), s->handle.c_str());
    return;
  }
  if (hwFound) {
    EncoderActivation& a = *hardware.entries.front();
    // Success ends the selection here; a failure has left its text in lastError and goes on to the
    // software encoder.
    if (TryConfigureEncoder(s, a, "hardware", ActivationName(a))) return;
  }
  if (swFound) {
    if (log) {
      // Logged before the next attempt can replace lastError. The line also appears when no
      // hardware encoder was found at all.
      log->Logf("WINDOWS-MF-H264-POC-MARKER-3 fallback-to-software-start handle=%s previousError=%s",
                s->handle.c_str(), TextOf(s, &State::lastError).c_str());
    }
    EncoderActivation& a = *software.entries.front();
    TryConfigureEncoder(s, a, "software", ActivationName(a));
  }
}

// Takes one encoder from activation to streaming: create, unlock if asynchronous, output type,
// keyframe policy, input type, start messages. Each failing step sets lastError and returns false
// with encoderReady still false; whatever was already stored in State stays there until the next
// attempt resets it. On success State holds the transform and both configured types, which
// ShouldRunStep4 asks for.
bool TryConfigureEncoder(State* s, EncoderActivation& activation, const char* kind, const std::string& name) {
  EngineLog* log = LogOf(s);
  {
    // The three texts change under one lock, so a reader that takes textMutex does not see the
    // kind of one encoder with the name of another.
    std::lock_guard lock(s->textMutex);
    s->encoderKind = kind;
    s->selectedEncoderName = name.empty() ? "unknown" : name;
    s->backendName = std::string(kBackendBaseName) + "+" + kind;
  }
  // Cleared before the old transform goes, so the flag does not vouch for an encoder that is being
  // replaced.
  s->encoderReady.store(false);
  s->transform.reset();
  s->configuredInputType.reset();
  s->configuredOutputType.reset();
  s->configuredInputSubtype = s->configuredOutputSubtype = Subtype::kNone;
  const std::string& handle = s->handle;

  std::unique_ptr<EncoderTransform> created;
  Hr hr = activation.Activate(&created);
  if (!hr.ok() || !created) {
    // A reported success without an object counts as a null pointer error, so the text below does
    // not show a success code.
    if (hr.ok()) hr = Hr(kEPointer);
    std::string text = "WINDOWS-MF-H264-POC-MARKER-3 transform-create-failed hr=" + HrText(hr.code);
    // The detail goes into lastError; the log line carries the text without it.
    FailWith(s, hr.detail.empty() ? text : text + " detail=" + hr.detail);
    if (log) log->Logf("%s handle=%s encoderKind=%s encoderName=%s", text.c_str(), handle.c_str(), kind, name.c_str());
    return false;
  }
  s->transform = std::move(created);
  EncoderTransform& t = *s->transform;
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 transform-created handle=%s encoderKind=%s encoderName=%s",
              handle.c_str(), kind, name.c_str());
  }

  TransformAttributes attrs;
  hr = t.GetAttributes(&attrs);
  // Without the attributes it is unknown whether the transform needs unlocking, so this fails with
  // the same text as a failed unlock.
  if (!hr.ok()) {
    std::string text = "WINDOWS-MF-H264-POC-MARKER-3 async-unlock-failed";
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-3 transform-attributes-result handle=%s selectedKind=%s hr=%s",
                handle.c_str(), kind, HrText(hr.code).c_str());
      log->Logf("%s handle=%s selectedKind=%s encoderName=%s", text.c_str(), handle.c_str(), kind, name.c_str());
    }
    FailWith(s, text);
    return false;
  }
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-3 transform-attributes-result handle=%s selectedKind=%s hr=%s "
        "MF_TRANSFORM_ASYNC=%u MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE=%u MF_SA_D3D11_AWARE=%u MF_SA_D3D_AWARE=%u",
        handle.c_str(), kind, HrText(kSOk).c_str(), attrs.async, attrs.dynamicFormatChange, attrs.d3d11Aware,
        attrs.d3dAware);
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 async-unlock-check handle=%s selectedKind=%s encoderName=%s async=%u",
              handle.c_str(), kind, name.c_str(), attrs.async);
  }
  // An asynchronous Media Foundation transform refuses most calls until it is unlocked, so this
  // has to come before the type queries. A synchronous one skips the step.
  if (attrs.async != 0) {
    if (log) log->Logf("WINDOWS-MF-H264-POC-MARKER-3 async-unlock-start handle=%s selectedKind=%s", handle.c_str(), kind);
    hr = t.UnlockAsync();
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-3 async-unlock-result handle=%s selectedKind=%s hr=%s", handle.c_str(),
                kind, HrText(hr.code).c_str());
    }
    if (!hr.ok()) {
      std::string text = "WINDOWS-MF-H264-POC-MARKER-3 async-unlock-failed";
      if (log) log->Logf("%s handle=%s selectedKind=%s encoderName=%s", text.c_str(), handle.c_str(), kind, name.c_str());
      FailWith(s, text);
      return false;
    }
  }
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 stream-ids-query-result handle=%s inputs=1 outputs=1 inputIds=default "
              "outputIds=default",
              handle.c_str());
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 output-type-build-start handle=%s selectedKind=%s", handle.c_str(), kind);
  }

  // Output type: the first available H.264 type of stream 0.
  MediaType out;
  bool haveOutput = false;
  // The bound ends the search for an encoder that never reports the end of its list. Any other
  // error skips just that index.
  for (uint32_t i = 0; i < 4096; ++i) {
    MediaType candidate;
    Hr r = t.GetOutputAvailableType(i, &candidate);
    if (r.code == kMFENoMoreTypes) break;
    if (!r.ok()) continue;
    if (candidate.subtype == Subtype::kH264) {
      // The encoder's own type is the starting point, so fields not overwritten below keep the
      // values it offered.
      out = candidate;
      haveOutput = true;
      break;
    }
  }
  if (!haveOutput) {
    std::string text = "WINDOWS-MF-H264-POC-MARKER-3 output-type-failed reason=no-h264-output-type";
    if (log) log->Logf("%s handle=%s", text.c_str(), handle.c_str());
    FailWith(s, text);
    return false;
  }
  // A target size below 2 or a rate below 1 counts as unset and gets the default. RunStep4 applies
  // the same defaults, and both must agree for its frames to fit the input type set here.
  const uint32_t width = uint32_t(s->targetWidth < 2 ? 1280 : s->targetWidth);
  const uint32_t height = uint32_t(s->targetHeight < 2 ? 720 : s->targetHeight);
  const uint32_t fps = uint32_t(s->targetFrameRate < 1 ? 30 : s->targetFrameRate);
  // Bits per second in 64 bits, clamped to what the type can carry.
  const int64_t bitrate64 = s->targetBitrateKbps < 1 ? 2500000 : int64_t(s->targetBitrateKbps) * 1000;
  // 2500 kbit/s become 2500000. From 4294968 kbit/s on the product passes the 32-bit limit and is
  // held at 4294967295 instead of wrapping to a small rate.
  const uint32_t bitrate = uint32_t(std::min<int64_t>(bitrate64, UINT32_MAX));
  out.video = true;
  out.subtype = Subtype::kH264;
  out.bitrate = bitrate;
  out.interlace = 2;
  out.profile = 100;
  out.width = width;
  out.height = height;
  out.fpsNum = fps;
  out.fpsDen = 1;
  out.aspectNum = out.aspectDen = 1;
  std::string outSummary = MediaTypeSummary(&out);
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 output-type-build-result handle=%s outputType=%s", handle.c_str(),
              outSummary.c_str());
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 set-output-type-start handle=%s outputType=%s", handle.c_str(),
              outSummary.c_str());
  }
  // The output type goes first because the Media Foundation H.264 encoder expects it to be set
  // before the input type.
  hr = t.SetOutputType(out);
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 set-output-type-result handle=%s hr=%s", handle.c_str(),
              HrText(hr.code).c_str());
  }
  if (!hr.ok()) {
    std::string text = "WINDOWS-MF-H264-POC-MARKER-3 output-type-failed hr=" + HrText(hr.code);
    if (log) {
      log->Logf("%s handle=%s stage=set-output-type encoderName=%s selectedKind=%s outputType=%s", text.c_str(),
                handle.c_str(), name.c_str(), kind, outSummary.c_str());
    }
    FailWith(s, hr.detail.empty() ? text : text + " detail=" + hr.detail);
    return false;
  }
  // What the encoder codes may differ from what was asked (an even frame
  // size, its own profile): that is what the texts and the units report.
  if (MediaType current; t.GetOutputCurrentType(&current).ok()) {
    // width and height keep the requested values, so the input type below still describes the
    // frames that are fed in, while the stored output type describes what comes out.
    out = current;
    outSummary = MediaTypeSummary(&out);
  }
  // State gets its own copy, which stays valid after this function's locals are gone.
  s->configuredOutputType = std::make_unique<MediaType>(out);
  s->configuredOutputSubtype = out.subtype;
  SetText(s, &State::outputMediaType, outSummary);
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 output-type-set handle=%s encoderKind=%s outputType=%s", handle.c_str(),
              kind, outSummary.c_str());
  }

  ConfigureKeyframePolicy(s, t, fps, kind);

  // Input type: the first preferred subtype any available type offers.
  std::vector<MediaType> inputs;
  for (uint32_t i = 0; i < 4096; ++i) {
    MediaType candidate;
    Hr r = t.GetInputAvailableType(i, &candidate);
    if (r.code == kMFENoMoreTypes) break;
    if (!r.ok()) {
      // The placeholder keeps positions in the vector equal to the encoder's type indexes, so
      // selectedIndex in the log can be matched to the encoder. Its video flag is false, which
      // hides it from both the listing and the choice.
      inputs.push_back(MediaType{.video = false, .subtype = Subtype::kNone});
      continue;
    }
    inputs.push_back(candidate);
  }
  if (log) {
    std::string all;
    for (const MediaType& m : inputs) {
      if (m.subtype == Subtype::kNone && !m.video) continue;
      if (!all.empty()) all += " | ";
      all += MediaTypeSummary(&m);
    }
    log->Logf("WINDOWS-MF-H264-POC-MARKER-4 available-input-types handle=%s selectedKind=%s encoderName=%s types=%s",
              handle.c_str(), kind, name.c_str(), all.empty() ? "none" : all.c_str());
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 input-type-build-start handle=%s selectedKind=%s", handle.c_str(), kind);
  }
  static constexpr Subtype kPreferred[] = {Subtype::kNV12, Subtype::kYUY2, Subtype::kARGB32, Subtype::kRGB32};
  size_t preferredIndex = 0, selectedIndex = 0;
  bool haveInput = false;
  // The preference order is the outer loop, so it outranks the encoder's order: for YUY2 at 0 and
  // NV12 at 1 the choice is NV12, with preferredIndex 0 and selectedIndex 1. The inner break
  // leaves one loop, and haveInput ends the other.
  for (size_t p = 0; p < std::size(kPreferred) && !haveInput; ++p) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].video && inputs[i].subtype == kPreferred[p]) {
        preferredIndex = p;
        selectedIndex = i;
        haveInput = true;
        break;
      }
    }
  }
  if (!haveInput) {
    std::string text = "WINDOWS-MF-H264-POC-MARKER-3 input-type-failed reason=no-supported-input-type";
    if (log) log->Logf("%s handle=%s", text.c_str(), handle.c_str());
    FailWith(s, text);
    return false;
  }
  // Copied from the offered type for the same reason as the output type, then given the requested
  // size and rate.
  MediaType in = inputs[selectedIndex];
  in.video = true;
  in.interlace = 2;
  in.width = width;
  in.height = height;
  in.fpsNum = fps;
  in.fpsDen = 1;
  in.aspectNum = in.aspectDen = 1;
  std::string inSummary = MediaTypeSummary(&in);
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-3 input-type-build-result handle=%s selectedKind=%s encoderName=%s "
        "preferredIndex=%lu selectedIndex=%lu mediaType=%s",
        handle.c_str(), kind, name.c_str(), static_cast<unsigned long>(preferredIndex),
        static_cast<unsigned long>(selectedIndex), inSummary.c_str());
  }
  hr = t.SetInputType(in);
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 set-input-type-result handle=%s hr=%s", handle.c_str(),
              HrText(hr.code).c_str());
  }
  if (!hr.ok()) {
    std::string text = "WINDOWS-MF-H264-POC-MARKER-3 input-type-failed hr=" + HrText(hr.code);
    if (log) {
      log->Logf(
          "%s handle=%s stage=set-input-type encoderName=%s selectedKind=%s inputType=%s selectedIndex=%lu "
          "preferredIndex=%lu",
          text.c_str(), handle.c_str(), name.c_str(), kind, inSummary.c_str(),
          static_cast<unsigned long>(selectedIndex), static_cast<unsigned long>(preferredIndex));
    }
    FailWith(s, hr.detail.empty() ? text : text + " detail=" + hr.detail);
    // encoderReady is still false here although the output type is already stored, so the step 4
    // gate stays shut.
    return false;
  }
  s->configuredInputType = std::make_unique<MediaType>(in);
  s->configuredInputSubtype = in.subtype;
  SetText(s, &State::inputMediaType, inSummary);
  if (log) log->Logf("WINDOWS-MF-H264-POC-MARKER-3 input-type-set handle=%s inputType=%s", handle.c_str(), inSummary.c_str());

  // Sent once both types are in place. The results of the two start messages are logged but do not
  // fail the setup.
  t.ProcessMessage(TransformMessage::kFlush);
  Hr begin = t.ProcessMessage(TransformMessage::kBeginStreaming);
  Hr startOfStream = t.ProcessMessage(TransformMessage::kStartOfStream);
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 process-message-begin-streaming-result handle=%s hr=%s", handle.c_str(),
              HrText(begin.code).c_str());
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 process-message-start-of-stream-result handle=%s hr=%s", handle.c_str(),
              HrText(startOfStream.code).c_str());
  }

  char geometry[512];
  // A longer description is cut at 511 characters and still terminated.
  std::snprintf(geometry, sizeof geometry, "encoder=%s kind=%s input={%s} output={%s} target=%ux%u@%ufps bitrate=%u",
                name.c_str(), kind, inSummary.c_str(), outSummary.c_str(), width, height, fps, bitrate);
  {
    std::lock_guard lock(s->textMutex);
    s->videoGeometry = geometry;
    // Wipes the error of a failed hardware attempt once the software encoder works.
    s->lastError.clear();
  }
  // Set after the transform, the types and the texts, so a reader that sees true finds them filled
  // in.
  s->encoderReady.store(true);
  // A new encoder has not delivered anything yet; left at true, this flag would make
  // ShouldRunStep4 refuse.
  s->nativeEncodedVideo.store(false);
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-3 encoder-ready handle=%s backend=%s encoderKind=%s width=%u height=%u fps=%u "
        "bitrate=%u inputType=%s outputType=%s",
        handle.c_str(), TextOf(s, &State::backendName).c_str(), kind, width, height, fps, bitrate, inSummary.c_str(),
        outSummary.c_str());
    log->Logf("WINDOWS-MF-H264-POC-MARKER-3 backend-step3-ready handle=%s selectedKind=%s encoderName=%s",
              handle.c_str(), kind, name.c_str());
  }
  return true;
}

// Returns the first reason against producing the first sample, or "ready". RunStep4 compares that
// word, so it must change in both places or in neither. The null checks go in the order in which
// TryConfigureEncoder fills the fields.
const char* ShouldRunStep4(State* s) {
  if (!s->transform) return "transform-null";
  if (!s->configuredInputType) return "configured-input-type-null";
  if (!s->configuredOutputType) return "configured-output-type-null";
  if (!s->encoderReady.load()) return "encoder-not-ready";
  // A loop that has ended still counts as started until its thread is joined.
  if (s->step5Thread.joinable() || s->step5LoopRunning.load()) return "step5-loop-already-started";
  if (s->nativeEncodedVideo.load()) return "native-encoded-video-already-active";
  return "ready";
}

namespace {

// Starts the push thread before the thread that runs Step5Loop. A push thread that is still
// joinable is kept, and its stop flag is then left as it is.
void StartStep5Loop(State* s) {
  if (s->step5Thread.joinable()) return;
  if (!s->pushThread.joinable()) {
    // Cleared before the thread exists; afterwards the new thread could still see an old stop
    // request, or a fresh one could be wiped out.
    s->pushStopRequested.store(false);
    s->pushThread = std::thread(PushLoop, s);
  }
  // The audio loops test this flag as well, through Stopping.
  s->step5StopRequested.store(false);
  // Running from here on, so a reader never sees a started loop as ended.
  s->step5LoopRunning.store(true);
  s->step5Thread = std::thread(Step5Loop, s);
}

// One output call after an input of the first-sample attempts; true when a
// unit was handed over and accepted.
bool TryProcessOutput(State* s, int width, int height, int frameIndex, int64_t sampleTime, int64_t duration,
                      const std::string& kind, const std::string& name, int32_t* lastOutputHr) {
  // lastOutputHr starts as a failure and takes the encoder's code once ProcessOutput has run, so
  // after an early return the caller's summary does not show a stale success.
  EngineLog* log = LogOf(s);
  *lastOutputHr = kEFail;
  EncoderTransform& t = *s->transform;
  OutputStreamInfo info;
  Hr hr = t.GetOutputStreamInfo(&info);
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 output-stream-info handle=%s selectedKind=%s encoderName=%s hr=%s flags=0x%08lx "
        "cbSize=%lu cbAlignment=%lu",
        s->handle.c_str(), kind.c_str(), name.c_str(), HrText(hr.code).c_str(), static_cast<unsigned long>(info.flags),
        static_cast<unsigned long>(info.size), static_cast<unsigned long>(info.alignment));
  }
  if (!hr.ok()) {
    Step4Fail(s, "output-stream-info-failed", hr);
    return false;
  }
  EncodedOutput output;
  hr = t.ProcessOutput(&output);
  *lastOutputHr = hr.code;
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-4 process-output-result handle=%s hr=%s outputStatus=0x%08lx", s->handle.c_str(),
              HrText(hr.code).c_str(), static_cast<unsigned long>(output.status));
  }
  // The normal answer of an encoder that wants more frames before its first unit. It is not
  // recorded as a failure, and the caller goes on with the next frame.
  if (hr.code == kMFETransformNeedMoreInput) {
    if (log) log->Logf("WINDOWS-MF-H264-POC-MARKER-4 need-more-input handle=%s frameIndex=%d", s->handle.c_str(), frameIndex);
    return false;
  }
  if (!hr.ok()) {
    Step4Fail(s, "process-output-failed", hr);
    return false;
  }
  // A success code alone is not enough: the unit also has to have data and a size, or the attempt
  // is recorded as failed.
  if (output.data == nullptr) {
    Step4Fail(s, "process-output-returned-null-sample", Hr(kEPointer));
    return false;
  }
  if (output.size == 0) {
    Step4Fail(s, "output-buffer-lock-failed", Hr(kEFail));
    return false;
  }
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 first-h264-sample-produced handle=%s selectedKind=%s encoderName=%s frameIndex=%d "
        "sampleTime=%lld sampleDuration=%lld bytes=%lu outputSubtype=%s",
        s->handle.c_str(), kind.c_str(), name.c_str(), frameIndex, static_cast<long long>(sampleTime),
        static_cast<long long>(duration), static_cast<unsigned long>(output.size), SubtypeName(s->configuredOutputSubtype));
  }
  // Counts units the encoder delivered; encodedSamplesCount further down counts those that were
  // also accepted.
  s->producedSamplesCount.fetch_add(1);
  // Zero means no unit has been seen yet, so the latency is measured once.
  if (s->firstEncodedSampleNs.load() == 0) {
    int64_t now = MonotonicNs(s);
    s->firstEncodedSampleNs.store(now);
    int64_t start = s->startupRequestedNs.load();
    // A start of 0 means no start time was stored, and one later than now would give a negative
    // latency; neither is logged.
    if (log && start > 0 && start <= now) {
      long long ms = (now - start) / 1000000;
      log->Logf("WINDOWS-MF-H264-PROD-MARKER-2 first-sample-latency handle=%s latencyMs=%lld producedCount=%llu",
                s->handle.c_str(), ms, static_cast<unsigned long long>(s->producedSamplesCount.load()));
      log->Logf(
          "WINDOWS-MF-H264-PROD-MARKER-3 first-visible-frame-latency handle=%s latencyMs=%lld stage=first-encoded-sample",
          s->handle.c_str(), ms);
    }
  }
  // The transform counts in units of 100 ns: a frame of 333333 at 30 fps becomes 33333300 ns. The
  // unit is stamped with the time of the input just fed, not with one read from the output.
  const int64_t timestampNs = sampleTime * 100, durationNs = duration * 100;
  const std::string profile = TextOf(s, &State::activeProfile);
  if (log) {
    log->Logf(
        "DESKTOP-SENDER-MARKER encoded-sample-ready handle=%s frameIndex=%d bytes=%lu profile=%s timestampNs=%lld "
        "durationNs=%lld",
        s->handle.c_str(), frameIndex, static_cast<unsigned long>(output.size), profile.c_str(),
        static_cast<long long>(timestampNs), static_cast<long long>(durationNs));
  }
  int32_t result = HandOverVideo(s, timestampNs, durationNs, width, height, profile, output.data, output.size);
  if (log) {
    log->Logf(
        "DESKTOP-SENDER-MARKER sender-handoff-end handle=%s frameIndex=%d result=%d bytes=%lu profile=%s "
        "timestampNs=%lld durationNs=%lld",
        s->handle.c_str(), frameIndex, result, static_cast<unsigned long>(output.size), profile.c_str(),
        static_cast<long long>(timestampNs), static_cast<long long>(durationNs));
  }
  // Only a negative result is a refusal. The caller may then feed another frame, and
  // nativeEncodedVideo stays as it was.
  if (result < 0) return false;
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 first-h264-sample-pushed handle=%s selectedKind=%s encoderName=%s frameIndex=%d "
        "bytes=%lu",
        s->handle.c_str(), kind.c_str(), name.c_str(), frameIndex, static_cast<unsigned long>(output.size));
  }
  // ProduceFirstH264Sample and RunStep4 take this flag as proof of success, so it is set after the
  // hand-over was accepted.
  s->nativeEncodedVideo.store(true);
  s->encodedSamplesCount.fetch_add(1);
  // Numbering goes on after the frame fed here. The value is stored before RunStep4 starts the
  // loop thread.
  s->step5NextFrameIndex.store(frameIndex + 1);
  return true;
}

}  // namespace

// Pushes one unit and, if the push returned exactly 0, also offers it to the recorder. A missing
// push callback counts as 0, so recording works without one. A positive result is passed back
// without recording.
int32_t HandOverVideo(State* s, int64_t timestampNs, int64_t durationNs, int width, int height,
                      const std::string& profile, const uint8_t* data, size_t size) {
  const VLWindowsMFH264Callbacks& cb = s->host->callbacks;
  // The callbacks take a 32-bit length, so a larger size is capped rather than turned negative.
  const int32_t len = int32_t(std::min<size_t>(size, INT32_MAX));
  int32_t result = cb.pushVideo != nullptr ? cb.pushVideo(cb.context, s->handle.c_str(), timestampNs, durationNs,
                                                          width, height, profile.c_str(), data, len)
                                           : 0;
  if (result == 0 && cb.recordVideo != nullptr) {
    cb.recordVideo(cb.context, s->handle.c_str(), timestampNs, width, height, 0, "video/h264", data, len);
  }
  return result;
}

// Feeds up to eight test pattern frames until the encoder delivers a unit that the hand-over
// accepts. This proves the encoder works before the loop threads start. Several frames may be
// needed because an encoder can hold input back before it emits anything. It runs on the caller's
// thread and uses the transform directly.
bool ProduceFirstH264Sample(State* s, int width, int height, int fps, const std::string& kind,
                            const std::string& name) {
  EngineLog* log = LogOf(s);
  auto enterLine = [&] {
    if (!log || s == nullptr) return;
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 enter-step4 handle=%s encoderKind=%s nativeEncodedVideo=%d "
        "configuredInputTypePresent=%d configuredOutputTypePresent=%d transformPresent=%d threadId=%lu "
        "configuredInputType=%s configuredOutputType=%s",
        s->handle.c_str(), kind.c_str(), s->nativeEncodedVideo.load() ? 1 : 0, s->configuredInputType ? 1 : 0,
        s->configuredOutputType ? 1 : 0, s->transform ? 1 : 0, ThreadIdValue(),
        MediaTypeSummary(s->configuredInputType.get()).c_str(), MediaTypeSummary(s->configuredOutputType.get()).c_str());
  };
  if (s == nullptr) {
    Step4Fail(s, "state-null", Hr(kEPointer));
    return false;
  }
  enterLine();
  // RunStep4's gate has asked the same; here each missing part gets its own recorded error.
  if (!s->transform) {
    Step4Fail(s, "transform-null", Hr(kEPointer));
    return false;
  }
  if (!s->configuredInputType) {
    Step4Fail(s, "configured-input-type-null", Hr(kMFEInvalidMediaType));
    return false;
  }
  if (!s->configuredOutputType) {
    Step4Fail(s, "configured-output-type-null", Hr(kMFEInvalidMediaType));
    return false;
  }
  EncoderTransform& t = *s->transform;
  // TryConfigureEncoder has already sent both messages; they are repeated here and their results
  // ignored.
  t.ProcessMessage(TransformMessage::kBeginStreaming);
  t.ProcessMessage(TransformMessage::kStartOfStream);
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-4 selected-input-type handle=%s inputSubtype=%s outputSubtype=%s", s->handle.c_str(),
              SubtypeName(s->configuredInputSubtype), SubtypeName(s->configuredOutputSubtype));
  }
  // Frame length in 100 ns units, 333333 at 30 fps. The max avoids a division by zero.
  const int64_t d = 10000000 / std::max(fps, 1);
  const size_t size = InputBufferSize(s->configuredInputSubtype, width, height);
  int codedW = width, codedH = height;
  // The input buffer follows the requested size, while the hand-over reports the coded size, which
  // the encoder may have changed.
  CodedFrameSize(s, &codedW, &codedH);
  // Sized once and refilled for each frame; size is also the length given to ProcessInput, so the
  // two must stay equal.
  s->inputBuffer.assign(size, 0);
  int32_t lastInputHr = kSOk, lastOutputHr = kEFail;
  for (int m = 0; m < 8; ++m) {
    // Times rise by one frame per attempt: at 30 fps frame 3 is at 999999, just under 100 ms.
    const int64_t sampleTime = m * d;
    FillTestPattern(s->configuredInputSubtype, s->inputBuffer.data(), size, width, height);
    if (log) log->Logf("WINDOWS-MF-H264-POC-MARKER-4 first-input-sample-built handle=%s frameIndex=%d", s->handle.c_str(), m);
    Hr hr = t.ProcessInput(s->inputBuffer.data(), size, sampleTime, d);
    lastInputHr = hr.code;
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-4 process-input-result handle=%s frameIndex=%d hr=%s", s->handle.c_str(), m,
                HrText(hr.code).c_str());
    }
    if (hr.ok()) {
      if (TryProcessOutput(s, codedW, codedH, m, sampleTime, d, kind, name, &lastOutputHr)) return true;
      // TryProcessOutput returns true whenever it sets the flag itself, so this catches a change
      // made elsewhere.
      if (s->nativeEncodedVideo.load()) {
        if (log) {
          log->Logf("WINDOWS-MF-H264-POC-MARKER-4 success-verdict handle=%s threadId=%lu "
                    "reason=native-encoded-video-true-after-process-output",
                    s->handle.c_str(), ThreadIdValue());
        }
        return true;
      }
      // The input was taken but gave no accepted unit, so the next frame is fed.
      continue;
    }
    if (hr.code == kMFENotAccepting) {
      if (log) {
        log->Logf(
            "WINDOWS-MF-H264-POC-MARKER-4 drain-after-not-accepting handle=%s selectedKind=%s encoderName=%s "
            "frameIndex=%d hr=%s",
            s->handle.c_str(), kind.c_str(), name.c_str(), m, HrText(hr.code).c_str());
      }
      // The encoder is full, and taking a unit out makes room for the next frame. The return value
      // is not used: a unit accepted here shows up in nativeEncodedVideo, which is tested later in
      // the loop and after it.
      TryProcessOutput(s, codedW, codedH, m, sampleTime, d, kind, name, &lastOutputHr);
    }
    Step4Fail(s, "process-input-failed", hr);
  }
  // Covers a unit accepted while draining in the last attempt, when no further turn would notice
  // it.
  if (s->nativeEncodedVideo.load()) {
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-4 success-verdict handle=%s threadId=%lu reason=native-encoded-video-true-after-loop",
                s->handle.c_str(), ThreadIdValue());
    }
    return true;
  }
  if (log) {
    // Gives the last input and output codes together, which tells an encoder that refused frames
    // from one that took them and delivered nothing.
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 first-h264-sample-not-produced handle=%s selectedKind=%s encoderName=%s "
        "attempts=%d lastProcessInputHr=%s lastProcessOutputHr=%s inputSubtype=%s outputSubtype=%s",
        s->handle.c_str(), kind.c_str(), name.c_str(), 8, HrText(lastInputHr).c_str(), HrText(lastOutputHr).c_str(),
        SubtypeName(s->configuredInputSubtype), SubtypeName(s->configuredOutputSubtype));
  }
  return false;
}

// Runs the whole first-sample step: asks the gate, settles size and rate, produces the sample and
// then starts the loop threads. True means StartStep5Loop was reached. It has to follow a
// successful SelectAndConfigureEncoder, because the gate wants the transform, both types and
// encoderReady.
bool RunStep4(State* s) {
  if (s == nullptr) {
    Step4Fail(nullptr, "state-null", Hr(kEPointer));
    return false;
  }
  EngineLog* log = LogOf(s);
  const unsigned long tid = ThreadIdValue();
  if (log) {
    log->Logf("WINDOWS-MF-H264-POC-MARKER-4 enter-step4 function-begin handle=%s threadId=%lu", s->handle.c_str(), tid);
  }
  const char* reason = ShouldRunStep4(s);
  // string_view compares the characters; comparing the two pointers would not be reliable.
  const bool run = std::string_view(reason) == "ready";
  const std::string backend = TextOf(s, &State::backendName), kind = TextOf(s, &State::encoderKind);
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 gate-check handle=%s shouldRun=%d reason=%s threadId=%lu backend=%s "
        "encoderKind=%s nativeEncodedVideo=%d",
        s->handle.c_str(), run ? 1 : 0, reason, tid, backend.c_str(), kind.c_str(), s->nativeEncodedVideo.load() ? 1 : 0);
  }
  // A closed gate is logged without going through Step4Fail, so being called again while the loop
  // runs does not count as an encoder failure.
  if (!run) {
    if (log) {
      log->Logf("WINDOWS-MF-H264-POC-MARKER-4 early-return reason=%s handle=%s threadId=%lu backend=%s encoderKind=%s",
                reason, s->handle.c_str(), tid, backend.c_str(), kind.c_str());
    }
    return false;
  }
  int width, height, fps;
  {
    // Size and rate are read under one lock, so they belong together. The copies are used from
    // here on, and the lock is not held during encoding.
    std::lock_guard lock(s->textMutex);
    width = s->targetWidth < 2 ? 1280 : s->targetWidth;
    height = s->targetHeight < 2 ? 720 : s->targetHeight;
    fps = s->targetFrameRate <= 0 ? 30 : s->targetFrameRate;
  }
  if (log) {
    log->Logf(
        "WINDOWS-MF-H264-POC-MARKER-4 call-site-entered handle=%s threadId=%lu backend=%s encoderKind=%s width=%u "
        "height=%u fps=%u",
        s->handle.c_str(), tid, backend.c_str(), kind.c_str(), unsigned(width), unsigned(height), unsigned(fps));
  }
  const std::string name = TextOf(s, &State::selectedEncoderName);
  if (!ProduceFirstH264Sample(s, width, height, fps, kind, name)) {
    // The flag outranks the return value: if a unit has been accepted by now, the step counts as
    // done and the loop is started.
    if (s->nativeEncodedVideo.load()) {
      if (log) {
        log->Logf("WINDOWS-MF-H264-POC-MARKER-4 success-verdict handle=%s threadId=%lu "
                  "reason=native-encoded-video-true-at-call-site",
                  s->handle.c_str(), tid);
      }
    } else {
      // Recorded after the more specific failures of the single attempts.
      Step4Fail(s, "produce-first-h264-sample-failed", Hr(kEFail));
      return false;
    }
  }
  // Comes last because until here this thread uses the transform and the input buffer itself.
  StartStep5Loop(s);
  return true;
}

}  // namespace velmora::capture::engine
