#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/native/autostart.h"
#include "internal/native/deeplinks.h"
#include "internal/native/native_testing.h"
#include "internal/native/notifications.h"
#include "internal/native/opener.h"

namespace velmora::native {
namespace {

using testing::TestLog;

TEST(ExtractDeepLinks, KeepsLinksUnchangedAndInOrder) {
  std::vector<std::string> args = {"--flag", " VELMORA://invite/AbC ", "velmora:/single", "velmora://server/1",
                                   "https://velmora.app", ""};
  EXPECT_EQ(ExtractDeepLinks(args), (std::vector<std::string>{" VELMORA://invite/AbC ", "velmora://server/1"}));
  EXPECT_TRUE(ExtractDeepLinks({}).empty());
}

// Undoes the file's string escapes, then the Exec quoting and "%%", as a
// desktop session reads one argument.
std::string ParseExecArg(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n);
    } else {
      unescaped.push_back(value[i]);
    }
  }
  std::string arg;
  bool quoted = !unescaped.empty() && unescaped.front() == '"';
  size_t end = quoted ? unescaped.size() - 1 : unescaped.size();
  for (size_t i = quoted ? 1 : 0; i < end; ++i) {
    char c = unescaped[i];
    if (quoted && c == '\\' && i + 1 < end) {
      arg.push_back(unescaped[++i]);
    } else if (c == '%' && i + 1 < end && unescaped[i + 1] == '%') {
      arg.push_back('%');
      ++i;
    } else {
      arg.push_back(c);
    }
  }
  return arg;
}

TEST(QuoteDesktopExecArg, QuotesEscapesAndDoublesPercent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/usr/bin/velmora", "/usr/bin/velmora"},
      {"  /opt/Velmora/VelmoraDesktop ", "/opt/Velmora/VelmoraDesktop"},
      {"", "\"\""},
      {"/opt/My Apps/Velmora", "\"/opt/My Apps/Velmora\""},
      {"/opt/100%/v", "/opt/100%%/v"},
      // A quote inside: quoted, the quote escaped, the backslash escaped again for the file.
      {"/opt/a\"b/v", "\"/opt/a\\\\\"b/v\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteDesktopExecArg(c.in), c.want) << c.in;
    EXPECT_EQ(ParseExecArg(QuoteDesktopExecArg(c.in)), base::TrimSpace(c.in)) << c.in;
  }
}

class AutoStartTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"velmora-autostart"};
  std::string configHome_ = base::JoinPath(tmp_.path(), "config");
  base::MapEnv env_{{{"XDG_CONFIG_HOME", configHome_}, {"HOME", tmp_.path()}}};
  TestLog log_{tmp_.path()};
  std::string entry_ = base::JoinPath(configHome_, "autostart/Velmora.desktop");

  AutoStartManager Make(const std::string& execPath) {
    config::RuntimeConfig cfg;
    cfg.execPath = execPath;
    return AutoStartManager(cfg, log_.logger(), env_);
  }
};

TEST_F(AutoStartTest, EnableQueryDisable) {
  const std::string exec = "/opt/Velmora Desktop/it's \"new\"/100% VelmoraDesktop";
  auto m = Make(exec);
  EXPECT_FALSE(m.IsEnabled());
  EXPECT_TRUE(log_.Find("autostart check failed").is_null());

  ASSERT_TRUE(m.Enable().ok());
  EXPECT_EQ(*m.EntryPath(), entry_);
  auto text = base::ReadFile(entry_);
  ASSERT_TRUE(text.ok());
  std::string execLine;
  for (auto& line : base::Split(*text, "\n")) {
    if (base::HasPrefix(line, "Exec=")) execLine = line.substr(5);
  }
  EXPECT_EQ(execLine, "\"/opt/Velmora Desktop/it's \\\\\"new\\\\\"/100%% VelmoraDesktop\"");
  EXPECT_EQ(ParseExecArg(execLine), exec);
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(m.IsEnabled());
  EXPECT_FALSE(log_.Find("enable launch on startup").is_null());

  ASSERT_TRUE(m.Disable().ok());
  EXPECT_FALSE(base::PathExists(entry_));
  EXPECT_TRUE(m.Disable().ok());  // twice is fine
  EXPECT_FALSE(m.IsEnabled());
  EXPECT_FALSE(log_.Find("disable launch on startup").is_null());
  EXPECT_TRUE(log_.Find("autostart check failed").is_null());
}

