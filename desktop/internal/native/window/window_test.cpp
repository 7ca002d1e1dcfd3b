/*
 * Checks how saved window bounds turn into a size and a placement, and which calls follow from
 * them on a window context. One table feeds screens and saved bounds to ResolveWindowBounds; the
 * other runs WindowService::Apply against a recording fake context and compares the calls it
 * logged.
 */
#include <gtest/gtest.h>

#include "internal/native/window/window.h"
#include "internal/shell/fake_context.h"

namespace velmora::native {
namespace {

shell::Screen Screen(int64_t w, int64_t h, bool current = false) {
  return shell::Screen{.width = w, .height = h, .size = {w, h}, .isCurrent = current};
}

TEST(ResolveWindowBounds, Rules) {
  // On this screen 2000x1400 comes out as 1840x1000, so the margin is 80 pixels each way.
  const std::vector<shell::Screen> hd = {Screen(1920, 1080)};
  struct Case {
    const char* name;
    base::Result<std::vector<shell::Screen>> screens;
    int64_t x, y, w, h;
    // The third field is true when the window is to be centred. A window 1180 wide at x -1000 ends
    // at 180 and stays; at -1150 only 30 pixels would show, so it is centred. With no screens to
    // check against, 5000,5000 is kept.
    WindowBounds want;
  } cases[] = {
      {"first start: default size, centred", hd, 0, 0, 1180, 760, {1180, 760, true}},
      {"unset size: default", hd, 0, 0, 0, -5, {1180, 760, true}},
      {"oversize clamped less the margin", hd, 0, 0, 2000, 1400, {1840, 1000, true}},
      {"undersize raised to the minimum", hd, 100, 100, 500, 400, {760, 560, false}},
      {"off to the right: centred", hd, 3000, 100, 1180, 760, {1180, 760, true}},
      {"180 pixels still visible on the left: kept", hd, -1000, 100, 1180, 760, {1180, 760, false}},
      {"off to the left: centred", hd, -1150, 100, 1180, 760, {1180, 760, true}},
      {"below the screen: centred", hd, 100, 1050, 1180, 760, {1180, 760, true}},
      {"small screen: full size, centred", std::vector<shell::Screen>{Screen(800, 600)}, 10, 10, 1180, 760,
       {800, 600, true}},
      {"the current screen counts", std::vector<shell::Screen>{Screen(3840, 2160), Screen(800, 600, true)}, 0, 0,
       1180, 760, {800, 600, true}},
      {"no screens: as saved", std::vector<shell::Screen>{}, 5000, 5000, 3000, 2000, {3000, 2000, false}},
      {"screens unknown: as saved", base::Error::New("no shell"), 0, 0, 1180, 760, {1180, 760, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveWindowBounds(c.screens, c.x, c.y, c.w, c.h), c.want) << c.name;
}

TEST(WindowService, AppliesSizePlaceThenMaximisedThenFullScreen) {
  WindowService service(nullptr, nullptr);
  service.Apply(nullptr, {});  // no context: nothing
  struct Case {
    store::WindowState state;
    std::vector<std::string> want;
  } cases[] = {
      {{.X = 0, .Y = 0, .Width = 1180, .Height = 760}, {"size 1180x760", "centre"}},
      {{.X = 40, .Y = 30, .Width = 900, .Height = 700}, {"size 900x700", "move 40,30"}},
      {{.X = 40, .Y = 30, .Width = 900, .Height = 700, .Maximised = true, .Fullscreen = true},
       {"size 900x700", "move 40,30", "maximise", "fullscreen"}},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, so its log holds no calls from the one before.
    shell::FakeContext ctx;
    ctx.screens = std::vector<shell::Screen>{Screen(1920, 1080)};
    service.Apply(&ctx, c.state);
    // Comparing the whole list pins the order and also fails on an extra call, such as a move
    // beside the centring.
    EXPECT_EQ(ctx.Calls(), c.want);
  }
}

}  // namespace
}  // namespace velmora::native
