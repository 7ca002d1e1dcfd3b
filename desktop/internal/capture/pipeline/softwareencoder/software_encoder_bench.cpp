// CPU time per frame of the software encoder against GStreamer's openh264enc,
// in one run: the same dense screen-like frames (BGRX) and the same encoder
// settings go through this encoder (conversion included) and through
// appsrc ! videoconvert ! openh264enc ! fakesink in this process. CPU is
// counted over all of the process's threads (getrusage), since both encoders
// run threads of their own; the rounds alternate so that a change in the
// machine's load falls on both. Both are timed from their first encoded
// frame on (set-up, caps negotiation and thread start are left out on both
// sides), and their output bytes per frame are printed side by side so that
// the ratio compares the same amount of work.
//
// Each run of openh264enc prints OpenH264's "CWelsH264SVCEncoder::EncodeFrame(),
// cmInitParaError" once: at the end of the stream the element drains the
// encoder by calling EncodeFrame without a picture, which OpenH264 refuses (a
// plain gst-launch pipeline prints it too). This encoder always passes a whole
// picture of the size it was set up with and returns a refused call as an
// error, so no frame of it goes silently unencoded.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"
#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

namespace velmora::capture::softwareencoder {
namespace {

constexpr int kFrameRate = 30;

struct Measure {
  double cpuMs = 0;   // per frame, all threads
  double wallMs = 0;  // per frame
  double bytes = 0;   // per frame
};

double CpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The settings this encoder gives OpenH264 for the session.
SEncParamExt OurParams(const Session& session, int width, int height) {
  ISVCEncoder* encoder = nullptr;
  SEncParamExt params{};
  if (WelsCreateSVCEncoder(&encoder) == 0 && encoder != nullptr) {
    encoder->GetDefaultParams(&params);
    WelsDestroySVCEncoder(encoder);
  }
  FillOpenH264Params({width, height, SoftwareFrameRate(session), SoftwareTargetBitrate(session), false}, params);
  return params;
}

Measure RunOurs(const std::vector<NativeMediaSample>& frames, const Session& session, int count,
                bool sizeLimitedSlices) {
  auto encoder =
      WindowsOpenH264EncoderFactory({.frameSkip = false, .sizeLimitedSlices = sizeLimitedSlices}).Create(frames[0], session);
  if (!encoder.ok()) {
    std::fprintf(stderr, "encoder: %s\n", encoder.error().message().c_str());
    std::exit(1);
  }
  double bytes = 0, cpu0 = 0, wall0 = 0;
  for (int i = 0; i < count; ++i) {
    const NativeMediaSample& frame = frames[size_t(i) % frames.size()];
    auto unit = (*encoder)->Encode(frame, frame.width, frame.height);
    if (!unit.ok() || unit->empty()) {
      std::fprintf(stderr, "encode failed at frame %d\n", i);
      std::exit(1);
    }
    // The window opens once the first frame is out, as for openh264enc.
    if (i == 0) {
      cpu0 = CpuMs();
      wall0 = NowMs();
      continue;
    }
    bytes += double(unit->size());
  }
  const double cpu = CpuMs() - cpu0, wall = NowMs() - wall0;
  (void)(*encoder)->Close();
  const int timed = std::max(1, count - 1);
  return {cpu / timed, wall / timed, bytes / timed};
}

// The encoded units reaching the sink; the window opens at the first one.
struct SinkCount {
  double bytes = 0;
  int units = 0;
  double cpu0 = 0, wall0 = 0;
};

void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
  auto* count = static_cast<SinkCount*>(data);
  if (count->units++ == 0) {
    count->cpu0 = CpuMs();
    count->wall0 = NowMs();
    return;
  }
  count->bytes += double(gst_buffer_get_size(buffer));
}

Measure RunGStreamer(const std::vector<NativeMediaSample>& frames, const SEncParamExt& p, int count) {
  const int width = frames[0].width, height = frames[0].height;
  // The same settings, property by property, as far as openh264enc has them.
  const std::string description =
      "appsrc name=src is-live=false format=time ! videoconvert ! video/x-raw,format=I420 ! openh264enc"
      " usage-type=" + std::string(p.iUsageType == SCREEN_CONTENT_REAL_TIME ? "screen" : "camera") +
      " rate-control=" + std::to_string(int(p.iRCMode)) + " bitrate=" + std::to_string(p.iTargetBitrate) +
      " enable-frame-skip=" + (p.bEnableFrameSkip ? "true" : "false") + " gop-size=" + std::to_string(p.uiIntraPeriod) +
      " multi-thread=" + std::to_string(p.iMultipleThreadIdc) + " complexity=" + std::to_string(int(p.iComplexityMode)) +
      " deblocking=" + std::to_string(p.iLoopFilterDisableIdc) +
      " background-detection=" + (p.bEnableBackgroundDetection ? "true" : "false") +
      " adaptive-quantization=" + (p.bEnableAdaptiveQuant ? "true" : "false") +
      " scene-change-detection=" + (p.bEnableSceneChangeDetect ? "true" : "false") +
      " enable-denoise=" + (p.bEnableDenoise ? "true" : "false") + " qp-min=" + std::to_string(p.iMinQp) +
      " qp-max=" + std::to_string(p.iMaxQp) + " slice-mode=n-slices num-slices=1" +
      " ! fakesink name=sink sync=false signal-handoffs=true";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "gstreamer pipeline: %s\n", error ? error->message : "?");
    std::exit(1);
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  SinkCount sinkCount;
  g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &sinkCount);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, width,
                                      "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, kFrameRate, 1,
                                      nullptr);
  // Enough queued for the whole run, so pushing never waits on the encoder.
  g_object_set(src, "caps", caps, "max-bytes", guint64(0), "block", FALSE, nullptr);
  gst_caps_unref(caps);

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (int i = 0; i < count; ++i) {
    const NativeMediaSample& frame = frames[size_t(i) % frames.size()];
    // The frame's own bytes, not copied (the frames outlive the pipeline).
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(frame.payload->data()),
                                                    frame.payload->size(), 0, frame.payload->size(), nullptr, nullptr);
    GST_BUFFER_PTS(buffer) = GstClockTime(i) * GST_SECOND / kFrameRate;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / kFrameRate;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double cpu = CpuMs() - sinkCount.cpu0, wall = NowMs() - sinkCount.wall0;
  if (msg == nullptr || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    std::fprintf(stderr, "gstreamer pipeline failed\n");
    std::exit(1);
  }
  gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  if (sinkCount.units != count) {
    std::fprintf(stderr, "openh264enc gave %d units for %d frames\n", sinkCount.units, count);
    std::exit(1);
  }
  const int timed = std::max(1, count - 1);
  return {cpu / timed, wall / timed, sinkCount.bytes / timed};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace velmora::capture::softwareencoder

