// The open log file: opened for appending so that every line lands whole at
// the end, even when several processes share the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::logging {

// When the log moves aside: once the file holds maxBytes, it becomes
// "<path>.1" (the older ones "<path>.2" … "<path>.<keep>", the oldest dropped)
// and a new file starts. maxBytes 0 never rotates.
struct Rotation {
  int64_t maxBytes = 0;
  int keep = 0;
};

class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes data at the end of the file in one call (continuing only after a
  // short write), first moving the file aside when it is full.
  virtual base::Error Append(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};

// Opens path for appending, creating it with mode 0600 when missing; a file
// of this user that others may read is made private.
base::Result<std::unique_ptr<LogFile>> OpenLogFile(const std::string& path, Rotation rotation = {});

}  // namespace velmora::logging
