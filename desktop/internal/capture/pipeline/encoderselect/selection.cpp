/*
 * Picks the preferred video encoder backend, decides whether a session must receive already
 * encoded frames, and reports how ready its media feeds are. The probe result and software factory
 * are combined into one selection held by a table on the runtime. Inspect reads the latest sample
 * formats through the bridge, applies the encoded-path decision to them, and turns both into
 * backend labels, ready flags and an error text. It encodes nothing itself and changes neither
 * session nor publisher state.
 */
#include "internal/capture/pipeline/encoderselect/selection.h"

#include <fmt/format.h>


#include "internal/base/strings.h"
#include "internal/capture/pipeline/encoderselect/nvenc_probe.h"

namespace velmora::capture::encoderselect {
namespace {

constexpr char kFormatH264[] = "video/h264";
constexpr char kFormatVp8[] = "video/vp8";
constexpr char kFormatOpus[] = "audio/opus";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// VP8 counts as encoded too, so it passes the gate in Inspect just as H264 does.
bool EncodedVideoFormat(const std::string& format) { return format == kFormatH264 || format == kFormatVp8; }

}  // namespace

// Without NVENC the factory supplies the backend name and must not be null; with NVENC it is not
// dereferenced here.
WindowsVideoEncoderSelection MakeWindowsVideoEncoderSelection(std::shared_ptr<const SoftwareVideoEncoderFactory> factory,
                                                              bool nvencAvailable) {
  WindowsVideoEncoderSelection s;
  s.preferredBackend = nvencAvailable ? kHardwareNvencBackend : factory->BackendName();
  s.hardwareAvailable = nvencAvailable;
  s.hardwareAccelerated = nvencAvailable;
  // Moved last, because the backend name above is still read through this pointer.
  s.factory = std::move(factory);
  return s;
}

// The probe and the environment are consulted during construction, so a later change to the
// disable variable does not alter this table's selection.
VideoEncoderSelectionTable::VideoEncoderSelectionTable(CaptureRuntime& runtime)
    : selection_(MakeWindowsVideoEncoderSelection(runtime.softwareVideoEncoderFactory(),
                                                  WindowsNVENCAvailable(runtime.env()))) {}

const WindowsVideoEncoderSelection& CurrentWindowsVideoEncoderSelection(CaptureRuntime& runtime) {
  return runtime.Table<VideoEncoderSelectionTable>().selection();
}

// The first rule that matches wins: producer type, resolved mode, backend suffix, then hardware.
// For a backend of " Windows-WGC-D3D11+Software " and a mode that is neither "nvenc" nor
// "software", trimming and lowercasing let "+software" match, so the result is false even with
// hardware available. Mode "nvenc" gives true without consulting hardwareAvailable.
bool PublisherRequiresEncodedVideoPath(const Session& session, const NativePublisherState& state,
                                       const WindowsVideoEncoderSelection& selection, const base::Env& env) {
  std::string backend = base::ToLower(base::TrimSpace(state.videoProducerBackend));
  std::string producerState = base::ToLower(base::TrimSpace(state.videoProducerState));
  // Other producers are exempt whatever the mode says; a producer state containing
  // "native-encoded-feed" is enough to stay in, even with an unfamiliar backend.
  if (!Contains(backend, "windows-native-desktop") && !Contains(backend, "windows-wgc-d3d11") &&
      !Contains(producerState, "native-encoded-feed")) {
    return false;
  }
  std::string mode = ResolveWindowsVideoEncoderMode(session.videoEncoderMode, env);
  if (mode == "nvenc") return true;
  if (mode == "software") return false;
  if (Contains(backend, "+nvenc")) return true;
  if (Contains(backend, "+software")) return false;
  return selection.hardwareAvailable;
}

bool PublisherRequiresEncodedVideoPath(CaptureRuntime& runtime, const Session& session,
                                       const NativePublisherState& state) {
  return PublisherRequiresEncodedVideoPath(session, state, CurrentWindowsVideoEncoderSelection(runtime),
                                           runtime.env());
}

// An empty result covers a null bridge, an empty handle and no sample yet; callers cannot tell
// these apart.
std::string LatestSampleFormat(const MediaSampleSource* bridge, const std::string& handle, const std::string& kind) {
  if (bridge == nullptr || handle.empty()) return "";
  auto sample = bridge->LatestSample(handle, kind);
  return sample ? sample->format : "";
}

WindowsNativeEncoder::WindowsNativeEncoder(CaptureRuntime& runtime)
    : selection_(CurrentWindowsVideoEncoderSelection(runtime)), env_(runtime.env()), log_(capturelog::LogOf(runtime)) {}

// Selection, env and log are dereferenced at once, so all three must be set.
WindowsNativeEncoder::WindowsNativeEncoder(Options options)
    : selection_(*options.selection), env_(*options.env), log_(*options.log) {}

NativeEncoderStatus WindowsNativeEncoder::Inspect(const Session& session, const NativePublisherState& state,
                                                  const MediaSampleSource* bridge) const {
  const WindowsVideoEncoderSelection& selection = selection_;
  const base::Env& env = env_;
  const capturelog::Writer& log = log_;
  const SoftwareVideoEncoderFactory* factory = selection.factory.get();

  const std::string& handle = state.videoProducerId;
  NativeEncoderStatus status;
  status.videoFormat = LatestSampleFormat(bridge, handle, kKindVideo);
  if (!state.audioProducerId.empty()) {
    // Audio that shares the video producer is looked up under the video handle: with video id
    // "p1", audio id "p1:audio" queries "p1" with the audio kind. Any other id is used unchanged.
    const std::string& audioHandle = state.audioProducerId == handle + ":audio" ? handle : state.audioProducerId;
    status.audioFormat = LatestSampleFormat(bridge, audioHandle, kKindAudio);
  }

  const bool requireEncoded = PublisherRequiresEncodedVideoPath(session, state, selection, env);
  const std::string mode = ResolveWindowsVideoEncoderMode(session.videoEncoderMode, env);
  log.Logf(
      "windows encoder selection requested={} backend={} producerState={} bridgeFormat={} requireEncoded={} "
      "nvencAvailable={} hardwareAccelerated={}",
      mode, state.videoProducerBackend, state.videoProducerState, status.videoFormat, requireEncoded,
      selection.hardwareAvailable, selection.hardwareAccelerated);

  // A null factory is tolerated here and simply means software cannot serve the format.
  const bool softwareServes =
      factory != nullptr && factory->Available() && factory->Supports(status.videoFormat);
  // With hardware available, the label shows the preferred backend first and what is actually in
  // use or awaited after the arrow.
  const std::string preferredPrefix = selection.hardwareAvailable ? selection.preferredBackend + "->" : "";
  // H264 is tested first so that an encoded feed is never labelled as software encoding, even if
  // the factory accepts that format.
  if (status.videoFormat == kFormatH264) {
    status.videoBackend = selection.hardwareAccelerated ? kHardwareNvencBackend : "video/h264-feed";
  } else if (softwareServes) {
    status.videoBackend = preferredPrefix + factory->BackendName();
  } else if (Contains(base::ToLower(state.videoProducerBackend), "windows-wgc-d3d11")) {
    status.videoBackend = preferredPrefix + base::TrimSpace(state.videoProducerBackend) + "->awaiting-encoded-feed";
  } else {
    status.videoBackend = "awaiting-video-feed";
  }

  // A session that excludes audio, or has no audio producer, leaves audioBackend unset and counts
  // as audio-ready below.
  const bool sessionHasAudio = session.includeAudio && !state.audioProducerId.empty();
  if (sessionHasAudio) {
    if (status.audioFormat == kFormatOpus) {
      status.audioBackend = "wasapi-loopback-opus";
    } else if (Contains(base::ToLower(state.audioProducerBackend), "wasapi") &&
               Contains(base::ToLower(state.audioProducerState), "native")) {
      status.audioBackend = "wasapi-loopback-session";
    } else {
      status.audioBackend = "wasapi-loopback-opus-awaiting-feed";
    }
  }

  // Raw frames are ready only when software may encode them: a format the factory supports passes
  // if requireEncoded is false, but the same format is held back under mode "nvenc" on a native
  // desktop producer.
  status.videoReady = EncodedVideoFormat(status.videoFormat) || (!requireEncoded && softwareServes);
  status.audioReady = !sessionHasAudio || status.audioFormat == kFormatOpus;

  // An empty format means nothing has arrived, so it falls to the general waiting message instead.
  // This branch comes first, so refused raw video is reported even when audio is also missing;
  // lastError is not set here once both are ready.
  if (requireEncoded && !status.videoFormat.empty() && !EncodedVideoFormat(status.videoFormat)) {
    log.Logf(
        "stage 5: encoded-path gate entered backend={} producerState={} encoderMode={} videoFormat={} audioFormat={} "
        "requiresEncodedVideoPath={}",
        state.videoProducerBackend, state.videoProducerState, mode, status.videoFormat, status.audioFormat,
        requireEncoded);
    status.lastError =
        "windows native publisher is waiting for encoded H264 samples; raw BGRA frames are not allowed on the normal "
        "NVENC path";
  } else if (!status.videoReady || !status.audioReady) {
    status.lastError = fmt::format("{} native encoder bridge is waiting for publishable media formats; video={} audio={}",
                                   "windows", base::Quote(status.videoFormat), base::Quote(status.audioFormat));
  }
  return status;
}

}  // namespace velmora::capture::encoderselect
