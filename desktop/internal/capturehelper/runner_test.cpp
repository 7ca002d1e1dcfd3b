/*
 * Checks which argument lists turn the process into a capture helper, and compares the JSON line
 * of the handshake subcommand byte for byte. HandshakeLine gives the helper the write end of a
 * pipe as its output and sets or clears the transport variable around the call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/capturehelper/runner.h"

namespace velmora::capturehelper {
namespace {

TEST(RunIfHelperMode, DispatchesOnTheFirstArgument) {
  EXPECT_FALSE(*RunIfHelperMode({}));
  EXPECT_FALSE(*RunIfHelperMode({"velmora://invite/abc"}));
  // The switch before an invite link still means a normal start, not the error it gives when it
  // stands alone.
  EXPECT_FALSE(*RunIfHelperMode({"--vl-capture-helper", "velmora://invite/abc"}));
  auto alone = RunIfHelperMode({"--vl-capture-helper"});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().message(), "capture helper mode requires a subcommand");
}

std::string HandshakeLine(const char* transport) {
  if (transport) {
    setenv("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT", transport, 1);
  } else {
    unsetenv("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT");
  }
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto handled = RunIfHelperMode({"--vl-capture-helper", "handshake"}, {.in = 0, .out = fds[1], .err = 2});
  // The write end is closed before the read: with no writer left, an empty pipe gives end of file
  // instead of blocking.
  close(fds[1]);
  EXPECT_TRUE(handled.ok() && *handled);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  unsetenv("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT");
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(RunIfHelperMode, HandshakeLineReportsTheTransport) {
  EXPECT_EQ(HandshakeLine("native-publisher"),
            "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":true,"
            "\"transport\":\"native-publisher\"}\n");
  EXPECT_EQ(HandshakeLine(nullptr),
            "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":false,"
            "\"transport\":\"\"}\n");
}

}  // namespace
}  // namespace velmora::capturehelper
