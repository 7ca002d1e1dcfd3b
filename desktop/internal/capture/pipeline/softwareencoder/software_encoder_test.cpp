/*
 * Exercises the software encoder in three stages: the arithmetic that picks bitrate, frame rate
 * and size, then the conversion and scaling of raw pixels, then whole encoding runs. Hand-made
 * samples or generated screen frames go in, and encoded units are split into NAL units to find
 * their IDR pictures and slice sizes. A fresh encoder, a forced key frame and the end of an intra
 * period all show up as an IDR, so the encoder tests reason from the frame index at which one
 * appears. Where ffmpeg is installed, the joined units are also written to a temporary file and
 * read back by a decoder.
 */
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

#include <gtest/gtest.h>

#include <libyuv/convert.h>

#include <algorithm>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/pipeline/h264/bitstream.h"
#include "internal/capture/pipeline/h264/h264_test_tools.h"
#include "internal/capture/pipeline/h264/parameter_cache.h"
#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"

namespace velmora::capture::softwareencoder {
namespace {

using h264::Bytes;

// Nothing here checks that size, stride and payload agree, which lets the error tests build
// samples that contradict themselves.
NativeMediaSample RawSample(std::string format, int width, int height, int stride, Bytes pixels) {
  NativeMediaSample s;
  s.kind = "video";
  s.format = std::move(format);
  s.width = width;
  s.height = height;
  s.stride = stride;
  // Read before the move in the next statement, which would leave pixels empty and the length 0.
  s.byteLength = int64_t(pixels.size());
  s.payload = std::make_shared<const Bytes>(std::move(pixels));
  return s;
}

// A frame rate or bitrate of 0 stands for "not set": the encoder then falls back to 12 fps and to
// a bitrate chosen from the target size.
Session TargetSession(int64_t w, int64_t h, int64_t fps = 0, int64_t kbps = 0) {
  Session s;
  s.targetWidth = w;
  s.targetHeight = h;
  s.targetFrameRate = fps;
  s.targetBitrateKbps = kbps;
  return s;
}

// An explicit bitrate wins over the ladder: 1920x1080 alone gives 3,400,000 bit/s, but with 2500
// kbps it gives 2500 x 1000 = 2,500,000. The 800x500 and 960x500 cases differ only in width and
// land on different steps, which pins a boundary between them. A target of 0x0 takes the same
// 950,000 as the small size.
TEST(SoftwareEncoderSettings, BitrateLadderAndFrameRate) {
  struct Case {
    Session session;
    int64_t bits;
  } cases[] = {
      {TargetSession(1920, 1080), 3'400'000}, {TargetSession(1280, 720), 1'800'000},
      {TargetSession(800, 500), 950'000},     {TargetSession(960, 500), 1'250'000},
      {TargetSession(3840, 2160), 4'200'000}, {TargetSession(1920, 1080, 30, 2500), 2'500'000},
      {TargetSession(0, 0), 950'000},
      // Large bitrates stay exact in 64 bits instead of wrapping.
      {TargetSession(0, 0, 0, 3'000'000), 3'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SoftwareTargetBitrate(c.session), c.bits)
        << c.session.targetWidth << "x" << c.session.targetHeight << " " << c.session.targetBitrateKbps;
  }
  // Zero and negative rates both fall back to 12, while a positive rate such as 30 passes through.
  EXPECT_EQ(SoftwareFrameRate(TargetSession(0, 0, 0)), 12);
  EXPECT_EQ(SoftwareFrameRate(TargetSession(0, 0, -5)), 12);
  EXPECT_EQ(SoftwareFrameRate(TargetSession(0, 0, 30)), 30);
}

// Both sides shrink by the smaller of the two ratios, are cut to whole pixels and then lowered to
// even numbers. For 1366x768 into 1280x720 the width decides: 768 x 1280 / 1366 = 719.6, cut to
// 719, made even as 718. For 1921x1081 the height decides, and the width goes 1919.2, 1919, 1918.
// A side never drops below 2, and a source side of zero or less gives 0x0.
TEST(SoftwareEncoderSettings, FittingIntoTheTargetBox) {
  struct Case {
    int64_t w, h, tw, th;
    VideoSize want;
  } cases[] = {
      {1920, 1080, 1280, 720, {1280, 720}}, {1366, 768, 1280, 720, {1280, 718}},
      {1001, 501, 0, 0, {1000, 500}},       {1, 1, 0, 0, {2, 2}},
      {1921, 1081, 1920, 1080, {1918, 1080}}, {1280, 720, 1920, 1080, {1280, 720}},  // never scaled up
      {0, 1080, 1920, 1080, {0, 0}},        {1920, -1, 0, 0, {0, 0}},
      {3000, 100, 1500, 0, {3000, 100}},    // a box needs both sides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeSoftwareVideoDimensions(c.w, c.h, c.tw, c.th), c.want)
        << c.w << "x" << c.h << " into " << c.tw << "x" << c.th;
  }
}

TEST(SoftwareEncoderPictures, RawFormatsBecomeRgba) {
  // One row of two pixels plus two bytes of row padding.
  Bytes row = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99};
  // The stride of 10 shrinks to 8 because the two padding bytes are dropped, blue and red trade
  // places, and the fourth byte (4 and 8 here) is replaced by 255.
  auto bgra = RawVideoSampleToImage(RawSample("video/bgra8", 2, 1, 10, row));
  ASSERT_TRUE(bgra.ok()) << bgra.error().message();
  EXPECT_EQ(bgra->stride, 8);
  EXPECT_EQ(bgra->pixels, (Bytes{3, 2, 1, 255, 7, 6, 5, 255}));
  // The format name is matched after trimming and without regard to case. The channel order stays,
  // but the fourth byte still becomes 255.
  auto rgba = RawVideoSampleToImage(RawSample(" Video/RGBA8 ", 2, 1, 10, row));
  ASSERT_TRUE(rgba.ok());
  EXPECT_EQ(rgba->pixels, (Bytes{1, 2, 3, 255, 5, 6, 7, 255}));
  auto nrgba = RawVideoSampleToImage(RawSample("video/nrgba8", 2, 1, 10, row));
  ASSERT_TRUE(nrgba.ok());
  // This format already has the wanted layout, so its alpha, its stride and even its padding bytes
  // come through unchanged.
  EXPECT_EQ(nrgba->stride, 10);
  EXPECT_EQ(nrgba->pixels, row);
  auto packed = RawVideoSampleToImage(RawSample("video/bgra8", 2, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(packed.ok());  // stride 0 means width x 4
  EXPECT_EQ(packed->pixels, (Bytes{3, 2, 1, 255, 7, 6, 5, 255}));
}

// The payload must cover stride x height in full, padding of the last row included. At stride 12
// and two rows that is 24 bytes, so 23 fail although the pixels themselves end at byte 20. The
// unsupported-format message quotes the name as it was given, leading space included.
TEST(SoftwareEncoderPictures, RawFrameErrors) {
  struct Case {
    NativeMediaSample sample;
    std::string want;
  } cases[] = {
      {RawSample("video/bgra8", 0, 2, 0, Bytes(16)), "raw video sample dimensions are invalid"},
      {RawSample("video/bgra8", 2, -1, 0, Bytes(16)), "raw video sample dimensions are invalid"},
      // Rows shorter than their pixels would overlap and run past the payload.
      {RawSample("video/bgra8", 2, 2, 4, Bytes(16)), "raw video sample dimensions are invalid"},
      {RawSample("video/bgra8", 2, 2, 8, Bytes(15)), "raw video sample payload is truncated"},
      {RawSample("video/nrgba8", 2, 2, 12, Bytes(23)), "raw video sample payload is truncated"},
      {RawSample(" video/nv12", 2, 2, 8, Bytes(16)), "software video encoder does not support raw format \" video/nv12\""},
  };
  for (const auto& c : cases) {
    auto r = RawVideoSampleToImage(c.sample);
    // An ASSERT, so that error() is not asked of a result that holds a picture.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A sample without a payload object is reported like one that is too short.
  NativeMediaSample noPayload = RawSample("video/bgra8", 2, 2, 0, {});
  noPayload.payload.reset();
  EXPECT_EQ(RawVideoSampleToImage(noPayload).error().message(), "raw video sample payload is truncated");
}

// A target pixel takes the source pixel at x * sourceWidth / targetWidth, rounded down. Going from
// 4 to 2 columns picks 0 and 2; going from 4 to 6 picks 0, 0, 1, 2, 2, 3. The coordinates stored
// in the first two bytes make a wrong pick visible.
TEST(SoftwareEncoderPictures, NearestScaling) {
  // A 4x2 picture whose pixels hold their own coordinates.
  RgbaPicture src{4, 2, 16, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) src.pixels.insert(src.pixels.end(), {uint8_t(x), uint8_t(y), 7, 9});
  }
  RgbaPicture down = ResizeNRGBANearest(src, 2, 1);
  EXPECT_EQ(down.pixels, (Bytes{0, 0, 7, 9, 2, 0, 7, 9}));
  RgbaPicture up = ResizeNRGBANearest(src, 6, 4);
  ASSERT_EQ(up.pixels.size(), 6u * 4u * 4u);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      const uint8_t* px = up.pixels.data() + (y * 6 + x) * 4;
      EXPECT_EQ(px[0], x * 4 / 6);
      EXPECT_EQ(px[1], y * 2 / 4);
    }
  }
  // Taken before the move; an equal size hands the same buffer on, so the address must survive.
  const uint8_t* before = src.pixels.data();
  RgbaPicture same = ResizeNRGBANearest(std::move(src), 4, 2);
  EXPECT_EQ(same.pixels.data(), before);  // not copied
  // Target sides of zero or less are raised to 1, which keeps the division by the target size
  // defined.
  RgbaPicture empty = ResizeNRGBANearest(same, 0, -3);
  EXPECT_EQ(empty.width, 1);
  EXPECT_EQ(empty.height, 1);
}

// The converter reads the frame where it is and gives the planes that
// converting it to an RGBA picture, scaling that nearest-neighbour and
// converting the result would give.
TEST(SoftwareEncoderPictures, ConverterMatchesThePictureRoute) {
  struct Case {
    const char* format;
    int width, height, stride, toWidth, toHeight;
  } cases[] = {
      {"video/bgra8", 64, 48, 0, 64, 48},     {"video/bgra8", 67, 51, 0, 66, 50},
      {"video/rgba8", 1921, 1081, 0, 1918, 1080}, {" Video/NRGBA8", 40, 30, 200, 40, 30},
      {"video/bgra8", 90, 64, 400, 30, 22},   {"video/rgba8", 20, 10, 0, 64, 32},  // enlarged: rows repeat
  };
  // One converter serves all the cases, so buffers sized for one picture must also come out right
  // for the next, larger or smaller.
  I420FrameConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " " << c.width << "x" << c.height << " to " << c.toWidth << "x"
                                    << c.toHeight);
    NativeMediaSample sample = testing::ScreenFrame(c.width, c.height, 3);
    if (c.stride > 0) {
      // The same pixels with padding after each row.
      Bytes padded(size_t(c.stride) * size_t(c.height), 0xee);
      // The padding holds 0xee, so a reader that took the rows for packed would pull those bytes
      // into the picture and miss the expected planes.
      for (int y = 0; y < c.height; ++y) {
        std::copy_n(sample.payload->begin() + y * c.width * 4, c.width * 4, padded.begin() + y * c.stride);
      }
      sample = RawSample(c.format, c.width, c.height, c.stride, std::move(padded));
    }
    // Relabels the generated bytes without reordering them. Both routes read the same label, so
    // the comparison holds whichever channel is called red.
    sample.format = c.format;

    auto picture = RawVideoSampleToImage(sample);
    ASSERT_TRUE(picture.ok()) << picture.error().message();
    RgbaPicture scaled = ResizeNRGBANearest(std::move(*picture), c.toWidth, c.toHeight);
    // I420 holds one luma byte per pixel and a quarter as many bytes in each chroma plane: 66x50
    // gives 3300 + 825 + 825 = 4950. The division is exact because the target sides in the table
    // are even.
    const size_t luma = size_t(c.toWidth) * size_t(c.toHeight), chroma = luma / 4;
    Bytes want(luma + 2 * chroma);
    // libyuv names formats by little-endian word, so its ABGR is the byte order R, G, B, A in
    // memory, which is what the picture holds.
    libyuv::ABGRToI420(scaled.pixels.data(), scaled.stride, want.data(), c.toWidth, want.data() + luma,
                       c.toWidth / 2, want.data() + luma + chroma, c.toWidth / 2, c.toWidth, c.toHeight);

    auto layout = CheckRawVideoSample(sample);
    ASSERT_TRUE(layout.ok());
    auto planes = converter.Convert(sample, *layout, c.toWidth, c.toHeight);
    ASSERT_TRUE(planes.ok()) << planes.error().message();
    EXPECT_EQ(planes->yStride, c.toWidth);
    EXPECT_EQ(planes->uStride, c.toWidth / 2);
    EXPECT_EQ(Bytes(planes->y, planes->y + luma), Bytes(want.begin(), want.begin() + long(luma)));
    EXPECT_EQ(Bytes(planes->u, planes->u + chroma), Bytes(want.begin() + long(luma), want.end() - long(chroma)));
    EXPECT_EQ(Bytes(planes->v, planes->v + chroma), Bytes(want.end() - long(chroma), want.end()));
  }
  // Frames of a steady size reuse the planes.
  NativeMediaSample frame = testing::ScreenFrame(64, 48, 0);
  // The layout is written by hand here: 64 pixels x 4 bytes = a stride of 256.
  auto first = converter.Convert(frame, {RawPixelFormat::kBgra, 256}, 64, 48);
  auto second = converter.Convert(frame, {RawPixelFormat::kBgra, 256}, 64, 48);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->y, second->y);
  // An odd target width is refused, since 63 columns cannot be split into pairs that share a
  // chroma sample.
  EXPECT_EQ(converter.Convert(frame, {RawPixelFormat::kBgra, 256}, 63, 48).error().message(),
            "raw video sample dimensions are invalid");
}

// What one encoded access unit holds.
struct UnitInfo {
  bool idr = false;
  size_t largestSlice = 0;
};

// Type 1 is a slice of a non-IDR picture. Parameter sets and other NAL units do not count towards
// the largest slice, and an empty unit gives no IDR and a size of 0.
UnitInfo Describe(const Bytes& unit) {
  UnitInfo info;
  for (h264::ByteView nal : h264::SplitH264AnnexB(unit)) {
    uint8_t type = h264::NalUnitType(nal);
    if (type == h264::kNalIdr) info.idr = true;
    if (type == 1 || type == h264::kNalIdr) info.largestSlice = std::max(info.largestSlice, nal.size());
  }
  return info;
}

// Uses EXPECT because gtest's ASSERT macros can only return from void functions. A failure
// therefore yields a null pointer, which callers have to check before using the encoder.
std::unique_ptr<SoftwareVideoEncoder> MustCreate(const NativeMediaSample& first,
                                                                const Session& session, EncoderOptions options = {}) {
  auto encoder = WindowsOpenH264EncoderFactory(options).Create(first, session);
  EXPECT_TRUE(encoder.ok()) << encoder.error().message();
  return encoder.ok() ? std::move(*encoder) : nullptr;
}

TEST(SoftwareEncoder, FactoryNamesAndFormats) {
  WindowsOpenH264EncoderFactory factory;
  EXPECT_TRUE(factory.Available());
  EXPECT_EQ(factory.BackendName(), "software-openh264-screen-content");
  for (const char* f : {"video/bgra8", " VIDEO/RGBA8", "video/nrgba8"}) EXPECT_TRUE(factory.Supports(f)) << f;
  for (const char* f : {"video/h264", "bgra8", ""}) EXPECT_FALSE(factory.Supports(f)) << f;

  // The valid 1920x1080 target does not make up for a first frame of 0x0: the dimensions come from
  // the frame.
  auto bad = factory.Create(RawSample("video/bgra8", 0, 0, 0, {}), TargetSession(1920, 1080));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "software video encoder got invalid dimensions 0x0");

