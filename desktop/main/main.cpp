// VelmoraDesktop: the desktop program's entry.
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frontend_assets.h"
#include "internal/app/app.h"
#include "internal/base/env.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"
#include "internal/capturehelper/runner.h"
#include "internal/native/appid.h"
#include "internal/shell/shell.h"
#include "quit_signals.h"

int main(int argc, char** argv) {
  using namespace velmora;
  std::vector<std::string> args(argv + 1, argv + argc);

  // The process's capture tables. Never destroyed: capture threads may still
  // use them while the process exits. The desktop program encodes raw frames
  // in software; the helper build cannot.
  auto* captureRuntime = new capture::CaptureRuntime(
      {.softwareVideoEncoderFactory = std::make_shared<capture::softwareencoder::WindowsOpenH264EncoderFactory>()});

  // Started with the helper's arguments, this program serves as the capture helper.
  auto handled = capturehelper::RunIfHelperMode(*captureRuntime, args);
  if (!handled.ok()) {
    capturehelper::PrintFatal(2, handled.error().message());
    return 1;
  }
  if (*handled) return 0;

  if (auto err = native::ConfigureWindowsAppUserModelID()) {
    capturehelper::PrintFatal(2, "windows app id setup failed: " + err.message());
  }

  auto app = app::App::New(args);
  if (!app.ok()) {
    capturehelper::PrintFatal(2, app.error().message());
    return 1;
  }

  // A termination signal quits through the shell, so the shut-down hook runs.
  desktop::InstallQuitSignalHandler([a = *app] {
    for (int i = 0; i < 200 && !a->Context(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!a->Context()) std::_Exit(1);
    a->QuitApp();
  });

  auto environment = config::EffectiveEnvironment();
  bool debug = app::ParseEnvBool(base::ProcessEnv().Get("VL_DESKTOP_DEBUG"));
  auto options = (*app)->ShellOptions(environment, debug, frontend::FrontendAssets());
  if (auto err = shell::Run(args, options)) {
    capturehelper::PrintFatal(2, err.message());
    return 1;
  }
  return 0;
}
