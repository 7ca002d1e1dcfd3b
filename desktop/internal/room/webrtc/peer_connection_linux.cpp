/*
 * Sends encoded samples through a GStreamer pipeline in which each stream has its own appsrc and
 * payloader, linked into one shared webrtcbin. PeerConnection builds the pipeline, adds streams
 * and data channels, and runs the offer and answer exchange by waiting on webrtcbin's promises; a
 * Sender then pushes buffers into its appsrc. A successful SetLocal or SetRemoteAnswer refreshes
 * what the streaming threads use: the mids written into packets and the table that rewrites
 * retransmission SSRCs. Negotiation, pipeline lifetime, mids and connection state have separate
 * locks, so that callbacks need not wait for a negotiation.
 */
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/rtp/rtp.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/base/strings.h"
#include "internal/room/webrtc/abs_send_time.h"
#include "internal/room/webrtc/peer_connection.h"
#include "internal/room/webrtc/rtx_ssrcs.h"

namespace velmora::room {

// Adds an entry at each m= line and fills it when the section's a=mid follows. A section without a
// mid keeps an empty entry, so positions stay equal to m-line indexes, which ApplyMidLocked relies
// on.
std::vector<std::string> SdpMids(const std::string& sdp) {
  std::vector<std::string> mids;
  std::istringstream in(sdp);
  std::string line;
  bool inMedia = false;
  while (std::getline(in, line)) {
    // getline splits at the newline only; the carriage return of SDP's CRLF would otherwise become
    // part of the mid.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      inMedia = true;
      mids.emplace_back();
    } else if (inMedia && line.rfind("a=mid:", 0) == 0) {
      mids.back() = line.substr(6);
    }
  }
  return mids;
}

// Works in two passes because a=bundle-only comes after the m= line it affects: the first notes
// which sections carry it, the second rewrites the port and drops the attribute. "m=video 0
// UDP/TLS/RTP/SAVPF 102" becomes "m=video 9 UDP/TLS/RTP/SAVPF 102", while a section with port 0
// but no bundle-only, which is a rejected one, keeps its 0. Output lines end in CRLF whatever the
// input used.
std::string WithoutBundleOnly(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // Find the m-sections that say bundle-only.
  std::vector<bool> bundleOnly;
  for (const auto& l : lines) {
    if (l.rfind("m=", 0) == 0) bundleOnly.push_back(false);
    else if (l == "a=bundle-only" && !bundleOnly.empty()) bundleOnly.back() = true;
  }
  std::string out;
  size_t section = 0;
  bool current = false;
  for (auto l : lines) {
    if (l.rfind("m=", 0) == 0) {
      // Both passes count the same m= lines, so there is an entry for each section.
      current = bundleOnly[section++];
      auto sp = l.find(' ');
      // The match includes both spaces, so only a port of exactly 0 right after the media name is
      // replaced.
      if (current && sp != std::string::npos && l.compare(sp, 3, " 0 ") == 0) l.replace(sp, 3, " 9 ");
    } else if (current && l == "a=bundle-only") {
      continue;
    }
    out += l;
    out += "\r\n";
  }
  return out;
}

namespace {

// The work is done once per process and its outcome kept in failure, so later callers get the same
// error without a second attempt.
base::Error InitGStreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = std::string("gstreamer init: ") + (err ? err->message : "unknown error");
      if (err) g_error_free(err);
      return;
    }
    // Looking the elements up here turns a missing plugin into an error that names it, before any
    // connection is built. nicesrc is on the list because webrtcbin does its ICE through the
    // libnice elements.
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "rtpvp8pay", "rtpopuspay", "fakesink", "nicesrc"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        failure = std::string("gstreamer element ") + name + " is missing";
        return;
      }
      gst_object_unref(f);
    }
  });
  return failure.empty() ? base::Error() : base::Error::New(failure);
}

// "k=v;k=v" into caps fields.
void AddFmtp(GstCaps* caps, const std::string& fmtp) {
  // Items without an equals sign or with an empty key are skipped. "minptime=10; stereo=1" gives
  // two string fields, with the space before the second key removed. A field that the caps already
  // have is overwritten.
  std::istringstream in(fmtp);
  std::string item;
  while (std::getline(in, item, ';')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    if (key.empty()) continue;
    gst_caps_set_simple(caps, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
}

// True when some interface other than loopback is up with an IP address.
bool HasNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed the answer is true, so Init leaves the ICE agent's own
  // choice of addresses alone.
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    found = i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6;
  }
  freeifaddrs(list);
  return found;
}

