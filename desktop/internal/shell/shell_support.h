// The Qt-free parts of the shell: the asset index, bound-method calls and
// their reply envelope, the second-launch hand-over message, and the small
// text forms the engine and dialogs take.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/shell/shell.h"

namespace velmora::shell {

inline constexpr const char* kScheme = "vlshell";
inline constexpr const char* kHost = "app";
inline constexpr const char* kIndexFile = "index.html";
// The bridge object's name on the page's channel, and the prefix of the calls
// that reach the window functions instead of a bound method.
inline constexpr const char* kBridgeObjectName = "vlshell";
inline constexpr const char* kRuntimeCallPrefix = "runtime:";

// The page's files by URL path.
class AssetIndex {
 public:
  explicit AssetIndex(const AssetTable& table);
  // The file served for a URL path ("/" and "" are the index file); nullptr
  // when the table has none.
  const AssetFile* Find(std::string_view urlPath) const;

 private:
  std::unordered_map<std::string_view, const AssetFile*> files_;
};

// Runs one bound method on the call's arguments (a JSON array text). A C++
// exception thrown by the method becomes its error.
base::Result<base::Json> InvokeBound(const BoundMethod& method, std::string_view argsJson);

// The reply the page receives: {"ok":true,"result":...} or {"ok":false,"error":"..."}.
std::string ReplyEnvelope(const base::Result<base::Json>& result);

// Reply envelopes above kInlineReplyBytes are not sent through the channel,
// which would copy them into a JSON text of its own that the page parses
// twice: the page reads each once, as it is, from the shell's scheme under
// the path Put returns. Safe for use from any thread.
inline constexpr size_t kInlineReplyBytes = 64 * 1024;
inline constexpr std::string_view kReplyPathPrefix = "/.reply/";
class ReplyStore {
 public:
  // Keeps the envelope under a new path that cannot be guessed.
  std::string Put(std::string envelope);
  // The envelope under path, handed out once; nothing for an unknown path.
  std::optional<std::string> Take(std::string_view path);
  // Drops every envelope nobody took (a page that reloaded meanwhile).
  void Clear();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> envelopes_;
};

// What a second launch hands to the running instance, as one JSON line.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string workingDir;
};
std::string EncodeLaunchRequest(const LaunchRequest& request);  // ends in "\n"
base::Result<LaunchRequest> DecodeLaunchRequest(std::string_view line);
// The running instance's answer once it took a request.
inline constexpr std::string_view kLaunchAck = "{\"ok\":true}\n";

// The single-instance socket of an identifier inside the runtime folder.
std::string InstanceSocketPath(std::string_view runtimeDir, std::string_view id);

// flags with flag appended unless one of its words already is flag (or flag=...).
std::string WithFlag(std::string_view flags, std::string_view flag);

// Whether an OpenGL renderer name is a software rasteriser (Mesa's llvmpipe,
// softpipe or swrast, SwiftShader); an empty name (no context) counts as one.
bool IsSoftwareRenderer(std::string_view glRenderer);

// The file-dialog filter text: "Images (*.png *.jpg);;Text (*.txt)".
std::string DialogFilter(const std::vector<FileFilter>& filters);

// The script injected into the shell's page; webChannelJs is the channel
// client library, placed inside it so it adds no page globals. The bound
// methods' full names let the page find its host object before the channel
// has connected (calls made meanwhile wait for it).
std::string PageRuntimeScript(std::string_view webChannelJs, const std::vector<std::string>& methods = {});

}  // namespace velmora::shell
