// Round trips of a quick bound method from the page inside the real
// VelmoraDesktop: 1000 awaited calls timed in the page itself, p50 and p99,
// beside the page's own message channel, the engine's channel alone (a raw
// message to the bridge object, without the page runtime's wrapper), a window
// function answered by the host and a read of the window state the page
// mirrors. The calls start once the page has shown its first screen and its
// main thread has gone quiet: calls timed during the page's own start-up
// measure its bootstrap, not the bridge.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "test/support/devtools_client.h"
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
  // page's own message channel (the floor any bridge sits on), the engine's
  // channel carrying the bound method's call without the page runtime, the
  // bound method through the page runtime, a window function, and the window
  // state the page polls, which its runtime answers from its mirror.
  auto r = page.Evaluate(testing::WithHostApp(R"(
    const started = performance.now();
    while (!(window.__VL_DESKTOP_STARTUP_COMPLETE__ === true &&
             document.querySelector('[data-screen]:not([data-screen=loading])'))) {
      if (performance.now() - started > 60000) throw new Error('the page never showed its first screen');
      await new Promise((r) => setTimeout(r, 20));
    }
    // Quiet: ten idle periods in a row with at least 20 ms free (the page's
    // own timers cut idle periods short), waited for at most 10 s.
    const settled = await new Promise((done) => {
      let quiet = 0;
      const until = performance.now() + 10000;
      const tick = (deadline) => {
        quiet = deadline.timeRemaining() >= 20 ? quiet + 1 : 0;
        if (quiet >= 10 || performance.now() > until) done(quiet >= 10);
        else requestIdleCallback(tick);
      };
      requestIdleCallback(tick);
    });
    const channel = new MessageChannel();
    channel.port2.onmessage = (e) => channel.port2.postMessage(e.data);
    let settle = null;
    channel.port1.onmessage = () => settle();
    // The engine's channel alone: an invoke message of the channel's own
    // protocol to the bridge object's call, its answer caught before the
    // channel client reads it.
    const transport = qt.webChannelTransport;
    const channelClient = transport.onmessage;
    let rawSettle = null;
    let rawId = 0;
    let rawAnswer = '';
    transport.onmessage = (m) => {
      if (rawSettle && m.data.includes('"id":"bench-')) {
        rawAnswer = m.data;
        rawSettle();
      } else {
        channelClient(m);
      }
    };
    const calls = {
      floor: () => new Promise((r) => { settle = r; channel.port1.postMessage('ping'); }),
      engine: () => new Promise((r) => {
        rawSettle = r;
        rawId++;
        transport.send(JSON.stringify({type: 6, object: 'vlshell', method: 'call', id: 'bench-' + rawId,
          args: ['bench-' + rawId, 'app.App.ResolveAppLink', '["velmora://invite/abc"]']}));
      }),
      bound: () => App.ResolveAppLink('velmora://invite/abc'),
      runtime: () => window.vlruntime.WindowGetSize(),
      mirrored: () => window.vlruntime.WindowIsMaximised(),
    };
    const times = {};
    for (const name of Object.keys(calls)) times[name] = [];
    try {
      for (let i = 0; i < 1100; i++) {
        for (const [name, call] of Object.entries(calls)) {
          const s = performance.now();
          await call();
          if (i >= 100) times[name].push(performance.now() - s);
        }
      }
    } finally {
      transport.onmessage = channelClient;
    }
    if (!JSON.parse(JSON.parse(rawAnswer).data).ok) throw new Error('the call over the channel failed: ' + rawAnswer);
    const out = {settled};
    for (const [name, t] of Object.entries(times)) {
      const mean = t.reduce((a, b) => a + b, 0) / t.length;
      t.sort((a, b) => a - b);
      out[name] = {p50: t[499], p99: t[989], max: t[999], mean};
    }
    return out;)"), std::chrono::seconds(180));
  (void)(*program)->Kill();
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  const auto line = [&](const char* what, const char* key) {
    const auto& m = (*r)[key];
    std::printf("%-52s p50 %.3f ms, p99 %.3f ms, max %.3f ms, mean %.3f ms\n", what, m["p50"].get<double>(),
                m["p99"].get<double>(), m["max"].get<double>(), m["mean"].get<double>());
  };
  if (!(*r)["settled"].get<bool>()) std::printf("the page's main thread never went quiet: timed while it was busy\n");
  line("1000 round trips of the page's MessageChannel:", "floor");
  line("1000 calls of ResolveAppLink over the channel alone:", "engine");
  line("1000 calls of WindowGetSize (UI thread):", "runtime");
  line("1000 calls of ResolveAppLink from the page:", "bound");
  line("1000 reads of the mirrored window state:", "mirrored");
  // Where a bound call's time goes: the engine's channel (its process and
  // thread hand-overs, and the host's answer) against the page runtime's own
  // wrapper on top of it.
  const auto mean = [&](const char* key) { return (*r)[key]["mean"].get<double>(); };
  std::printf("mean beyond the page's own channel: engine channel %.3f ms, page runtime wrapper %+.3f ms\n",
              mean("engine") - mean("floor"), mean("bound") - mean("engine"));
  const double p99 = (*r)["bound"]["p99"].get<double>();
  std::printf("bound method p99 %.3f ms: %s (limit 1 ms)\n", p99, p99 <= 1.0 ? "within" : "OVER");
  return 0;
}
