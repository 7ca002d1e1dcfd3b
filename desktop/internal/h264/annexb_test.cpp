/*
 * Checks the start code scanner and the unit splitter against small hand-made payloads. The table
 * test compares whole results as text through Describe, where "4:6742" shows both the code's
 * length and the unit's bytes. The other tests look at what that text hides: where the views
 * point, the offsets of codes and the sets of types.
 */
#include "internal/h264/annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that the cases can list plain literals; each is cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

// Each unit as "<start code length>:<unit bytes>", the bytes in hex.
std::vector<std::string> Describe(const std::vector<AnnexBUnit>& units) {
  std::vector<std::string> out;
  for (const AnnexBUnit& u : units) {
    std::string s = std::to_string(u.startCode.size()) + ":";
    // The high four bits pick the first digit and the low four the second, so 0x0a gives "0a".
    for (uint8_t b : u.nal) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    out.push_back(s);
  }
  return out;
}

TEST(AnnexB, UnitsBetweenStartCodes) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::string> want;
  } cases[] = {
      {"3- and 4-byte codes mixed", B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88}),
       {"4:6742", "3:68ce", "4:6588"}},
      {"bytes before the first code are no unit", B({0xaa, 0xbb, 0, 0, 1, 0x09, 0xf0}), {"3:09f0"}},
      {"adjacent codes give no empty unit", B({0, 0, 1, 0, 0, 0, 1, 0x41}), {"4:41"}},
      {"a code that ends the payload closes the unit before it", B({0, 0, 1, 0x65, 0x88, 0, 0, 1}), {"3:6588"}},
      {"a 4-byte code that ends the payload", B({0, 0, 1, 0x41, 0, 0, 0, 1}), {"3:41"}},
      {"two codes and nothing else", B({0, 0, 1, 0, 0, 1}), {}},
      {"a zero before 00 00 01 belongs to the code", B({0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x41}),
       {"3:419a", "4:41"}},
      {"further zeros stay in the unit before", B({0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x65}), {"3:4100", "4:65"}},
      {"zeros at the end stay in the last unit", B({0, 0, 1, 0x65, 0x88, 0, 0}), {"3:65880000"}},
      {"00 00 02 is no code", B({0, 0, 1, 0x41, 0, 0, 2, 0x41}), {"3:4100000241"}},
      {"no start code", B({0x65, 0x88, 0x84, 0x00}), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(AnnexBUnits(c.payload)), c.want) << c.name;
  }
}

TEST(AnnexB, UnitsAreViewsWithTheirStartCodes) {
  // Kept in a variable because the units are views into it; a temporary would be gone before they
  // are read.
  const Bytes p = B({0xaa, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65});
  auto units = AnnexBUnits(p);
  ASSERT_EQ(units.size(), 2u);
  // The 0xaa at index 0 is outside the first code, so the view begins at index 1. Equal pointers
  // also show that nothing was copied.
  EXPECT_EQ(units[0].withStartCode().data(), p.data() + 1);
  EXPECT_EQ(Bytes(units[0].withStartCode().begin(), units[0].withStartCode().end()), B({0, 0, 0, 1, 0x67, 0x42}));
  EXPECT_EQ(Bytes(units[1].withStartCode().begin(), units[1].withStartCode().end()), B({0, 0, 1, 0x65}));
  EXPECT_EQ(units[0].type(), kNalSps);
  EXPECT_EQ(units[1].type(), kNalIdr);
}

TEST(AnnexB, StartCodesAndTypes) {
  // A code is found even where no unit follows it.
  auto code = FindStartCode(B({0x41, 0x9a, 0, 0, 1}));
  // A StartCode holds only numbers, so it outlives the temporary payload it was found in.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->offset, 2u);
  EXPECT_EQ(code->length, 3u);
  // The zero in front only counts from where the search begins.
  code = FindStartCode(B({0, 0, 0, 1}), 1);
  ASSERT_TRUE(code.has_value());
  // A search from 0 over the same bytes would give offset 0 and length 4.
  EXPECT_EQ(code->offset, 1u);
  EXPECT_EQ(code->length, 3u);
  EXPECT_FALSE(FindStartCode(B({0, 0, 2, 0, 0})).has_value());

  EXPECT_TRUE(StartsWithStartCode(B({0, 0, 1})));
  EXPECT_TRUE(StartsWithStartCode(B({0, 0, 0, 1, 0x65})));
  // The code in these bytes begins at index 1, not at the first byte.
  EXPECT_FALSE(StartsWithStartCode(B({0, 0, 0, 0, 1})));
  EXPECT_FALSE(StartsWithStartCode(B({0x65, 0, 0, 1})));

  NalTypeSet types = AnnexBNalTypes(B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}));
  EXPECT_TRUE(types.Has(kNalSps) && types.Has(kNalPps) && types.Has(kNalIdr));
  EXPECT_FALSE(types.Has(kNalAud) || types.Has(1));
  // The type of a unit whose header is the payload's last byte still counts.
  EXPECT_TRUE(AnnexBNalTypes(B({0, 0, 1, 0x09})).Has(kNalAud));
  // 0x65 would be type 5, but without a start code there is no unit to count.
  EXPECT_TRUE(AnnexBNalTypes(B({0x65, 0x88})).empty());
}

}  // namespace
}  // namespace velmora::h264
