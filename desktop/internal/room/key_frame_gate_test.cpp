#include "internal/room/key_frame_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::room {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x42};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xce};
const std::vector<uint8_t> kIdr = {0, 0, 1, 0x65, 0x88};
const std::vector<uint8_t> kDelta = {0, 0, 0, 1, 0x41, 0x9a};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KeyFrameGate, SelfContainedSamples) {
  struct Case {
    const char* mime;
    std::vector<uint8_t> sample;
    bool want;
  };
  const Case cases[] = {
      {"video/H264", Cat({kSps, kPps, kIdr}), true},
      {"video/h264", Cat({kIdr}), false},         // an IDR whose parameter sets never came
      {"video/H264", Cat({kSps, kPps, kDelta}), false},
      {"video/H264", {}, false},
      {"video/VP8", {0x10, 0x02}, true},
      {"video/VP8", {0x11, 0x02}, false},
      {"audio/opus", {0xfc}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSelfContainedSample(c.mime, c.sample), c.want) << c.mime << " size " << c.sample.size();
  }
}

// Bound video starts at its first key frame; deltas before it are dropped and
// the key frame is asked for again each second it does not come.
TEST(KeyFrameGate, DropsDeltasUntilAKeyFrameAndRepeatsTheRequest) {
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  KeyFrameGate gate("video/H264", [&] { return now; });
  EXPECT_TRUE(gate.Admit(kDelta).pass);  // not armed: nothing held back
  EXPECT_TRUE(gate.Arm());
  auto v = gate.Admit(kDelta);
  EXPECT_FALSE(v.pass);
  EXPECT_FALSE(v.requestKeyFrame);
  now += 1100ms;
  v = gate.Admit(kDelta);
  EXPECT_FALSE(v.pass);
  EXPECT_TRUE(v.requestKeyFrame);
  now += 100ms;
  EXPECT_FALSE(gate.Admit(kDelta).requestKeyFrame);
  EXPECT_TRUE(gate.Admit(Cat({kSps, kPps, kIdr})).pass);
  EXPECT_TRUE(gate.Admit(kDelta).pass);
  EXPECT_EQ(gate.Dropped(), 3);
  // A new binding waits again.
  EXPECT_TRUE(gate.Arm());
  EXPECT_FALSE(gate.Admit(kDelta).pass);
}

TEST(KeyFrameGate, AudioIsNeverHeld) {
  KeyFrameGate gate("audio/opus");
  EXPECT_FALSE(gate.Arm());
  EXPECT_TRUE(gate.Admit(std::vector<uint8_t>{0xfc, 0xff, 0xfe}).pass);
}

}  // namespace
}  // namespace velmora::room
