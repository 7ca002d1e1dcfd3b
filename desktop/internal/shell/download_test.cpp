/*
 * Checks the two naming functions as plain string logic, with a set of paths in place of the disk.
 */
#include "internal/shell/download.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::shell {
namespace {

TEST(DownloadFileName, KeepsOnePlainNameInsideTheFolder) {
  // The literal is split after "\x7f" because a hex escape would otherwise swallow the following
  // "c" as another digit.
  const std::pair<const char*, const char*> cases[] = {
      {"velmora-backup-codes.txt", "velmora-backup-codes.txt"},
      {"../../.bashrc", "bashrc"},
      {"C:\\Users\\x\\codes.txt", "codes.txt"},
      {"dir/sub/", "download"},
      {" .. ", "download"},
      {"", "download"},
      {"a\nb\x7f" "c.txt", "abc.txt"},
      {"коды.txt. ", "коды.txt"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(DownloadFileName(given), expected) << given;
}

TEST(FreeDownloadPath, NeverOverwritesAnExistingFile) {
  // "codes.txt" and its (1) are both taken, so the search must reach (2); "README" has no
  // extension, so its number goes last.
  const std::set<std::string> taken = {"/d/codes.txt", "/d/codes (1).txt", "/d/README"};
  const auto exists = [&](const std::string& path) { return taken.count(path) > 0; };
  EXPECT_EQ(FreeDownloadPath("/d", "new.txt", exists), "/d/new.txt");
  EXPECT_EQ(FreeDownloadPath("/d", "codes.txt", exists), "/d/codes (2).txt");
  EXPECT_EQ(FreeDownloadPath("/d", "README", exists), "/d/README (1)");
}

}  // namespace
}  // namespace velmora::shell
