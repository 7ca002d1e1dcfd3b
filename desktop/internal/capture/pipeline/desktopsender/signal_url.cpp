#include "internal/capture/pipeline/desktopsender/signal_url.h"

#include <curl/curl.h>

#include <mutex>

#include "internal/base/strings.h"
#include "internal/config/url.h"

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

namespace {

struct Transfer {
  std::string body;
  const std::function<void()>* sent = nullptr;
  bool signalled = false;
  void Signal() {
    if (!signalled && sent && *sent) (*sent)();
    signalled = true;
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() < kBodyLimit) t->body.append(data, std::min(n, kBodyLimit - t->body.size()));
  return n;
}

int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Transfer*>(user)->Signal();
  return 0;
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<PreflightAnswer> ValidateLiveKitSignalToken(const std::string& url, const std::string& token,
                                                         std::chrono::milliseconds timeout,
                                                         const std::function<void()>& sent) {
  Transfer transfer;
  transfer.sent = &sent;
  std::string base = base::TrimSpace(url);
  if (base.empty()) {
    transfer.Signal();
    return base::Error::New("empty livekit base url");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target =
      SignalURLHttpForm(base) + "/rtc/validate?protocol=15&auto_subscribe=0&version=" + kRoomClientVersion;

  CurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    transfer.Signal();
    return base::Error::New("preflight: curl_easy_init failed");
  }
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // needed for the debug callback; it writes nothing else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  transfer.Signal();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return base::Error::New("Get " + base::Quote(base::RedactAccessTokens(target)) + ": " + curl_easy_strerror(rc));
  }
  return PreflightAnswer{status, base::TrimSpace(transfer.body)};
}

}  // namespace velmora::capture::desktopsender