  auto encoder = MustCreate(testing::ScreenFrame(64, 48, 0), TargetSession(0, 0));
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->BackendName(), "software-openh264-screen-content");
  auto truncated = testing::ScreenFrame(64, 48, 1);
  // The payload still holds 48 rows, 64 x 48 x 4 = 12288 bytes, while 49 rows need 12544.
  truncated.height = 49;
  EXPECT_EQ(encoder->Encode(truncated, 64, 49).error().message(), "raw video sample payload is truncated");
  EXPECT_TRUE(encoder->Close().ok());
  EXPECT_TRUE(encoder->Close().ok());  // harmless twice
  // A closed encoder builds itself again on the next frame.
  auto unit = encoder->Encode(testing::ScreenFrame(64, 48, 1), 64, 48);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  EXPECT_TRUE(Describe(*unit).idr);
}

// A new OpenH264 encoder starts with an IDR picture, so IDRs show where the
// encoder was rebuilt.
TEST(SoftwareEncoder, RebuildsOnlyForNewSizeRateOrBitrate) {
  // Without a bitrate the session starts at the 1080p step of 3,400,000 bit/s, so the 2500 kbps
  // set later is a real change. Frame skipping is off because the size list at the end expects one
  // picture for each of the seven frames.
  Session session = TargetSession(1920, 1080, 30, 0);
  auto encoder = MustCreate(testing::ScreenFrame(1920, 1080, 0), session, {.frameSkip = false});
  ASSERT_TRUE(encoder);
  std::vector<Bytes> units;
  auto encode = [&](int w, int h, int i) {
    auto unit = encoder->Encode(testing::ScreenFrame(w, h, i), w, h);
    EXPECT_TRUE(unit.ok()) << unit.error().message();
    // A failed encode stores an empty unit, which counts as no IDR, and the test goes on to its
    // other checks.
    units.push_back(unit.ok() ? *unit : Bytes{});
    return Describe(units.back()).idr;
  };
  EXPECT_TRUE(encode(1920, 1080, 0));
  EXPECT_FALSE(encode(1920, 1080, 1));
  EXPECT_TRUE(encoder->Reconfigure(session).ok());
  EXPECT_FALSE(encode(1920, 1080, 2));  // same rate and bitrate: no rebuild
  session.targetBitrateKbps = 2500;
  EXPECT_TRUE(encoder->Reconfigure(session).ok());
  EXPECT_TRUE(encode(1920, 1080, 3));  // new bitrate: rebuilt at the same size
  EXPECT_TRUE(encode(1280, 720, 4));   // the source shrinks: rebuilt smaller
  EXPECT_FALSE(encode(1280, 720, 5));
  encode(1920, 1080, 6);  // grows back: scaled down into 1280x720 (the sizes below)

  // The IDR checks above have run by now; without ffmpeg only the check of the decoded sizes is
  // left out.
  if (!h264::testing::HaveFfmpeg()) return;
  base::TempDir dir("velmora-openh264");
  std::string file = base::JoinPath(dir.path(), "rebuilds.h264");
  Bytes all;
  for (const Bytes& u : units) all.insert(all.end(), u.begin(), u.end());
  ASSERT_TRUE(h264::testing::WriteBytes(file, all));
  auto sizes = h264::testing::Run({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=width,height",
                                   "-of", "csv=p=0", file});
  // The seventh entry is the point of this check: its source was 1920x1080 again, yet it decodes
  // as 1280x720, so growth alone does not enlarge the encoder.
  EXPECT_EQ(base::Split(base::TrimSpace(sizes.out), "\n"),
            (std::vector<std::string>{"1920,1080", "1920,1080", "1920,1080", "1920,1080", "1280,720", "1280,720",
                                      "1280,720"}));
}

