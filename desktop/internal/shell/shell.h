// The web-view shell: one window that shows the embedded page, binds one host
// object's methods to it, sends it events, and holds one instance per user
// session. The interface is free of Qt so callers stay portable.
//
// What the page sees (the names the page side relies on):
//
//   URL scheme "vlshell", host "app": the page loads "vlshell://app/". "/"
//   serves "index.html"; every other path is the asset of that path below the
//   web root; unknown paths are not found (a fetch() of one gives status 404;
//   an XMLHttpRequest of one fails with a network error, as the engine has no
//   status codes for custom schemes). The Fullscreen API works in the page.
//
//   window.__vlshell__ = {scheme: "vlshell", ready: Promise}
//     Present from the first script on; ready resolves once the bridge is up
//     and window.vlhost exists.
//
//   window.vlhost.<package>.<type>.<Method>(...args) -> Promise
//     One function per BoundMethod, under Options::bindPackage and bindType
//     (window.vlhost.app.App.Bootstrap, ...). The arguments travel as a JSON
//     array; the promise resolves with the method's JSON result or rejects
//     with an Error whose message is the method's error text.
//
//   window.vlruntime: the window functions, each returning a Promise:
//     WindowGetPosition() -> {x, y}, WindowGetSize() -> {width, height},
//     WindowIsMaximised(), WindowIsMinimised(), WindowIsFullscreen() -> bool,
//     WindowFullscreen, WindowUnfullscreen, WindowMaximise, WindowUnmaximise,
//     WindowToggleMaximise, WindowMinimise, WindowUnminimise, WindowShow,
//     WindowHide, WindowSetDarkTheme, WindowSetLightTheme,
//     WindowSetSystemDefaultTheme, Quit -> null;
//   and the events:
//     EventsOn(name, callback) -> unsubscribe function,
//     EventsOff(name, ...moreNames), EventsEmit(name, ...args) (page-local).
//     Context::EventsEmit(name, [a, b]) calls every EventsOn(name) callback
//     with (a, b).
//
//   window.fetch: requests to the "vlshell:" scheme are served by the shell
//   (the engine's own fetch refuses custom schemes); all others go to the
//   engine's fetch unchanged.
//
// The bridge exists only in pages of the shell's own scheme. Navigation of
// the window to any other origin (link clicks, window.open) is refused and
// handed to Options::onExternalNavigation. Media capture, desktop capture and
// notification permissions are granted to the shell's own page only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_text.h"

namespace velmora::shell {

// One embedded file of the page, served from memory.
struct AssetFile {
  const char* path;      // relative to the web root, e.g. "index.html", "assets/app.js"
  const char* mimeType;  // e.g. "text/html"
  const unsigned char* data;
  size_t size;
};

struct AssetTable {
  const AssetFile* files = nullptr;
  size_t count = 0;
};

// A method bound to the page: it takes the call's arguments as a JSON array
// and returns a JSON result, or an error whose text rejects the page's promise.
struct BoundMethod {
  std::string name;
  std::function<base::Result<base::Json>(const base::Json& args)> call;
  // Methods that may block (I/O, network, dialogs waiting on the user, a lock
  // held across a file write) run on a pool of their own. Quick ones run on
  // the UI thread, answered in the call itself, so they must never block.
  bool slow = false;
  // Slow methods that name a lane run on that lane's own bounded pool rather
  // than the common one: calls that can be held for as long as a remote
  // server takes to answer (network requests) then fill only their own
  // threads, and every other slow method still answers beside them.
  std::string lane;
};

struct WindowPosition {
  int64_t x = 0, y = 0;
};
struct WindowSize {
  int64_t width = 0, height = 0;
};

// One screen as the window's coordinates see it.
struct Screen {
  int64_t width = 0, height = 0;  // the screen's size
  WindowSize size;                // its scaled size (the same where nothing is scaled)
  bool isCurrent = false;         // the screen the window is on
  bool isPrimary = false;
};

struct FileFilter {
  std::string displayName;  // "Images (*.png;*.jpg)"
  std::string pattern;      // "*.png;*.jpg"
};

struct OpenDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::vector<FileFilter> filters;
  std::string defaultFilename;  // file dialogs: the name proposed in the default folder
};

