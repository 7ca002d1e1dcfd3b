#include <gtest/gtest.h>

#include "internal/native/deeplinks.h"

namespace velmora::native {
namespace {

TEST(ExtractDeepLinks, KeepsLinksUnchangedAndInOrder) {
  std::vector<std::string> args = {"--flag", " VELMORA://invite/AbC ", "velmora:/single", "velmora://server/1",
                                   "https://velmora.app", ""};
  EXPECT_EQ(ExtractDeepLinks(args), (std::vector<std::string>{" VELMORA://invite/AbC ", "velmora://server/1"}));
  EXPECT_TRUE(ExtractDeepLinks({}).empty());
}

}  // namespace
}  // namespace velmora::native