TEST(SoftwareEncoder, IntraPeriodIsEightSecondsOfFramesAndAForcedKeyFrameComesNext) {
  // At 0 fps the encoder runs at 12 fps: an IDR every 96 frames. A key-frame
  // request makes the next frame one (two requests make one) and the period
  // starts again from it.
  auto encoder = MustCreate(testing::ScreenFrame(64, 48, 0), TargetSession(0, 0, 0), {.frameSkip = false});
  ASSERT_TRUE(encoder);
  std::vector<int> idrs;
  for (int i = 0; i < 200; ++i) {
    // Requested before frame 40 is encoded, so frame 40 itself becomes the key frame.
    if (i == 40) {
      encoder->ForceKeyFrame();
      encoder->ForceKeyFrame();
    }
    auto unit = encoder->Encode(testing::ScreenFrame(64, 48, i), 64, 48);
    ASSERT_TRUE(unit.ok()) << unit.error().message();
    if (Describe(*unit).idr) idrs.push_back(i);
  }
  // 8 seconds x 12 fps = 96 frames, and 40 + 96 = 136. Had the request not restarted the period,
  // an IDR would show at 96; had the second request stayed pending, one would show at 41. The next
  // regular one, 232, lies past the end of the run.
  EXPECT_EQ(idrs, (std::vector<int>{0, 40, 136}));
}

