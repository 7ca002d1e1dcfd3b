// The host methods driven from the page inside the real VelmoraDesktop: the
// test evaluates scripts in the program's own page over the engine's DevTools
// endpoint, so every call crosses the same bridge the page's own code uses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "test/support/devtools_client.h"
#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/httpclient/test_server.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Runs body with App bound to the page's host object once the bridge is up.
std::string Script(const std::string& body) { return testing::WithHostApp(body); }

class BridgeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test starts one)";
    ASSERT_FALSE(tmp_.path().empty());
    home_ = base::JoinPath(tmp_.path(), "home");
    runtime_ = base::JoinPath(tmp_.path(), "run");
    for (const auto& d : {home_, runtime_}) ASSERT_TRUE(base::MakeDirs(d, 0700).ok());
    config_ = base::JoinPath(home_, ".config/Velmora");
    port_ = testing::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    page_.Close();
    for (auto& p : launched_) (void)p->Kill();
  }

  base::Process* Start(const std::vector<std::string>& args) {
    auto p = testing::StartDesktop(VELMORA_DESKTOP_BIN, {home_, runtime_, tmp_.path(), port_}, args);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    launched_.push_back(std::move(*p));
    return launched_.back().get();
  }

  base::Json Eval(const std::string& body) {
    auto r = page_.Evaluate(Script(body));
    EXPECT_TRUE(r.ok()) << body << ": " << r.error().message();
    return r.ok() ? *r : base::Json();
  }
  // The page's rejection text of a call that must fail.
  std::string Rejection(const std::string& call) {
    return Eval("try { await " + call + "; return 'resolved'; } catch (e) { return String(e && e.message); }").get<std::string>();
  }

  // A call sent on the page's channel as the page runtime sends one, with
  // argsJs (a script expression) as its arguments text; the call's answer.
  base::Json ChannelCall(const std::string& target, const std::string& argsJs) {
    return Eval(R"(
    const transport = qt.webChannelTransport;
    const previous = transport.onmessage;
    const callId = 'e2e-channel-call';
    const reply = new Promise((resolve) => {
      transport.onmessage = (message) => {
        const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
        if (data && data.type === 10 && data.id === 987654 && data.data) resolve(data.data);
        if (data && data.type === 1 && Array.isArray(data.args) && data.args[0] === callId) resolve(data.args[1]);
        previous.call(transport, message);
      };
    });
    transport.send(JSON.stringify({type: 6, object: 'vlshell', method: 'call', args: [callId, ')" + target + "', " + argsJs + R"(], id: 987654}));
    const envelope = await Promise.race([reply, new Promise((r) => setTimeout(() => r('{"timeout":true}'), 5000))]);
    transport.onmessage = previous;
    return JSON.parse(envelope);)");
  }

  std::vector<base::Json> LogLines() const {
    std::vector<base::Json> out;
    for (auto& line : base::Split(base::ReadFile(base::JoinPath(config_, "logs/desktop.log")).ValueOr(""), "\n")) {
      auto j = base::ParseJson(line);
      if (!line.empty() && j.ok()) out.push_back(*j);
    }
    return out;
  }
  base::Json StoreFile() const {
    return base::ParseJson(base::ReadFile(base::JoinPath(config_, "storage/desktop-store.json")).ValueOr("{}")).ValueOr({});
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds most) {
    for (auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  base::TempDir tmp_{"velmora-bridge"};
  std::string home_, runtime_, config_;
  int port_ = 0;
  testing::DevToolsPage page_;
  std::vector<std::unique_ptr<base::Process>> launched_;
};

TEST_F(BridgeRun, HostMethodsAnswerThePage) {
  ASSERT_NE(Start({"velmora://invite/first"}), nullptr);
  ASSERT_TRUE(page_.Connect(port_, "vlshell://app/", 60s).ok());
  auto up = page_.WaitForBridge(60s);
  ASSERT_TRUE(up.ok()) << up.message();

  // The start-up record, every key in order. The page's own start-up may
  // already have taken the launch's link; later links come once each.
  base::Json first = Eval("const b = await App.Bootstrap(); return {keys: Object.keys(b), platform: b.platform, links: b.pendingDeepLinks};");
  EXPECT_EQ(first["keys"], base::Json::array({"appVersion", "appCommit", "appBuildTime", "platform", "environment", "network",
                                              "appDataDir", "logFile", "persistent", "session", "window", "launchOnStartup",
                                              "pendingDeepLinks", "updateState", "todo"}));
  EXPECT_EQ(first["platform"], "windows");
  EXPECT_TRUE(first["links"].is_null() || first["links"] == base::Json::array({"velmora://invite/first"})) << first["links"];
  base::Process* second = Start({"velmora://invite/second"});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitFor([&] { return second->TryWait().has_value(); }, 30s));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& l : LogLines()) {
      if (l.value("message", "") == "second instance launch") return true;
    }
    return false;
  }, 10s));
  EXPECT_EQ(Eval("return (await App.Bootstrap()).pendingDeepLinks;"), base::Json::array({"velmora://invite/second"}));
  EXPECT_TRUE(Eval("return (await App.Bootstrap()).pendingDeepLinks;").is_null());

  // Storage: a persistent write reaches the store file, a session write does not.
  Eval("await App.PersistentSetItem('vl:e2e-persistent', 'kept'); await App.SessionSetItem('vl:e2e-session', 'memory'); return null;");
  base::Json stored = StoreFile();
  EXPECT_EQ(stored["persistent"].value("vl:e2e-persistent", ""), "kept") << stored.dump();
  EXPECT_FALSE(stored["persistent"].contains("vl:e2e-session"));
  EXPECT_EQ(Eval("return (await App.Bootstrap()).session['vl:e2e-session'];"), "memory");
  // A record too large for one channel message comes whole, every character
  // as the page stored it.
  base::Json large = Eval(
      "const v = 'я\"<&>\\\\\\u2028\\n'.repeat(40000) + 'end';"
      "await App.PersistentSetItem('vl:e2e-large', v);"
      "const got = (await App.Bootstrap()).persistent['vl:e2e-large'];"
      "return {same: got === v, size: got.length};");
  EXPECT_EQ(large["same"], true) << large.dump();
  EXPECT_EQ(large["size"], 320003);

  // The page's log lines.
  Eval("await App.Log({level: ' WARN ', message: 'e2e upper warn', context: 'e2e'});"
       "await App.Log({Level: 'warning', Message: 'e2e warning'}); return null;");
  std::map<std::string, base::Json> lines;
  for (auto& l : LogLines()) lines[l.value("message", "")] = l;
  EXPECT_EQ(lines["e2e upper warn"].value("level", ""), "warn");
  EXPECT_EQ(lines["e2e upper warn"].value("context", ""), "e2e");
  EXPECT_EQ(lines["e2e warning"].value("level", ""), "info");
  EXPECT_EQ(lines["e2e warning"].value("context", "missing"), "");

  // The window state is saved.
  Eval("await App.PersistWindowState({x: 31, y: 42, width: 1001, height: 701, maximised: true, fullscreen: false}); return null;");
  base::Json window = StoreFile()["window"];
  EXPECT_EQ(window.value("width", 0), 1001) << window.dump();
  EXPECT_EQ(window.value("x", 0), 31);
  EXPECT_EQ(window.value("maximised", false), true);

  // Updates, links and errors.
  EXPECT_TRUE(Eval("return await App.GetUpdateState();").is_object());
  EXPECT_EQ(Eval("return await App.ResolveAppLink('velmora://invite/abc');"), "/abc");
  EXPECT_EQ(Eval("return await App.ResolveAppLink('https://velmora.test/join?code=1');"), "https://velmora.test/join?code=1");
  EXPECT_EQ(Rejection("App.PersistentSetItem(42, 'x')"), "invalid argument 1: json: cannot unmarshal number into string");
  EXPECT_EQ(Rejection("App.PersistWindowState({width: 'wide'})"),
            "invalid argument 1: json: cannot unmarshal string into field width of type int64");
  EXPECT_EQ(Rejection("App.DoHTTPRequest({url: 'ftp://127.0.0.1/'})"), "unsupported request scheme: ftp");

  // A method name the host does not have, sent on the page's channel as the
  // page runtime sends its calls: the call's answer carries the error.
  base::Json unknown = ChannelCall("app.App.NoSuchMethod", "'[]'");
  EXPECT_EQ(unknown, base::Json({{"ok", false}, {"error", "unknown method \"app.App.NoSuchMethod\""}})) << unknown.dump();
}

