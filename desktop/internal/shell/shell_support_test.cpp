/*
 * Pins the helpers' results on literal inputs, with no window, engine or socket involved. Each
 * test builds its own objects and shares just the constant file table, so the tests can run in any
 * order. Calls of bound methods are followed through InvokeBound and, where the page's view
 * matters, on through ReplyEnvelope.
 */
#include "internal/shell/shell_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/base/strings.h"

namespace velmora::shell {
namespace {

const unsigned char kIndex[] = "<html></html>";
const unsigned char kScript[] = "console.log(1)";
// Sizes leave out the literals' closing null byte. The last entry is empty and has a space in its
// path, to show that neither hinders a lookup.
const AssetFile kFiles[] = {
    {"index.html", "text/html", kIndex, sizeof(kIndex) - 1},
    {"assets/app.js", "text/javascript", kScript, sizeof(kScript) - 1},
    {"assets/a b.css", "text/css", kScript, 0},
};

TEST(AssetIndex, FindsFilesByUrlPath) {
  // The temporary AssetTable is gone after this statement; the index keeps working because it
  // points into kFiles.
  const AssetIndex index(AssetTable{kFiles, std::size(kFiles)});
  struct Case {
    const char* urlPath;
    const AssetFile* want;
  } cases[] = {
      {"/", &kFiles[0]},
      {"", &kFiles[0]},
      {"/index.html", &kFiles[0]},
      {"/assets/app.js", &kFiles[1]},
      {"//assets/app.js", &kFiles[1]},
      {"/assets/a b.css", &kFiles[2]},
      {"/assets/", nullptr},
      {"/assets/APP.js", nullptr},
      {"/missing.js", nullptr},
      {"/../index.html", nullptr},
  };
  // Compares addresses: Find must hand out the table's own entry, not a copy.
  for (const Case& c : cases) EXPECT_EQ(index.Find(c.urlPath), c.want) << c.urlPath;
}

TEST(ReplyStore, HandsEachEnvelopeOutOnceUnderItsOwnPath) {
  ReplyStore store;
  // One byte over the inline limit. The store itself sets no size rule, as the two-byte envelope
  // below shows.
  const std::string big(kInlineReplyBytes + 1, 'x');
  const std::string first = store.Put(big);
  const std::string second = store.Put("{}");
  EXPECT_TRUE(first.starts_with(kReplyPathPrefix)) << first;
  EXPECT_NE(first, second);
  // 32 hex digits are 128 random bits, the least accepted here; Put writes 64 digits.
  EXPECT_GE(first.size(), kReplyPathPrefix.size() + 32) << "a path the page could guess";
  // Taken in the reverse order of Put, since each path stands for itself.
  EXPECT_EQ(store.Take(second), "{}");
  EXPECT_EQ(store.Take(second), std::nullopt);
  EXPECT_EQ(store.Take(std::string(kReplyPathPrefix)), std::nullopt);
  EXPECT_EQ(store.Take(first), big);
  const std::string dropped = store.Put("[]");
  store.Clear();
  EXPECT_EQ(store.Take(dropped), std::nullopt);
}

TEST(InvokeBound, ResultsErrorsAndExceptionsBecomeReplies) {
  // Returns its arguments unchanged, so the reply shows exactly what InvokeBound decoded.
  BoundMethod echo{"Echo", [](const base::Json& args) -> base::Result<base::Json> { return args; }};
  auto echoed = InvokeBound(echo, R"(["a",1,{"b":null}])");
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(ReplyEnvelope(echoed), R"({"ok":true,"result":["a",1,{"b":null}]})");

  BoundMethod fails{"Fails", [](const base::Json&) -> base::Result<base::Json> {
                      return base::Error::Wrap("read store: ", base::Error::New("no <such> \"file\""));
                    }};
  auto failed = InvokeBound(fails, "[]");
  EXPECT_EQ(failed.error().message(), "read store: no <such> \"file\"");
  // The message holds quotes, so parsing the envelope again proves that they were escaped.
  auto envelope = base::ParseJson(ReplyEnvelope(failed));
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ((*envelope)["ok"], false);
  EXPECT_EQ((*envelope)["error"], "read store: no <such> \"file\"");

  BoundMethod throws{"Throws", [](const base::Json&) -> base::Result<base::Json> {
                       throw std::runtime_error("boom");
                     }};
  EXPECT_EQ(InvokeBound(throws, "[]").error().message(), "boom");
  // An int is no std::exception, so this one reaches the catch-all branch and its fixed text.
  BoundMethod throwsOther{"ThrowsOther", [](const base::Json&) -> base::Result<base::Json> { throw 42; }};
  EXPECT_EQ(InvokeBound(throwsOther, "[]").error().message(),
            "method ThrowsOther failed with an unknown exception");

  EXPECT_EQ(InvokeBound(echo, "{\"a\":1}").error().message(), "arguments of Echo are not a JSON array");
  // Checks the prefix alone, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(base::HasPrefix(InvokeBound(echo, "[1,").error().message(), "decode arguments of Echo: "));
  EXPECT_EQ(InvokeBound(echo, "").value(), base::Json::array());
}

TEST(LaunchRequest, RoundTripsAndRejectsMalformedLines) {
  // The newline inside an argument must travel escaped, or the message would end early.
  const LaunchRequest request{{"velmora://invite/x", "--flag", "с пробелом\n"}, "/home/u/dir"};
  const std::string line = EncodeLaunchRequest(request);
  ASSERT_EQ(line.back(), '\n');
  // The first newline found is also the last character.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto decoded = DecodeLaunchRequest(line);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->args, request.args);
  EXPECT_EQ(decoded->workingDir, request.workingDir);

  auto empty = DecodeLaunchRequest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->args.empty());

