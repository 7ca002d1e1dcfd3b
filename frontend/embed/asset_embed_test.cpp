/*
 * Checks the asset generator from both ends. One test reads back the table linked into this binary
 * through FrontendAssets(), which proves that paths, types and bytes survive generation and
 * compilation. The others call the MIME lookup directly, or fill a fresh temporary folder and run
 * the lister and generator on it, comparing exact results and error messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "asset_embed.h"
#include "frontend_assets.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"

namespace velmora::frontend {
namespace {

// This test links the table generated from the fixture folder that
// frontend/CMakeLists.txt writes: folder and file names with spaces, quotes
// and non-ASCII letters, an empty file and nested folders.
TEST(EmbeddedTable, HoldsEveryFixtureFileSortedWithItsBytesAndType) {
  struct Expected {
    std::string_view path, mimeType, content;
  };
  // Rows must stay in byte order because they are matched by index: "Z" (0x5A) sorts before "a"
  // (0x61), and the UTF-8 lead byte of the last name (0xD0) sorts after all ASCII.
  const Expected expected[] = {
      {"Zeta.TXT", "text/plain", "upper-case extension"},
      {"assets/a.css", "text/css", "body{}"},
      {"assets/b.js", "text/javascript", "console.log(1)"},
      {"deep/nested/x.map", "application/json", "{\"version\":3}"},
      {"empty.bin", "application/octet-stream", ""},
      {"index.html", "text/html", "<!doctype html><title>fixture</title>"},
      {"noext", "application/octet-stream", "plain bytes"},
      {"with space \"q\".json", "application/json", "{}"},
      {"деталь.wasm", "application/wasm", "not really wasm"},
  };
  shell::AssetTable table = FrontendAssets();
  // Stops the test on a mismatch, since a longer table would make the loop index past the end of
  // expected.
  ASSERT_EQ(table.count, std::size(expected));
  for (size_t i = 0; i < table.count; ++i) {
    const shell::AssetFile& file = table.files[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(std::string_view(file.path), expected[i].path);
    EXPECT_EQ(std::string_view(file.mimeType), expected[i].mimeType);
    // The view takes its length from size, so content needs no terminator and the empty file
    // compares equal to "".
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data), file.size), expected[i].content);
  }
}

TEST(MimeTypeForPath, ByExtensionInAnyCase) {
  struct Case {
    std::string_view path, mimeType;
  };
  // Only the text after the last dot counts, so "app.js.map" is looked up as "map" and not "js".
  const Case cases[] = {
      {"index.html", "text/html"},
      {"assets/app-1a2b.js", "text/javascript"},
      {"worklets/gate.mjs", "text/javascript"},
      {"assets/FONT.WOFF2", "font/woff2"},
      {"rnnoise.wasm", "application/wasm"},
      {"deepfilternet3/model.onnx", "application/octet-stream"},
      {"favicon.ico", "image/x-icon"},
      {"assets/app.js.map", "application/json"},
      {"assets.js/readme", "application/octet-stream"},  // the extension is the file name's own
      {".html", "application/octet-stream"},             // a dot file has no extension
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForPath(c.path), c.mimeType) << c.path;
}

class AssetFolder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  void Write(const std::string& rel, std::string_view data) {
    // A failed assertion here leaves only this helper; the calling test is marked failed but keeps
    // running.
    ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir_, rel), data, 0644, 0755));
  }
  base::TempDir tmp_{"velmora-embed"};
  // Refers to the path held by tmp_, so it must stay declared after it.
  const std::string& dir_ = tmp_.path();
};

TEST_F(AssetFolder, GeneratorRefusesAFolderWithoutIndexOrMissing) {
  // Gives the folder one file, so the refusal is about the absent index and not about an empty
  // folder.
  Write("assets/app.js", "x");
  auto missingIndex = GenerateAssetSource(dir_);
  ASSERT_FALSE(missingIndex.ok());
  EXPECT_EQ(missingIndex.error().message(), "asset folder " + dir_ + " has no index.html");

  auto missing = GenerateAssetSource(dir_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "asset folder " + dir_ + "/absent is not a directory");
}

TEST_F(AssetFolder, FilesAreListedInByteOrderWhateverTheirCreationOrder) {
  for (const char* rel : {"index.html", "b/2.js", "B.txt", "a.css", "b/1.js", "b/10.js"}) Write(rel, rel);
  auto listed = ListAssetFiles(dir_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // "b/1.js" precedes "b/10.js" because "." (0x2E) is below "0" (0x30), and "b/10.js" precedes
  // "b/2.js" because digits are compared as characters, not numbers.
  EXPECT_EQ(*listed, (std::vector<std::string>{"B.txt", "a.css", "b/1.js", "b/10.js", "b/2.js", "index.html"}));
  auto first = GenerateAssetSource(dir_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Compares the whole text, so anything that varies between runs, such as a timestamp, would fail
  // here.
  EXPECT_EQ(*first, *GenerateAssetSource(dir_));
}

}  // namespace
}  // namespace velmora::frontend
