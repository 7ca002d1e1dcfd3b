/*
 * Checks paths and links before they reach the opener program. FileService makes a path absolute,
 * then opens it or asks the file manager to select it, with the parent folder as second choice.
 * LinkService trims a link, logs its shortened form, and runs the opener only after
 * CheckExternalLink accepts it.
 */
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

std::string LinkForLog(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string out = base::ToLower(url.substr(0, colon)) + ":";
  // A mailto link ends here, so its address is not shown.
  if (url.compare(colon, 3, "://") != 0) return out;
  std::string authority = url.substr(colon + 3);
  // Cut before looking for '@': in "host/a@b" the '@' belongs to the path, and "b" would otherwise
  // pass for the host.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // User and password before the host stay out as well.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  for (unsigned char c : authority) host += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out + "//" + host;
}

base::Error CheckExternalLink(const std::string& url) {
  auto colon = url.find(':');
  // Without a colon the scheme is empty and refused below, so colon is a valid index by the time
  // substr uses it.
  std::string scheme = colon == std::string::npos ? "" : base::ToLower(url.substr(0, colon));
  // The refusal names only the scheme and host: the rest may hold a code.
  auto refuse = [&](const char* why) {
    return base::Error::New("refused to open link " + base::Quote(LinkForLog(url)) + ": " + why);
  };
  // An accepted scheme also means the text starts with a letter, not with the "-" of an option.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return refuse("only http, https and mailto links are opened");
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return refuse("control character");
  }
  if (scheme != "mailto" && !base::HasPrefix(url.substr(colon), "://")) return refuse("not an absolute URL");
  return {};
}

FileService::FileService(std::shared_ptr<logging::Logger> logger, Opener opener)
    : logger_(std::move(logger)), opener_(std::move(opener)) {}

base::Error FileService::Open(const std::string& path) {
  if (logger_) logger_->Info("open path", {"path", path});
  // Trimmed only for this test; the path itself keeps its spaces, which may be part of a file
  // name.
  if (base::TrimSpace(path).empty()) return base::Error::New("open path: empty path");
  return RunOpener(opener_, CleanLocalPath(path));
}

base::Error FileService::Reveal(const std::string& path) {
  if (logger_) logger_->Info("reveal path", {"path", path});
  if (base::TrimSpace(path).empty()) return base::Error::New("reveal path: empty path");
  const std::string clean = CleanLocalPath(path);
  // An error tests as true, so this returns when a file manager took the request.
  if (!ShowItemInFileManager(clean, opener_.busAddress, opener_.busTimeout)) return {};
  // No file manager took it: open the folder that holds the item.
  return RunOpener(opener_, base::DirName(clean));
}

LinkService::LinkService(std::shared_ptr<logging::Logger> logger, Opener opener)
    : logger_(std::move(logger)), opener_(std::move(opener)) {}

base::Error LinkService::OpenExternal(const std::string& raw) {
  std::string url = base::TrimSpace(raw);
  if (url.empty()) return {};
  // Logged before the check, so refused links leave a trace too.
  if (logger_) logger_->Info("open external link", {"url", LinkForLog(url)});
  if (auto err = CheckExternalLink(url)) return err;
  if (auto err = RunOpener(opener_, url)) return base::Error::Wrap("windows shell open failed: ", err);
  return {};
}

}  // namespace velmora::native