// 60 frames of dense 1080p screen content become a stream ffmpeg decodes
// fully, with every slice within the size limit; the same units pass the
// bitstream helpers in length-prefixed form and with their parameter sets
// only at the start.
TEST(SoftwareEncoder, SixtyScreenFramesAt1080p) {
  if (!h264::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not on PATH";
  Session session = TargetSession(1920, 1080, 30, 0);
  auto encoder = MustCreate(testing::ScreenFrame(1920, 1080, 0), session, {.frameSkip = false});
  ASSERT_TRUE(encoder);
  Bytes stream, repairedTail;
  // Lives across the whole loop, because it has to remember the parameter sets of frame 0 for
  // later units that arrive without them.
  h264::H264ParameterSetCache cache;
  size_t largestSlice = 0;
  for (int i = 0; i < 60; ++i) {
    auto unit = encoder->Encode(testing::ScreenFrame(1920, 1080, i), 1920, 1080);
    ASSERT_TRUE(unit.ok()) << unit.error().message();
    ASSERT_FALSE(unit->empty()) << "frame " << i;
    largestSlice = std::max(largestSlice, Describe(*unit).largestSlice);
    stream.insert(stream.end(), unit->begin(), unit->end());

    std::vector<h264::ByteView> nals;
    for (h264::ByteView nal : h264::SplitH264AnnexB(*unit)) {
      uint8_t t = h264::NalUnitType(nal);
      // Keeps SPS and PPS in the first unit only, so later IDR pictures depend on the cache. The
      // views point into the unit's bytes and are used up before it goes out of scope.
      if (i == 0 || (t != h264::kNalSps && t != h264::kNalPps)) nals.push_back(nal);
    }
    Bytes avcc = h264::testing::ToAvcc(nals);
    h264::NormalizedH264 normalized = h264::NormalizeH264Bitstream(avcc, h264::H264Form::kAvcc);
    EXPECT_TRUE(normalized.summary.avcc);
    h264::RepairedH264 repaired = cache.Repair("windows-runtime:openh264", normalized.bytes.view());
    // At 30 fps the eight-second period is 240 frames, so it brings no IDR of its own after frame
    // 0 in this run; the check applies to one that arises otherwise.
    if (i > 0 && repaired.summary.hasIDR) {
      EXPECT_TRUE(repaired.recoveredParameterSets);
    }
    Bytes out = std::move(repaired.bytes).TakeBuffer();
    repairedTail.insert(repairedTail.end(), out.begin(), out.end());
  }
  EXPECT_LE(largestSlice, size_t(kSliceSizeLimit));
  // Without this, a stream in which no slice was recognised would satisfy the limit above with a
  // size of 0.
  EXPECT_GT(largestSlice, 0u);

  base::TempDir dir("velmora-openh264");
  std::string file = base::JoinPath(dir.path(), "screen.h264");
  std::string rebuilt = base::JoinPath(dir.path(), "rebuilt.h264");
  ASSERT_TRUE(h264::testing::WriteBytes(file, stream));
  ASSERT_TRUE(h264::testing::WriteBytes(rebuilt, repairedTail));
  for (const std::string& f : {file, rebuilt}) {
    h264::testing::DecodeReport d = h264::testing::Decode(f);
    EXPECT_EQ(d.errors, "") << f;
    EXPECT_EQ(d.frames, 60) << f;
  }
}

// The provider's pull path encodes while the engine's sync reconfigures.
TEST(SoftwareEncoder, EncodeAndReconfigureFromTwoThreads) {
  // The bitrate cycles through 300, 400 and 500 kbps, so successive calls ask for a real change.
  // How many land between two frames depends on scheduling, so only success is checked, not the
  // content of the units.
  Session session = TargetSession(320, 240, 15, 0);
  auto encoder = MustCreate(testing::ScreenFrame(320, 240, 0), session);
  ASSERT_TRUE(encoder);
  std::thread sync([&] {
    for (int i = 0; i < 20; ++i) {
      Session next = session;
      next.targetBitrateKbps = 300 + (i % 3) * 100;
      EXPECT_TRUE(encoder->Reconfigure(next).ok());
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto unit = encoder->Encode(testing::ScreenFrame(320, 240, i), 320, 240);
    // EXPECT rather than ASSERT: returning early would destroy a thread that has not been joined,
    // which terminates the program.
    EXPECT_TRUE(unit.ok()) << unit.error().message();
  }
  // The thread uses the encoder through a reference, so it has to end before the encoder is closed
  // and destroyed.
  sync.join();
  EXPECT_TRUE(encoder->Close().ok());
}

}  // namespace
}  // namespace velmora::capture::softwareencoder
