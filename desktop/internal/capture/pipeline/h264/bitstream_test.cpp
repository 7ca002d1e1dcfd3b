#include "internal/capture/pipeline/h264/bitstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/temp_dir.h"
#include "internal/capture/pipeline/h264/h264_test_tools.h"
#include "internal/capture/pipeline/h264/parameter_cache.h"

namespace velmora::capture::h264 {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

std::vector<Bytes> Copies(const std::vector<ByteView>& units) {
  std::vector<Bytes> out;
  for (ByteView u : units) out.emplace_back(u.begin(), u.end());
  return out;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(H264Split, AnnexBUnits) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<Bytes> want;
  } cases[] = {
      {"sps pps idr, mixed start codes",
       B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}),
       {B({0x67, 0x42}), B({0x68, 0xce}), B({0x65, 0x88})}},
      {"leading junk ignored, adjacent codes give no empty unit",
       B({0xaa, 0xbb, 0, 0, 1, 0, 0, 1, 0x09, 0xf0}),
       {B({0x09, 0xf0})}},
      {"zero before a 3-byte code belongs to the code", B({0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x41}),
       {B({0x41, 0x9a}), B({0x41})}},
      {"start code alone", B({0, 0, 0, 1}), {}},
      {"code too close to the end is not one", B({0x65, 0, 0, 1}), {}},
      {"no start code", B({0x65, 0x88, 0x84, 0x00}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Copies(SplitH264AnnexB(c.payload)), c.want) << c.name;
  }
}

TEST(H264Split, AvccUnits) {
  Bytes avcc = B({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 3, 0x68, 0xce, 0x38});
  auto ok = SplitH264AVCC(avcc);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Copies(*ok), (std::vector<Bytes>{B({0x67, 0x42}), B({0x68, 0xce, 0x38})}));
  for (const Bytes& bad : {B({}), B({0, 0, 0, 2, 0x67, 0x42, 0xff}), B({0, 0, 0, 0}), B({0, 0, 0, 5, 0x65}),
                           B({0, 0, 1})}) {
    EXPECT_FALSE(SplitH264AVCC(bad).has_value());
  }
}

TEST(H264Inspect, Summaries) {
  struct Case {
    const char* name;
    Bytes payload;
    H264BitstreamSummary want;
  } cases[] = {
      {"empty", B({}), {}},
      {"annex-b sps pps idr",
       B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}),
       {.byteLength = 17, .annexB = true, .nalUnits = 3, .hasSPS = true, .hasPPS = true, .hasIDR = true}},
      {"avcc sps pps", B({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 3, 0x68, 0xce, 0x38}),
       {.byteLength = 13, .avcc = true, .nalUnits = 2, .hasSPS = true, .hasPPS = true}},
      {"start code alone is one unit of type 0", B({0, 0, 0, 1}), {.byteLength = 4, .nalUnits = 1}},
      {"avcc unit with a stray byte", B({0, 0, 0, 2, 0x67, 0x42, 0xff}), {.byteLength = 7, .nalUnits = 1}},
      {"start-code pattern wins when avcc fails", B({0, 0, 0, 7, 0x41, 0, 0, 1, 0x9a, 0x9b}),
       {.byteLength = 10, .annexB = true, .nalUnits = 1}},
      {"opening 4-byte start code wins over an exact avcc run", B({0, 0, 0, 1, 0x09}),
       {.byteLength = 5, .annexB = true, .nalUnits = 1, .hasAUD = true}},
      {"avcc run with an invalid nal header reads as annex-b", B({0, 0, 0, 6, 0x80, 0, 0, 1, 0x9a, 0x9b}),
       {.byteLength = 10, .annexB = true, .nalUnits = 1}},
      {"aud in annex-b", B({0, 0, 0, 1, 0x09, 0xf0}), {.byteLength = 6, .annexB = true, .nalUnits = 1, .hasAUD = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InspectH264Bitstream(c.payload, H264Form::kUnknown), c.want) << c.name;
  }
  // Of an unknown producer, a unit of 256 to 511 bytes has a length that
  // begins with 00 00 01; the run is still read, normalised and searched as AVCC.
  Bytes idr260 = B({0, 0, 1, 4, 0x65});
  idr260.resize(4 + 260, 0x9a);
  Bytes avcc = B({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xce});
  avcc.insert(avcc.end(), idr260.begin(), idr260.end());
  H264BitstreamSummary s = InspectH264Bitstream(avcc, H264Form::kUnknown);
  EXPECT_TRUE(s.avcc);
  EXPECT_FALSE(s.annexB);
  EXPECT_EQ(s.nalUnits, 3);
  EXPECT_TRUE(s.hasSPS && s.hasPPS && s.hasIDR);
  EXPECT_TRUE(ExtractH264ParameterSets(avcc, H264Form::kUnknown).complete);
  Bytes normalized = std::move(NormalizeH264Bitstream(avcc, H264Form::kUnknown).bytes).TakeBuffer();
  ASSERT_EQ(normalized.size(), avcc.size());
  EXPECT_EQ(Bytes(normalized.end() - 264, normalized.end()),
            Concat({B({0, 0, 0, 1}), Bytes(idr260.begin() + 4, idr260.end())}));
}

