// The network settings handed to the page, and the rules that fill and repair
// them once the chains of sources have been resolved.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/json_text.h"
#include "internal/config/environment.h"

namespace velmora::config {

struct NetworkConfig {
  std::string apiBaseURL;
  std::string wsBaseURL;
  std::string mediaBaseURL;
  std::string liveKitURL;
  std::string publicOrigin;
  std::string updaterFeedURL;
  std::string smartCaptchaSiteKey;
  std::string smartCaptchaScriptURL;
  std::string turnHost;
  std::string turnUsername;
  std::string turnCredential;
  bool turnTLS = false;
  bool liveKitCustomICE = false;

  // The form the page receives, keys in field order.
  base::Json ToJson() const;

  bool operator==(const NetworkConfig&) const = default;
};

// The page's keys, in field order.
template <typename V>
void VisitFields(V& v, NetworkConfig& r) {
  v("apiBaseUrl", r.apiBaseURL);
  v("wsBaseUrl", r.wsBaseURL);
  v("mediaBaseUrl", r.mediaBaseURL);
  v("liveKitUrl", r.liveKitURL);
  v("publicOrigin", r.publicOrigin);
  v("updaterFeedURL", r.updaterFeedURL);
  v("smartCaptchaSiteKey", r.smartCaptchaSiteKey);
  v("smartCaptchaScriptURL", r.smartCaptchaScriptURL);
  v("turnHost", r.turnHost);
  v("turnUsername", r.turnUsername);
  v("turnCredential", r.turnCredential);
  v("turnTLS", r.turnTLS);
  v("liveKitCustomICE", r.liveKitCustomICE);
}

// The network settings given by the program's own variables or the build,
// before any fallback; the development repair leaves these alone.
struct ExplicitNetwork {
  std::string apiBaseURL;
  std::string wsBaseURL;
  std::string mediaBaseURL;
  std::string liveKitURL;
  std::string publicOrigin;
};

// The WebSocket base beside an http(s) API base: the scheme becomes ws(s), the
// rest (a path included) stays, and "/ws" follows; empty for other bases.
std::string DeriveWSBaseURL(std::string_view apiBaseURL);

// Fills the settings that follow from others (media and WebSocket from the
// API base) and, in development, the local service's addresses.
NetworkConfig ApplyDerivedNetworkDefaults(Environment environment, NetworkConfig network, const base::Env& env);

// In development, points URLs that lead to the web interface's development
// server at the local backend and LiveKit instead; other environments pass.
NetworkConfig SanitizeDesktopRuntimeNetwork(Environment environment, NetworkConfig network,
                                            const ExplicitNetwork& explicitValues, const base::Env& env);

}  // namespace velmora::config
