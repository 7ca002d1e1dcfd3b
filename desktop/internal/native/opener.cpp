#include "internal/native/opener.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/native/desktop_bus.h"

namespace velmora::native {

namespace {

// Absolute and cleaned, so a relative name such as "-x" never reaches the
// opener as an option.
std::string CleanLocalPath(const std::string& path) { return base::AbsolutePath(path); }

}  // namespace

base::Error CheckExternalLink(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : base::ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return base::Error::New("refused to open link " + base::Quote(url) + ": only http, https and mailto links are opened");
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Error::New("refused to open link " + base::Quote(url) + ": control character");
  }
  if (scheme != "mailto" && !base::HasPrefix(url.substr(colon), "://")) {
    return base::Error::New("refused to open link " + base::Quote(url) + ": not an absolute URL");
  }
  return {};
}

FileService::FileService(std::shared_ptr<logging::Logger> logger, Opener opener)
    : logger_(std::move(logger)), opener_(std::move(opener)) {}

base::Error FileService::Open(const std::string& path) {
  if (logger_) logger_->Info("open path", {"path", path});
  if (base::TrimSpace(path).empty()) return base::Error::New("open path: empty path");
  return RunOpener(opener_, CleanLocalPath(path));
}

base::Error FileService::Reveal(const std::string& path) {
  if (logger_) logger_->Info("reveal path", {"path", path});
  if (base::TrimSpace(path).empty()) return base::Error::New("reveal path: empty path");
  const std::string clean = CleanLocalPath(path);
  if (!ShowItemInFileManager(clean, opener_.busAddress, opener_.busTimeout)) return {};
  // No file manager took it: open the folder that holds the item.
  return RunOpener(opener_, base::DirName(clean));
}

LinkService::LinkService(std::shared_ptr<logging::Logger> logger, Opener opener)
    : logger_(std::move(logger)), opener_(std::move(opener)) {}

base::Error LinkService::OpenExternal(const std::string& raw) {
  std::string url = base::TrimSpace(raw);
  if (url.empty()) return {};
  if (logger_) logger_->Info("open external link", {"url", url});
  if (auto err = CheckExternalLink(url)) return err;
  if (auto err = RunOpener(opener_, url)) return base::Error::Wrap("windows shell open failed: ", err);
  return {};
}

}  // namespace velmora::native
