// The publisher's progress record, shared by both publisher transports, the
// helper protocol and the capture session service; the producer statistics
// that the media bridge keeps per runtime handle and that the publisher state
// carries; and the two not-ready errors that callers tolerate and retry.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace velmora::capture {

// What the media bridge counts per runtime handle. JSON keys are the field
// names, always written, in this order.
struct NativeProducerRuntimeStats {
  bool runtimeReady = false;
  int64_t observedVideoFrames = 0;
  int64_t observedAudioFrames = 0;
  std::string videoProducerBackend;
  std::string audioProducerBackend;
  std::string videoProducerState;
  std::string audioProducerState;
  std::string lastVideoSampleAt;
  std::string lastAudioSampleAt;
  std::string lastVideoFormat;
  std::string lastAudioFormat;
  int64_t lastVideoWidth = 0;
  int64_t lastVideoHeight = 0;
  int64_t lastVideoStride = 0;
  std::string backendLastError;
  std::string debugVideoGeometry;
  std::string debugAudioPath;

  bool operator==(const NativeProducerRuntimeStats&) const = default;
};

template <typename V>
void VisitFields(V& v, NativeProducerRuntimeStats& r) {
  v("runtimeReady", r.runtimeReady);
  v("observedVideoFrames", r.observedVideoFrames);
  v("observedAudioFrames", r.observedAudioFrames);
  v("videoProducerBackend", r.videoProducerBackend);
  v("audioProducerBackend", r.audioProducerBackend);
  v("videoProducerState", r.videoProducerState);
  v("audioProducerState", r.audioProducerState);
  v("lastVideoSampleAt", r.lastVideoSampleAt);
  v("lastAudioSampleAt", r.lastAudioSampleAt);
  v("lastVideoFormat", r.lastVideoFormat);
  v("lastAudioFormat", r.lastAudioFormat);
  v("lastVideoWidth", r.lastVideoWidth);
  v("lastVideoHeight", r.lastVideoHeight);
  v("lastVideoStride", r.lastVideoStride);
  v("backendLastError", r.backendLastError);
  v("debugVideoGeometry", r.debugVideoGeometry);
  v("debugAudioPath", r.debugAudioPath);
}

// The publisher state carries every producer statistic (under the same keys)
// plus its own fields; JSON keys are the field names, always written, in the
// order below.
struct NativePublisherState : NativeProducerRuntimeStats {
  std::string sessionId;
  std::string state;
  std::string adapter;
  std::string transportState;
  std::string roomName;
  std::string liveKitUrl;
  bool sessionBound = false;
  bool roomBound = false;
  bool contextBound = false;
  bool transportAllocated = false;
  std::string videoEncoderBackend;
  std::string audioEncoderBackend;
  std::string videoFeedFormat;
  std::string audioFeedFormat;
  bool videoEncodedReady = false;
  bool audioEncodedReady = false;
  std::string videoProducerId;
  std::string audioProducerId;
  std::string helperLogPath;
  int64_t publishedVideoSamples = 0;
  std::string lastPublishedVideoSampleAt;
  std::string lastError;
  bool readyToPublish = false;
  bool requiresNativeFrames = false;

  // The producer statistics part.
  const NativeProducerRuntimeStats& stats() const { return *this; }
  NativeProducerRuntimeStats& stats() { return *this; }

  bool operator==(const NativePublisherState&) const = default;
};

template <typename V>
void VisitFields(V& v, NativePublisherState& r) {
  v("sessionId", r.sessionId);
  v("state", r.state);
  v("adapter", r.adapter);
  v("transportState", r.transportState);
  v("roomName", r.roomName);
  v("liveKitUrl", r.liveKitUrl);
  v("sessionBound", r.sessionBound);
  v("roomBound", r.roomBound);
  v("contextBound", r.contextBound);
  v("transportAllocated", r.transportAllocated);
  v("videoEncoderBackend", r.videoEncoderBackend);
  v("audioEncoderBackend", r.audioEncoderBackend);
  v("videoFeedFormat", r.videoFeedFormat);
  v("audioFeedFormat", r.audioFeedFormat);
  v("videoEncodedReady", r.videoEncodedReady);
  v("audioEncodedReady", r.audioEncodedReady);
  v("videoProducerId", r.videoProducerId);
  v("videoProducerBackend", r.videoProducerBackend);
  v("videoProducerState", r.videoProducerState);
  v("audioProducerId", r.audioProducerId);
  v("audioProducerBackend", r.audioProducerBackend);
  v("audioProducerState", r.audioProducerState);
  v("runtimeReady", r.runtimeReady);
  v("observedVideoFrames", r.observedVideoFrames);
  v("observedAudioFrames", r.observedAudioFrames);
  v("lastVideoSampleAt", r.lastVideoSampleAt);
  v("lastAudioSampleAt", r.lastAudioSampleAt);
  v("lastVideoFormat", r.lastVideoFormat);
  v("lastAudioFormat", r.lastAudioFormat);
  v("lastVideoWidth", r.lastVideoWidth);
  v("lastVideoHeight", r.lastVideoHeight);
  v("lastVideoStride", r.lastVideoStride);
  v("helperLogPath", r.helperLogPath);
  v("backendLastError", r.backendLastError);
  v("debugVideoGeometry", r.debugVideoGeometry);
  v("debugAudioPath", r.debugAudioPath);
  v("publishedVideoSamples", r.publishedVideoSamples);
  v("lastPublishedVideoSampleAt", r.lastPublishedVideoSampleAt);
  v("lastError", r.lastError);
  v("readyToPublish", r.readyToPublish);
  v("requiresNativeFrames", r.requiresNativeFrames);
}

// "desktop native publisher is not ready"
const base::Error& ErrNativePublisherNotReady();
// "native publisher is connected but runtime is not producing publishable encoded samples yet"
const base::Error& ErrNativePublisherAwaitingEncodedSamples();

}  // namespace velmora::capture