// Payloads that read both ways come out in the form their producer declares.
TEST(H264Inspect, TheDeclaredFormDecides) {
  // Annex-B whose first start code and NAL header, 00 00 01 67, also read as
  // the length 359 of a unit that fills the remaining 359 of its 363 bytes.
  Bytes sps = B({0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe8});
  Bytes pps = B({0x68, 0xce, 0x3c, 0x80});
  Bytes annexB = Concat({B({0, 0, 1}), sps, B({0, 0, 1}), pps, B({0, 0, 1, 0x65, 0x88, 0x84})});
  annexB.resize(363, 0x9a);
  const Bytes idr(annexB.begin() + 22, annexB.end());
  ASSERT_TRUE(SplitH264AVCC(annexB).has_value());

  // Length-prefixed units of 256 to 511 bytes, as OpenH264's slices come out
  // with length prefixes: every length begins with 00 00 01.
  Bytes slice1 = B({0x65, 0x88});
  slice1.resize(300, 0x9a);
  Bytes slice2 = B({0x65, 0x00, 0x9a});
  slice2.resize(511, 0x7b);
  Bytes avcc = testing::ToAvcc({ByteView(slice1), ByteView(slice2)});
  ASSERT_FALSE(SplitH264AnnexB(avcc).empty());

  struct Case {
    const char* name;
    const Bytes& payload;
    H264Form form;
    H264BitstreamSummary want;
    std::vector<Bytes> units;  // as normalisation leaves them
  } cases[] = {
      {"annex-b that chains as lengths", annexB, H264Form::kAnnexB,
       {.byteLength = 363, .annexB = true, .nalUnits = 3, .hasSPS = true, .hasPPS = true, .hasIDR = true},
       {sps, pps, idr}},
      {"length-prefixed slices of 256 to 511 bytes", avcc, H264Form::kAvcc,
       {.byteLength = int64_t(avcc.size()), .avcc = true, .nalUnits = 2, .hasIDR = true},
       {slice1, slice2}},
      // A payload that does not hold its declared form is one unit of neither.
      {"annex-b declared, no start code", slice1, H264Form::kAnnexB, {.byteLength = 300, .nalUnits = 1, .hasIDR = true},
       {}},
      {"avcc declared, lengths do not cover", sps, H264Form::kAvcc,
       {.byteLength = 9, .nalUnits = 1, .hasSPS = true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InspectH264Bitstream(c.payload, c.form), c.want);
    NormalizedH264 n = NormalizeH264Bitstream(c.payload, c.form);
    EXPECT_EQ(Copies(SplitH264AnnexB(n.bytes.view())), c.units);
    EXPECT_EQ(n.bytes.owned(), c.form == H264Form::kAvcc && c.want.avcc);
    H264ParameterSets sets = ExtractH264ParameterSets(c.payload, c.form);
    EXPECT_EQ(sets.complete, c.want.hasSPS && c.want.hasPPS);
  }
  H264ParameterSets sets = ExtractH264ParameterSets(annexB, H264Form::kAnnexB);
  EXPECT_EQ(sets.sps, std::vector<Bytes>{sps});
  EXPECT_EQ(sets.pps, std::vector<Bytes>{pps});
}

TEST(H264Normalize, AvccIsRebuiltAndAnnexBKeptAsIs) {
  Bytes avcc = B({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 3, 0x68, 0xce, 0x38});
  NormalizedH264 n = NormalizeH264Bitstream(avcc, H264Form::kUnknown);
  EXPECT_TRUE(n.bytes.owned());
  EXPECT_EQ(Bytes(n.bytes.view().begin(), n.bytes.view().end()),
            B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0x38}));
  EXPECT_TRUE(n.summary.annexB);
  EXPECT_TRUE(n.summary.avcc);
  EXPECT_EQ(n.summary.nalUnits, 2);
  EXPECT_EQ(n.summary.byteLength, 13);

  for (const Bytes& same : {B({0, 0, 1, 0x65, 0x88}), B({0x65, 0x88}), B({})}) {
    NormalizedH264 kept = NormalizeH264Bitstream(same, H264Form::kUnknown);
    EXPECT_FALSE(kept.bytes.owned());
    EXPECT_EQ(kept.bytes.view().data(), same.data());
    EXPECT_EQ(kept.bytes.view().size(), same.size());
  }
}

