#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/process.h"
#include "internal/base/time.h"

namespace velmora::base {
namespace {

TEST(Error, WrapKeepsTextAndIdentity) {
  Error sentinel = Error::New("no such file or directory");
  Error wrapped = Error::Wrap("read store: ", Error::Wrap("open /x: ", sentinel));
  EXPECT_EQ(wrapped.message(), "read store: open /x: no such file or directory");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.SameAs(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("no such file or directory")));  // same text, other identity
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error::Wrap("plain", Error()).message(), "plain");
}

TEST(JsonText, EscapesHtmlAndControlCharacters) {
  Json v = Json::object();
  v["b"] = "<a & b>\n\x01";
  v["a"] = "\xff ok \xe2\x80\xa8";
  EXPECT_EQ(WriteJson(v), R"({"b":"\u003ca \u0026 b\u003e\n\u0001","a":"\ufffd ok \u2028"})");
  EXPECT_EQ(WriteJson(v, {.sortKeys = true}), R"({"a":"\ufffd ok \u2028","b":"\u003ca \u0026 b\u003e\n\u0001"})");
  EXPECT_EQ(WriteJson(Json("<"), {.escapeHtml = false}), R"("<")");
}

TEST(JsonText, IndentsLikeTheStoredFiles) {
  Json v = Json::object();
  v["persistent"] = Json::object();
  v["window"] = Json::object({{"x", -3}, {"ok", true}, {"list", Json::array({1.5, 2})}});
  EXPECT_EQ(WriteJson(v, {.indent = 2}),
            "{\n  \"persistent\": {},\n  \"window\": {\n    \"x\": -3,\n    \"ok\": true,\n"
            "    \"list\": [\n      1.5,\n      2\n    ]\n  }\n}");
}

TEST(JsonText, NumbersAndFoldedKeys) {
  EXPECT_EQ(WriteJson(Json(1e21)), "1e+21");
  EXPECT_EQ(WriteJson(Json(0.000001)), "0.000001");
  EXPECT_EQ(WriteJson(Json(1e-7)), "1e-7");
  auto parsed = ParseJson(R"({"Width": 5})");
  ASSERT_TRUE(parsed.ok());
  ASSERT_NE(FindKeyFold(*parsed, "width"), nullptr);
  EXPECT_EQ(*FindKeyFold(*parsed, "width"), 5);
  EXPECT_FALSE(ParseJson("{").ok());
}

TEST(Time, Rfc3339FormsDropTrailingZeros) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500000000, "1970-01-01T00:00:01.5Z"},
      {1000000001, "1970-01-01T00:00:01.000000001Z"},
  };
  for (const auto& c : cases) {
    Time t{std::chrono::nanoseconds(c.nanos)};
    EXPECT_EQ(FormatRfc3339NanoUtc(t), c.want);
    auto back = ParseRfc3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, t);
  }
  auto off = ParseRfc3339("1970-01-01T03:00:00.25+03:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(FormatRfc3339NanoUtc(*off), "1970-01-01T00:00:00.25Z");
  EXPECT_FALSE(ParseRfc3339("1970-01-01 00:00:00").ok());
}

TEST(Time, LocalFormCarriesZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  Time t{std::chrono::milliseconds(1500)};
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatRfc3339MilliLocal(t), "1970-01-01T00:00:01.500Z");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "1969-12-31T19:00:01.5-05:00");
  unsetenv("TZ");
  tzset();
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-base-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { RunToExit({"rm", "-rf", dir_}); }
  std::string dir_;
};

TEST_F(TempDir, AtomicWriteIsPrivateAndReplacesWhole) {
  std::string path = JoinPath(dir_, "a/b/file.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second").ok());
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(JoinPath(dir_, "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto missing = ReadFile(JoinPath(dir_, "none"));
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST(Paths, CleanAndSplit) {
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c"), "c");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

TEST(Process, SpawnPipesAndStatus) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "read x; echo \"got $x\"; exit 3"};
  o.stdinMode = Stdio::kPipe;
  o.stdoutMode = Stdio::kPipe;
  auto p = Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(write((*p)->stdinFd(), "hi\n", 3), 3);
  (*p)->CloseStdin();
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read((*p)->stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "got hi\n");
  EXPECT_EQ(*(*p)->Wait(), 3);
  SpawnOptions bad;
  bad.argv = {"/nonexistent/program"};
  auto missing = Spawn(bad);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec /nonexistent/program: No such file or directory");
}

TEST(Env, MapEnvSetsAndLists) {
  MapEnv env(std::map<std::string, std::string>{{"A", "1"}});
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_FALSE(env.Lookup("B").has_value());
  EXPECT_TRUE(env.Set("B", "").ok());
  EXPECT_TRUE(env.Lookup("B").has_value());
  EXPECT_EQ(env.Names().size(), 2u);
}

}  // namespace
}  // namespace velmora::base
