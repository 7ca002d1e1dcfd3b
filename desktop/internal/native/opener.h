// Opening files, folders and links with the desktop's default programs, and
// showing a file in the file manager.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/logging/logger.h"

namespace velmora::native {

// The program that opens a path or URL with its default application, given
// exactly one argument and started without a command interpreter.
struct Opener {
  std::string program = "xdg-open";
  // How long to wait for the opener to finish launching. Some openers stay
  // until the application they started exits; past this they are left
  // running and the launch counts as done.
  std::chrono::milliseconds launchWait{10000};
  // The D-Bus address for the file manager's interface; empty: the session bus.
  std::string busAddress;
  std::chrono::milliseconds busTimeout{2000};
};

// Starts the opener with arg as its one argument and waits for it as above;
// a failure to start or a non-zero exit status is an error.
[[nodiscard]] base::Error RunOpener(const Opener& opener, const std::string& arg);

// What the log and errors show of a link: its scheme and host ("https://host",
// "mailto:"), never its path, query or user; empty without a scheme.
std::string LinkForLog(const std::string& url);

// Whether url may be handed to the opener: http, https or mailto only (the
// scheme in any case), and never a text the opener could read as an option.
[[nodiscard]] base::Error CheckExternalLink(const std::string& url);

class FileService {
 public:
  explicit FileService(std::shared_ptr<logging::Logger> logger, Opener opener = {});

  // Opens the path (file or folder) with its default program.
  [[nodiscard]] base::Error Open(const std::string& path);
  // Shows the file in the file manager with it selected; where no file
  // manager offers that, opens the folder that holds it.
  [[nodiscard]] base::Error Reveal(const std::string& path);

 private:
  std::shared_ptr<logging::Logger> logger_;
  Opener opener_;
};

class LinkService {
 public:
  explicit LinkService(std::shared_ptr<logging::Logger> logger, Opener opener = {});

  // Opens an http, https or mailto link in the default program; an empty
  // text does nothing.
  [[nodiscard]] base::Error OpenExternal(const std::string& url);

 private:
  std::shared_ptr<logging::Logger> logger_;
  Opener opener_;
};

}  // namespace velmora::native
