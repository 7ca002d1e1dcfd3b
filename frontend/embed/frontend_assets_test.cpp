#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "build_values.h"
#include "frontend_assets.h"

namespace velmora::frontend {
namespace {

std::string_view Bytes(const shell::AssetFile& file) {
  return {reinterpret_cast<const char*>(file.data), file.size};
}

// The page as the program serves it: "index.html" at the web root, and every
// "/assets/..." file that the HTML and the style sheets refer to is embedded.
TEST(FrontendAssets, PageLoadsFromTheTableAlone) {
  shell::AssetTable table = FrontendAssets();
  ASSERT_GT(table.count, 0u);
  std::set<std::string> paths;
  const shell::AssetFile* index = nullptr;
  for (size_t i = 0; i < table.count; ++i) {
    const shell::AssetFile& file = table.files[i];
    if (i > 0) {
      EXPECT_LT(std::string_view(table.files[i - 1].path), std::string_view(file.path));
    }
    paths.insert(file.path);
    if (std::string_view(file.path) == "index.html") index = &file;
    if (std::string_view(file.mimeType) == "font/woff2") {
      EXPECT_EQ(Bytes(file).substr(0, 4), "wOF2") << file.path;
    }
  }
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->mimeType, "text/html");
#if VELMORA_PAGE_BUILT
  // The built page starts from a module script among its assets.
  EXPECT_NE(Bytes(*index).find("<script type=\"module\" crossorigin src=\"/assets/"), std::string_view::npos);
#else
  EXPECT_NE(Bytes(*index).find("id=\"vl-start-screen\""), std::string_view::npos);
#endif

  for (size_t i = 0; i < table.count; ++i) {
    const shell::AssetFile& file = table.files[i];
    std::string_view type = file.mimeType;
    if (type != "text/html" && type != "text/css") continue;
    std::string_view text = Bytes(file);
    for (size_t at = text.find("/assets/"); at != std::string_view::npos; at = text.find("/assets/", at + 1)) {
      size_t end = text.find_first_of("\"') \t\r\n?#", at);
      std::string ref(text.substr(at + 1, end - at - 1));
      EXPECT_TRUE(paths.count(ref)) << file.path << " refers to a file that is not embedded: " << ref;
    }
  }
}

#if VELMORA_PAGE_BUILT
// The end-to-end entry (the build's manifest, the live-modules entry and the
// voice test entry) is embedded in a developer build only.
TEST(FrontendAssets, TestEntriesOnlyInADeveloperBuild) {
  shell::AssetTable table = FrontendAssets();
  int testFiles = 0;
  for (size_t i = 0; i < table.count; ++i) {
    std::string_view path = table.files[i].path;
    if (path == ".vite/manifest.json" || path.starts_with("assets/page-modules-") || path.starts_with("assets/testEntry-"))
      ++testFiles;
  }
  EXPECT_EQ(testFiles, build::kDeveloperBuild ? 3 : 0);
}
#endif

}  // namespace
}  // namespace velmora::frontend
