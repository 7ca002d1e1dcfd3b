// A small URL reader for the configuration: scheme and authority only, with
// the usual validity rules (scheme characters, numeric port, host characters,
// percent escapes). Paths, queries and fragments are not kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

struct ParsedURL {
  std::string scheme;  // lower-cased; empty for a relative reference
  std::string host;    // host with its port, "[...]" kept for IPv6; empty without authority

  // The host without port and brackets.
  std::string HostName() const;
  // The digits after the host's last ":", empty when there are none.
  std::string Port() const;
};

// Nothing when text is not a valid absolute or relative URL.
std::optional<ParsedURL> ParseURL(std::string_view text);

// Surrounding white space and every trailing "/" removed.
std::string TrimURL(std::string_view text);
// TrimURL of text when it is an http(s) URL, else empty.
std::string AbsoluteAPIBase(std::string_view text);
// TrimURL of text when it is an http(s) or ws(s) URL, else empty.
std::string AbsoluteURL(std::string_view text);
// Port and host name (without port or brackets) of a URL; empty when it does not parse.
std::string PortOfURL(std::string_view text);
std::string HostNameOfURL(std::string_view text);

}  // namespace velmora::config