  // In turn: no JSON, a wrong top-level type, a wrong "args" type, a wrong element type, and a
  // text cut short.
  for (const char* bad : {"", "[1]", "{\"args\":\"x\"}", "{\"args\":[1]}", "{\"args\":["}) {
    EXPECT_FALSE(DecodeLaunchRequest(bad).ok()) << bad;
  }
}

TEST(IsSoftwareRenderer, MesaAndSwiftShaderRasterisersButNotGpus) {
  // The AMD name contains "LLVM", so a match on "llvm" instead of "llvmpipe" would wrongly take
  // that GPU for a software renderer.
  const std::pair<const char*, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce GTX 1660/PCIe/SSE2", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
      {"virgl (Intel)", false},
  };
  for (const auto& [renderer, software] : cases) EXPECT_EQ(IsSoftwareRenderer(renderer), software) << renderer;
}

TEST(WithFlag, AppendsOnlyWhenAbsent) {
  EXPECT_EQ(WithFlag("", "--disable-gpu"), "--disable-gpu");
  EXPECT_EQ(WithFlag("--a --b", "--disable-gpu"), "--a --b --disable-gpu");
  EXPECT_EQ(WithFlag("--a --disable-gpu", "--disable-gpu"), "--a --disable-gpu");
  EXPECT_EQ(WithFlag("--disable-gpu=1", "--disable-gpu"), "--disable-gpu=1");
  EXPECT_EQ(WithFlag("--disable-gpu-compositing", "--disable-gpu"), "--disable-gpu-compositing --disable-gpu");
}

TEST(DialogFilter, BuildsTheDialogsForm) {
  EXPECT_EQ(DialogFilter({}), "");
  EXPECT_EQ(DialogFilter({{"Images (*.png;*.jpg)", "*.png;*.jpg"}, {"Text", "*.txt"}}),
            "Images (*.png *.jpg);;Text (*.txt)");
  // The first filter has no label and shows its patterns instead; the second has no patterns and
  // vanishes, separator included.
  EXPECT_EQ(DialogFilter({{"", " *.log ; "}, {"Nothing", ""}}), "*.log (*.log)");
}

TEST(PageRuntimeScript, HoldsTheChannelClientAndTheNames) {
  const std::string script = PageRuntimeScript("var QWebChannel = function () {};", {"app.App.Bootstrap", "app.App.Log"});
  EXPECT_NE(script.find("var QWebChannel = function () {};"), std::string::npos);
  EXPECT_EQ(script.find("@WEBCHANNEL_CLIENT@"), std::string::npos);
  // The semicolon right after the list shows that the placeholder's own [] went away with the
  // mark.
  EXPECT_NE(script.find(R"(= ["app.App.Bootstrap","app.App.Log"];)"), std::string::npos);
  EXPECT_EQ(script.find("@BOUND_METHODS@"), std::string::npos);
  for (const char* name : {"__vlshell__", "vlruntime", "vlhost", "'vlshell'", "runtime:", "WindowSetSystemDefaultTheme"}) {
    EXPECT_NE(script.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace velmora::shell
