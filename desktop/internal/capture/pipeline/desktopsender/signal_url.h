// The signalling URL of a room as the room transport dials it, and the
// room-token preflight: a GET of "/rtc/validate" with the token as a bearer,
// whose outcome is only logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace velmora::capture::desktopsender {

struct LiveKitSignalDialMeta {
  std::string rawUrl;
  std::string websocketUrl;
  std::string scheme;
  std::string host;
  std::string port;
  bool tls = false;
  bool normalized = false;
};

base::Result<LiveKitSignalDialMeta> DescribeLiveKitSignalURL(const std::string& url);

// "ws..." becomes "http...", anything else stays.
std::string SignalURLHttpForm(const std::string& url);
// "http..." becomes "ws...", anything else stays.
std::string SignalURLWebsocketForm(const std::string& url);

struct PreflightAnswer {
  long status = 0;
  std::string body;  // at most 1024 bytes, trimmed
};

// sent (may be empty) is called once, when the request has gone out or has
// failed before that, so a caller can order its own next step after it.
using PreflightFn = std::function<base::Result<PreflightAnswer>(const std::string& url, const std::string& token,
                                                                const std::function<void()>& sent)>;

// The request over the program's HTTP client, bounded by timeout.
base::Result<PreflightAnswer> ValidateLiveKitSignalToken(const std::string& url, const std::string& token,
                                                         std::chrono::milliseconds timeout,
                                                         const std::function<void()>& sent);

}  // namespace velmora::capture::desktopsender