// What the hooks and callers get once the window exists. Every method may be
// called from any thread; the shell runs the work on its UI thread.
class Context {
 public:
  virtual ~Context() = default;
  virtual void WindowShow() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowMinimise() = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowMaximise() = 0;
  virtual void WindowUnmaximise() = 0;
  virtual void WindowToggleMaximise() = 0;
  virtual void WindowFullscreen() = 0;
  virtual void WindowUnfullscreen() = 0;
  virtual bool WindowIsMinimised() = 0;
  virtual bool WindowIsMaximised() = 0;
  virtual bool WindowIsFullscreen() = 0;
  virtual WindowPosition WindowGetPosition() = 0;
  virtual WindowSize WindowGetSize() = 0;
  virtual void WindowSetPosition(int64_t x, int64_t y) = 0;
  virtual void WindowSetSize(int64_t width, int64_t height) = 0;
  // Centres the window on the screen it is on.
  virtual void WindowCenter() = 0;
  // Every screen; an error when the shell cannot tell.
  virtual base::Result<std::vector<Screen>> ScreenGetAll() = 0;
  // "dark", "light" or anything else for the system's.
  virtual void WindowSetTheme(const std::string& theme) = 0;
  // Sends an event to the page with the given arguments.
  virtual void EventsEmit(const std::string& name, const base::Json& args) = 0;
  // File dialogs; an empty result means the user cancelled.
  virtual base::Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;
  virtual base::Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) = 0;
  // Ends the event loop; the shut-down hook runs, then Run returns.
  virtual void Quit() = 0;
  // True until the shell's event loop has ended.
  virtual bool Alive() = 0;
};

struct Options {
  std::string title = "Velmora";
  int width = 1180, height = 760;
  int minWidth = 760, minHeight = 560;
  bool startHidden = false;
  bool hideOnClose = true;
  AssetTable assets;

  // onStartup runs on a task of its own once the window exists, while the
  // page loads; onPageLoadStarted on a task of its own as each page load
  // starts (the page before it is gone; moves within one page start none);
  // onDomReady on a task of its own after each completed page load;
  // onShutdown on the calling thread after the event loop ended, before Run
  // returns (the context then does nothing any more).
  std::function<void(std::shared_ptr<Context>)> onStartup;
  std::function<void(std::shared_ptr<Context>)> onPageLoadStarted;
  std::function<void(std::shared_ptr<Context>)> onDomReady;
  std::function<void(std::shared_ptr<Context>)> onShutdown;

  // Bound as window.vlhost.<package>.<type>.<Method> in the page.
  std::string bindPackage = "app";
  std::string bindType = "App";
  std::vector<BoundMethod> methods;

  // Single-instance lock; empty identifier: no lock. A second launch's
  // arguments and working folder reach onSecondInstanceLaunch on a task of
  // its own in the running instance.
  std::string singleInstanceId;
  std::function<void(std::vector<std::string> args, std::string workingDir)> onSecondInstanceLaunch;

  // A navigation of the window away from the shell's own page (link click,
  // window.open) with the target URL; it runs on a task of its own. Unset:
  // the navigation is refused and nothing opens.
  std::function<void(std::string url)> onExternalNavigation;

  bool enableContextMenu = false;
  bool openInspectorOnStartup = false;
  std::string userDataDir;  // the web view's profile folder; empty: kept in memory only
  std::string windowClassName = "VelmoraDesktop";
};

// Runs the shell until the program quits. args are the program's arguments
// without the program name. A second instance hands args over and returns
// with no error without opening a window. Run creates the process's Qt
// application object itself, so none may exist when it is called, and runs
// once per process.
base::Error Run(const std::vector<std::string>& args, const Options& options);

// Shows a message box with the caption and text and returns once the user
// closed it; false without a display to show it on. For a start that ends
// before the shell runs: it makes the process's Qt application object itself.
bool ShowStartupError(const std::string& caption, const std::string& text);

}  // namespace velmora::shell
