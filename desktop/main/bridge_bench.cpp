// Round trips of a quick bound method from the page inside the real
// VelmoraDesktop: 1000 awaited calls timed in the page itself, p50 and p99.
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
  auto r = page.Evaluate(testing::WithHostApp(R"(
    for (let i = 0; i < 100; i++) await App.ResolveAppLink('velmora://invite/warm');
    const t = [];
    for (let i = 0; i < 1000; i++) {
      const s = performance.now();
      await App.ResolveAppLink('velmora://invite/abc');
      t.push(performance.now() - s);
    }
    t.sort((a, b) => a - b);
    return {p50: t[499], p99: t[989], max: t[999]};)"), std::chrono::seconds(120));
  (void)(*program)->Kill();
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("1000 calls of ResolveAppLink from the page: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              (*r)["p50"].get<double>(), (*r)["p99"].get<double>(), (*r)["max"].get<double>());
  return 0;
}
