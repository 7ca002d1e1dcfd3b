/*
 * Fills in the service addresses the configuration left empty and, in development, repairs ones
 * that point at the web frontend instead of the backend. The API base is settled first, because
 * the media and WebSocket bases derive from it and the LiveKit host is usually taken from it. The
 * repair step ends by applying the plain defaults, so whatever is still empty is filled there.
 */
#include "internal/config/network.h"

#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/url.h"

namespace velmora::config {
namespace {

constexpr const char* kDefaultFrontendPort = "34115";
// The web interface's development server.
constexpr const char* kFrontendDevServerPort = "5173";

// "host:port" with IPv6 host names in brackets, so the result stays a URL.
std::string JoinHostPort(const std::string& hostName, std::string_view port) {
  // "::1" with port 8080 gives "[::1]:8080"; unbracketed, the port would blend into the address.
  if (hostName.find(':') != std::string::npos) return "[" + hostName + "]:" + std::string(port);
  return hostName + ":" + std::string(port);
}

// A URL counts as frontend when its port is the development server's or the frontend's, or its
// host equals the public origin's. One that doesn't parse or has no host never counts.
bool IsFrontendLikeRuntimeURL(const std::string& raw, const std::string& frontendPort, const std::string& publicOrigin) {
  auto url = ParseURL(base::TrimSpace(raw));
  if (!url || url->host.empty()) return false;
  std::string port = url->Port();
  if (port == kFrontendDevServerPort || port == frontendPort) return true;
  auto origin = ParseURL(base::TrimSpace(publicOrigin));
  return origin && !origin->host.empty() && base::EqualFold(url->host, origin->host);
}

// The host name of the API base, else of the public origin.
std::string LocalHostName(const NetworkConfig& network) {
  std::string host = HostNameOfURL(network.apiBaseURL);
  if (host.empty()) host = HostNameOfURL(network.publicOrigin);
  return host;
}

}  // namespace

std::string DeriveWSBaseURL(std::string_view apiBaseURL) {
  const std::string api = TrimURL(apiBaseURL);
  struct Scheme {
    std::string_view http, ws;
  };
  for (Scheme s : {Scheme{"https://", "wss://"}, Scheme{"http://", "ws://"}}) {
    if (base::EqualFold(std::string_view(api).substr(0, s.http.size()), s.http)) {
      return TrimURL(std::string(s.ws) + api.substr(s.http.size()) + "/ws");
    }
  }
  return "";
}

base::Json NetworkConfig::ToJson() const { return base::ToJson(*this); }

NetworkConfig ApplyDerivedNetworkDefaults(Environment environment, NetworkConfig network, const base::Env& env) {
  bool development = environment == Environment::kDevelopment;
  if (network.apiBaseURL.empty() && development) network.apiBaseURL = "http://127.0.0.1:8080";
  // Media and WebSocket bases are derived after the API default above, so they pick it up. Outside
  // development an empty API base leaves both empty unless they were configured.
  if (network.mediaBaseURL.empty()) network.mediaBaseURL = network.apiBaseURL;
  if (network.wsBaseURL.empty()) network.wsBaseURL = DeriveWSBaseURL(network.apiBaseURL);
  if (network.liveKitURL.empty() && development) network.liveKitURL = "ws://127.0.0.1:7880";
  if (network.publicOrigin.empty() && development) {
    network.publicOrigin = "http://localhost:" + FirstNonEmpty({env.Get("VL_DESKTOP_FRONTEND_PORT"), kDefaultFrontendPort});
  }
  return network;
}

// Explicitly given values are never overridden here, and outside development the network is
// returned unchanged.
NetworkConfig SanitizeDesktopRuntimeNetwork(Environment environment, NetworkConfig network,
                                            const ExplicitNetwork& explicitValues, const base::Env& env) {
  if (environment != Environment::kDevelopment) return network;
  if (!explicitValues.publicOrigin.empty()) network.publicOrigin = TrimURL(explicitValues.publicOrigin);
  // Computed after the explicit public origin is applied, since that origin's port takes
  // precedence over the variable and the built-in default.
  std::string frontendPort =
      FirstNonEmpty({PortOfURL(network.publicOrigin), env.Get("VL_DESKTOP_FRONTEND_PORT"), kDefaultFrontendPort});
  auto frontendLike = [&](const std::string& url) {
    return IsFrontendLikeRuntimeURL(url, frontendPort, network.publicOrigin);
  };

  // Remembered because the rewrite below hides the evidence, and the LiveKit step needs it to move
  // to the same host.
  bool apiWasFrontend = false;
  if (explicitValues.apiBaseURL.empty() && frontendLike(network.apiBaseURL)) {
    apiWasFrontend = true;
    std::string host = LocalHostName(network);
    if (!host.empty()) network.apiBaseURL = "http://" + JoinHostPort(host, "8080");
  }
  if (explicitValues.mediaBaseURL.empty() && (network.mediaBaseURL.empty() || frontendLike(network.mediaBaseURL))) {
    network.mediaBaseURL = network.apiBaseURL;
  }
  if (explicitValues.wsBaseURL.empty() && (network.wsBaseURL.empty() || frontendLike(network.wsBaseURL))) {
    network.wsBaseURL = DeriveWSBaseURL(network.apiBaseURL);
  }
  if (explicitValues.liveKitURL.empty() &&
      (network.liveKitURL.empty() || frontendLike(network.liveKitURL) || apiWasFrontend)) {
    std::string host = LocalHostName(network);
    if (!host.empty()) network.liveKitURL = "ws://" + JoinHostPort(host, "7880");
  }
  return ApplyDerivedNetworkDefaults(environment, std::move(network), env);
}

}  // namespace velmora::config