TEST(H264ParameterSets, ExtractAndPrepend) {
  Bytes au = B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x68, 0xcf, 0, 0, 1, 0x65, 0x88});
  H264ParameterSets sets = ExtractH264ParameterSets(au, H264Form::kUnknown);
  EXPECT_TRUE(sets.complete);
  EXPECT_EQ(sets.sps, std::vector<Bytes>{B({0x67, 0x42})});
  EXPECT_EQ(sets.pps, (std::vector<Bytes>{B({0x68, 0xce}), B({0x68, 0xcf})}));
  EXPECT_NE(sets.sps[0].data(), au.data() + 4);  // copies, not views

  EXPECT_TRUE(ExtractH264ParameterSets(B({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xce}), H264Form::kUnknown).complete);  // AVCC fallback
  H264ParameterSets none = ExtractH264ParameterSets(B({0x67, 0x42, 0x68}), H264Form::kUnknown);  // neither form: no one-unit fallback
  EXPECT_TRUE(none.sps.empty());
  EXPECT_FALSE(none.complete);

  Bytes idr = B({0, 0, 1, 0x65, 0x88});
  H264Bytes out = PrependH264ParameterSetsAnnexB(idr, {B({0x67, 0x42}), B({})}, {B({0x68, 0xce})});
  EXPECT_EQ(std::move(out).TakeBuffer(), B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}));
  H264Bytes unchanged = PrependH264ParameterSetsAnnexB(idr, {B({0x67, 0x42})}, {});
  EXPECT_FALSE(unchanged.owned());
  EXPECT_EQ(unchanged.view().data(), idr.data());
  EXPECT_FALSE(PrependH264ParameterSetsAnnexB({}, {B({0x67})}, {B({0x68})}).owned());
}

TEST(H264ParameterSetCache, RepairsIdrPerHandle) {
  H264ParameterSetCache cache;
  Bytes idr = B({0, 0, 0, 1, 0x65, 0x88});
  // Nothing cached yet: the IDR passes as it is.
  RepairedH264 first = cache.Repair("windows-runtime:a", idr);
  EXPECT_FALSE(first.recoveredParameterSets);
  EXPECT_EQ(first.bytes.view().data(), idr.data());

  Bytes withSets = B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88});
  EXPECT_FALSE(cache.Repair("windows-runtime:a", withSets).recoveredParameterSets);

  RepairedH264 repaired = cache.Repair("windows-runtime:a", idr);
  EXPECT_TRUE(repaired.recoveredParameterSets);
  EXPECT_TRUE(repaired.summary.hasSPS && repaired.summary.hasPPS && repaired.summary.hasIDR);
  EXPECT_EQ(std::move(repaired.bytes).TakeBuffer(), withSets);

  // Another handle has its own entry; a non-IDR unit is never touched.
  EXPECT_FALSE(cache.Repair("windows-runtime:b", idr).recoveredParameterSets);
  EXPECT_FALSE(cache.Repair("windows-runtime:a", B({0, 0, 0, 1, 0x41, 0x9a})).recoveredParameterSets);
  // An IDR with only an SPS lacks the PPS and takes the cached pair.
  EXPECT_TRUE(cache.Repair("windows-runtime:a", B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}))
                  .recoveredParameterSets);
}

// Streams of a real encoder pass through normalisation and repair as the
// ingest path runs them, and ffmpeg decodes every frame without a complaint,
// also when decoding starts at a later key frame whose parameter sets only
// the repair supplied.
class H264RealStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not on PATH";
  }

  // 50 frames of a moving test picture with an IDR every 10 frames.
  std::string Encode(const std::string& name) {
    std::string out = File(name);
    auto r = testing::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=640x360:rate=25", "-frames:v", "50", "-c:v", "libx264", "-preset",
                           "veryfast", "-g", "10", "-sc_threshold", "0", "-bf", "0", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // Runs every payload through normalisation and repair and writes two files:
  // the whole stream, and the stream from its second key frame on.
  void Pipe(const std::vector<Bytes>& payloads, bool wantAvcc) {
    const H264Form form = wantAvcc ? H264Form::kAvcc : H264Form::kAnnexB;
    H264ParameterSetCache cache;
    std::vector<Bytes> out;
    std::vector<bool> keyframe;
    int recovered = 0;
    for (const Bytes& p : payloads) {
      NormalizedH264 n = NormalizeH264Bitstream(p, form);
      EXPECT_EQ(n.summary.avcc, wantAvcc);
      EXPECT_TRUE(n.summary.annexB);
      RepairedH264 r = cache.Repair("windows-runtime:test", n.bytes.view());
      recovered += r.recoveredParameterSets;
      keyframe.push_back(r.summary.hasIDR);
      if (r.summary.hasIDR) {
        EXPECT_TRUE(r.summary.hasSPS && r.summary.hasPPS);
      }
      out.push_back(std::move(r.bytes).TakeBuffer());
    }
    EXPECT_EQ(recovered, 4);  // key frames 10, 20, 30, 40
    size_t second = 1;
    while (second < keyframe.size() && !keyframe[second]) ++second;
    ASSERT_EQ(second, 10u);
    ASSERT_TRUE(testing::WriteBytes(whole_, Concat(out)));
    ASSERT_TRUE(testing::WriteBytes(tail_, Concat(std::vector<Bytes>(out.begin() + second, out.end()))));
  }

  void ExpectDecodes(const std::string& file, int64_t frames) {
    testing::DecodeReport d = testing::Decode(file);
    EXPECT_EQ(d.errors, "") << file;
    EXPECT_EQ(d.frames, frames) << file;
  }

  std::string File(const std::string& name) const { return base::JoinPath(dir_.path(), name); }

  base::TempDir dir_{"velmora-h264"};
  std::string whole_ = File("whole.h264");
  std::string tail_ = File("tail.h264");
};

