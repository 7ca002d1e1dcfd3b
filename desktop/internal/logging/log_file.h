// The open log file: opened for appending so that every line lands whole at
// the end, even when several processes share the file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::logging {

class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes data at the end of the file in one call (continuing only after a short write).
  virtual base::Error Append(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};

// Opens path for appending, creating it with mode 0644 when missing.
base::Result<std::unique_ptr<LogFile>> OpenLogFile(const std::string& path);

}  // namespace velmora::logging
