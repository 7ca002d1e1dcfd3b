/*
 * Checks the conversion against hand-worked values, then runs the real extension through
 * GStreamer's own write call and compares the bytes with clock readings taken on either side.
 */
#include "internal/room/webrtc/abs_send_time.h"

#include <gtest/gtest.h>

namespace velmora::room {
namespace {

TEST(AbsSendTime, SecondsInSixPointEighteenFixedPointWrappingAt64) {
  // 65,250,000 us is 1.25 s past the wrap: bit 18 for the second, bit 16 for the quarter.
  struct Case {
    int64_t micros;
    uint32_t want;
  } cases[] = {
      {0, 0},
      {1'000'000, 1u << 18},
      {1'500'000, 3u << 17},
      {63'999'999, 0xffffff},  // just below the wrap
      {64'000'000, 0},
      {65'250'000, (1u << 18) | (1u << 16)},
      {-5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsSendTime24(c.micros), c.want) << c.micros;
}

TEST(AbsSendTime, WritesThreeBytesOfTheClock) {
  gst_init(nullptr, nullptr);
  GstRTPHeaderExtension* ext = NewAbsSendTimeExtension();
  // Sinking the floating reference makes the test the owner, which the unref at the end relies on.
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, 4);
  EXPECT_STREQ(gst_rtp_header_extension_get_uri(ext), kAbsSendTimeUri);
  GstBuffer* buffer = gst_buffer_new();
  guint8 data[3] = {};
  const uint32_t before = AbsSendTime24(g_get_monotonic_time());
  EXPECT_EQ(gst_rtp_header_extension_write(ext, buffer, GST_RTP_HEADER_EXTENSION_ONE_BYTE, buffer, data, sizeof data), 3);
  const uint32_t after = AbsSendTime24(g_get_monotonic_time());
  const uint32_t written = (uint32_t(data[0]) << 16) | (uint32_t(data[1]) << 8) | data[2];
  // The bounds mean something only if the value did not wrap between the two readings.
  if (before <= after) {
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
  }
  gst_buffer_unref(buffer);
  gst_object_unref(ext);
}

}  // namespace
}  // namespace velmora::room