// The profile and level caps fields for an SDP profile-level-id (hex), so the
// payloader accepts the stream the offer announces.
void AddH264ProfileLevel(GstCaps* caps, const std::string& fmtp) {
  auto at = fmtp.find("profile-level-id=");
  // Without the parameter 42e01f is assumed. It splits into profile 0x42, constraints 0xe0 and
  // level 0x1f: bit 0x40 is set, which makes it constrained-baseline, and 31 is written as "3.1".
  // A level of 40 is written as plain "4". A profile that is not in the list leaves the profile
  // field out of the caps.
  std::string plid = at == std::string::npos ? "42e01f" : fmtp.substr(at + 17, 6);
  unsigned long v = std::strtoul(plid.c_str(), nullptr, 16);
  unsigned profile = (v >> 16) & 0xff, constraints = (v >> 8) & 0xff, level = v & 0xff;
  const char* name = profile == 0x42 ? ((constraints & 0x40) ? "constrained-baseline" : "baseline")
                     : profile == 0x4d ? "main"
                     : profile == 0x64 ? "high"
                                       : nullptr;
  if (name) gst_caps_set_simple(caps, "profile", G_TYPE_STRING, name, nullptr);
  if (level > 0) {
    std::string l = std::to_string(level / 10);
    if (level % 10) l += "." + std::to_string(level % 10);
    gst_caps_set_simple(caps, "level", G_TYPE_STRING, l.c_str(), nullptr);
  }
}

// Waits for a promise from webrtcbin and takes its reply (null when it
// replied without a structure, which is success for the set-description calls).
const GstStructure* WaitPromise(GstPromise* promise, bool* replied = nullptr) {
  // Blocks until the promise is settled. The reply belongs to the promise, so callers have to read
  // what they need before dropping their reference. The replied flag tells a reply without a
  // structure from no reply at all, as both return null.
  bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  if (replied) *replied = ok;
  return ok ? gst_promise_get_reply(promise) : nullptr;
}

// Gives the error text of a reply, or an empty string when it has no error field; callers test for
// emptiness. A null reply counts as an error here, so SetLocal and SetRemote deal with that case
// before they call.
std::string ReplyError(const GstStructure* reply) {
  if (!reply) return "no reply";
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    // The structure hands out a copy of the error, which is why it is freed below.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
  }
  return {};
}

