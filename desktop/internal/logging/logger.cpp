#include "internal/logging/logger.h"

#include "internal/base/strings.h"
#include "internal/logging/log_file.h"

namespace velmora::logging {

base::Json Value::ToJson() const {
  return std::visit([](const auto& v) -> base::Json { return base::Json(v); }, value_);
}

namespace {

// A text longer than kMaxTextBytes is cut (on a character boundary) and marked
// with how much was left out, so that one call cannot grow the log by megabytes.
std::string Bounded(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return base::RedactAccessTokens(text);
  size_t cut = kMaxTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return base::RedactAccessTokens(text.substr(0, cut)) + "... (" + std::to_string(text.size() - cut) + " bytes cut)";
}

// The line a log call writes, without its line feed.
std::string FormatLine(base::Time ts, std::string_view level, std::string_view message, const Value* fields,
                       size_t count) {
  base::Json line = base::Json::object();
  line["ts"] = base::FormatRfc3339NanoUtc(ts);
  line["level"] = std::string(level);
  // Texts never carry a room or session token into the log, the message no
  // more than the fields.
  line["message"] = Bounded(message);
  for (size_t i = 0; i + 1 < count; i += 2) {
    const std::string* key = fields[i].text();
    if (key == nullptr || key->empty()) continue;
    const std::string* text = fields[i + 1].text();
    line[*key] = text ? base::Json(Bounded(*text)) : fields[i + 1].ToJson();
  }
  return base::WriteJson(line, {.sortKeys = true});
}

}  // namespace

base::Result<std::shared_ptr<Logger>> Logger::New(const std::string& path, const base::Clock& clock, Rotation rotation) {
  auto file = OpenLogFile(path, rotation);
  if (!file.ok()) return file.error();
  return std::shared_ptr<Logger>(new Logger(std::move(*file), clock));
}

Logger::Logger(std::unique_ptr<LogFile> file, const base::Clock& clock) : file_(std::move(file)), clock_(clock) {}

Logger::~Logger() = default;

void Logger::Debug(std::string_view message, std::initializer_list<Value> fields) {
  Write("debug", message, fields);
}
void Logger::Info(std::string_view message, std::initializer_list<Value> fields) { Write("info", message, fields); }
void Logger::Warn(std::string_view message, std::initializer_list<Value> fields) { Write("warn", message, fields); }
void Logger::Error(std::string_view message, std::initializer_list<Value> fields) {
  Write("error", message, fields);
}

void Logger::Write(std::string_view level, std::string_view message, std::initializer_list<Value> fields) {
  WriteFields(level, message, fields.begin(), fields.size());
}

void Logger::Write(std::string_view level, std::string_view message, const std::vector<Value>& fields) {
  WriteFields(level, message, fields.data(), fields.size());
}

void Logger::WriteFields(std::string_view level, std::string_view message, const Value* fields, size_t count) {
  // The lock covers the time stamp as well, so lines appear in time order.
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::string line = FormatLine(clock_.Now(), level, message, fields, count);
  line += '\n';
  (void)file_->Append(line);  // the log never fails its callers
}

base::Error Logger::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return file_->Close();
}

}  // namespace velmora::logging
