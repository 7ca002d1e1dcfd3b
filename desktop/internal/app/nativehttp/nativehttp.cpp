/*
 * Turns the page's request into a checked, normalized form, performs it, and packs the answer into
 * a record with a Base64 body. RequestFromJson checks only the JSON types; PrepareRequest then
 * checks what the values mean and fills in defaults without using the network; Client::Do calls
 * PrepareRequest first and sends only what passed. Failures come back as base::Error values, and
 * those from the transfer itself start with the step that failed, such as "perform request: ". The
 * cookie jar and the HTTP client belong to the Client, so its requests share them.
 */
#include "internal/app/nativehttp/nativehttp.h"

#include <algorithm>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace velmora::app::nativehttp {

// ---------------------------------------------------------------------------
// Records

base::Json NativeHTTPResponse::ToJson() const {
  // The four keys come out in the order they are set here, while header names come out sorted,
  // because they are read from a std::map.
  base::Json out = base::Json::object();
  out["url"] = url;
  out["status"] = status;
  base::Json h = base::Json::object();
  for (const auto& [name, values] : headers) h[name] = values;
  out["headers"] = std::move(h);
  out["bodyBase64"] = bodyBase64;
  return out;
}

namespace {

// Names the JSON kind found and the type wanted: {"url":5} gives "json: cannot unmarshal number
// into field url of type string".
base::Error Mismatch(const std::string& field, const base::Json& j, const char* want) {
  return base::Error::New(std::string("json: cannot unmarshal ") + base::json_record::Kind(j) + " into field " + field +
                          " of type " + want);
}

// One text field: absent or null leaves it empty.
base::Error ReadText(const base::Json& obj, const char* key, std::string& out) {
  const base::Json* j = base::FindKeyFold(obj, key);
  if (!j || j->is_null()) return {};
  if (!j->is_string()) return Mismatch(key, *j, "string");
  out = j->get<std::string>();
  return {};
}

}  // namespace