TEST_F(AutoStartTest, BlankOrHiddenEntryIsOff) {
  auto m = Make("/usr/bin/velmora");
  for (const char* content : {"[Desktop Entry]\nType=Application\nExec=   \n",
                              "[Desktop Entry]\nExec=/usr/bin/velmora\nHidden=true\n", ""}) {
    ASSERT_TRUE(base::WriteFileAtomic(entry_, content).ok());
    EXPECT_FALSE(m.IsEnabled()) << content;
  }
  EXPECT_TRUE(log_.Find("autostart check failed").is_null());
}

TEST_F(AutoStartTest, UnwritableAutostartFolderGivesTheError) {
  auto m = Make("/usr/bin/velmora");
  // A file where the folder should be stops even root.
  ASSERT_TRUE(base::MakeDirs(configHome_, 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(configHome_, "autostart"), "x").ok());
  base::Error err = m.Enable();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(base::HasPrefix(err.message(), "open autostart registry key: ")) << err.message();
  EXPECT_FALSE(m.IsEnabled());
  EXPECT_FALSE(log_.Find("autostart check failed").is_null());
  EXPECT_TRUE(m.Disable().ok());

  if (::geteuid() != 0) {
    unlink(base::JoinPath(configHome_, "autostart").c_str());
    ASSERT_TRUE(base::MakeDirs(base::JoinPath(configHome_, "autostart"), 0500).ok());
    err = m.Enable();
    EXPECT_TRUE(base::HasPrefix(err.message(), "open autostart registry key: ")) << err.message();
  }
}

// An opener that records its argument vector, one argument a line.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(script_, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record_ + "\"\n"
                                               "[ \"$1\" = /fail ] && exit 3\nexit 0\n", 0700).ok());
    opener_.program = script_;
    opener_.busAddress = "unix:path=" + base::JoinPath(tmp_.path(), "no-bus");
  }
  std::vector<std::string> Recorded() {
    auto text = base::ReadFile(record_);
    if (!text.ok()) return {};
    auto lines = base::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    unlink(record_.c_str());
    return lines;
  }
  base::TempDir tmp_{"velmora-opener"};
  std::string script_ = base::JoinPath(tmp_.path(), "opener");
  std::string record_ = base::JoinPath(tmp_.path(), "argv");
  Opener opener_;
  TestLog log_{tmp_.path()};
};

TEST_F(OpenerTest, OpensLinksAndPathsAsOneArgument) {
  LinkService links(log_.logger(), opener_);
  ASSERT_TRUE(links.OpenExternal("  https://velmora.app/a b?x=1&y=$(id) ").ok());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", "https://velmora.app/a b?x=1&y=$(id)"}));
  ASSERT_TRUE(links.OpenExternal("mailto:help@velmora.app").ok());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", "mailto:help@velmora.app"}));
  EXPECT_TRUE(links.OpenExternal("   ").ok());
  EXPECT_TRUE(Recorded().empty());
  // The log shows where a link led, never its path or query.
  EXPECT_EQ(log_.Find("open external link").value("url", ""), "https://velmora.app");

  FileService files(log_.logger(), opener_);
  const std::string path = base::JoinPath(tmp_.path(), "my file; rm -rf.txt");
  ASSERT_TRUE(files.Open(path).ok());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", path}));
  // A relative name that looks like an option reaches the opener as a path.
  ASSERT_TRUE(files.Open("-x").ok());
  auto argv = Recorded();
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(argv[1], "/") && base::HasSuffix(argv[1], "/-x")) << argv[1];
  EXPECT_FALSE(log_.Find("open path").is_null());

  // Reveal without a file manager on the bus opens the folder.
  ASSERT_TRUE(files.Reveal(path).ok());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", tmp_.path()}));
  EXPECT_FALSE(log_.Find("reveal path").is_null());
}

