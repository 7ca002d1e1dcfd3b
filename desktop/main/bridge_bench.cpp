// Round trips of a quick bound method from the page inside the real
// VelmoraDesktop: 1000 awaited calls timed in the page itself, p50 and p99,
// beside the page's own message channel, a window function answered by the
// host and a read of the window state the page mirrors.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "devtools_client.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"

int main() {
  using namespace velmora;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display\n");
    return 1;
  }
  base::TempDir tmp("velmora-bridge-bench");
  testing::DesktopHome at{base::JoinPath(tmp.path(), "home"), base::JoinPath(tmp.path(), "run"), tmp.path(),
                          testing::FreeLoopbackPort()};
  for (const auto& d : {at.home, at.runtimeDir}) (void)base::MakeDirs(d, 0700);
  auto program = testing::StartDesktop(VELMORA_DESKTOP_BIN, at, {});
  if (!program.ok()) {
    std::fprintf(stderr, "%s\n", program.error().message().c_str());
    return 1;
  }
  testing::DevToolsPage page;
  base::Error err = page.Connect(at.devToolsPort, "vlshell://app/", std::chrono::seconds(60));
  if (!err) err = page.WaitForBridge(std::chrono::seconds(60));
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    (void)(*program)->Kill();
    return 1;
  }
  // The calls side by side, interleaved so that each sees the same load: the
  // page's own message channel (the floor any bridge sits on), a window
  // function and a bound method, both answered by the host, and the window
  // state the page polls, which its runtime answers from its mirror.
  auto r = page.Evaluate(testing::WithHostApp(R"(
    const channel = new MessageChannel();
    channel.port2.onmessage = (e) => channel.port2.postMessage(e.data);
    let settle = null;
    channel.port1.onmessage = () => settle();
    const calls = {
      floor: () => new Promise((r) => { settle = r; channel.port1.postMessage('ping'); }),
      runtime: () => window.vlruntime.WindowGetSize(),
      bound: () => App.ResolveAppLink('velmora://invite/abc'),
      mirrored: () => window.vlruntime.WindowIsMaximised(),
    };
    const times = {floor: [], runtime: [], bound: [], mirrored: []};
    for (let i = 0; i < 1100; i++) {
      for (const [name, call] of Object.entries(calls)) {
        const s = performance.now();
        await call();
        if (i >= 100) times[name].push(performance.now() - s);
      }
    }
    const out = {};
    for (const [name, t] of Object.entries(times)) {
      t.sort((a, b) => a - b);
      out[name] = {p50: t[499], p99: t[989], max: t[999]};
    }
    return out;)"), std::chrono::seconds(180));
  (void)(*program)->Kill();
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  const auto line = [&](const char* what, const char* key) {
    const auto& m = (*r)[key];
    std::printf("%-48s p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, m["p50"].get<double>(), m["p99"].get<double>(),
                m["max"].get<double>());
  };
  line("1000 round trips of the page's MessageChannel:", "floor");
  line("1000 calls of WindowGetSize (UI thread):", "runtime");
  line("1000 calls of ResolveAppLink from the page:", "bound");
  line("1000 reads of the mirrored window state:", "mirrored");
  const double p99 = (*r)["bound"]["p99"].get<double>();
  std::printf("bound method p99 %.3f ms: %s (limit 1 ms)\n", p99, p99 <= 1.0 ? "within" : "OVER");
  return 0;
}
