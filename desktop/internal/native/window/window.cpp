/*
 * Turns a saved window state into a size and a placement that fit the current screen, and applies
 * them. The calculation is a free function over plain values; WindowService feeds it the shell's
 * screens and passes the result on to the shell.
 */
#include "internal/native/window/window.h"

#include <algorithm>

namespace velmora::native {

WindowBounds ResolveWindowBounds(const base::Result<std::vector<shell::Screen>>& screens, int64_t x, int64_t y,
                                 int64_t width, int64_t height) {
  WindowBounds b;
  // An unset width becomes 1180, while a saved 500 is raised to 760.
  b.width = std::max(width <= 0 ? kDefaultWindowWidth : width, kMinWindowWidth);
  b.height = std::max(height <= 0 ? kDefaultWindowHeight : height, kMinWindowHeight);
  // Position 0,0 counts as unset, not as the top left corner.
  b.centre = x == 0 && y == 0;
  if (!screens.ok() || screens->empty()) return b;

  const shell::Screen* screen = &screens->front();
  for (const auto& s : *screens) {
    if (s.isCurrent) {
      screen = &s;
      break;
    }
  }
  int64_t availableWidth = screen->width - kScreenMargin;
  // A 1920 wide screen offers 1840. On an 800 wide one, 720 would be below the minimum, so the
  // margin is dropped and all 800 count.
  if (availableWidth < kMinWindowWidth) availableWidth = screen->width;
  int64_t availableHeight = screen->height - kScreenMargin;
  if (availableHeight < kMinWindowHeight) availableHeight = screen->height;
  if (availableWidth > 0 && availableWidth < b.width) {
    b.width = availableWidth;
    b.centre = true;
  }
  if (availableHeight > 0 && availableHeight < b.height) {
    b.height = availableHeight;
    b.centre = true;
  }
  if (x != 0 || y != 0) {
    const bool sized = screen->size.width > 0 && screen->size.height > 0;
    const int64_t sw = sized ? screen->size.width : screen->width;
    const int64_t sh = sized ? screen->size.height : screen->height;
    // At least 36 units must stay on the screen: with width 1180, x = -1150 leaves 30 and centres,
    // while x = -1140 leaves 40 and is kept.
    if (x + b.width < kEdgeRule || x > sw - kEdgeRule || y + b.height < kEdgeRule || y > sh - kEdgeRule) {
      b.centre = true;
    }
  }
  return b;
}

WindowService::WindowService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<store::Manager> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

WindowBounds WindowService::resolveWindowBounds(shell::Context& ctx, int64_t x, int64_t y, int64_t width,
                                                int64_t height) {
  return ResolveWindowBounds(ctx.ScreenGetAll(), x, y, width, height);
}

void WindowService::Apply(shell::Context* ctx, const store::WindowState& state) {
  if (ctx == nullptr) return;
  const WindowBounds b = resolveWindowBounds(*ctx, state.X, state.Y, state.Width, state.Height);
  if (b.width > 0 && b.height > 0) ctx->WindowSetSize(b.width, b.height);
  if (b.centre) {
    ctx->WindowCenter();
  } else if (state.X != 0 || state.Y != 0) {
    ctx->WindowSetPosition(state.X, state.Y);
  }
  if (state.Maximised) ctx->WindowMaximise();
  if (state.Fullscreen) ctx->WindowFullscreen();
}

}  // namespace velmora::native
