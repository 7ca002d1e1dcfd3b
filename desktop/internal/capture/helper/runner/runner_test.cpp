/*
 * Runs the helper's argument dispatch in-process against an environment each test builds itself.
 * The dispatch cases stop before any stream is used, while the handshake cases capture the output
 * through a pipe and compare it byte for byte.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "internal/capture/helper/runner/runner.h"

namespace velmora::capturehelper {
namespace {

TEST(RunIfHelperMode, DispatchesOnTheFirstArgument) {
  base::MapEnv env;
  capture::CaptureRuntime runtime({.env = &env});
  EXPECT_FALSE(*RunIfHelperMode(runtime, {}));
  EXPECT_FALSE(*RunIfHelperMode(runtime, {"velmora://invite/abc"}));
  // The switch is skipped, so the link at index 1 is judged as the subcommand and declined without
  // an error.
  EXPECT_FALSE(*RunIfHelperMode(runtime, {"--vl-capture-helper", "velmora://invite/abc"}));
  auto alone = RunIfHelperMode(runtime, {"--vl-capture-helper"});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().message(), "capture helper mode requires a subcommand");
}

std::string HandshakeLine(std::optional<std::string> transport) {
  base::MapEnv env;
  if (transport) {
    EXPECT_TRUE(env.Set("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT", *transport).ok());
  }
  capture::CaptureRuntime runtime({.env = &env});
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto handled = RunIfHelperMode(runtime, {"--vl-capture-helper", "handshake"}, {.in = 0, .out = fds[1], .err = 2});
  // With the write end closed, the read below returns 0 instead of blocking if no handshake was
  // written.
  close(fds[1]);
  EXPECT_TRUE(handled.ok() && *handled);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(RunIfHelperMode, HandshakeLineReportsTheTransport) {
  EXPECT_EQ(HandshakeLine("native-publisher"),
            "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":true,"
            "\"transport\":\"native-publisher\"}\n");
  // An unset transport reads as empty, which makes ready false.
  EXPECT_EQ(HandshakeLine(std::nullopt),
            "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":false,"
            "\"transport\":\"\"}\n");
}

}  // namespace
}  // namespace velmora::capturehelper