// Native requests to a server that takes them and never answers fill only
// their own threads: a store write still answers beside them, and the quit
// ends them instead of waiting out their 30 s time limit.
TEST_F(BridgeRun, RequestsHungOnASilentServerHoldNeitherTheStoreNorTheQuit) {
  httpclient::testing::Server silent([](const httpclient::testing::Request&, httpclient::testing::Server& server) {
    server.HoldFor(60s);
    return httpclient::testing::Response{};
  });
  ASSERT_TRUE(silent.ok());
  base::Process* desktop = Start({});
  ASSERT_NE(desktop, nullptr);
  ASSERT_TRUE(page_.Connect(port_, "vlshell://app/", 60s).ok());
  auto up = page_.WaitForBridge(60s);
  ASSERT_TRUE(up.ok()) << up.message();

  // More requests than the shell's pools have threads; those the lane has no
  // thread for wait for one.
  constexpr int kHung = 24;
  Eval("window.e2eHung = []; for (let i = 0; i < " + std::to_string(kHung) + "; i++) window.e2eHung.push(App.DoHTTPRequest({url: '" +
       silent.Base() + "/never'}).catch((e) => String(e && e.message))); return null;");
  ASSERT_TRUE(WaitFor([&] { return silent.requests() >= 16; }, 20s)) << silent.requests();
  EXPECT_EQ(Eval("return await Promise.race([App.PersistentSetItem('vl:e2e-beside', 'written').then(() => 'written'),"
                 "new Promise((r) => setTimeout(() => r('still waiting'), 5000))]);"),
            "written");
  EXPECT_EQ(StoreFile().value("persistent", base::Json::object()).value("vl:e2e-beside", ""), "written");

  (void)page_.Evaluate(Script("App.QuitApp(); return null;"), 5s);
  ASSERT_TRUE(WaitFor([&] { return desktop->TryWait().has_value(); }, 10s)) << "the quit waits for the hung requests";
  EXPECT_EQ(*desktop->Wait(), 0);
}

