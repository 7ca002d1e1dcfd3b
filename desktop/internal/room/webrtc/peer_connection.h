// One WebRTC peer connection over GStreamer's webrtcbin: send-only streams fed
// with already encoded samples (never re-encoded), offers and answers as SDP
// text, and trickled ICE candidates. Incoming streams of an answered offer are
// accepted and discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::room {

// A codec as the room client describes a local track.
struct RtcCodec {
  std::string mimeType;  // "video/H264", "video/VP8", "audio/opus"
  int clockRate = 0;
  int channels = 0;
  std::string fmtp;  // SDP format parameters, "k=v;k=v"
};

struct RtcSenderOptions {
  bool stereo = true;  // audio
  bool dtx = false;    // audio
};

// An audio packet's level for the RTP audio level extension (RFC 6464):
// -dBov from 0 to 127, and the voice activity flag.
struct RtcAudioLevel {
  uint8_t dBovDown = 127;
  bool voice = false;
};

// Feeds one send-only stream. Thread-safe.
class RtcMediaSender {
 public:
  virtual ~RtcMediaSender() = default;
  // One encoded sample (an H.264 access unit in Annex B, a VP8 frame or an
  // Opus packet) at its presentation time on the stream's own clock. An
  // audio packet's level, when given, goes out in its RTP packet's audio
  // level extension.
  [[nodiscard]] virtual base::Error Push(const uint8_t* data, std::size_t size, int64_t ptsNs, int64_t durationNs,
                                         std::optional<RtcAudioLevel> level = std::nullopt) = 0;
  // The m-section's mid once an offer was made, else empty.
  virtual std::string Mid() const = 0;
  virtual std::string Kind() const = 0;  // "video" or "audio"
  // The connection's running time now: where a stream that starts now begins.
  virtual int64_t RunningTimeNs() const = 0;
  // Called (on a streaming thread) when the far end asks for a keyframe.
  virtual void OnKeyFrameRequest(std::function<void()> callback) = 0;
  // Stops sending (the stream's transceiver becomes inactive at the next offer).
  virtual void Stop() = 0;
  // Holds the stream back (inactive at the next offer) or lets it send again
  // (send-only at the next offer), keeping its transceiver and m-line for a
  // later track of the same codec. Does nothing once stopped.
  virtual void SetActive(bool active) = 0;
};

class RtcPeerConnection {
 public:
  struct Handlers {
    // A local candidate: its m-line index and "candidate:..." text.
    std::function<void(int mlineIndex, const std::string& candidate)> onIceCandidate;
    // "new", "connecting", "connected", "disconnected", "failed", "closed".
    std::function<void(const std::string& state)> onConnectionState;
  };

  [[nodiscard]] static base::Result<std::unique_ptr<RtcPeerConnection>> Create(const std::string& name, Handlers handlers);
  virtual ~RtcPeerConnection() = default;

  [[nodiscard]] virtual base::Result<std::shared_ptr<RtcMediaSender>> AddSender(const RtcCodec& codec,
                                                                              const RtcSenderOptions& options) = 0;
  // A data channel negotiated in band (an m=application section in the next
  // offer); maxRetransmits below 0 leaves it reliable. Incoming messages are
  // discarded.
  [[nodiscard]] virtual base::Error CreateDataChannel(const std::string& label, bool ordered, int maxRetransmits) = 0;
  // Makes an offer and sets it as the local description.
  [[nodiscard]] virtual base::Result<std::string> CreateOffer() = 0;
  [[nodiscard]] virtual base::Error SetRemoteAnswer(const std::string& sdp) = 0;
  // Sets the remote offer, makes the answer and sets it as the local description.
  [[nodiscard]] virtual base::Result<std::string> AnswerOffer(const std::string& sdp) = 0;
  [[nodiscard]] virtual base::Error AddIceCandidate(int mlineIndex, const std::string& candidate) = 0;
  virtual std::string ConnectionState() const = 0;
  virtual void Close() = 0;
};

// The offer as a peer that does not know "bundle-only" needs it: m-sections
// with port 0 that are bundle-only get the placeholder port 9 instead.
std::string WithoutBundleOnly(const std::string& sdp);

// The mid of each m-section of an SDP text, in order.
std::vector<std::string> SdpMids(const std::string& sdp);

}  // namespace velmora::room
