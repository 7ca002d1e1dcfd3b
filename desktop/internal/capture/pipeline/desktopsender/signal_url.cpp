/*
 * Works out where a room is signalled and checks a room token ahead of joining.
 * DescribeLiveKitSignalURL trims and parses a URL, accepts four schemes and reports the websocket
 * form with its host, port and TLS flag. ValidateLiveKitSignalToken goes the other way, turning
 * the base URL into its HTTP form for one GET. The two form helpers swap a prefix and do no
 * checking, so validation rests with the caller.
 */
#include "internal/capture/pipeline/desktopsender/signal_url.h"

#include "internal/base/strings.h"
#include "internal/config/url.h"
#include "internal/httpclient/httpclient.h"

namespace velmora::capture::desktopsender {

namespace {
constexpr char kRoomClientVersion[] = "velmora-room-1";
constexpr size_t kBodyLimit = 1024;
}  // namespace

std::string SignalURLHttpForm(const std::string& url) {
  return base::HasPrefix(url, "ws") ? "http" + url.substr(2) : url;
}

std::string SignalURLWebsocketForm(const std::string& url) {
  return base::HasPrefix(url, "http") ? "ws" + url.substr(4) : url;
}

base::Result<LiveKitSignalDialMeta> DescribeLiveKitSignalURL(const std::string& url) {
  std::string trimmed = base::TrimSpace(url);
  if (trimmed.empty()) return base::Error::New("desktop sender signal url is empty");
  auto parsed = config::ParseURL(trimmed);
  if (!parsed) return base::Error::New("parse desktop sender signal url: invalid URL " + base::Quote(trimmed));
  if (parsed->scheme.empty()) return base::Error::New("desktop sender signal url " + base::Quote(trimmed) + " is missing scheme");
  std::string scheme = parsed->scheme;
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https")
    return base::Error::New("desktop sender signal url scheme " + base::Quote(scheme) + " is unsupported");
  // The printed form carries the scheme in lower case, as a URL parser prints it back.
  std::string raw = scheme + trimmed.substr(scheme.size());
  // Parsed again after the swap so that host, port and scheme describe the address dialled, not
  // the one passed in.
  std::string ws = SignalURLWebsocketForm(raw);
  auto wsParsed = config::ParseURL(ws);
  if (!wsParsed) return base::Error::New("parse desktop sender websocket url: invalid URL " + base::Quote(ws));
  LiveKitSignalDialMeta meta;
  meta.rawUrl = raw;
  meta.websocketUrl = ws;
  meta.scheme = wsParsed->scheme;
  meta.host = wsParsed->HostName();
  meta.port = wsParsed->Port();
  meta.tls = base::EqualFold(meta.scheme, "wss");
  meta.normalized = wsParsed->scheme != scheme;
  return meta;
}

base::Result<PreflightAnswer> ValidateLiveKitSignalToken(const std::string& url, const std::string& token,
                                                         std::chrono::milliseconds timeout,
                                                         const std::function<void()>& sent) {
  std::string base = base::TrimSpace(url);
  if (base.empty()) {
    // No request will go out, yet a caller may be holding its next step until this call, so it is
    // made on this path too.
    if (sent) sent();
    return base::Error::New("empty livekit base url");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();

  httpclient::Request req;
  req.url = SignalURLHttpForm(base) + "/rtc/validate?protocol=15&auto_subscribe=0&version=" + kRoomClientVersion;
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout = timeout;
  req.onSent = sent;
  // A redirect is an answer like any other: the outcome is only logged.
  httpclient::Client client(httpclient::Options{.protocols = "http,https", .followRedirects = false});
  std::string body;
  auto outcome = client.Do(req, [&](const httpclient::Head&, std::string_view chunk) {
    // The rest of a longer body is read and dropped.
    if (body.size() < kBodyLimit) body.append(chunk.substr(0, kBodyLimit - body.size()));
    return base::Error();
  });
  // A failed exchange returns its error; otherwise the status is handed on unjudged, whatever its
  // number.
  if (!outcome.ok()) return outcome.error;
  return PreflightAnswer{outcome.head.status, base::TrimSpace(body)};
}

}  // namespace velmora::capture::desktopsender
