/*
 * Checks the base helpers through the functions callers use: Base64, errors and results, JSON,
 * time, files, processes, environment and strings. Many tests run tables of inputs against exact
 * expected text, so a change in one output byte or one word of an error message fails here. The
 * record tests share Inner and Outer, whose VisitFields overloads serve both writing and reading.
 * The test that closes descriptors 0 to 2 has to put them back, because the test runner prints
 * through the same ones.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/base64.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/time.h"

namespace velmora::base {
namespace {

// Serves both as a plain nested field and as an optional one, so error paths such as "inner.n" can
// be checked.
struct Inner {
  int64_t n = 0;
};
// The visitor receives a key and a reference to the field, so one listing serves ToJson and
// FromJson alike.
template <typename V>
void VisitFields(V& v, Inner& r) {
  v("n", r.n);
}

struct Outer {
  std::string text;
  bool flag = false;
  std::vector<std::string> list;
  Inner inner;
  std::optional<Inner> maybe;
  std::string note;
};
// The order of these calls is the order of the keys in the written object.
template <typename V>
void VisitFields(V& v, Outer& r) {
  v("text", r.text);
  v("flag", r.flag);
  v("list", r.list);
  v("inner", r.inner);
  v("maybe", r.maybe);
  // The mark leaves the key out while the string is empty; text has no mark and is written as "".
  v("note", r.note, kOmitEmpty);
}

TEST(Base64, RoundTripsEveryByteValueAndEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 3 cover no tail, one byte over and two bytes over. 255 is exactly 85 groups of
  // three, and 256 leaves one byte over.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(255), size_t(256)}) {
    std::string bytes = all.substr(0, n);
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, bytes);
  }
  // One byte fills two characters and needs two "=", two bytes need one, and three bytes need
  // none.
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, RejectsMalformedTextNamingTheByte) {
  // Positions count from 0. "Zm9" has bytes 0 to 2, so the error names 3, the end where padding
  // was due; in "Zg==Zg==" byte 4 is the first one after a finished text.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},    // missing padding
      {"Zg", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},   // too much padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the end
      {"Zm-v", "illegal base64 data at input byte 2"},   // URL alphabet
      {"Zm9v ", "illegal base64 data at input byte 4"},
  };
  for (auto [text, want] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

TEST(Error, WrapKeepsTextAndIdentity) {
  Error sentinel = Error::New("no such file or directory");
  Error wrapped = Error::Wrap("read store: ", Error::Wrap("open /x: ", sentinel));
  EXPECT_EQ(wrapped.message(), "read store: open /x: no such file or directory");
  // Is() follows the causes down to the sentinel, while SameAs() compares just the outermost
  // error.
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.SameAs(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("no such file or directory")));  // same text, other identity
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error::Wrap("plain", Error()).message(), "plain");
}

TEST(ResultDeathTest, ReadingTheValueOfAFailedResultStopsWithItsText) {
  // In this style the child process runs the test binary anew instead of continuing from a fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed = Error::New("open /x: denied");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.ValueOr("fallback"), "fallback");
  // The expected text is a regular expression, so its parentheses are escaped.
  EXPECT_DEATH((void)*failed, "value of a failed result read \\(error: open /x: denied\\)");
  EXPECT_DEATH((void)failed->size(), "open /x: denied");
  EXPECT_DEATH((void)failed.value(), "open /x: denied");
  // An empty error still makes a failed result, never one without a value.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
  EXPECT_DEATH((void)*empty, "empty error in a result");
  Result<int> fine = 7;
  EXPECT_EQ(*fine, 7);
}

TEST(JsonText, EscapesHtmlAndControlCharacters) {
  Json v = Json::object();
  v["b"] = "<a & b>\n\x01";
  v["a"] = "\xff ok \xe2\x80\xa8";
  EXPECT_EQ(WriteJson(v), R"({"b":"\u003ca \u0026 b\u003e\n\u0001","a":"\ufffd ok \u2028"})");
  EXPECT_EQ(WriteJson(v, {.sortKeys = true}), R"({"a":"\ufffd ok \u2028","b":"\u003ca \u0026 b\u003e\n\u0001"})");
  EXPECT_EQ(WriteJson(Json("<"), {.escapeHtml = false}), R"("<")");
}

TEST(JsonText, ReadsWhatTheUsualReaderReadsAndRefusesWhatItRefuses) {
  const std::string run(5000, 'x');
  // Accepted and refused texts share one list because the verdict comes from Json::parse, not from
  // the table. The numbers sit on both sides of the signed and unsigned 64-bit limits.
  const std::string cases[] = {
      R"({"a":[1,-2,3.5,-0,1e3,1E-2,0.5e+1,true,false,null,{}],"b":{"c":[]},"a":"again"})",
      "\xEF\xBB\xBF [ \"x\" ]\r\n\t",
      R"("\"\\\/\b\f\n\r\t\u00e9\u2028\ud83d\ude00")",
      "\"" + run + "\xd1\x8f" + run + R"(\n")",
      "9223372036854775807", "-9223372036854775808", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "1e-400", "123456789012345678901234567890",
      // refused
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul", "[1 2]",
      "\"a", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"a\x01\"",
      "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "1e400", "[] []", "{'a':1}", "[1]x",
  };
  for (const std::string& text : cases) {
    Result<Json> got = ParseJson(text);
    Json want;
    bool wantOk = true;
    try {
      want = Json::parse(text);
    } catch (const Json::exception&) {
      wantOk = false;
    }
    // This must stop the test on a mismatch: reading *got from a failed result would end the whole
    // program.
    ASSERT_EQ(got.ok(), wantOk) << text.substr(0, 80);
    if (!wantOk) continue;
    EXPECT_EQ(*got, want) << text.substr(0, 80);
    // Values can compare equal while differing in number kind, so the written text is compared as
    // well.
    EXPECT_EQ(WriteJson(*got), WriteJson(want)) << text.substr(0, 80);
  }
  // A repeated key takes the last value but keeps its first place: b becomes 3 and still stands
  // before a.
  EXPECT_EQ(ParseJson(R"({"b":1,"a":2,"b":3})")->dump(), R"({"b":3,"a":2})");
  EXPECT_TRUE((*ParseJson("-1")).is_number_integer());
  EXPECT_TRUE((*ParseJson("1")).is_number_unsigned());
  // The brackets balance, so it is the depth of 20000 that has to be refused, with an error and
  // not a crash.
  EXPECT_FALSE(ParseJson(std::string(20000, '[') + std::string(20000, ']')).ok());
}

TEST(JsonText, PlainRunsAroundEscapesAreWrittenWhole) {
  const std::string run(3000, 'x');
  struct Case {
    std::string text, want;
  } cases[] = {
      {run, '"' + run + '"'},
      {"\"" + run + "\\", R"("\")" + run + R"(\\")"},
      {run + "\t" + run + "\xd1\x8f" + run, '"' + run + R"(\t)" + run + "\xd1\x8f" + run + '"'},
      {"a\x7f" + run + "\x1f", "\"a\x7f" + run + R"(\u001f")"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteJson(Json(c.text)), c.want) << c.text.substr(0, 8);
}

TEST(JsonText, IndentsLikeTheStoredFiles) {
  Json v = Json::object();
  v["persistent"] = Json::object();
  v["window"] = Json::object({{"x", -3}, {"ok", true}, {"list", Json::array({1.5, 2})}});
  // An empty object stays on one line as {}, while a filled array puts each element on its own
  // line.
  EXPECT_EQ(WriteJson(v, {.indent = 2}),
            "{\n  \"persistent\": {},\n  \"window\": {\n    \"x\": -3,\n    \"ok\": true,\n"
            "    \"list\": [\n      1.5,\n      2\n    ]\n  }\n}");
}

TEST(JsonText, NumbersAndFoldedKeys) {
  // Exponents start at the extremes: 1e21 gets one with a plus sign, 0.000001 is still written
  // out, and 1e-7 gets one without a padding zero.
  EXPECT_EQ(WriteJson(Json(1e21)), "1e+21");
  EXPECT_EQ(WriteJson(Json(0.000001)), "0.000001");
  EXPECT_EQ(WriteJson(Json(1e-7)), "1e-7");
  auto parsed = ParseJson(R"({"Width": 5})");
  ASSERT_TRUE(parsed.ok());
  // The stored key is "Width"; the lookup ignores case and gives a null pointer when nothing
  // matches.
  ASSERT_NE(FindKeyFold(*parsed, "width"), nullptr);
  EXPECT_EQ(*FindKeyFold(*parsed, "width"), 5);
  EXPECT_FALSE(ParseJson("{").ok());
}

TEST(JsonRecord, WritesInOrderAndLeavesOutOnlyMarkedFields) {
  Outer r;
  // Empty text, false and an empty list are still written. The unset optional is left out without
  // needing a mark, and note is left out by its mark.
  EXPECT_EQ(WriteJson(ToJson(r)), R"({"text":"","flag":false,"list":[],"inner":{"n":0}})");
  r.maybe = Inner{7};
  r.note = "x";
  EXPECT_EQ(WriteJson(ToJson(r)), R"({"text":"","flag":false,"list":[],"inner":{"n":0},"maybe":{"n":7},"note":"x"})");
}

TEST(JsonRecord, ReadsLikeAJsonDecoder) {
  // Covers keys in another case (TEXT, N), an unknown key that is skipped, and a null.
  auto parsed = ParseJson(R"({"TEXT":"a","flag":null,"extra":[1],"inner":{"N":-5},"maybe":{"n":9},"list":["p","q"]})");
  ASSERT_TRUE(parsed.ok());
  Outer r;
  // Starts as true so that a null wrongly read as false would show.
  r.flag = true;
  ASSERT_TRUE(FromJson(*parsed, r).ok());
  EXPECT_EQ(r.text, "a");
  EXPECT_TRUE(r.flag);  // null leaves the field
  EXPECT_EQ(r.inner.n, -5);
  ASSERT_TRUE(r.maybe.has_value());
  EXPECT_EQ(r.maybe->n, 9);
  EXPECT_EQ(r.list, (std::vector<std::string>{"p", "q"}));

  struct Case {
    const char* json;
    const char* error;
  };
  // Errors give the dotted path to the field, but a bad list element is reported under the list's
  // own name, without an index. 9223372036854775808 is one more than int64 holds.
  const Case bad[] = {
      {R"({"text":5})", "json: cannot unmarshal number into field text of type string"},
      {R"({"inner":{"n":1.5}})", "json: cannot unmarshal number into field inner.n of type int64"},
      {R"({"inner":{"n":9223372036854775808}})", "json: cannot unmarshal number into field inner.n of type int64"},
      {R"({"maybe":"x"})", "json: cannot unmarshal string into field maybe of type object"},
      {R"({"list":["a",2]})", "json: cannot unmarshal number into field list of type list of strings"},
      {R"([1])", "json: cannot unmarshal array into object"},
  };
  for (const auto& c : bad) {
    auto j = ParseJson(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    auto got = FromJson<Outer>(*j);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The largest int64 must still be read exactly, one below the value refused above.
  auto big = ParseJson(R"({"inner":{"n":9223372036854775807}})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(FromJson<Outer>(*big)->inner.n, INT64_MAX);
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
  // 1500000000 ns prints as 1.5 s with its zeros dropped, while 1000000001 ns needs all nine
  // digits. Parsing the text must give back the same instant.
  for (const auto& c : cases) {
    Time t{std::chrono::nanoseconds(c.nanos)};
    EXPECT_EQ(FormatRfc3339NanoUtc(t), c.want);
    auto back = ParseRfc3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, t);
  }
  // 03:00 at offset +03:00 is midnight UTC.
  auto off = ParseRfc3339("1970-01-01T03:00:00.25+03:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(FormatRfc3339NanoUtc(*off), "1970-01-01T00:00:00.25Z");
  EXPECT_FALSE(ParseRfc3339("1970-01-01 00:00:00").ok());
  // Beyond what 64-bit nanoseconds hold: an error, not an overflow.
  EXPECT_TRUE(ParseRfc3339("2262-01-01T00:00:00Z").ok());
  EXPECT_FALSE(ParseRfc3339("4052-01-02T03:04:05Z").ok());
  // Nanoseconds in 64 bits reach from about 1677 to 2262, so year 1 falls off the lower end.
  EXPECT_FALSE(ParseRfc3339("0001-01-01T00:00:00Z").ok());
}

TEST(Time, LocalFormCarriesZone) {
  setenv("TZ", "UTC", 1);
  // The C library keeps the zone it last read, so each change of TZ is followed by tzset().
  tzset();
  Time t{std::chrono::milliseconds(1500)};
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "1970-01-01T00:00:01.5Z");
  // The millisecond form keeps three digits, where the nanosecond form above drops the zeros.
  EXPECT_EQ(FormatRfc3339MilliLocal(t), "1970-01-01T00:00:01.500Z");
  // In a POSIX zone string a positive number means west of Greenwich, so EST5 is UTC-5 and 1.5 s
  // after the epoch falls on the evening before.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339NanoLocal(t), "1969-12-31T19:00:01.5-05:00");
  EXPECT_EQ(FormatLogLineStamp(t), "1969/12/31 19:00:01");
  // The zone belongs to the whole process, so the one set here must not reach later tests.
  unsetenv("TZ");
  tzset();
}

class FileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  base::TempDir tmp_{"velmora-base"};
  // Must stay declared after tmp_, since members are initialised in declaration order.
  std::string dir_ = tmp_.path();
};

TEST_F(FileTest, AtomicWriteIsPrivateAndReplacesWhole) {
  std::string path = JoinPath(dir_, "a/b/file.json");
  // The directories a and b do not exist yet; the write creates them, and the second write
  // replaces the file.
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second").ok());
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: owner access alone for the file,
  // and likewise for the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(JoinPath(dir_, "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto missing = ReadFile(JoinPath(dir_, "none"));
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST(Paths, CleanAndSplit) {
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays in front.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c"), "c");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

TEST(Process, SpawnPipesAndStatus) {
  SpawnOptions o;
  // One script proves three things: input arrives, output comes back, and exit status 3 is
  // reported.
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
  // The output is read to its end before waiting, so the child cannot be stuck on a full pipe.
  EXPECT_EQ(*(*p)->Wait(), 3);
  SpawnOptions bad;
  bad.argv = {"/nonexistent/program"};
  // A program that cannot be executed is reported by Spawn itself, not as an exit status of a
  // child.
  auto missing = Spawn(bad);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec /nonexistent/program: No such file or directory");
}

// A parent started with standard descriptors closed: the descriptors Spawn
// opens then take those numbers, and the child must still get what it asked for.
TEST(Process, SpawnWithTheParentsStandardDescriptorsClosed) {
  struct Case {
    std::vector<int> closed;
    Stdio in, out, err;
    std::string script, input, wantOut, wantErr;
  };
  // The scripts ask /proc where their descriptors lead. The second case uses $$ because inside
  // $(...) descriptor 1 is the substitution's own pipe; $$ still names the outer shell.
  const Case cases[] = {
      {{0}, Stdio::kNull, Stdio::kPipe, Stdio::kPipe, "readlink /proc/self/fd/0; echo e >&2", "", "/dev/null\n", "e\n"},
      {{0, 1}, Stdio::kNull, Stdio::kNull, Stdio::kPipe, "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" >&2",
       "", "", "/dev/null /dev/null\n"},
      {{0, 1, 2}, Stdio::kPipe, Stdio::kPipe, Stdio::kPipe, "read x; echo \"[$x]\"; echo e >&2", "hi\n", "[hi]\n", "e\n"},
      {{2}, Stdio::kPipe, Stdio::kPipe, Stdio::kNull, "read x; echo \"[$x]\"; readlink /proc/self/fd/2", "hi\n",
       "[hi]\n/dev/null\n", ""},
  };
  // Reads until end of file; a negative descriptor gives empty text.
  auto readAll = [](int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  };
  for (const Case& c : cases) {
    int saved[3];
    // Copies start at 10 to stay clear of 0 to 2, and close on exec so the child does not inherit
    // them.
    for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd : c.closed) close(fd);
    // Nothing may print until the standard descriptors are back.
    std::string spawnError, out, err;
    int status = -1;
    {
      // p must go out of scope before the descriptors return: its pipe ends may hold numbers 0 to
      // 2, which dup2 is about to replace.
      SpawnOptions o;
      o.argv = {"sh", "-c", c.script};
      o.stdinMode = c.in;
      o.stdoutMode = c.out;
      o.stderrMode = c.err;
      auto p = Spawn(o);
      if (!p.ok()) {
        spawnError = p.error().message();
      } else {
        if (!c.input.empty()) (void)!write((*p)->stdinFd(), c.input.data(), c.input.size());
        (*p)->CloseStdin();
        // Reading one stream after the other works because the outputs are short; a child filling
        // the stderr pipe first would stall both sides.
        out = readAll((*p)->stdoutFd());
        err = readAll((*p)->stderrFd());
        status = (*p)->Wait().ValueOr(-1);
      }
    }
    for (int fd = 0; fd < 3; ++fd) {
      // Replaces whatever holds the number by now, so closed and untouched descriptors are
      // restored alike.
      dup2(saved[fd], fd);
      close(saved[fd]);
    }
    SCOPED_TRACE(c.script);
    EXPECT_EQ(spawnError, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, c.wantOut);
    EXPECT_EQ(err, c.wantErr);
  }
}

TEST(Env, MapEnvSetsAndLists) {
  MapEnv env(std::map<std::string, std::string>{{"A", "1"}});
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_FALSE(env.Lookup("B").has_value());
  EXPECT_TRUE(env.Set("B", "").ok());
  // A variable set to an empty value still exists; Get() gives "" in both cases, so Lookup() is
  // needed to tell them apart.
  EXPECT_TRUE(env.Lookup("B").has_value());
  EXPECT_EQ(env.Names().size(), 2u);
}

TEST(Strings, TrimSpaceFollowsUnicodeWhiteSpace) {
  // Every Unicode white-space character goes from both ends; other
  // characters (a zero-width space, letters of any script) stay.
  const char* spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2005",
                          "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const char* sp : spaces) {
    EXPECT_EQ(TrimSpace(std::string(sp) + "velmora://invite/x" + sp), "velmora://invite/x") << sp;
  }
  EXPECT_EQ(TrimSpace("\u00a0\u3000 https://velmora.app \u2029\u0085"), "https://velmora.app");
  EXPECT_EQ(TrimSpace("\u200bword\u200b"), "\u200bword\u200b");  // U+200B is not white space
  EXPECT_EQ(TrimSpace("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(TrimSpace("a\u00a0b"), "a\u00a0b");
  EXPECT_EQ(TrimSpace("\u00a0\u2000 "), "");
  // 0xa0 and 0xc2 are the two bytes of U+00A0 in UTF-8, but apart or out of order they form no
  // character and must stay.
  EXPECT_EQ(TrimSpace("\xa0x\xc2"), "\xa0x\xc2");  // broken UTF-8 is not white space
}

TEST(Strings, RedactAccessTokens) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A token ends at "&", a quote or a space, and each one in the text is replaced. An empty value
  // is left as it is.
  const Case cases[] = {
      {"wss://h/rtc?access_token=abc.def&auto_subscribe=0", "wss://h/rtc?access_token=REDACTED&auto_subscribe=0"},
      {"err=\"dial wss://h/rtc?access_token=x1\" a access_token=y2 end", "err=\"dial wss://h/rtc?access_token=REDACTED\" a access_token=REDACTED end"},
      {"url=wss://h/rtc?x=1&access_token=", "url=wss://h/rtc?x=1&access_token="},
      {"token-len=12", "token-len=12"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactAccessTokens(c.in), c.want) << c.in;
}

TEST(Strings, QuoteEscapesLikeMessageFormats) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"video/bgra8", R"("video/bgra8")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\"\xd0\x9f\xd1\x80\xd0\xb8\""},  // printable UTF-8 kept
      {"\xc2\x85\xe2\x80\xa8", R"("\u0085\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::base
