/*
 * Turns what crosses the shell's borders into plain text and back. A page's call runs through
 * InvokeBound, and ReplyEnvelope writes its result or error as one JSON text, which ReplyStore can
 * hold until its path is asked for. ReplyStore guards its map with a mutex; AssetIndex is filled
 * in its constructor and then just read, and the free functions keep no state between calls.
 * Malformed input comes back as a base::Error value.
 */
#include "internal/shell/shell_support.h"

#include <cstdint>
#include <exception>
#include <random>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace velmora::shell {

extern const char kPageRuntimeJs[];  // page_runtime.js, generated into the build

// Keys are views of the table's path strings and values point at its entries, so both must outlive
// the index. When two entries share a path the first stays, since emplace does not overwrite.
AssetIndex::AssetIndex(const AssetTable& table) {
  for (size_t i = 0; i < table.count; ++i) {
    const AssetFile& file = table.files[i];
    if (file.path != nullptr) files_.emplace(std::string_view(file.path), &file);
  }
}

// Leading slashes go because the table's paths have none: "//assets/app.js" looks up
// "assets/app.js". The rest must match byte for byte, so letter case counts and ".." is not
// resolved.
const AssetFile* AssetIndex::Find(std::string_view urlPath) const {
  while (!urlPath.empty() && urlPath.front() == '/') urlPath.remove_prefix(1);
  if (urlPath.empty()) urlPath = kIndexFile;
  auto it = files_.find(urlPath);
  return it == files_.end() ? nullptr : it->second;
}

base::Result<base::Json> InvokeBound(const BoundMethod& method, std::string_view argsJson) {
  auto args = base::ParseJson(argsJson.empty() ? std::string_view("[]") : argsJson);
  if (!args.ok()) return base::Error::Wrap("decode arguments of " + method.name + ": ", args.error());
  if (!args->is_array()) return base::Error::New("arguments of " + method.name + " are not a JSON array");
  // Checked before the call so that the error names the method.
  if (!method.call) return base::Error::New("method " + method.name + " has no implementation");
  try {
    return method.call(*args);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  } catch (...) {
    return base::Error::New("method " + method.name + " failed with an unknown exception");
  }
}

std::string ReplyEnvelope(const base::Result<base::Json>& result) {
  // Written around the result in place: a copy of it into an envelope object
  // would cost as much as the writing for a large record.
  std::string envelope;
  if (result.ok()) {
    envelope = R"({"ok":true,"result":)";
    base::AppendJson(envelope, result.value());
  } else {
    envelope = R"({"ok":false,"error":)";
    base::AppendJsonString(envelope, result.error().message());
  }
  envelope += '}';
  return envelope;
}

// Eight 32-bit words give 64 hex digits, so a path is the 8-character prefix plus 64 more.
std::string ReplyStore::Put(std::string envelope) {
  std::random_device random;
  std::string path(kReplyPathPrefix);
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::lock_guard lock(mu_);
  for (;;) {
    std::string name = path;
    for (int i = 0; i < 8; ++i) {
      const uint32_t word = random();
      // Takes the top four bits first: shifts 28 down to 0 make eight digits of one word, leading
      // zeros included.
      for (int shift = 28; shift >= 0; shift -= 4) name += kHexDigits[(word >> shift) & 0xF];
    }
    if (envelopes_.emplace(name, std::move(envelope)).second) return name;
  }
}

// Lookup and removal share one lock, so two threads asking for the same path cannot both get the
// envelope.
std::optional<std::string> ReplyStore::Take(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = envelopes_.find(std::string(path));
  if (it == envelopes_.end()) return std::nullopt;
  std::string envelope = std::move(it->second);
  envelopes_.erase(it);
  return envelope;
}

void ReplyStore::Clear() {
  std::lock_guard lock(mu_);
  envelopes_.clear();
}

// JSON escapes line breaks inside strings, so the added newline is the one raw newline and can
// mark the end of the message.
std::string EncodeLaunchRequest(const LaunchRequest& request) {
  base::Json message = base::Json::object();
  message["args"] = request.args;
  message["workingDir"] = request.workingDir;
  return base::WriteJson(message) + "\n";
}

