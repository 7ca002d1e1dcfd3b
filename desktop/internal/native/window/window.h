// Placement of the main window at start from the saved window state.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/shell/shell.h"
#include "internal/store/store.h"

namespace velmora::native {

inline constexpr int64_t kDefaultWindowWidth = 1180, kDefaultWindowHeight = 760;
inline constexpr int64_t kMinWindowWidth = 760, kMinWindowHeight = 560;
inline constexpr int64_t kScreenMargin = 80;
inline constexpr int64_t kEdgeRule = 36;

struct WindowBounds {
  int64_t width = 0, height = 0;
  bool centre = false;
  bool operator==(const WindowBounds&) const = default;
};

// The size and whether to centre, from the saved position and size and the
// shell's screens: defaults for unset sizes, the minimum, clamped to the
// current screen less a margin, centred when off the screen.
WindowBounds ResolveWindowBounds(const base::Result<std::vector<shell::Screen>>& screens, int64_t x, int64_t y,
                                 int64_t width, int64_t height);

class WindowService {
 public:
  WindowService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<store::Manager> store);

  WindowBounds resolveWindowBounds(shell::Context& ctx, int64_t x, int64_t y, int64_t width, int64_t height);
  // Sizes and places the window, then maximises and makes it full screen as
  // saved; nothing without a context.
  void Apply(shell::Context* ctx, const store::WindowState& state);

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<store::Manager> store_;
};

}  // namespace velmora::native