// A page that logs without pause cannot fill the disk: the log moves aside at
// its size and only a few earlier files stay. Input the host cannot take as
// given is refused rather than changed on the way.
TEST_F(BridgeRun, AFloodOfLogLinesRotatesTheLogAndMalformedInputIsRefused) {
  ASSERT_NE(Start({}), nullptr);
  ASSERT_TRUE(page_.Connect(port_, "vlshell://app/", 60s).ok());
  auto up = page_.WaitForBridge(60s);
  ASSERT_TRUE(up.ok()) << up.message();

  // About 45 MB of lines, a hundred calls in flight at a time.
  base::Json sent = Eval(R"(
    const line = 'flood ' + 'x'.repeat(8000);
    let n = 0;
    for (let round = 0; round < 56; round++) {
      const calls = [];
      for (let i = 0; i < 100; i++) calls.push(App.Log({level: 'info', message: line, context: 'e2e flood ' + n++}));
      await Promise.all(calls);
    }
    return n;)");
  EXPECT_EQ(sent, 5600);
  const std::string logs = base::JoinPath(config_, "logs");
  std::map<std::string, int64_t> sizes;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    sizes[entry.path().filename().string()] = static_cast<int64_t>(entry.file_size());
  }
  std::vector<std::string> names;
  int64_t total = 0;
  for (const auto& [name, size] : sizes) {
    names.push_back(name);
    total += size;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.log", "desktop.log.1", "desktop.log.2", "desktop.log.3"}));
  EXPECT_LE(total, 4 * ((10 << 20) + (64 << 10))) << total;
  EXPECT_GE(sizes["desktop.log.1"], 10 << 20);
  // The newest line is in the current file.
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("context", ""), "e2e flood 5599");

  // Half a surrogate pair in a key: refused, whether the page runtime or the
  // engine's channel carries it, and nothing is stored under another name.
  EXPECT_NE(Rejection("App.PersistentSetItem('\\uD800k', 'v')").find("lone high surrogate"), std::string::npos);
  base::Json raw = ChannelCall("app.App.PersistentSetItem", R"('["\uD800k", "v"]')");
  EXPECT_EQ(raw, base::Json({{"ok", false}, {"error", "arguments of app.App.PersistentSetItem hold a lone surrogate"}})) << raw.dump();
  for (const auto& [key, value] : StoreFile()["persistent"].items()) EXPECT_EQ(key.find('k'), std::string::npos) << key;

  EXPECT_EQ(Rejection("App.DoHTTPRequest({url: 'http://127.0.0.1:9/', headers: {'X-A': 'a\\u0001'}})"),
            "perform request: Get \"http://127.0.0.1:9/\": invalid header field value for \"X-A\"");
  EXPECT_EQ(Rejection("App.OpenExternalURL('')"), "external url is empty");
  EXPECT_NE(Rejection("App.PersistentSetItem('big', 'v'.repeat(2 << 20))").find("is too large"), std::string::npos);
}

}  // namespace
}  // namespace velmora

