#include "internal/capture/pipeline/capturelog/capturelog.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace velmora::capture::capturelog {

void Writer::Write(std::string_view message) const {
  std::string path = Path();
  if (path.empty()) return;
  WriteTo(path, message);
}

void Writer::WriteTo(const std::string& path, std::string_view message) const {
  // Error texts may quote signalling URLs, which carry the room token.
  std::string line = base::FormatRfc3339NanoLocal(clock_.Now());
  line += ' ';
  line += base::RedactAccessTokens(message);
  line += '\n';
  // One open, one append, one close: lines of concurrent writers (and of the
  // other program) never interleave within a line.
  (void)base::AppendFile(path, line, 0644);
}

void LineBatch::Flush() {
  for (const std::string& line : lines_) log_.WriteTo(path_, line);
  lines_.clear();
}

const Writer& DisabledWriter() {
  // No variables at all: the log path always reads as empty.
  static const base::MapEnv none;
  static const Writer writer(none, base::SystemClock());
  return writer;
}

bool FirstOrEveryNth(int64_t count, int64_t first, int64_t every) {
  if (count <= first) return true;
  return every > 0 && count % every == 0;
}

}  // namespace velmora::capture::capturelog