// A missing or null "args" gives an empty list, and a "workingDir" that is missing or not text
// stays empty. A wrong type in "args" refuses the whole request.
base::Result<LaunchRequest> DecodeLaunchRequest(std::string_view line) {
  auto parsed = base::ParseJson(base::TrimSpace(line));
  if (!parsed.ok()) return base::Error::Wrap("decode launch request: ", parsed.error());
  const base::Json& message = *parsed;
  if (!message.is_object()) return base::Error::New("decode launch request: not a JSON object");
  LaunchRequest request;
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error::New("decode launch request: \"args\" is not a list");
    for (const auto& arg : *it) {
      if (!arg.is_string()) return base::Error::New("decode launch request: \"args\" holds a non-text value");
      request.args.push_back(arg.get<std::string>());
    }
  }
  if (auto it = message.find("workingDir"); it != message.end() && it->is_string()) {
    request.workingDir = it->get<std::string>();
  }
  return request;
}

std::string InstanceSocketPath(std::string_view runtimeDir, std::string_view id) {
  return base::JoinPath(runtimeDir, "velmora-" + std::string(id));
}

// Compares whole words: "--disable-gpu-compositing" does not count as "--disable-gpu". A hit
// returns flags untouched, spacing included.
std::string WithFlag(std::string_view flags, std::string_view flag) {
  const std::string withValue = std::string(flag) + "=";
  for (const std::string& word : base::Split(flags, " ")) {
    const std::string trimmed = base::TrimSpace(word);
    if (trimmed == flag || base::HasPrefix(trimmed, withValue)) return std::string(flags);
  }
  std::string out = base::TrimSpace(flags);
  if (!out.empty()) out += ' ';
  out += flag;
  return out;
}

bool IsSoftwareRenderer(std::string_view glRenderer) {
  const std::string name = base::ToLower(base::TrimSpace(glRenderer));
  if (name.empty()) return true;
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string DialogFilter(const std::vector<FileFilter>& filters) {
  std::vector<std::string> entries;
  for (const FileFilter& filter : filters) {
    std::vector<std::string> patterns;
    for (const std::string& part : base::Split(filter.pattern, ";")) {
      std::string pattern = base::TrimSpace(part);
      if (!pattern.empty()) patterns.push_back(std::move(pattern));
    }
    // A filter without a pattern is dropped, label and all.
    if (patterns.empty()) continue;
    // The dialog reads the patterns from the last parentheses, separated by
    // spaces, so a label that already lists them in its own form loses them.
    std::string label = base::TrimSpace(filter.displayName);
    if (!label.empty() && label.back() == ')') {
      // Cuts at the last opening bracket, so "Photos (raw) (*.dng)" keeps "Photos (raw)".
      if (auto open = label.rfind('('); open != std::string::npos) label = base::TrimSpace(label.substr(0, open));
    }
    const std::string joined = base::Join(patterns, " ");
    entries.push_back((label.empty() ? joined : label) + " (" + joined + ")");
  }
  return base::Join(entries, ";;");
}

std::string PageRuntimeScript(std::string_view webChannelJs, const std::vector<std::string>& methods) {
  static constexpr std::string_view kClientPlaceholder = "/*@WEBCHANNEL_CLIENT@*/";
  static constexpr std::string_view kMethodsPlaceholder = "/*@BOUND_METHODS@*/[]";
  std::string script = kPageRuntimeJs;
  // The names first: the client library is not ours and might hold the other mark.
  if (auto at = script.find(kMethodsPlaceholder); at != std::string::npos) {
    // The mark includes the [] after the comment, so the names replace that empty array instead of
    // standing next to it.
    script.replace(at, kMethodsPlaceholder.size(), base::WriteJson(base::Json(methods)));
  }
  if (auto at = script.find(kClientPlaceholder); at != std::string::npos) {
    script.replace(at, kClientPlaceholder.size(), webChannelJs);
  }
  return script;
}

}  // namespace velmora::shell
