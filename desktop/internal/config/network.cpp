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
  if (hostName.find(':') != std::string::npos) return "[" + hostName + "]:" + std::string(port);
  return hostName + ":" + std::string(port);
}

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

std::string DeriveWSBaseFromHTTPBase(const std::string& httpBase) {
  auto url = ParseURL(base::TrimSpace(httpBase));
  if (!url || url->host.empty()) return "";
  std::string scheme = base::EqualFold(url->scheme, "https") ? "wss" : "ws";
  return scheme + "://" + url->host + "/ws";
}

std::string AbsoluteWithSchemes(std::string_view text, std::initializer_list<std::string_view> schemes) {
  std::string url = TrimURL(text);
  for (std::string_view scheme : schemes) {
    if (base::HasPrefix(url, scheme)) return url;
  }
  return "";
}

}  // namespace

std::string_view EnvironmentName(Environment env) {
  switch (env) {
    case Environment::kStaging:
      return "staging";
    case Environment::kProduction:
      return "production";
    case Environment::kDevelopment:
      break;
  }
  return "development";
}

Environment ParseEnvironment(std::string_view text) {
  std::string value = base::ToLower(base::TrimSpace(text));
  if (value == "staging") return Environment::kStaging;
  if (value == "production") return Environment::kProduction;
  return Environment::kDevelopment;
}

bool ParseBool(std::string_view text, bool fallback) {
  std::string value = base::ToLower(base::TrimSpace(text));
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  return fallback;
}

std::string TrimURL(std::string_view text) {
  std::string url = base::TrimSpace(text);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    std::string trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::string AbsoluteAPIBase(std::string_view text) { return AbsoluteWithSchemes(text, {"http://", "https://"}); }

std::string AbsoluteURL(std::string_view text) {
  return AbsoluteWithSchemes(text, {"http://", "https://", "ws://", "wss://"});
}

std::string PortOfURL(std::string_view text) {
  auto url = ParseURL(base::TrimSpace(text));
  return url ? url->Port() : "";
}

std::string HostNameOfURL(std::string_view text) {
  auto url = ParseURL(base::TrimSpace(text));
  return url ? url->HostName() : "";
}

base::Json NetworkConfig::ToJson() const { return base::ToJson(*this); }

NetworkConfig ApplyDerivedNetworkDefaults(Environment environment, NetworkConfig network, const base::Env& env) {
  bool development = environment == Environment::kDevelopment;
  if (network.apiBaseURL.empty() && development) network.apiBaseURL = "http://127.0.0.1:8080";
  if (network.mediaBaseURL.empty()) network.mediaBaseURL = network.apiBaseURL;
  if (network.wsBaseURL.empty() && !network.apiBaseURL.empty()) {
    const std::string& api = network.apiBaseURL;
    if (base::HasPrefix(api, "https://")) {
      network.wsBaseURL = TrimURL("wss://" + api.substr(8) + "/ws");
    } else if (base::HasPrefix(api, "http://")) {
      network.wsBaseURL = TrimURL("ws://" + api.substr(7) + "/ws");
    }
  }
  if (network.liveKitURL.empty() && development) network.liveKitURL = "ws://127.0.0.1:7880";
  if (network.publicOrigin.empty() && development) {
    network.publicOrigin = "http://localhost:" + FirstNonEmpty({env.Get("VL_DESKTOP_FRONTEND_PORT"), kDefaultFrontendPort});
  }
  return network;
}

NetworkConfig SanitizeDesktopRuntimeNetwork(Environment environment, NetworkConfig network,
                                            const ExplicitNetwork& explicitValues, const base::Env& env) {
  if (environment != Environment::kDevelopment) return network;
  if (!explicitValues.publicOrigin.empty()) network.publicOrigin = TrimURL(explicitValues.publicOrigin);
  std::string frontendPort =
      FirstNonEmpty({PortOfURL(network.publicOrigin), env.Get("VL_DESKTOP_FRONTEND_PORT"), kDefaultFrontendPort});
  auto frontendLike = [&](const std::string& url) {
    return IsFrontendLikeRuntimeURL(url, frontendPort, network.publicOrigin);
  };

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
    network.wsBaseURL = DeriveWSBaseFromHTTPBase(network.apiBaseURL);
  }
  if (explicitValues.liveKitURL.empty() &&
      (network.liveKitURL.empty() || frontendLike(network.liveKitURL) || apiWasFrontend)) {
    std::string host = LocalHostName(network);
    if (!host.empty()) network.liveKitURL = "ws://" + JoinHostPort(host, "7880");
  }
  return ApplyDerivedNetworkDefaults(environment, std::move(network), env);
}

}  // namespace velmora::config
