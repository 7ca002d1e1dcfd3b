/*
 * Reads just enough of a URL to tell its scheme and host, and adds small string helpers for
 * configuration values. ParseURL works on one shrinking view: the fragment is cut first, then the
 * scheme, the query and the authority, and what remains is checked for its escapes.
 * AbsoluteAPIBase and AbsoluteURL do not parse; they trim and compare prefixes, so a text they
 * return may still be refused by ParseURL.
 */
#include "internal/config/url.h"

#include <initializer_list>

#include "internal/base/strings.h"

namespace velmora::config {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character IsHex has accepted, since the last branch takes whatever is left as A to F.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The bytes are read as unsigned because UTF-8 bytes from 0x80 up could otherwise be negative and
// fall below 0x20.
bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  // A lone ":" passes too, so "host:" is valid and has an empty port.
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may carry unescaped (non-ASCII bytes pass as they are).
bool HostCharAllowed(unsigned char c) {
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// "@" is in the set because the authority is split at its last "@", which leaves earlier ones in
// this part.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Every "%" starts two hex digits; in a host only "%25" and escapes of
// non-ASCII bytes are allowed.
bool ValidEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      // A first digit below 8 means an ASCII byte: in a host "%41" is refused while "%C3" passes.
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (host && !HostCharAllowed(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Relies on ValidEscapes having passed, as the digits are not checked again. "%C3%A9" becomes the
// two bytes C3 A9.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // An IPv6 address has colons of its own, so only what follows the last "]" is tried as a port:
    // "[::1]:8080" leaves ":8080".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  if (!ValidEscapes(host, true)) return std::nullopt;
  return Unescape(host);
}

// The scheme before the first ":" when the text starts with one; empty when
// it does not; nothing when the text starts with ":".
std::optional<std::string> SplitScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      std::string scheme = base::ToLower(rest.substr(0, i));
      // The caller's view moves past the colon only when a scheme was found; otherwise it stays as
      // it was.
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

std::string ParsedURL::HostName() const {
  std::string name = host;
  size_t colon = name.rfind(':');
  // The port goes before the brackets, because "[::1]:443" ends in "]" only once it is cut. In
  // "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut.
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(name).substr(colon))) name.resize(colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

std::string ParsedURL::Port() const {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return "";
  std::string_view port = std::string_view(host).substr(colon);
  if (!ValidOptionalPort(port)) return "";
  return std::string(port.substr(1));
}

std::optional<ParsedURL> ParseURL(std::string_view text) {
  std::string_view rest = text.substr(0, text.find('#'));
  if (HasControlByte(rest)) return std::nullopt;
  ParsedURL url;
  auto scheme = SplitScheme(rest);
  if (!scheme) return std::nullopt;
  url.scheme = *scheme;
  rest = rest.substr(0, rest.find('?'));
  if (!base::HasPrefix(rest, "/")) {
    // "localhost:8080" ends here too, with the scheme "localhost" and no host.
    if (!url.scheme.empty()) return url;  // opaque form such as "mailto:x"
    // Only the first segment matters: "a/b:c" passes, "1a:b/c" does not.
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (base::HasPrefix(rest, "//") && !base::HasPrefix(rest, "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    auto host = ParseHost(authority);
    if (!host) return std::nullopt;
    url.host = *host;
  }
  if (!ValidEscapes(rest, false)) return std::nullopt;
  return url;
}

namespace {

std::string AbsoluteWithSchemes(std::string_view text, std::initializer_list<std::string_view> schemes) {
  std::string url = TrimURL(text);
  for (std::string_view scheme : schemes) {
    if (base::HasPrefix(url, scheme)) return url;
  }
  return "";
}

}  // namespace

std::string TrimURL(std::string_view text) {
  std::string url = base::TrimSpace(text);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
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

}  // namespace velmora::config
