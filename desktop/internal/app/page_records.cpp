/*
 * Builds the start-up record's JSON, decodes positional arguments of page calls, and holds rules
 * that turn a log level, a link or an update state into text. The argument readers share one
 * lookup and the same two error builders, so failures have one wording and count arguments from 1.
 * Link resolution works in a single pass of checks and cuts: scheme, fragment and query,
 * authority, then percent escapes. No state is kept between calls.
 */
#include "internal/app/page_records.h"

#include "internal/base/strings.h"

namespace velmora::app {

// Copies the whole payload first, so a record the caller keeps is left intact; calling on an
// rvalue avoids that copy.
base::Json BootstrapPayload::ToJson() const& { return BootstrapPayload(*this).ToJson(); }

// The stored values move into the record rather than being copied: the
// persistent map may hold megabytes.
base::Json BootstrapPayload::ToJson() && {
  base::Json out = base::Json::object();
  out["appVersion"] = appVersion;
  out["appCommit"] = appCommit;
  out["appBuildTime"] = appBuildTime;
  out["platform"] = platform;
  out["environment"] = environment;
  out["network"] = network;
  out["appDataDir"] = appDataDir;
  out["logFile"] = logFile;
  base::Json p = base::Json::object();
  // Map keys are const and get copied; only the values move. Afterwards the payload's persistent
  // strings are in a moved-from state, so the record should be serialised this way once.
  for (auto& [k, v] : persistent) p.emplace(k, std::move(v));
  out["persistent"] = std::move(p);
  base::Json s = base::Json::object();
  for (auto& [k, v] : session) s.emplace(k, std::move(v));
  out["session"] = std::move(s);
  out["window"] = window;
  out["launchOnStartup"] = launchOnStartup;
  // An unset optional becomes JSON null, while a list that is set but empty stays an empty array,
  // so the two cases remain distinct.
  out["pendingDeepLinks"] = pendingDeepLinks ? base::Json(*pendingDeepLinks) : base::Json();
  out["updateState"] = updateState;
  base::Json t = base::Json::object();
  for (const auto& [k, v] : todo) t[k] = v;
  out["todo"] = std::move(t);
  return out;
}

std::vector<std::string> EnvironmentTodo() {
  return {"Replace staging/production example domains with final public endpoints before shipping installers.",
          "Move secrets like TURN credentials to secure distribution or server-issued credentials."};
}

namespace {

base::Error WrongType(size_t index, const base::Json& value, const char* want) {
  return base::Error::New("invalid argument " + std::to_string(index + 1) + ": json: cannot unmarshal " +
                          base::json_record::Kind(value) + " into " + want);
}

}  // namespace

// The index is zero-based but the message counts from one: index 0 reads "invalid argument 1:
// missing".
base::Error MissingArg(size_t index) {
  return base::Error::New("invalid argument " + std::to_string(index + 1) + ": missing");
}

namespace {

// Returns a pointer into args, valid only while args lives unchanged. A non-array, an index past
// the end and a JSON null all give nullptr, which callers report as a missing argument.
const base::Json* Arg(const base::Json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return nullptr;
  return &args[index];
}

// Returns 0 to 15 for a hex digit in either case and -1 for anything else, so callers must test
// the sign before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Absence is tested before type, so null is reported as missing rather than as a wrong type. An
// empty string is a valid argument.
base::Result<std::string> ArgText(const base::Json& args, size_t index) {
  const base::Json* j = Arg(args, index);
  if (!j) return MissingArg(index);
  if (!j->is_string()) return WrongType(index, *j, "string");
  return j->get<std::string>();
}

base::Result<bool> ArgBool(const base::Json& args, size_t index) {
  const base::Json* j = Arg(args, index);
  if (!j) return MissingArg(index);
  if (!j->is_boolean()) return WrongType(index, *j, "bool");
  return j->get<bool>();
}

// Only exact words match after trimming and lowering: " WARN " gives "warn", but "warning" falls
// through to "info".
std::string PageLogLevel(std::string_view level) {
  std::string l = base::ToLower(base::TrimSpace(level));
  if (l == "warn" || l == "debug" || l == "error") return l;
  return "info";
}

// Syntax checks run for every scheme before the velmora test, so a malformed web link is an error
// too. For velmora links the host, query and fragment are dropped and only the decoded path
// becomes the route.
base::Result<std::string> ResolveAppLink(std::string_view rawLink) {
  const std::string link = base::TrimSpace(rawLink);
  auto fail = [&](const std::string& why) { return base::Error::New("parse " + base::Quote(link) + ": " + why); };
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  // Scheme: letters, then letters, digits, "+", "-" or "." up to ":".
  std::string scheme;
  size_t restAt = 0;
  for (size_t i = 0; i < link.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(link[i]);
    // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both.
    // Digits and signs count only after the first character.
    if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = base::ToLower(link.substr(0, i));
      restAt = i + 1;
    }
    break;
  }
  std::string rest = link.substr(restAt);
  // When the mark is absent, find gives npos and substr keeps the whole text. The fragment goes
  // first, since a "?" after "#" belongs to the fragment.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (scheme.empty()) {
    size_t seg = rest.find('/');
    // Without a scheme, a colon before the first slash is ambiguous: "1a:b" fails here because a
    // scheme cannot start with a digit, while "a/b:c" passes.
    if (rest.substr(0, seg).find(':') != std::string::npos) return fail("first path segment in URL cannot contain colon");
  }
  std::string path = rest;
  if (base::HasPrefix(rest, "//")) {
    size_t end = rest.find('/', 2);
    std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    path = end == std::string::npos ? "" : rest.substr(end);
    // Anything up to the last "@" is user information and is skipped, so its colon is not taken
    // for a port separator.
    std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    size_t bracket = host.rfind(']');
    size_t colon = host.rfind(':');
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the last colon follows the
    // bracket and starts a port, in "[::1]" it does not. An empty port is accepted.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      std::string port = host.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') return fail("invalid port " + base::Quote(host.substr(colon)) + " after host");
      }
    }
  } else if (!scheme.empty() && !base::HasPrefix(rest, "/")) {
    path.clear();  // an opaque link such as "velmora:invite" has no path
  }
  // The path as the link means it, escapes decoded.
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    // Both digits must exist before they are read; "%4" at the end of the path fails on the length
    // test.
    if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) {
      return fail("invalid URL escape " + base::Quote(path.substr(i, 3)));
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". Decoding comes after the cuts above, so an
    // escaped "?" or "/" cannot change where the path begins or ends.
    decoded.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
    i += 2;
  }
  // Other schemes, and links with none, return the caller's text as given, including any outer
  // spaces trimmed for parsing.
  if (scheme != "velmora") return std::string(rawLink);
  if (base::HasPrefix(decoded, "/")) decoded.erase(0, 1);
  return "/" + decoded;
}

