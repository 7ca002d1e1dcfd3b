#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <string>

#include "internal/base/env.h"
#include "internal/shell/shell.h"

namespace velmora::shell {

bool ShowStartupError(const std::string& caption, const std::string& text) {
  // Without a display Qt would end the process; the caller's standard error
  // and log line then carry the message alone.
  const base::Env& env = base::ProcessEnv();
  if (env.Get("DISPLAY").empty() && env.Get("WAYLAND_DISPLAY").empty()) return false;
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