TEST_F(H264RealStreams, AnnexBWithParameterSetsOnlyAtTheStart) {
  std::vector<Bytes> units = testing::AccessUnits(Encode("x264.h264"));
  ASSERT_EQ(units.size(), 50u);
  // Keep the parameter sets only in the first access unit, as an encoder that
  // sends them once does.
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < units.size(); ++i) {
    std::vector<ByteView> kept;
    for (ByteView u : SplitH264AnnexB(units[i])) {
      uint8_t t = NalUnitType(u);
      if (i == 0 || (t != kNalSps && t != kNalPps)) kept.push_back(u);
    }
    Bytes annexB;
    for (ByteView u : kept) {
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), u.begin(), u.end());
    }
    payloads.push_back(annexB);
  }
  // Without the repair the later key frames cannot be decoded on their own.
  ASSERT_TRUE(testing::WriteBytes(tail_, Concat(std::vector<Bytes>(payloads.begin() + 10, payloads.end()))));
  EXPECT_NE(testing::Decode(tail_).errors, "");

  Pipe(payloads, /*wantAvcc=*/false);
  ExpectDecodes(whole_, 50);
  ExpectDecodes(tail_, 40);
}

// The SPS and PPS of an MP4's avcC record (the parameter sets of a
// length-prefixed stream travel there, not in the packets).
std::vector<Bytes> AvccRecordParameterSets(const Bytes& mp4) {
  std::vector<Bytes> sets;
  const uint8_t tag[] = {'a', 'v', 'c', 'C'};
  auto it = std::search(mp4.begin(), mp4.end(), std::begin(tag), std::end(tag));
  if (it == mp4.end()) return sets;
  size_t p = size_t(it - mp4.begin()) + 4 + 5;  // version, profile, compatibility, level, length size
  auto readSets = [&](size_t count) {
    for (size_t i = 0; i < count && p + 2 <= mp4.size(); ++i) {
      size_t n = size_t(mp4[p]) << 8 | mp4[p + 1];
      p += 2;
      if (p + n > mp4.size()) return;
      sets.emplace_back(mp4.begin() + p, mp4.begin() + p + n);
      p += n;
    }
  };
  if (p >= mp4.size()) return sets;
  readSets(mp4[p++] & 0x1f);
  if (p >= mp4.size()) return sets;
  readSets(mp4[p++]);
  return sets;
}

TEST_F(H264RealStreams, LengthPrefixedFromMp4) {
  std::string mp4 = Encode("x264.mp4");
  std::vector<Bytes> packets = testing::AccessUnits(mp4);
  ASSERT_EQ(packets.size(), 50u);
  auto file = base::ReadFile(mp4);
  ASSERT_TRUE(file.ok());
  const Bytes fileBytes(file->begin(), file->end());
  std::vector<Bytes> sets = AvccRecordParameterSets(fileBytes);
  ASSERT_EQ(sets.size(), 2u);
  // The first access unit carries the parameter sets in front, as an
  // encoder's first length-prefixed output does.
  std::vector<Bytes> payloads = packets;
  Bytes head = testing::ToAvcc({sets[0], sets[1]});
  payloads[0].insert(payloads[0].begin(), head.begin(), head.end());

  Pipe(payloads, /*wantAvcc=*/true);
  ExpectDecodes(whole_, 50);
  ExpectDecodes(tail_, 40);
}

}  // namespace
}  // namespace velmora::capture::h264