int main(int argc, char** argv) {
  using namespace velmora::capture::softwareencoder;
  gst_init(&argc, &argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
  const int width = 1920, height = 1080;
  std::vector<velmora::capture::NativeMediaSample> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(testing::ScreenFrame(width, height, i));
  velmora::capture::Session session;
  session.targetWidth = width;
  session.targetHeight = height;
  session.targetFrameRate = kFrameRate;
  const SEncParamExt params = OurParams(session, width, height);

  // This encoder with its own settings (size-limited slices), and with one
  // slice per picture as openh264enc codes them.
  std::vector<double> ours, oneSlice, theirs, ratios, oneSliceRatios;
  Measure lastOurs, lastOneSlice, lastTheirs;
  for (int r = 0; r < rounds; ++r) {
    lastOurs = RunOurs(frames, session, count, true);
    lastTheirs = RunGStreamer(frames, params, count);
    lastOneSlice = RunOurs(frames, session, count, false);
    ours.push_back(lastOurs.cpuMs);
    oneSlice.push_back(lastOneSlice.cpuMs);
    theirs.push_back(lastTheirs.cpuMs);
    ratios.push_back(lastOurs.cpuMs / lastTheirs.cpuMs);
    oneSliceRatios.push_back(lastOneSlice.cpuMs / lastTheirs.cpuMs);
    std::printf("round %d: this encoder %.2f ms CPU/frame (%.2f ms wall, %.0f bytes), one slice %.2f ms, openh264enc "
                "%.2f ms CPU/frame (%.2f ms wall, %.0f bytes), ratio %.3f, one-slice ratio %.3f\n",
                r + 1, lastOurs.cpuMs, lastOurs.wallMs, lastOurs.bytes, lastOneSlice.cpuMs, lastTheirs.cpuMs,
                lastTheirs.wallMs, lastTheirs.bytes, ratios.back(), oneSliceRatios.back());
    std::fflush(stdout);
  }
  std::printf("%dx%d BGRX, %d fps, %d bit/s, %d frames per round, %d rounds; settings: usage %d, rc %d, gop %u, "
              "threads %d, complexity %d, slices of at most %d bytes (openh264enc has no size-limited slices: one "
              "slice there)\n",
              width, height, kFrameRate, params.iTargetBitrate, count, rounds, int(params.iUsageType),
              int(params.iRCMode), params.uiIntraPeriod, params.iMultipleThreadIdc, int(params.iComplexityMode),
              int(kSliceSizeLimit));
  const double ratio = Median(ratios);
  std::printf("CPU per frame over all threads, medians: this encoder %.2f ms, one slice %.2f ms, openh264enc %.2f ms\n",
              Median(ours), Median(oneSlice), Median(theirs));
  std::vector<double> bytesRatios;
  bytesRatios.push_back(lastOurs.bytes / lastTheirs.bytes);
  bytesRatios.push_back(lastOneSlice.bytes / lastTheirs.bytes);
  std::printf("output bytes per frame, last round: this encoder %.0f, one slice %.0f, openh264enc %.0f "
              "(this/openh264enc %.3f, one slice/openh264enc %.3f)\n",
              lastOurs.bytes, lastOneSlice.bytes, lastTheirs.bytes, bytesRatios[0], bytesRatios[1]);
  std::printf("ratio this/openh264enc %.3f (at most 1.00: %s); one-slice ratio %.3f\n", ratio,
              ratio <= 1.0 ? "met" : "MISSED", Median(oneSliceRatios));
  return ratio <= 1.0 ? 0 : 2;
}