// A JSON null counts as an empty request, like {}. It passes here and is refused later by
// PrepareRequest, because its URL is empty.
base::Result<NativeHTTPRequest> RequestFromJson(const base::Json& json) {
  NativeHTTPRequest r;
  if (json.is_null()) return r;
  if (!json.is_object()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + base::json_record::Kind(json) + " into object");
  }
  // A successful read returns an empty Error, which tests false, so the first field of a wrong
  // type ends the decoding.
  if (auto err = ReadText(json, "url", r.url)) return err;
  if (auto err = ReadText(json, "method", r.method)) return err;
  if (auto err = ReadText(json, "bodyBase64", r.bodyBase64)) return err;
  if (const base::Json* h = base::FindKeyFold(json, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return Mismatch("headers", *h, "map of strings");
    // Names are kept as given, so "x-a" and "X-A" are two entries here; PrepareRequest merges
    // them.
    for (const auto& [name, value] : h->items()) {
      // A null value keeps the header with an empty text instead of dropping it: {"b":null} gives
      // the pair "b", "".
      if (value.is_null()) {
        r.headers.emplace_back(name, "");
        continue;
      }
      if (!value.is_string()) return Mismatch("headers." + name, value, "string");
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (const base::Json* t = base::FindKeyFold(json, "timeoutMs"); t && !t->is_null()) {
    // Fractions such as 1.5 are refused, not rounded. The range check must come before the
    // conversion: 9223372036854775808 would turn negative as an int64_t, and a negative limit
    // means the default one.
    if (t->is_number_integer()) {
      // Unsigned values beyond int64 do not fit a time limit either.
      if (t->is_number_unsigned() && t->get<uint64_t>() > uint64_t(INT64_MAX)) return Mismatch("timeoutMs", *t, "int64");
      r.timeoutMs = t->get<int64_t>();
    } else {
      return Mismatch("timeoutMs", *t, "int64");
    }
  }
  return r;
}

base::Result<NativeHTTPRequest> ParseRequest(std::string_view jsonText) {
  auto json = base::ParseJson(jsonText);
  if (!json.ok()) return json.error();
  return RequestFromJson(*json);
}

std::string CanonicalHeaderKey(std::string_view name) { return httpclient::CanonicalHeaderKey(name); }

std::string DesktopUserAgent(std::string_view appVersion) {
  std::string version = base::TrimSpace(appVersion);
  if (version.empty()) return "Velmora Desktop (Windows)";
  return "Velmora Desktop (Windows) " + version;
}

// ---------------------------------------------------------------------------
// Client

namespace {

constexpr size_t kMaxIdleHandles = 16;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, 'A' (0x41) to 'a' (0x61), so one range test
  // covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of the list, so without the second test a NUL byte
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A header value holds visible characters, spaces and tabs (and bytes of
// other encodings): no control character, so nothing breaks or hides in the
// header line.
bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The error's URL with access tokens removed, since callers may log it.
std::string Quoted(const std::string& url) { return "\"" + base::RedactAccessTokens(url) + "\""; }

// Compares names exactly, so it works only on names already in canonical form. The pointer leads
// into the vector and is invalid once that changes.
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

// Milliseconds the steady clock can add to now without overflow for
// centuries, and that fit the transfer's own time limit (a long).
constexpr int64_t kMaxTimeoutMs = (int64_t(1) << 31) - 1;

}  // namespace

// The constructor is private, so std::make_shared cannot reach it.
std::shared_ptr<Client> Client::New(std::string userAgent, Limits limits) {
  return std::shared_ptr<Client>(new Client(std::move(userAgent), limits));
}

// The HTTP client is built in the body because its options need jar_ and limits_, which are ready
// by then.
Client::Client(std::string userAgent, Limits limits)
    : userAgent_(std::move(userAgent)), limits_(limits), jar_(httpclient::CookieJar::New()) {
  httpclient::Options options;
  options.protocols = "http,https";
  options.followRedirects = true;
  options.maxRedirects = limits_.maxRedirects;
  options.cookies = jar_;
  options.idleHandles = kMaxIdleHandles;
  http_ = std::make_unique<httpclient::Client>(std::move(options));
}

Client::~Client() = default;

// Checks run in a fixed order and the first failure is returned: URL, body, method, amount of
// headers, then each header.
base::Result<PreparedRequest> PrepareRequest(const NativeHTTPRequest& request, const std::string& userAgent,
                                             const Limits& limits) {
  PreparedRequest out;
  const std::string& url = out.url = base::TrimSpace(request.url);
  if (url.empty()) return base::Error::New("request url is empty");
  // A relative URL has an empty scheme and fails at the comparison below: "/api/relative" gives
  // "unsupported request scheme: " with nothing after it. "://nothing" already fails here.
  auto scheme = httpclient::SchemeOf(url);
  if (!scheme.ok()) return base::Error::New("parse request url: parse " + Quoted(url) + ": " + scheme.error().message());
  if (*scheme != "http" && *scheme != "https") return base::Error::New("unsupported request scheme: " + *scheme);
  auto target = httpclient::ParseTarget(url);
  if (!target.ok()) return base::Error::New("parse request url: parse " + Quoted(url) + ": " + target.error().message());
  out.wireURL = std::move(target->wireURL);
  out.hostPort = std::move(target->hostPort);

  if (std::string b64 = base::TrimSpace(request.bodyBase64); !b64.empty()) {
    auto decoded = base::Base64Decode(b64);
    if (!decoded.ok()) return base::Error::Wrap("decode request body: ", decoded.error());
    out.body = std::move(*decoded);
  }

  std::string& method = out.method = base::ToLower(base::TrimSpace(request.method));
  // Shifts only a to z, so " post " becomes "POST". Other bytes stay as they are for IsToken to
  // judge: "GE T" keeps its space and is refused.
  for (char& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return base::Error::New("create request: invalid method \"" + method + "\"");

  // Counts the list as the page gave it, before blank names are dropped and repeated ones merged.
  // It has to come before the loop below, which compares each name with those already kept and
  // would be slow on a huge list.
  if (request.headers.size() > limits.maxRequestHeaders) {
    return base::Error::New("create request: " + std::to_string(request.headers.size()) + " headers, at most " +
                            std::to_string(limits.maxRequestHeaders) + " allowed");
  }
  size_t headerBytes = 0;
  for (const auto& [name, value] : request.headers) headerBytes += name.size() + value.size();
  if (headerBytes > limits.maxRequestHeaderBytes) {
    return base::Error::New("create request: headers of " + std::to_string(headerBytes) + " bytes, at most " +
                            std::to_string(limits.maxRequestHeaderBytes) + " allowed");
  }

  // Canonical names; a later value of a name replaces an earlier one.
  auto& headers = out.headers;
  for (const auto& [rawName, value] : request.headers) {
    std::string name = base::TrimSpace(rawName);
    if (name.empty()) continue;
    // Must come before the comparisons below, which are exact: only then does "hOST" count as
    // "Host" and "X-CUSTOM" replace "x-custom".
    name = CanonicalHeaderKey(name);
    // The transfer writes these itself from the URL and the body.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    const std::string op = httpclient::MethodWord(method) + " " + Quoted(url);
    if (!IsToken(name)) return base::Error::New("perform request: " + op + ": invalid header field name \"" + name + "\"");
    if (!IsHeaderValue(value)) {
      return base::Error::New("perform request: " + op + ": invalid header field value for \"" + name + "\"");
    }
    // A replaced header keeps the place of the first one, and the list never holds a name twice.
    bool replaced = false;
    for (auto& h : headers) {
      if (h.first == name) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  // A blank User-Agent from the page counts as missing. It is erased before the program's own is
  // added, so exactly one remains. ua points into headers and must not be used after the erase.
  const std::string* ua = FindHeader(headers, "User-Agent");
  if (!ua || base::TrimSpace(*ua).empty()) {
    std::erase_if(headers, [](const auto& h) { return h.first == "User-Agent"; });
    headers.emplace_back("User-Agent", userAgent);
  }

  // A limit beyond what the clock can add is no limit in practice; it is held
  // to the longest one the transfer can be given.
  out.timeout = request.timeoutMs > 0 ? std::chrono::milliseconds(std::min(request.timeoutMs, kMaxTimeoutMs))
                                      : limits.defaultTimeout;
  return out;
}

base::Result<NativeHTTPResponse> Client::Do(const NativeHTTPRequest& request, const base::Context& ctx) {
  auto prepared = PrepareRequest(request, userAgent_, limits_);
  if (!prepared.ok()) return prepared.error();
  // Refers into prepared, which keeps its url while the other fields are moved out below.
  const std::string& url = prepared->url;

  httpclient::Request req;
  req.method = prepared->method;
  req.url = prepared->wireURL;
  req.displayURL = url;
  req.headers = std::move(prepared->headers);
  req.body = std::move(prepared->body);
  req.timeout = prepared->timeout;
  req.ctx = &ctx;
  // Looks in req.headers because the prepared list has been moved there. Gzip is asked for only
  // when the page names no encodings itself; otherwise the page gets the bytes and headers as the
  // server sent them.
  const bool askGzip = FindHeader(req.headers, "Accept-Encoding") == nullptr;
  if (askGzip) req.acceptEncoding = "gzip";

  std::string body;
  const size_t maxBody = limits_.maxResponseBody;
  // The size is tested before the chunk is added, so body never grows past maxBody; a body of
  // exactly maxBody bytes passes. The error returned here comes back as a kBody outcome with
  // bySink set.
  auto outcome = http_->Do(req, [&](const httpclient::Head&, std::string_view chunk) {
    if (body.size() + chunk.size() > maxBody) {
      return base::Error::New("response body exceeds " + std::to_string(maxBody) + " bytes");
    }
    body.append(chunk);
    return base::Error();
  });
  switch (outcome.stage) {
    case httpclient::Outcome::Stage::kNone:
      break;
    case httpclient::Outcome::Stage::kCreate:
      return base::Error::Wrap("create request: ", outcome.error);
    case httpclient::Outcome::Stage::kRequest:
      return base::Error::Wrap("perform request: ", outcome.error);
    case httpclient::Outcome::Stage::kBody:
      if (outcome.bySink) return base::Error::Wrap("read response body: ", outcome.error);
      return base::Error::New("read response body: " + outcome.cause);
  }

  NativeHTTPResponse response;
  // The URL the page asked for, even when redirects led elsewhere.
  response.url = url;
  response.status = outcome.head.status;
  // Set when this code asked for gzip and the answer names an encoding other than "identity". It
  // needs a pass of its own because Content-Length may stand before Content-Encoding.
  bool decoded = false;
  if (askGzip) {
    for (const auto& [name, value] : outcome.head.headers) {
      if (name == "Content-Encoding" && !base::EqualFold(base::TrimSpace(value), "identity")) decoded = true;
    }
  }
  for (auto& [name, value] : outcome.head.headers) {
    // The body is handed over whole and de-chunked; a decoded body no longer
    // has the encoding or length the server gave.
    if (name == "Transfer-Encoding") continue;
    if (decoded && (name == "Content-Encoding" || name == "Content-Length")) continue;
    // Repeated headers gather under one name in order of arrival: X-Multi "one" and then "two"
    // give both values.
    response.headers[name].push_back(std::move(value));
  }
  // Base64 makes 4 characters of 3 bytes, so a body at the default limit of 128 MiB becomes about
  // 171 MiB of text, held beside the raw body until the return.
  response.bodyBase64 = base::Base64Encode(body);
  return response;
}

}  // namespace velmora::app::nativehttp
