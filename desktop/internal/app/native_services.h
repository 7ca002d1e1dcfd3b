// The page's services backed by the desktop-integration services: start at
// sign-in, opening files and links, and notifications.
#pragma once

#include <memory>

#include "internal/app/services.h"
#include "internal/native/autostart.h"
#include "internal/native/notifications.h"
#include "internal/native/opener.h"

namespace velmora::app {

// Keeps no state of its own: each call goes straight to one of the four held services and its
// result comes back unchanged. Opener's calls are split between two of them, since a URL goes to
// links_ while a path goes to files_.
class NativeServices : public AutoStart, public Opener, public Notifier {
 public:
  // Takes ownership of all four services. The methods dereference them without a test, so none may
  // be null.
  NativeServices(std::unique_ptr<native::AutoStartManager> autoStart, std::unique_ptr<native::FileService> files,
                 std::unique_ptr<native::LinkService> links, std::unique_ptr<native::NotificationService> notifier)
      : autoStart_(std::move(autoStart)), files_(std::move(files)), links_(std::move(links)),
        notifier_(std::move(notifier)) {}

  bool IsEnabled() override { return autoStart_->IsEnabled(); }
  base::Error Enable() override { return autoStart_->Enable(); }
  base::Error Disable() override { return autoStart_->Disable(); }
  base::Error OpenExternal(const std::string& url) override { return links_->OpenExternal(url); }
  base::Error Open(const std::string& path) override { return files_->Open(path); }
  base::Error Reveal(const std::string& path) override { return files_->Reveal(path); }
  base::Error Notify(const std::string& title, const std::string& body) override {
    return notifier_->Notify(title, body);
  }

  // Lends the notifier that Notify uses too. The reference is good only while this object lives,
  // since notifier_ owns the service.
  native::NotificationService& Notifications() { return *notifier_; }

 private:
  std::unique_ptr<native::AutoStartManager> autoStart_;
  std::unique_ptr<native::FileService> files_;
  std::unique_ptr<native::LinkService> links_;
  std::unique_ptr<native::NotificationService> notifier_;
};

}  // namespace velmora::app
