/*
 * Pins down the publisher state's JSON form and the identity of the two not-ready errors. The JSON
 * tests go through VisitFields, so a key that is renamed, moved or dropped there shows up as a
 * changed string or a failed round trip. The error tests compare objects rather than messages.
 */
#include "internal/capture/model/publisher_state.h"

#include <gtest/gtest.h>

#include "internal/base/json_record_testing.h"
#include "internal/base/json_text.h"

namespace velmora::capture {
namespace {

TEST(NativePublisherState, EmptyStateWritesEveryKeyInOrder) {
  // The inherited statistics are mixed in among the state's own keys: videoProducerBackend comes
  // right after videoProducerId. The order follows VisitFields, not the struct layout.
  EXPECT_EQ(base::WriteJson(base::ToJson(NativePublisherState{})),
            R"({"sessionId":"","state":"","adapter":"","transportState":"","roomName":"","liveKitUrl":"",)"
            R"("sessionBound":false,"roomBound":false,"contextBound":false,"transportAllocated":false,)"
            R"("videoEncoderBackend":"","audioEncoderBackend":"","videoFeedFormat":"","audioFeedFormat":"",)"
            R"("videoEncodedReady":false,"audioEncodedReady":false,"videoProducerId":"","videoProducerBackend":"",)"
            R"("videoProducerState":"","audioProducerId":"","audioProducerBackend":"","audioProducerState":"",)"
            R"("runtimeReady":false,"observedVideoFrames":0,"observedAudioFrames":0,"lastVideoSampleAt":"",)"
            R"("lastAudioSampleAt":"","lastVideoFormat":"","lastAudioFormat":"","lastVideoWidth":0,)"
            R"("lastVideoHeight":0,"lastVideoStride":0,"helperLogPath":"","backendLastError":"",)"
            R"("debugVideoGeometry":"","debugAudioPath":"","publishedVideoSamples":0,)"
            R"("lastPublishedVideoSampleAt":"","lastError":"","readyToPublish":false,"requiresNativeFrames":false})");
}

TEST(NativePublisherState, RoundTripsEveryField) {
  auto s = base::FilledRecord<NativePublisherState>();
  s.requiresNativeFrames = true;
  // A negative number checks that the sign survives the trip through JSON.
  s.lastVideoStride = -1;

  auto back = base::RoundTrip(s);
  // Stops the test here on failure, before *back is read without a value.
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(NativePublisherState, NotReadyErrorsKeepIdentity) {
  const base::Error& notReady = ErrNativePublisherNotReady();
  const base::Error& awaiting = ErrNativePublisherAwaitingEncodedSamples();
  EXPECT_EQ(notReady.message(), "desktop native publisher is not ready");
  EXPECT_EQ(awaiting.message(), "native publisher is connected but runtime is not producing publishable encoded samples yet");
  EXPECT_TRUE(ErrNativePublisherNotReady().SameAs(notReady));
  // Wrapping adds a prefix to the message, yet Is still finds the error inside.
  EXPECT_TRUE(base::Error::Wrap("prepare: ", awaiting).Is(ErrNativePublisherAwaitingEncodedSamples()));
  EXPECT_FALSE(awaiting.Is(notReady));
  // The same text in a new error object does not match.
  EXPECT_FALSE(base::Error::New("desktop native publisher is not ready").Is(notReady));
}

}  // namespace
}  // namespace velmora::capture