// The first matching state wins: error, then downloaded or staged, then available, then up to
// date. The order matters because several keys may be set at once. Absent or wrongly typed keys
// read as empty text or false.
std::string TrayUpdateNotificationBody(const base::Json& state) {
  auto text = [&](const char* key) {
    const base::Json* j = base::FindKeyFold(state, key);
    return j && j->is_string() ? base::TrimSpace(j->get<std::string>()) : std::string();
  };
  auto flag = [&](const char* key) {
    const base::Json* j = base::FindKeyFold(state, key);
    return j && j->is_boolean() && j->get<bool>();
  };
  if (!text("lastError").empty()) return "Проверка обновлений завершилась с ошибкой. Подробности в desktop.log.";
  if (flag("downloaded") || flag("staged")) {
    std::string v = text("latestVersion");
    if (!v.empty()) return "Обновление " + v + " уже скачано и будет установлено после перезапуска приложения.";
    return "Обновление уже скачано и будет установлено после перезапуска приложения.";
  }
  if (flag("updateAvailable")) {
    std::string v = text("latestVersion");
    if (!v.empty()) return "Доступно обновление " + v + ". Откройте приложение, чтобы скачать его.";
    return "Доступно обновление приложения.";
  }
  std::string v = text("currentVersion");
  if (!v.empty()) return "У вас установлена последняя версия: " + v + ".";
  return "У вас установлена последняя версия приложения.";
}

}  // namespace velmora::app
