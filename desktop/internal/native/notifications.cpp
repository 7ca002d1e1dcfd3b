/*
 * Delivers a trimmed title and body to the notification server and, when connecting or sending
 * fails, hands them to a replaceable fallback. Notify drives the path: send opens or reuses the
 * connection, and fallback ends in the log when no notifier takes the text. Clicks return through
 * activated. The mutex mu_ guards the two callbacks and busMu_ the connection, so a slow server
 * does not hold up the setters.
 */
#include "internal/native/notifications.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/native/desktop_bus.h"

namespace velmora::native {

NotificationService::NotificationService(std::shared_ptr<logging::Logger> logger, std::string iconPath,
                                         NotificationOptions options)
    : logger_(std::move(logger)), iconPath_(std::move(iconPath)), options_(std::move(options)) {}

// Defined here, where NotificationBus is a complete type, as the unique_ptr needs. bus_ is
// declared last and so destroyed first, while the members its click callback uses still exist.
NotificationService::~NotificationService() = default;

void NotificationService::SetActivation(std::function<void()> activate) {
  std::lock_guard<std::mutex> lock(mu_);
  activate_ = std::move(activate);
}

void NotificationService::SetFallback(FallbackNotifier fallback) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(fallback);
}

base::Error NotificationService::Notify(const std::string& rawTitle, const std::string& rawBody) {
  const std::string title = base::TrimSpace(rawTitle), body = base::TrimSpace(rawBody);
  if (title.empty() && body.empty()) return {};
  if (logger_) logger_->Info("native notification", {"title", title});
  DesktopNotification n{.appName = "Velmora", .icon = iconPath_, .title = title, .body = body,
                        .desktopEntry = "VelmoraDesktop", .openLabel = "Открыть Velmora"};
  auto shown = send(n);
  if (shown.ok()) return {};
  if (logger_) logger_->Warn("native windows notification delivery failed; falling back", {"error", shown.error()});
  return fallback(title, body);
}

base::Result<uint32_t> NotificationService::send(const DesktopNotification& n) {
  // Held through the send: concurrent notifications go one at a time and may wait for each other.
  std::lock_guard<std::mutex> lock(busMu_);
  // A broken connection is replaced at the next notification; the one that failed goes to the
  // fallback without a retry.
  if (bus_ && bus_->Broken()) bus_.reset();
  if (!bus_) {
    auto opened = NotificationBus::Open(options_.busAddress, [this] { activated(); });
    if (!opened.ok()) return opened.error();
    bus_ = std::move(*opened);
  }
  return bus_->Send(n, options_.timeout);
}

void NotificationService::activated() {
  // Copied under the lock and called outside it, so the callback may call SetActivation without
  // deadlock.
  std::function<void()> activate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    activate = activate_;
  }
  if (logger_) logger_->Info("native notification activated");
  if (activate) activate();
}

base::Error NotificationService::fallback(const std::string& title, const std::string& body) {
  FallbackNotifier fallback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fallback = fallback_;
  }
  // Stays a success when no fallback is set, so the log entry alone then counts as delivery.
  base::Error err;
  if (fallback) {
    err = fallback(title, body, iconPath_);
    if (err.ok()) return {};
    if (logger_) logger_->Warn("notification fallback failed", {"error", err});
  }
  // The log keeps it in any case; a failed fallback is still the caller's failure.
  if (logger_) logger_->Info("notification", {"title", title, "body", body});
  return err;
}

std::string ResolveNotificationIcon(const std::string& path, const std::string& execPath,
                                    const std::string& sourceTree) {
  // For execPath "/opt/app/bin/x" the order is /opt/app/bin, /opt/app/Resources, then
  // /opt/Resources.
  std::vector<std::string> candidates;
  if (!base::TrimSpace(path).empty()) candidates.push_back(path);
  if (!execPath.empty()) {
    const std::string dir = base::DirName(execPath);
    candidates.push_back(base::JoinPath(dir, "appicon.png"));
    candidates.push_back(base::JoinPath(base::JoinPath(base::DirName(dir), "Resources"), "appicon.png"));
    candidates.push_back(base::JoinPath(base::JoinPath(base::DirName(base::DirName(dir)), "Resources"), "appicon.png"));
  }
  if (!sourceTree.empty()) candidates.push_back(base::JoinPath(sourceTree, "desktop/build/appicon.png"));
  for (const auto& c : candidates) {
    if (base::IsRegularFile(c)) return c;
  }
  return "";
}

}  // namespace velmora::native
