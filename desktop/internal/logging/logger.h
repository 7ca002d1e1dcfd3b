// The desktop log: one JSON object a line ("ts", "level", "message" and the
// caller's fields, keys sorted), shared by every service of the program.
// Logging never fails for the caller; a closed or unwritable file loses lines.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/time.h"
#include "internal/logging/log_file.h"

namespace velmora::logging {

// One value in a log call's alternating key/value list.
class Value {
 public:
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(const char* text) {  // NOLINT
    if (text != nullptr) value_ = std::string(text);
  }
  Value(std::string text) : value_(std::move(text)) {}  // NOLINT
  Value(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  Value(bool b) : value_(b) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T n) : value_(static_cast<int64_t>(n)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : value_(static_cast<uint64_t>(n)) {}  // NOLINT
  template <std::floating_point T>
  Value(T d) : value_(static_cast<double>(d)) {}  // NOLINT
  // An error is logged as its message text.
  Value(const base::Error& err) : value_(err.message()) {}  // NOLINT

  // Only a text can serve as a key.
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  base::Json ToJson() const;

 private:
  std::variant<std::nullptr_t, std::string, bool, int64_t, uint64_t, double> value_;
};

// The most bytes of one text (the message or a field's value) a line keeps;
// the rest is cut and the line says how many bytes were left out.
inline constexpr size_t kMaxTextBytes = 8192;

// The log's own bound on the disk: a full file moves aside and a few
// earlier ones are kept, so a page that logs without pause cannot fill it.
inline constexpr Rotation kDefaultRotation{.maxBytes = 10 << 20, .keep = 3};

class Logger {
 public:
  // Opens path for appending (created 0600 when missing, an existing one made
  // private). The clock stamps each line and must outlive the logger.
  static base::Result<std::shared_ptr<Logger>> New(const std::string& path,
                                                    const base::Clock& clock = base::SystemClock(),
                                                    Rotation rotation = kDefaultRotation);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view message, std::initializer_list<Value> fields = {});
  void Info(std::string_view message, std::initializer_list<Value> fields = {});
  void Warn(std::string_view message, std::initializer_list<Value> fields = {});
  void Error(std::string_view message, std::initializer_list<Value> fields = {});

  // Writes one line at the given level. Fields alternate key and value: a pair
  // whose key is not a non-empty text is skipped, an odd last element is
  // ignored, and "ts", "level" or "message" replace the line's own values.
  void Write(std::string_view level, std::string_view message, std::initializer_list<Value> fields = {});
  void Write(std::string_view level, std::string_view message, const std::vector<Value>& fields);

  // Closes the file; later lines are dropped without an error.
  base::Error Close();

 private:
  Logger(std::unique_ptr<LogFile> file, const base::Clock& clock);
  void WriteFields(std::string_view level, std::string_view message, const Value* fields, size_t count);

  std::mutex mu_;
  std::unique_ptr<LogFile> file_;
  bool closed_ = false;
  const base::Clock& clock_;
};

}  // namespace velmora::logging