// Takes over the caller's references to the appsrc and the transceiver and adds its own on the
// pipeline, so all three stay alive if the sender outlives the connection's Close. The probe on
// the appsrc's source pad is how keyframe requests reach it.
class Sender final : public RtcMediaSender {
 public:
  Sender(GstElement* pipeline, GstElement* appsrc, GstWebRTCRTPTransceiver* transceiver, std::string kind)
      : pipeline_(GST_ELEMENT(gst_object_ref(pipeline))), appsrc_(appsrc), transceiver_(transceiver), kind_(std::move(kind)) {
    GstPad* pad = gst_element_get_static_pad(appsrc_, "src");
    probe_ = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Sender::OnUpstreamEvent, this, nullptr);
    gst_object_unref(pad);
  }
  ~Sender() override {
    GstPad* pad = gst_element_get_static_pad(appsrc_, "src");
    // The probe carries a plain pointer to this object, so it is taken off before anything is
    // released.
    gst_pad_remove_probe(pad, probe_);
    gst_object_unref(pad);
    gst_object_unref(appsrc_);
    gst_object_unref(transceiver_);
    gst_object_unref(pipeline_);
  }

  // Running time is the clock less the pipeline's base time: a clock at 12 s with a base time of
  // 10 s gives 2 s. Without a clock, or at or before the base time, the result is 0.
  int64_t RunningTimeNs() const override {
    GstClock* clock = gst_element_get_clock(pipeline_);
    if (!clock) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline_);
    return now > base ? int64_t(now - base) : 0;
  }

  void OnKeyFrameRequest(std::function<void()> callback) override {
    // The probe reads the callback on a streaming thread, so both sides take the lock.
    std::lock_guard lock(mu_);
    onKeyFrame_ = std::move(callback);
  }

  base::Error Push(const uint8_t* data, std::size_t size, int64_t ptsNs, int64_t durationNs,
                   std::optional<RtcAudioLevel> level) override {
    // Stop has already given the appsrc its end of stream, after which it takes no buffers.
    if (stopped_) return base::Error::New("webrtc sender is stopped");
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    // The sample is copied, so the caller may reuse its memory once Push returns.
    gst_buffer_fill(buf, 0, data, size);
    // The payloader's audio level extension writes the level it finds here
    // into the packet made of this buffer.
    if (level && kind_ == "audio") gst_buffer_add_audio_level_meta(buf, level->dBovDown, level->voice);
    GST_BUFFER_PTS(buf) = ptsNs >= 0 ? GstClockTime(ptsNs) : GST_CLOCK_TIME_NONE;
    // Decode time equal to presentation time suits only streams without reordered frames, that is
    // without B-frames.
    GST_BUFFER_DTS(buf) = GST_BUFFER_PTS(buf);
    GST_BUFFER_DURATION(buf) = durationNs > 0 ? GstClockTime(durationNs) : GST_CLOCK_TIME_NONE;
    // The push takes ownership of the buffer even when it fails, so neither path releases it.
    GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
    if (ret != GST_FLOW_OK) return base::Error::New(std::string("webrtc sender push: ") + gst_flow_get_name(ret));
    return {};
  }

  std::string Mid() const override {
    gchar* mid = nullptr;
    // The property yields a copy, or null as long as webrtcbin has not assigned a mid.
    g_object_get(transceiver_, "mid", &mid, nullptr);
    std::string out = mid ? mid : "";
    g_free(mid);
    return out;
  }

  std::string Kind() const override { return kind_; }

  void Stop() override {
    // The exchange lets only the first call through, so end of stream is sent once. The flag is
    // set before the transceiver changes, so new calls to Push and SetActive already turn back.
    if (stopped_.exchange(true)) return;
    g_object_set(transceiver_, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    gst_app_src_end_of_stream(GST_APP_SRC(appsrc_));
  }

  void SetActive(bool active) override {
    if (stopped_) return;
    g_object_set(transceiver_, "direction",
                 active ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY : GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                 nullptr);
  }

 private:
  static GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    // webrtcbin turns the far end's PLI and FIR requests into this upstream event.
    if (event && gst_video_event_is_force_key_unit(event)) {
      auto* sender = static_cast<Sender*>(self);
      // The callback is copied out and run without the lock, so it may itself call
      // OnKeyFrameRequest without a deadlock.
      std::function<void()> cb;
      {
        std::lock_guard lock(sender->mu_);
        cb = sender->onKeyFrame_;
      }
      if (cb) cb();
    }
    return GST_PAD_PROBE_OK;
  }

  GstElement* pipeline_;
  GstElement* appsrc_;
  gulong probe_ = 0;
  std::mutex mu_;
  std::function<void()> onKeyFrame_;
  GstWebRTCRTPTransceiver* transceiver_;
  std::string kind_;
  std::atomic<bool> stopped_{false};
};

// The RTP header extensions every stream offers, with one id each across the
// bundle: the m-section's mid (the far end routes bundled packets by it),
// the sound's level (audio only), transport-wide sequence numbers and the
// absolute send time.
constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
// The number in the field name is the extension's id in the SDP and in the packets;
// OnRequestExtension receives it as its id argument.
constexpr const char* kMidExtmapField = "extmap-1";
constexpr const char* kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr const char* kAudioLevelExtmapField = "extmap-2";
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kTwccExtmapField = "extmap-3";
constexpr const char* kAbsSendTimeExtmapField = "extmap-4";

class PeerConnection;

// A stream's transceiver and the mid extension its payloader writes with.
struct MidStream {
  // Not owned: the connection owns this object through midStreams_.
  PeerConnection* pc = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // Null until the payloader asks for the mid extension.
  GstRTPHeaderExtension* ext = nullptr;
  ~MidStream() {
    if (ext) gst_object_unref(ext);
    if (transceiver) gst_object_unref(transceiver);
  }
};

// Where two locks are needed, mu_ is taken before midMu_. The static callbacks do not take mu_:
// they run on GStreamer's threads, and a method may be holding it while it waits for a promise
// that such a thread has to answer.
class PeerConnection final : public RtcPeerConnection {
 public:
  explicit PeerConnection(Handlers handlers) : handlers_(std::move(handlers)) {}

  ~PeerConnection() override {
    // The pipeline has to stop before the members go, because its signal handlers and probes hold
    // plain pointers to this object and to entries of midStreams_.
    Close();
    for (GstWebRTCDataChannel* channel : channels_) gst_object_unref(channel);
  }

