// The updater's plain pieces: version order, the state file's form, the
// manifest decoder, names and quoting that reach the installer.
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/updater/feed.h"
#include "internal/updater/manifest.h"
#include "internal/updater/powershell_script.h"
#include "internal/updater/service.h"
#include "internal/updater/shell_script.h"
#include "internal/updater/state.h"
#include "internal/updater/version.h"

namespace velmora::updater {
namespace {

// Every row is compared both ways, so the wanted value is the order of the first text against the
// second. The odd rows follow from the parser: "1.x" reads its second part as 0 and so equals
// "1.0", and a first part of twenty nines overflows to 0, so that version equals "0.1". "rc.01"
// equals "rc.1" because both identifiers are compared as the number 1.
TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.10", "1.2.9", 1},       {"v1.2.10", "1.2.9", 1},     {"1.2", "1.2.0", 0},
      {"1.2.3-beta", "1.2.3", -1},  {"1.2.3+7", "1.2.3", 0},     {"1.2.3-2", "1.2.3-beta", -1},
      {"1.2.3-beta.2", "1.2.3-beta.10", -1}, {"1.2.3-beta", "1.2.3-beta.1", -1}, {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.0.3", "1.0.3", 0},        {"", "", 0},                 {"", "0.0.1", -1},
      {"1.x", "1.0", 0},            {"2", "1.99.99", 1},         {"99999999999999999999.1", "0.1", 0},
      {" 1.0.4 ", "1.0.3", 1},      {"1.0.3-rc.01", "1.0.3-rc.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and an equal pair must stay 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateState, FileKeepsKeysInOrderAndReadsBack) {
  State s;
  s.enabled = true;
  s.adapter = "windows-staged-installer";
  s.latestVersion = "1.0.4";
  s.lastCheckedAt = base::ParseRfc3339("2026-12-15T10:00:00.5Z").value();
  s.lastAction = action::kCheckUpdateAvailable;
  // Keys not set here, such as feedURL and lastError, must still appear in the text, since the
  // loop below looks for all twenty.
  s.todo = {"a", "b"};
  std::string text = EncodeState(s);
  const char* keys[] = {"enabled",        "adapter",       "feedURL",        "checking",       "updateAvailable",
                        "downloading",    "downloaded",    "staged",         "restartPending", "communicationBusy",
                        "currentVersion", "latestVersion", "notes",          "packageURL",     "packagePath",
                        "lastCheckedAt",  "lastDownloadedAt", "lastAction",  "lastError",      "todo"};
  size_t at = 0;
  for (const char* key : keys) {
    // The line break and two-space indent tie the match to a top-level key at the start of its
    // line, so the same word inside a value cannot satisfy it.
    size_t found = text.find(std::string("\n  \"") + key + "\":");
    // This must stop the test: npos is the largest size_t and would pass the order check below,
    // then fail each key after it.
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
  // Half a second is written as ".5", without padding zeros.
  EXPECT_NE(text.find("\"lastCheckedAt\": \"2026-12-15T10:00:00.5Z\""), std::string::npos);
  // A time that was never set is still written, as the first instant of year 1, rather than left
  // out.
  EXPECT_NE(text.find("\"lastDownloadedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  State back;
  ASSERT_TRUE(DecodeState(text, back).ok());
  EXPECT_EQ(back, s);
}

TEST(UpdateState, DecodeOverlaysPresentKeysAndRejectsWrongTypes) {
  State s;
  s.currentVersion = "1.0.3";
  s.lastAction = "idle";
  // One input covers four rules: key case does not matter, a present key overwrites, and neither a
  // null value nor an unknown key fails the decode.
  ASSERT_TRUE(DecodeState(R"({"LATESTVERSION":"1.0.4","downloaded":true,"notes":null,"extra":1})", s).ok());
  EXPECT_EQ(s.latestVersion, "1.0.4");
  EXPECT_TRUE(s.downloaded);
  // Keys absent from the text leave the caller's values alone, so a State can be filled with
  // defaults before decoding.
  EXPECT_EQ(s.currentVersion, "1.0.3");
  EXPECT_EQ(s.lastAction, "idle");

  // In turn: cut-off JSON, a top level that is no object, a string for a bool, a number inside the
  // list of strings, and a time that does not parse. Each gets a new State, so no case depends on
  // an earlier one.
  for (const char* bad : {"{", "[1]", R"({"enabled":"yes"})", R"({"todo":[1]})", R"({"lastCheckedAt":"yesterday"})"}) {
    State t;
    EXPECT_FALSE(DecodeState(bad, t).ok()) << bad;
  }
}

TEST(Manifest, DecodesFirstValueWithKeysInAnyCase) {
  // Text after the closing brace is ignored and so is the unknown "more" key; only the first JSON
  // value counts.
  auto m = DecodeManifest(R"({"Version":"1.0.4","URL":"https://x/p.AppImage","notes":"n","SHA256":"ab","published_at":"t","more":{}} trailing)");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, (Manifest{"1.0.4", "https://x/p.AppImage", "n", "ab", "t"}));
  EXPECT_FALSE(DecodeManifest("not json").ok());
  // A version given as a number is refused, not turned into text.
  EXPECT_FALSE(DecodeManifest(R"({"version":104})").ok());
  EXPECT_FALSE(DecodeManifest("[]").ok());
}

// A trailing slash is dropped before the last element is taken, and a backslash separates like a
// slash. A query stays part of the name, as in "a.AppImage?x=1". When no usable name remains, as
// with "///" or a last element of "..", the fixed name "update-package" is the result.
TEST(PackageFileName, LastPathElement) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h/d/pkg.exe", "pkg.exe"},  {"https://h/d/files/", "files"},  {"///", "update-package"},
      {" https://h/a.AppImage?x=1 ", "a.AppImage?x=1"}, {"https://h/a/..", "update-package"},
      {"https://h/a\\b.tar.gz", "b.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageFileName(c.url), c.want) << c.url;
}

TEST(IsPlainFolderName, OnlyOnePlainElement) {
  for (const char* ok : {"1.0.4", "1.0.4-beta+7", "v2"}) EXPECT_TRUE(IsPlainFolderName(ok)) << ok;
  // Besides separators and the dot names, this refuses the empty name, a drive-like colon,
  // wildcards and control characters such as a line break.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "c:", "a\nb", "a*b", "a?b"}) {
    EXPECT_FALSE(IsPlainFolderName(bad)) << bad;
  }
}

TEST(ShellScript, QuotesTextsAndRefusesLineBreaks) {
  // A single quote cannot be escaped inside a single-quoted shell text, so it becomes '\'': close,
  // escaped quote, reopen. The dollar sign and backticks need nothing, as the shell leaves them
  // alone between single quotes.
  EXPECT_EQ(QuoteShell("it's $HOME `x`"), "'it'\\''s $HOME `x`'");
  struct Case {
    const char* path;
    const char* type;
  } types[] = {{"/u/Velmora.AppImage", ".appimage"}, {"/u/v.TAR.GZ", ".tar.gz"}, {"/u/v.tgz", ".tgz"},
               {"/u/pkg.ZIP", ".zip"}, {"/u/files", ""}};
  // The type comes back in lower case whatever the file's case, ".tar.gz" is kept whole instead of
  // as ".gz", and a name without an extension gives an empty type.
  for (const auto& c : types) EXPECT_EQ(PackageType(c.path), c.type) << c.path;

  ShellScriptInput in{42, "/d/it's.AppImage", ".appimage", "/opt/V.AppImage", "/opt", "/d/apply-update.log", "1.0.4"};
  auto script = ShellUpdateScript(in);
  ASSERT_TRUE(script.ok()) << script.error().message();
  // The line break at the end of the expected text shows that nothing follows the closing quote on
  // that line.
  EXPECT_NE(script->find("PACKAGE='/d/it'\\''s.AppImage'\n"), std::string::npos);
  EXPECT_NE(script->find("PID=42\n"), std::string::npos);

  auto zip = in;
  zip.packageType = ".zip";
  EXPECT_EQ(ShellUpdateScript(zip).error().message(), "unsupported windows update package type \".zip\"");
  // The explicit length carries the NUL byte into the string; building it from the plain literal
  // would stop just before that byte.
  for (std::string bad : {std::string("1.0\n4"), std::string("1.0\0" "4", 4)}) {
    auto v = in;
    v.version = bad;
    EXPECT_FALSE(ShellUpdateScript(v).ok());
  }
}

TEST(PowerShellScript, EscapesEveryKindOfSingleQuote) {
  EXPECT_EQ(EscapePowerShellSingleQuoted("a'b"), "a''b");
  // PowerShell also accepts these typographic marks as single quotes, so each must be doubled with
  // itself or it would end the string early.
  EXPECT_EQ(EscapePowerShellSingleQuoted("‘x’‚‛"), "‘‘x’’‚‚‛‛");
  EXPECT_EQ(EscapePowerShellSingleQuoted("plain \"text\""), "plain \"text\"");
}

TEST(PowerShellScript, InstallCommandsByType) {
  auto exe = WindowsUpdateCommand("C:\\u\\it's.exe", ".exe", "C:\\Program Files\\Velmora");
  ASSERT_TRUE(exe.ok());
  // The apostrophe in the package path is doubled, while the folder's space needs no extra quotes
  // inside the /D= argument, which comes last.
  EXPECT_NE(exe->find("-FilePath 'C:\\u\\it''s.exe' -ArgumentList @('/S', '/D=C:\\Program Files\\Velmora')"),
            std::string::npos);
  EXPECT_NE(exe->find("installer exited with code "), std::string::npos);
  auto msi = WindowsUpdateCommand("C:\\u\\p.msi", ".msi", "C:\\x");
  ASSERT_TRUE(msi.ok());
  // The double quotes sit inside the PowerShell string and so reach msiexec, which keeps a path
  // with spaces as one argument.
  EXPECT_NE(msi->find("'msiexec.exe' -ArgumentList @('/i', '\"C:\\u\\p.msi\"', '/qn', '/norestart')"), std::string::npos);
  EXPECT_NE(msi->find("msiexec exited with code "), std::string::npos);
  // Compared whole, so this pins the indent and shows that no exit code check is added for this
  // type.
  EXPECT_EQ(*WindowsUpdateCommand("C:\\u\\p.msix", ".msix", "C:\\x"), "  Add-AppxPackage -Path 'C:\\u\\p.msix'");
  // The type argument decides, not the path: the message quotes ".zip" although the file ends in
  // ".ZIP".
  EXPECT_EQ(WindowsUpdateCommand("C:\\u\\p.ZIP", ".zip", "C:\\x").error().message(),
            "unsupported windows update package type \".zip\"");
}

// The whole script for fixed inputs; regenerate the golden file with
// VELMORA_UPDATE_GOLDEN=1 after an intended change and review the diff.
TEST(PowerShellScript, MatchesGoldenFile) {
  // The path holds both a plain and a typographic apostrophe, so the golden file covers both
  // escapes.
  std::string pkg = "C:\\Users\\O'Neil\\AppData\\Roaming\\Velmora\\updates\\1.0.4\\Velmora’s Setup.exe";
  auto command = WindowsUpdateCommand(pkg, ".exe", "C:\\Program Files\\Velmora");
  ASSERT_TRUE(command.ok());
  WindowsScriptInput in{4242, pkg, ".exe", "C:\\Program Files\\Velmora\\Velmora.exe",
                        "C:\\Users\\O'Neil\\AppData\\Roaming\\Velmora\\updates\\1.0.4\\apply-update.log", "1.0.4", *command};
  std::string script = WindowsUpdateScript(in);
  std::string golden = std::string(VELMORA_UPDATER_TESTDATA) + "/apply-update.ps1.golden";
  // In this mode the file is written first and then read back below, so a pass only shows that the
  // write worked, not that the script is unchanged.
  if (std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(golden, script, 0644, 0755).ok());
  }
  auto want = base::ReadFile(golden);
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(script, *want);
}

}  // namespace
}  // namespace velmora::updater
