// VelmoraDesktop: the desktop program's entry.
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "frontend_assets.h"
#include "internal/app/app.h"
#include "internal/base/time.h"
#include "internal/capture/control/helperprocess/helper_transport.h"
#include "internal/capture/control/programcapture/program_capture.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"
#include "internal/capture/helper/runner/runner.h"
#include "internal/native/appid.h"
#include "internal/shell/shell.h"
#include "quit_signals.h"

namespace {

// A line on standard error as the platform's plain logger prints one: local
// date and time, then the message. The desktop log is not used for these.
void PrintLine(const std::string& message) {
  const std::string line = velmora::base::FormatLogLineStamp(velmora::base::SystemClock().Now()) + " " + message + "\n";
  (void)!::write(2, line.data(), line.size());
}

// The desktop program proper. Everything it builds (the App and its capture
// service, the quit thread, the shell's options) is gone when it returns, so
// the caller can end the capture runtime after it.
int RunDesktop(const std::vector<std::string>& args, velmora::capture::CaptureRuntime& captureRuntime) {
  using namespace velmora;
  app::CaptureOptions captureOptions{
      .runtime = &captureRuntime,
      .directTransport = [&captureRuntime] { return capture::programcapture::NewInProcessTransport(captureRuntime); },
      .helperProcessTransport = [&captureRuntime] { return capture::helperprocess::NewHelperProcessTransport(captureRuntime); },
  };
  // A start that fails for a reason the user can mend (a damaged store) says
  // so in a message box too: standard error is seen by nobody at a desktop.
  auto notice = [](const std::string& caption, const std::string& text) { (void)shell::ShowStartupError(caption, text); };
  auto app = app::App::New(args, [] { return config::Load(); }, captureOptions, notice);
  if (!app.ok()) {
    PrintLine(app.error().message());
    return 1;
  }

  // A termination signal quits through the shell, so the shut-down hook runs.
  // Declared after the App: its thread is joined before the App goes.
  desktop::QuitSignals quitSignals;
  if (auto err = quitSignals.Install([weak = std::weak_ptr<app::App>(*app)] {
        auto a = weak.lock();
        if (!a) return;
        for (int i = 0; i < 200 && !a->Context(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!a->Context()) std::_Exit(1);
        a->QuitApp();
      })) {
    PrintLine("termination signals end the program without its shut-down: " + err.message());
  }

  auto options = (*app)->ShellOptions(frontend::FrontendAssets());
  if (auto err = shell::Run(args, options)) {
    PrintLine(err.message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::vector<std::string> args(argv + 1, argv + argc);

  // The process's capture tables, ended last, after everything that uses
  // them: each table joins its own threads then. The desktop program encodes
  // raw frames in software; the helper build cannot.
  auto captureRuntime = std::make_unique<capture::CaptureRuntime>(capture::CaptureRuntime::Options{
      .softwareVideoEncoderFactory = std::make_shared<capture::softwareencoder::WindowsOpenH264EncoderFactory>()});

  capture::programcapture::UseNetworkRoomClient(*captureRuntime);

  // Started with the helper's arguments, this program serves as the capture helper.
  capturehelper::HelperOptions helperOptions;
  helperOptions.newTransport = capture::programcapture::NewInProcessTransport;
  auto handled = capturehelper::RunIfHelperMode(*captureRuntime, args, {}, helperOptions);
  if (!handled.ok()) {
    PrintLine(handled.error().message());
    return 1;
  }
  if (*handled) return 0;

  if (auto err = native::ConfigureWindowsAppUserModelID()) {
    PrintLine("windows app id setup failed: " + err.message());
  }
  const int code = RunDesktop(args, *captureRuntime);
  captureRuntime.reset();
  return code;
}