TEST_F(OpenerTest, RefusesOtherLinksAndReportsOpenerFailures) {
  LinkService links(log_.logger(), opener_);
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "-x", "--help", "/tmp/x", "tmp/x",
                          "https:evil", "vbscript:x", "https://a.b/\nx"}) {
    base::Error err = links.OpenExternal(url);
    EXPECT_FALSE(err.ok()) << url;
    EXPECT_TRUE(Recorded().empty()) << url;
  }
  FileService files(log_.logger(), opener_);
  base::Error err = files.Open("/fail");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("exited with status 3"), std::string::npos) << err.message();

  Opener missing = opener_;
  missing.program = base::JoinPath(tmp_.path(), "no-such-opener");
  err = LinkService(log_.logger(), missing).OpenExternal("https://velmora.app");
  EXPECT_TRUE(base::HasPrefix(err.message(), "windows shell open failed: ")) << err.message();
}

TEST(LinkForLog, KeepsOnlySchemeAndHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://velmora.app/auth/callback?code=SECRET#x", "https://velmora.app"},
      {"HTTP://user:SECRET@velmora.app:8443?code=SECRET", "http://velmora.app:8443"},
      {"mailto:someone@example.org?subject=SECRET", "mailto:"},
      {"javascript:alert('SECRET')", "javascript:"},
      {"no scheme SECRET", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(LinkForLog(url), want) << url;
  base::Error refused = CheckExternalLink("javascript:alert('SECRET')");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().find("SECRET"), std::string::npos) << refused.message();
}

TEST_F(OpenerTest, AnOpenerThatStaysIsLeftRunning) {
  ASSERT_TRUE(base::WriteFileAtomic(script_, "#!/bin/sh\nsleep 5\n", 0700).ok());
  opener_.launchWait = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunOpener(opener_, "https://velmora.app").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ResolveNotificationIcon, FirstExistingCandidate) {
  base::TempDir tmp("velmora-icon");
  const std::string root = tmp.path();
  const std::string exec = base::JoinPath(root, "app/bin/VelmoraDesktop");
  const std::string src = base::JoinPath(root, "src");
  auto touch = [](const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "png").ok()); };
  EXPECT_EQ(ResolveNotificationIcon("", exec, src), "");
  touch(base::JoinPath(src, "desktop/build/appicon.png"));
  EXPECT_EQ(ResolveNotificationIcon("", exec, src), base::JoinPath(src, "desktop/build/appicon.png"));
  touch(base::JoinPath(root, "Resources/appicon.png"));
  EXPECT_EQ(ResolveNotificationIcon("", exec, src), base::JoinPath(root, "Resources/appicon.png"));
  touch(base::JoinPath(root, "app/Resources/appicon.png"));
  EXPECT_EQ(ResolveNotificationIcon("", exec, src), base::JoinPath(root, "app/Resources/appicon.png"));
  // A folder of that name does not count.
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(root, "app/bin/appicon.png"), 0700).ok());
  EXPECT_EQ(ResolveNotificationIcon("  ", exec, src), base::JoinPath(root, "app/Resources/appicon.png"));
  touch(base::JoinPath(root, "given.png"));
  EXPECT_EQ(ResolveNotificationIcon(base::JoinPath(root, "given.png"), exec, src), base::JoinPath(root, "given.png"));
  EXPECT_EQ(ResolveNotificationIcon("", "", ""), "");
}

}  // namespace
}  // namespace velmora::native
