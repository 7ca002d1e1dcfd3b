#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <string>

#include <xcb/xcb.h>

#include "internal/base/env.h"
#include "internal/shell/shell.h"

namespace velmora::shell {

bool ShowStartupError(const std::string& caption, const std::string& text) {
  // Without a display Qt would end the process; the caller's standard error
  // and log line then carry the message alone.
  const base::Env& env = base::ProcessEnv();
  if (env.Get("DISPLAY").empty() && env.Get("WAYLAND_DISPLAY").empty()) return false;
  // A display that is named but cannot be reached (a stale DISPLAY) would end
  // the process inside Qt as well, before the caller prints its line.
  if (env.Get("WAYLAND_DISPLAY").empty()) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(x) == 0;
    xcb_disconnect(x);
    if (!reachable) return false;
  }
  std::string argv0 = "VelmoraDesktop";
  int argc = 1;
  char* argv[] = {argv0.data(), nullptr};
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
  // The path in the message can be selected and copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
  return true;
}

}  // namespace velmora::shell