  base::Error CreateDataChannel(const std::string& label, bool ordered, int maxRetransmits) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("webrtc peer connection is closed");
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, gboolean(ordered), nullptr);
    if (maxRetransmits >= 0) gst_structure_set(options, "max-retransmits", G_TYPE_INT, maxRetransmits, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel) return base::Error::New("webrtc: cannot create the data channel " + label);
    // The signal returned a reference of our own, which the destructor gives back after Close.
    channels_.push_back(channel);
    return {};
  }

  base::Error Init(const std::string& name) {
    pipeline_ = gst_pipeline_new(name.c_str());
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return base::Error::New("webrtc: cannot create webrtcbin");
    // All m-sections share one transport, so the far end has to tell the streams apart by what the
    // packets say, such as their mid and SSRC.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // From here the bin owns webrtcbin, and webrtc_ is a borrowed pointer that is valid as long as
    // the pipeline is. Close therefore clears both together.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // The ICE agent leaves loopback out; on a machine with nothing else (a
    // loopback-only test namespace) it is the one way to reach a local server.
    if (!HasNonLoopbackAddress()) {
      GObject* ice = nullptr;
      g_object_get(webrtc_, "ice-agent", &ice, nullptr);
      // The signal is looked up first, since emitting one that the agent's type does not have only
      // draws a GLib warning.
      if (ice && g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(ice)) != 0) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      }
      if (ice) g_object_unref(ice);
    }
    // Encoded samples go out the moment they arrive. They are pushed in real
    // time already; webrtcbin's clock syncs before the network would hold
    // each one until the clock passes its timestamp plus the pipeline's
    // latency (about one frame).
    g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(&PeerConnection::OnElementAdded), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&PeerConnection::OnIceCandidate), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&PeerConnection::OnConnectionState), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&PeerConnection::OnPadAdded), this);
    // The handlers are connected before the start so that the first state changes are not missed.
    // On failure Create drops the object, and the destructor takes the pipeline down.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return base::Error::New("webrtc: pipeline does not start");
    }
    return {};
  }

  // Builds appsrc, payloader and webrtcbin pad into one chain and returns the Sender that feeds
  // it. The elements are linked and the extension handler connected while both are still stopped,
  // and only then are they started; a payloader that ran earlier could ask for its extensions with
  // no one there to answer.
  base::Result<std::shared_ptr<RtcMediaSender>> AddSender(const RtcCodec& codec, const RtcSenderOptions& options) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("webrtc peer connection is closed");
    const std::string mime = base::ToLower(codec.mimeType);
    const char* payloader = nullptr;
    const char* encoding = nullptr;
    const char* media = nullptr;
    GstCaps* srcCaps = nullptr;
    int pt = 0;
    if (mime == "video/h264") {
      payloader = "rtph264pay", encoding = "H264", media = "video", pt = 102;
      srcCaps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                    G_TYPE_STRING, "au", nullptr);
      AddH264ProfileLevel(srcCaps, codec.fmtp);
    } else if (mime == "video/vp8") {
      payloader = "rtpvp8pay", encoding = "VP8", media = "video", pt = 96;
      srcCaps = gst_caps_new_empty_simple("video/x-vp8");
    } else if (mime == "audio/opus") {
      payloader = "rtpopuspay", encoding = "OPUS", media = "audio", pt = 111;
      // An unset channel count is taken as stereo. The rate is fixed because Opus uses a 48 kHz
      // RTP clock whatever the sound was sampled at.
      int channels = codec.channels > 0 ? codec.channels : 2;
      srcCaps = gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels", G_TYPE_INT,
                                    channels, "rate", G_TYPE_INT, 48000, nullptr);
    } else {
      return base::Error::New("webrtc: codec " + codec.mimeType + " is unsupported");
    }
    // The number of streams added before shifts the payload type: Opus as the first stream gets
    // 111, and H.264 added after it gets 102 + 1 = 103. A failed call does not raise senders_, so
    // it uses up no offset.
    pt += int(senders_);

    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make(payloader, nullptr);
    if (!src || !pay) {
      if (src) gst_object_unref(src);
      if (pay) gst_object_unref(pay);
      gst_caps_unref(srcCaps);
      return base::Error::New("webrtc: cannot create the payloader");
    }
    // Push stamps the buffers itself, so the source adds no times of its own. With block off a
    // push does not wait for room, even when 8 MiB are queued.
    g_object_set(src, "caps", srcCaps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "max-bytes", guint64(8 * 1024 * 1024), "block", FALSE, nullptr);
    gst_caps_unref(srcCaps);
    // A fixed SSRC, written into the offer, lets the far end match the packets
    // to their m-section.
    guint ssrc = g_random_int();
    // The same payload type and SSRC go into the offer's caps below; if the two differed, the far
    // end could not match the packets to the m-section.
    g_object_set(pay, "pt", guint(pt), "ssrc", ssrc, nullptr);
    // An interval of -1 repeats SPS and PPS with every IDR frame, so a viewer who joins late can
    // start at any of them.
    if (mime == "video/h264") g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
    // 1200 bytes leave room for the SRTP, UDP and IP overhead below the usual 1500-byte path
    // limit.
    if (mime != "audio/opus") g_object_set(pay, "mtu", guint(1200), nullptr);

    // What the offer advertises for this stream.
    GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media, "encoding-name",
                                           G_TYPE_STRING, encoding, "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT,
                                           codec.clockRate > 0 ? codec.clockRate : (mime == "audio/opus" ? 48000 : 90000),
                                           nullptr);
    if (mime == "audio/opus") {
      // Opus is announced with two channels even for mono sound, as its RTP format demands; the
      // real layout is told by the stereo parameters.
      gst_caps_set_simple(rtpCaps, "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                          "useinbandfec", G_TYPE_STRING, "1", nullptr);
      // stereo says what this side would like to receive, sprop-stereo what it is likely to send.
      if (options.stereo) gst_caps_set_simple(rtpCaps, "stereo", G_TYPE_STRING, "1", "sprop-stereo", G_TYPE_STRING, "1", nullptr);
      if (options.dtx) gst_caps_set_simple(rtpCaps, "usedtx", G_TYPE_STRING, "1", nullptr);
      g_object_set(pay, "dtx", gboolean(options.dtx), nullptr);
    }
    // Coming after the defaults, the codec's own parameters win: useinbandfec=0 in fmtp replaces
    // the 1 set above.
    AddFmtp(rtpCaps, codec.fmtp);
    rtcpFeedback(rtpCaps, media);
    gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);

    gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
    // Asking for a sink pad makes webrtcbin provide the stream's transceiver, which is then read
    // back from the pad.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    bool linked = gst_element_link(src, pay) && sink && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
    gst_object_unref(paySrc);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (sink) g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (sink) gst_object_unref(sink);
    if (!linked || !transceiver) {
      gst_caps_unref(rtpCaps);
      if (transceiver) gst_object_unref(transceiver);
      return base::Error::New("webrtc: cannot link the stream to webrtcbin");
    }
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtpCaps,
                 nullptr);
    {
      auto stream = std::make_unique<MidStream>();
      stream->pc = this;
      // A second reference for the MidStream; the one obtained from the pad goes to the Sender.
      stream->transceiver = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver));
      std::lock_guard midLock(midMu_);
      // The handler keeps this raw pointer for as long as the payloader lives. Holding the entries
      // by unique_ptr keeps their addresses fixed when the vector grows.
      g_signal_connect(pay, "request-extension", G_CALLBACK(&PeerConnection::OnRequestExtension), stream.get());
      midStreams_.push_back(std::move(stream));
    }
    // Lost video packets are sent again on their own RTX stream when the
    // viewer's side asks (NACK): an IDR burst survives a dropped packet.
    if (std::string(media) == "video") g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_caps_unref(rtpCaps);
    // Elements added to a running pipeline do not start by themselves. The payloader goes first,
    // so that it is ready when the source begins to push.
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    ++senders_;
    // The bin owns the appsrc, so the Sender gets a reference of its own to release later.
    return std::shared_ptr<RtcMediaSender>(
        std::make_shared<Sender>(pipeline_, GST_ELEMENT(gst_object_ref(src)), transceiver, media));
  }

  // Gets an offer from webrtcbin, puts back the RTX SSRCs of earlier offers, sets the result as
  // the local description and returns its text. mu_ is held through both waits, so two
  // negotiations cannot interleave.
  base::Result<std::string> CreateOffer() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("webrtc peer connection is closed");
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    const GstStructure* reply = WaitPromise(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply && gst_structure_has_field(reply, "offer")) {
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    // The error text is copied before the promise is released, because the reply goes with it.
    std::string why = offer ? "" : ReplyError(reply);
    gst_promise_unref(promise);
    if (!offer) return base::Error::New("webrtc create offer: " + why);
    // The offer as webrtcbin drew it, with each stream's first RTX SSRC.
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    const std::string drawn = text ? text : "";
    g_free(text);
    // webrtcbin may draw new RTX SSRCs for a later offer. rtxSsrcs_ lives as long as the
    // connection and holds the first one for each media SSRC.
    const std::string kept = KeepRtxSsrcs(drawn, rtxSsrcs_);
    if (kept != drawn) {
      GstSDPMessage* msg = nullptr;
      gst_sdp_message_new(&msg);
      // On success the new description takes msg over, so it is freed only in the other branch. If
      // the edited text does not parse, webrtcbin's own offer is used as it stands.
      if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(kept.data()), guint(kept.size()), msg) == GST_SDP_OK) {
        gst_webrtc_session_description_free(offer);
        offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
      } else {
        gst_sdp_message_free(msg);
      }
    }
    return SetLocal(offer);
  }

  base::Error SetRemoteAnswer(const std::string& sdp) override {
    std::lock_guard lock(mu_);
    if (auto err = SetRemote(sdp, GST_WEBRTC_SDP_TYPE_ANSWER)) return err;
    // Stored only after webrtcbin has accepted the answer, so the table below is built from
    // descriptions that are in force.
    remoteSdp_ = sdp;
    // The local text has not changed, but webrtcbin may have given the transceivers their mids by
    // now.
    ApplyMids(localSdp_);
    rtxTable_.Set(RtxSsrcsByPayloadType(localSdp_, remoteSdp_));
    return {};
  }

  base::Result<std::string> AnswerOffer(const std::string& sdp) override {
    std::lock_guard lock(mu_);
    if (auto err = SetRemote(sdp, GST_WEBRTC_SDP_TYPE_OFFER)) return err;
    // Set before SetLocal runs, which builds the retransmission table from this offer and the new
    // answer.
    remoteSdp_ = sdp;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    const GstStructure* reply = WaitPromise(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply && gst_structure_has_field(reply, "answer")) {
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
    std::string why = answer ? "" : ReplyError(reply);
    gst_promise_unref(promise);
    if (!answer) return base::Error::New("webrtc create answer: " + why);
    return SetLocal(answer);
  }

  // Not behind mu_: that lock is held while webrtcbin works out a description,
  // which under load takes long, and the caller is the signalling connection's
  // reader, which must not wait for it (an answer queued behind a candidate
  // would). webrtcbin keeps candidates that come early itself.
  base::Error AddIceCandidate(int mlineIndex, const std::string& candidate) override {
    // Holding this lock during the emission keeps Close from taking the pipeline away in the
    // middle of it.
    std::lock_guard lock(lifeMu_);
    if (!webrtc_) return base::Error::New("webrtc peer connection is closed");
    // A negative index means that the candidate named no m-line; it is passed on as 0.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mlineIndex < 0 ? 0 : mlineIndex), candidate.c_str());
    return {};
  }

  std::string ConnectionState() const override {
    std::lock_guard lock(stateMu_);
    return state_;
  }

  // Shuts down in two steps. Setting closed_ under mu_ waits for a negotiation in progress and
  // turns later ones away; then the pointers are taken out under lifeMu_, so a later
  // AddIceCandidate finds null. A second call returns at once.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    GstElement* pipeline = nullptr;
    {
      std::lock_guard lock(lifeMu_);
      pipeline = pipeline_;
      pipeline_ = nullptr;
      webrtc_ = nullptr;
    }
    if (pipeline) {
      // Runs without any lock, because going to NULL waits for the streaming threads, and one of
      // them may be inside a callback. An element also has to be in this state before its last
      // reference is dropped.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }

 private:
  static void rtcpFeedback(GstCaps* caps, const char* media) {
    if (std::string(media) == "video") {
      // These let the far end report lost packets (NACK) and ask for a keyframe (PLI and FIR); the
      // keyframe requests come back as the event that Sender's probe looks for.
      gst_caps_set_simple(caps, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                          "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    // webrtcbin declares transport-cc feedback on every stream; the header
    // extension it relies on is declared with it, and the payloader (which
    // enables extensions named in its caps) writes the sequence numbers.
    gst_caps_set_simple(caps, kMidExtmapField, G_TYPE_STRING, kMidUri, kTwccExtmapField, G_TYPE_STRING, kTwccUri,
                        kAbsSendTimeExtmapField, G_TYPE_STRING, kAbsSendTimeUri, nullptr);
    if (std::string(media) == "audio") {
      // The level extension names its voice-activity flag, and the payloader
      // takes only caps that say it as the extension does: (direction, uri,
      // attributes).
      GValue entry = G_VALUE_INIT, array = G_VALUE_INIT;
      gst_value_array_init(&array, 3);
      for (const char* part : {"", kAudioLevelUri, "vad=on"}) {
        g_value_init(&entry, G_TYPE_STRING);
        g_value_set_string(&entry, part);
        gst_value_array_append_and_take_value(&array, &entry);
        // The array has taken the string over, so the value is only blanked, not unset;
        // g_value_init accepts nothing but a blank one.
        entry = G_VALUE_INIT;
      }
      gst_structure_take_value(gst_caps_get_structure(caps, 0), kAudioLevelExtmapField, &array);
    }
  }

  // The payloader asks for each extension its caps name. The mid extension
  // is made here, so that it can be told its m-section's mid (webrtcbin does
  // not set it), and so is the send time, which GStreamer does not offer.
  static GstRTPHeaderExtension* OnRequestExtension(GstElement*, guint id, const gchar* uri, gpointer data) {
    auto* stream = static_cast<MidStream*>(data);
    if (uri && std::string(uri) == kAbsSendTimeUri) {
      GstRTPHeaderExtension* ext = NewAbsSendTimeExtension();
      gst_rtp_header_extension_set_id(ext, id);
      return ext;
    }
    // Null leaves the extension to GStreamer, which has its own for the audio level and the
    // transport-wide sequence numbers.
    if (!uri || std::string(uri) != kMidUri) return nullptr;
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
    if (!ext) return nullptr;
    gst_rtp_header_extension_set_id(ext, id);
    std::lock_guard lock(stream->pc->midMu_);
    // The payloader may ask more than once, and the latest extension replaces the one held before.
    // One reference stays here; the other goes to the payloader with the return value.
    if (stream->ext) gst_object_unref(stream->ext);
    stream->ext = GST_RTP_HEADER_EXTENSION(gst_object_ref(ext));
    // A description may have been set before the payloader asked, so a mid that is already known
    // is written at once.
    stream->pc->ApplyMidLocked(*stream);
    return ext;
  }

  // Each stream's mid extension writes its transceiver's mid (the offer's
  // mid at its m-line until webrtcbin names one).
  void ApplyMidLocked(MidStream& stream) {
    // The caller holds midMu_. Before the payloader has asked for the extension there is nothing
    // to set; OnRequestExtension calls here again once it has.
    if (!stream.ext) return;
    gchar* mid = nullptr;
    guint mline = G_MAXUINT;
    g_object_get(stream.transceiver, "mid", &mid, "mlineindex", &mline, nullptr);
    std::string value = mid ? mid : "";
    g_free(mid);
    // G_MAXUINT means that no m-line is assigned yet. With local mids "0" and "1" and an m-line
    // index of 1, the stream gets "1". If no mid is found, the extension stays as it is.
    if (value.empty() && mline != G_MAXUINT && mline < localMids_.size()) value = localMids_[mline];
    if (!value.empty()) g_object_set(stream.ext, "mid", value.c_str(), nullptr);
  }

  void ApplyMids(const std::string& localSdp) {
    std::lock_guard lock(midMu_);
    localMids_ = SdpMids(localSdp);
    for (auto& stream : midStreams_) ApplyMidLocked(*stream);
  }

  // Takes ownership of desc and frees it whether or not webrtcbin accepts it, so the text is drawn
  // first. Only an accepted description reaches localSdp_, the mids and the retransmission table.
  // The caller holds mu_.
  base::Result<std::string> SetLocal(GstWebRTCSessionDescription* desc) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
    bool replied = false;
    const GstStructure* reply = WaitPromise(promise, &replied);
    // No reply is a failure, a reply without a structure is a success, and one with a structure
    // fails only if it carries an error.
    std::string why = !replied ? "interrupted" : reply ? ReplyError(reply) : "";
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    if (!why.empty()) return base::Error::New("webrtc set local description: " + why);
    localSdp_ = sdp;
    ApplyMids(localSdp_);
    rtxTable_.Set(RtxSsrcsByPayloadType(localSdp_, remoteSdp_));
    return sdp;
  }

  base::Error SetRemote(const std::string& sdp, GstWebRTCSDPType type) {
    // Checked here for both callers, SetRemoteAnswer and AnswerOffer, which hold mu_ but do not
    // look at closed_ themselves.
    if (closed_) return base::Error::New("webrtc peer connection is closed");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return base::Error::New("webrtc: the remote description does not parse");
    }
    // The description takes msg over, so freeing desc later releases both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    bool replied = false;
    const GstStructure* reply = WaitPromise(promise, &replied);
    std::string why = !replied ? "interrupted" : reply ? ReplyError(reply) : "";
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    if (!why.empty()) return base::Error::New("webrtc set remote description: " + why);
    return {};
  }

  // Reports elements added at any depth below the pipeline, which is how those that webrtcbin
  // creates for itself can be reached. They are told apart by the name of their factory.
  static void OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    const std::string name = GST_OBJECT_NAME(factory);
    if (name == "clocksync") g_object_set(element, "sync", FALSE, nullptr);
    else if (name == "nicesink") g_object_set(element, "sync", FALSE, "async", FALSE, nullptr);
    else if (name == "rtprtxsend") {
      // Its retransmissions leave with the RTX SSRC our offers named (see
      // rtx_ssrcs.h), whatever the retransmitter drew for the stream.
      if (GstPad* src = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, &PeerConnection::OnRetransmitterOutput, self, nullptr);
        gst_object_unref(src);
      }
    }
  }

  // Retransmissions are pushed one buffer at a time (lists carry only the
  // media), so a buffer probe sees every one.
  static GstPadProbeReturn OnRetransmitterOutput(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* pc = static_cast<PeerConnection*>(self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // The fixed RTP header is 12 bytes long and ends with the SSRC at offset 8, which is why only
    // four bytes are written back. A shorter buffer passes through untouched.
    uint8_t header[12];
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return GST_PAD_PROBE_OK;
    if (!pc->rtxTable_.Apply(header, sizeof header)) return GST_PAD_PROBE_OK;
    // This may swap the buffer for a copy and give up the old reference. The probe info has to be
    // pointed at the result, or the pad would go on with a buffer it no longer owns.
    buffer = gst_buffer_make_writable(buffer);
    gst_buffer_fill(buffer, 8, header + 8, 4);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
  }

  static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* pc = static_cast<PeerConnection*>(self);
    // Called without mu_, which another thread may be holding while it waits for a description.
    if (pc->handlers_.onIceCandidate && candidate) pc->handlers_.onIceCandidate(int(mline), candidate);
  }

  static void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer self) {
    auto* pc = static_cast<PeerConnection*>(self);
    GstWebRTCPeerConnectionState s;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    // Listed in the order of GStreamer's enum, so the state's number is the index; a value outside
    // it becomes "unknown".
    const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    std::string name = int(s) >= 0 && int(s) < 6 ? names[s] : "unknown";
    {
      std::lock_guard lock(pc->stateMu_);
      pc->state_ = name;
    }
    // The state is stored and its lock released first, so the handler can call ConnectionState and
    // sees the new value.
    if (pc->handlers_.onConnectionState) pc->handlers_.onConnectionState(name);
  }

  // Incoming streams (of an answered offer) are discarded.
  static void OnPadAdded(GstElement*, GstPad* pad, gpointer self) {
    auto* pc = static_cast<PeerConnection*>(self);
    // The sink pads that AddSender requests are announced here too and need no sink.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync, buffers are dropped as they arrive; without async, the new sink does not make
    // the running pipeline wait for a first buffer.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pc->pipeline_), sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_element_sync_state_with_parent(sink);
  }

  Handlers handlers_;
  // Held for whole negotiation steps, waits included, and while streams or channels are added;
  // closed_ and senders_ are changed under it too.
  std::mutex mu_;
  std::mutex lifeMu_;  // guards pipeline_ and webrtc_ going away in Close
  // Kept apart from mu_ so that reading the state does not wait for a negotiation.
  mutable std::mutex stateMu_;
  std::string state_ = "new";
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  // Counts the streams added and is not lowered when one stops, as it also sets the payload type
  // offset.
  std::size_t senders_ = 0;
  std::vector<GstWebRTCDataChannel*> channels_;  // under mu_
  std::mutex midMu_;  // guards midStreams_' extensions and localMids_
  std::vector<std::unique_ptr<MidStream>> midStreams_;
  // The local description's mids, indexed by m-line.
  std::vector<std::string> localMids_;
  std::map<uint32_t, uint32_t> rtxSsrcs_;  // media SSRC -> its first RTX SSRC (under mu_)
  std::string localSdp_, remoteSdp_;       // the latest descriptions set (under mu_)
  RtxSsrcTable rtxTable_;                  // read by the retransmitter's streaming thread
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<RtcPeerConnection>> RtcPeerConnection::Create(const std::string& name, Handlers handlers) {
  if (auto err = InitGStreamer()) return err;
  auto pc = std::make_unique<PeerConnection>(std::move(handlers));
  // On an error pc is destroyed on return, and its destructor closes whatever Init had built.
  if (auto err = pc->Init(name)) return err;
  return std::unique_ptr<RtcPeerConnection>(std::move(pc));
}

}  // namespace velmora::room
