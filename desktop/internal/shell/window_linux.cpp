// The window, its page and the context that hooks and callers use.
#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

#include "internal/shell/shell_linux.h"

namespace velmora::shell {

// A null replies store is allowed: requestStarted then skips the reply branch and treats each path
// on the host as an asset path.
AssetSchemeHandler::AssetSchemeHandler(const AssetTable& assets, std::shared_ptr<ReplyStore> replies,
                                       QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), index_(assets), replies_(std::move(replies)) {}

// Two sources answer one scheme. Paths under kReplyPathPrefix are looked up in replies_ first and
// never fall through to the asset table; other paths go to index_. Each way out either replies to
// the job or fails it, so the page's request does not stay pending.
void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() == QLatin1String(kHost) && replies_) {
    // Percent escapes are decoded before the lookup, so "/a%20b.js" is searched for as "/a b.js".
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1String(kReplyPathPrefix.data(), qsizetype(kReplyPathPrefix.size())))) {
      std::optional<std::string> envelope = replies_->Take(path.toStdString());
      if (!envelope) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
      }
      // The job is the buffer's parent, so the buffer lives until the engine has finished with the
      // request and is then deleted along with it.
      auto* buffer = new QBuffer(job);
      // This constructor copies the bytes. The copy is needed because envelope dies when the
      // function returns, while the engine reads the buffer later.
      buffer->setData(QByteArray(envelope->data(), qsizetype(envelope->size())));
      buffer->open(QIODevice::ReadOnly);
      job->reply(QByteArrayLiteral("application/json"), buffer);
      return;
    }
  }
  const AssetFile* file = nullptr;
  // A foreign host leaves file null and so ends in the same "not found" as an unknown path.
  if (url.host() == QLatin1String(kHost)) file = index_.Find(url.path(QUrl::FullyDecoded).toStdString());
  if (file == nullptr) {
    // The engine gives custom schemes no status codes; this is their "not found".
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The table lives as long as the program, so the bytes are served in place.
  auto* buffer = new QBuffer(job);
  // fromRawData wraps the table's memory without copying or owning it, unlike the reply branch,
  // whose source is a local string.
  buffer->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(file->data), qsizetype(file->size)));
  buffer->open(QIODevice::ReadOnly);
  // An asset without a MIME type is sent as plain bytes, so the null pointer never reaches
  // QByteArray.
  job->reply(QByteArray(file->mimeType != nullptr ? file->mimeType : "application/octet-stream"), buffer);
}

// The one test of whether something is the shell's own. Permissions, new windows, fullscreen and
// navigation all go through it, so a change here shifts all four. Scheme and host must both match;
// path, query and port are not looked at.
bool IsShellUrl(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

// The handlers are connected here once and use this as context object, so they are disconnected
// when the page is destroyed. openExternal must hold a callable: it is called without a test, and
// an empty std::function would throw.
ShellPage::ShellPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> openExternal, QObject* parent)
    : QWebEnginePage(profile, parent), openExternal_(std::move(openExternal)) {
  // Capture and notification permissions belong to the shell's own page only;
  // every request is answered, since an unanswered one leaves getUserMedia hanging.
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
    // Denial is the starting value, so a feature not listed below, such as geolocation, is refused
    // even to the shell's own page.
    bool grant = false;
    switch (feature) {
      case MediaAudioCapture:
      case MediaVideoCapture:
      case MediaAudioVideoCapture:
      case DesktopVideoCapture:
      case DesktopAudioVideoCapture:
      case Notifications:
        // origin is the requesting frame's, so a foreign frame embedded in the shell's page is
        // refused too.
        grant = IsShellUrl(origin);
        break;
      default:
        break;
    }
    setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
  });
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    const QUrl url = request.requestedUrl();
    // Empty, shell and about: addresses are dropped without a window; a script that opens a blank
    // window, for instance, asks for about:blank. Other addresses are handed to openExternal_.
    if (!url.isEmpty() && !IsShellUrl(url) && url.scheme() != QLatin1String("about")) openExternal_(url);
  });
  // Qt WebEngine has this attribute off by default, and without it the page's fullscreen requests
  // would not reach the handler below.
  settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  connect(this, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
    if (!IsShellUrl(request.origin())) {
      request.reject();
      return;
    }
    request.accept();
    // forPage gives null while no view shows this page; the request is then accepted but no window
    // changes.
    if (auto* view = QWebEngineView::forPage(this)) {
      QWidget* window = view->window();
      const Qt::WindowStates state = window->windowState();
      // Only the fullscreen bit changes, so leaving fullscreen restores what was there before. A
      // maximised window goes from 2 to 2 | 4 = 6 on entry, and back to 6 & ~4 = 2 on exit.
      window->setWindowState(request.toggleOn() ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
    }
  });
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  // Frames inside the page may show other origins (they get no bridge); the
  // window itself stays on the shell's page.
  if (!isMainFrame || IsShellUrl(url)) return true;
  // Reached only for a foreign address in the main frame. It opens outside, and returning false
  // keeps the current page loaded.
  openExternal_(url);
  return false;
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) {
  // New windows were handed on in newWindowRequested; none opens here.
  return nullptr;
}

// Closing has two outcomes. With hideOnClose_ the event is ignored, so the window and its page
// survive and can be shown again; otherwise the close is accepted and the event loop ends with
// code 0.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (hideOnClose_) {
    event->ignore();
    hide();
    return;
  }
  event->accept();
  QCoreApplication::exit(0);
}

// The base class handles the event first. Other kinds of change, such as font or language, stop
// after that and reach neither the page nor the listener.
void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  // A minimised window stays a visible widget, so the page would go on
  // rendering frames nobody sees; a browser reports a minimised page hidden,
  // and so does the shell.
  if (auto* view = qobject_cast<QWebEngineView*>(centralWidget()); view && view->page()) {
    // Both conditions count: a window hidden by closeEvent may still change state, and its page
    // must not be reported visible because of that.
    view->page()->setVisible(isVisible() && !isMinimized());
  }
  // Called after the page's visibility is updated, and only if a listener is set.
  if (stateListener_) stateListener_();
}

// The flags are combined, not exclusive: a maximised window that is then minimised reports both
// bits. A null window reports 0, the same as a normal one.
int WindowStateFlags(const QWidget* window) {
  if (window == nullptr) return 0;
  return (window->isMinimized() ? kWindowMinimised : 0) | (window->isMaximized() ? kWindowMaximised : 0) |
         (window->isFullScreen() ? kWindowFullscreen : 0);
}

// "dark" and "light" are written as the hint; other names, such as the "system" RuntimeCall
// passes, remove it and leave the choice to the window manager. Nothing is returned, so a hint
// that could not be set goes unnoticed by the caller.
void SetTitleBarTheme(QWidget* window, const std::string& theme) {
  // On X11 the title-bar variant is the window's _GTK_THEME_VARIANT hint,
  // which window managers read for their decorations.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  // The X11 interface is null when Qt runs on another platform, such as Wayland; the call then
  // does nothing.
  if (x11 == nullptr || window == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  // winId() creates the native window if there is none yet, so the hint can be set before the
  // window is first shown.
  const auto windowId = static_cast<xcb_window_t>(window->winId());
  // Turns an atom name into its number and waits for the server's answer. The 0 asks the server to
  // create an unknown atom, and the length leaves out the terminating zero: 11 for "UTF8_STRING".
  auto intern = [connection](const char* name) -> xcb_atom_t {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    // xcb hands over replies allocated with malloc, so the atom is copied out before free.
    free(reply);
    return atom;
  };
  const xcb_atom_t variant = intern("_GTK_THEME_VARIANT");
  if (variant == XCB_ATOM_NONE) return;
  if (theme == "dark" || theme == "light") {
    const xcb_atom_t utf8 = intern("UTF8_STRING");
    // The format is 8-bit units, so the length is a count of bytes: 4 for "dark". Replace mode
    // overwrites an earlier hint.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, windowId, variant, utf8, 8, uint32_t(theme.size()),
                        theme.data());
  } else {
    xcb_delete_property(connection, windowId, variant);
  }
  // xcb buffers requests, and neither of the two above waits for an answer. Without the flush the
  // change could sit in the buffer.
  xcb_flush(connection);
}

// bridge must not be null, since EventsEmit calls through it directly. window is tested at each
// use instead.
WindowContext::WindowContext(std::shared_ptr<UiThread> ui, QMainWindow* window, HostBridge* bridge)
    : ui_(std::move(ui)), window_(window), bridge_(bridge) {}

// The current state is read inside the UI call, so the change applies to what holds when it runs.
// clear goes first, then set. With Qt's bits, a maximised and minimised window is 3;
// WindowUnminimise gives (3 & ~1) | 8 = 10, maximised and active.
void WindowContext::ChangeState(Qt::WindowStates set, Qt::WindowStates clear) {
  ui_->Call([this, set, clear] {
    if (!window_) return;
    window_->setWindowState((window_->windowState() & ~clear) | set);
  });
}

void WindowContext::WindowShow() {
  // Showing alone may leave the window behind others, so it is also raised and asked to take the
  // focus.
  ui_->Call([this] {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
  });
}

void WindowContext::WindowHide() {
  ui_->Call([this] {
    if (window_) window_->hide();
  });
}

void WindowContext::WindowMinimise() { ChangeState(Qt::WindowMinimized, {}); }
void WindowContext::WindowUnminimise() { ChangeState(Qt::WindowActive, Qt::WindowMinimized); }
void WindowContext::WindowMaximise() { ChangeState(Qt::WindowMaximized, {}); }
void WindowContext::WindowUnmaximise() { ChangeState({}, Qt::WindowMaximized); }
void WindowContext::WindowFullscreen() { ChangeState(Qt::WindowFullScreen, {}); }
void WindowContext::WindowUnfullscreen() { ChangeState({}, Qt::WindowFullScreen); }

// Reading and flipping happen in one UI call. Asking WindowIsMaximised first and then changing the
// state would let another change slip in between.
void WindowContext::WindowToggleMaximise() {
  ui_->Call([this] {
    if (window_) window_->setWindowState(window_->windowState() ^ Qt::WindowMaximized);
  });
}

bool WindowContext::WindowIsMinimised() {
  // The second argument is the answer when the call cannot run, so a window that is gone and a
  // window in another state both read as false.
  return ui_->Call<bool>([this] { return window_ && window_->isMinimized(); }, false);
}

bool WindowContext::WindowIsMaximised() {
  return ui_->Call<bool>([this] { return window_ && window_->isMaximized(); }, false);
}

bool WindowContext::WindowIsFullscreen() {
  return ui_->Call<bool>([this] { return window_ && window_->isFullScreen(); }, false);
}

// Both coordinates come from one UI call and so from the same moment. For a top-level window x()
// and y() include the frame, as move() does, so a position read here can be passed to
// WindowSetPosition unchanged.
WindowPosition WindowContext::WindowGetPosition() {
  return ui_->Call<WindowPosition>(
      [this] { return window_ ? WindowPosition{window_->x(), window_->y()} : WindowPosition{}; }, {});
}

// The size is that of the content without the frame, matching resize() in WindowSetSize. A missing
// window gives a default WindowSize.
WindowSize WindowContext::WindowGetSize() {
  return ui_->Call<WindowSize>(
      [this] { return window_ ? WindowSize{window_->width(), window_->height()} : WindowSize{}; }, {});
}

void WindowContext::WindowSetPosition(int64_t x, int64_t y) {
  ui_->Call([this, x, y] {
    if (window_) window_->move(int(x), int(y));
  });
}

void WindowContext::WindowSetSize(int64_t width, int64_t height) {
  ui_->Call([this, width, height] {
    // Qt keeps the result within the window's minimum and maximum size, so WindowGetSize may
    // report other numbers than were asked for.
    if (window_) window_->resize(int(width), int(height));
  });
}

// Centres the frame, decorations included, in the part of the screen that panels leave free. An
// 800x600 frame in a free area of 1920x1040 at the origin lands at (560, 220).
void WindowContext::WindowCenter() {
  ui_->Call([this] {
    if (!window_) return;
    // Falls back to the primary screen when the window has none; with no screen at all the window
    // stays where it is.
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  });
}

base::Result<std::vector<Screen>> WindowContext::ScreenGetAll() {
  using Screens = base::Result<std::vector<Screen>>;
  return ui_->Call<Screens>(
      [this]() -> Screens {
        std::vector<Screen> out;
        // Without a window current stays null and matches no screen, so the list is still
        // returned, with none marked current.
        QScreen* current = window_ && window_->screen() ? window_->screen() : nullptr;
        for (QScreen* s : QGuiApplication::screens()) {
          const QRect g = s->geometry();
          // Window positions are in the same device-independent pixels.
          out.push_back(Screen{.width = g.width(), .height = g.height(), .size = {g.width(), g.height()},
                               .isCurrent = s == current, .isPrimary = s == QGuiApplication::primaryScreen()});
        }
        return out;
      },
      Screens(base::Error::New("shell context is not ready")));
}

void WindowContext::WindowSetTheme(const std::string& theme) {
  // theme is captured by value, so the function does not depend on the caller's string. The null
  // window case is handled in SetTitleBarTheme.
  ui_->Call([this, theme] { SetTitleBarTheme(window_, theme); });
}

void WindowContext::EventsEmit(const std::string& name, const base::Json& args) { bridge_->Emit(name, args); }

// An empty path means the user cancelled, so a dialog that cannot be shown
// any more (the window and its loop are gone) is an error instead.
namespace {
base::Error ErrWindowClosed() { return base::Error::New("shell window is closed"); }
}  // namespace

// The options are copied into the UI call. The dialog is modal, so the call returns only once the
// user has chosen or cancelled.
base::Result<std::string> WindowContext::OpenFileDialog(const OpenDialogOptions& options) {
  return ui_->Call<base::Result<std::string>>(
      [this, options]() -> base::Result<std::string> {
        if (!window_) return ErrWindowClosed();
        // The start path joins folder and file name: "/home/u" and "a.txt" give "/home/u/a.txt".
        // With only one of them set, that one is used alone.
        QString start = QString::fromStdString(options.defaultDirectory);
        if (!options.defaultFilename.empty()) {
          start = start.isEmpty() ? QString::fromStdString(options.defaultFilename)
                                  : QDir(start).filePath(QString::fromStdString(options.defaultFilename));
        }
        return QFileDialog::getOpenFileName(window_, QString::fromStdString(options.title), start,
                                            QString::fromStdString(DialogFilter(options.filters)))
            .toStdString();
      },
      ErrWindowClosed());
}

// Takes only the title and the default folder from the options; the file name and the filters play
// no part.
base::Result<std::string> WindowContext::OpenDirectoryDialog(const OpenDialogOptions& options) {
  return ui_->Call<base::Result<std::string>>(
      [this, options]() -> base::Result<std::string> {
        if (!window_) return ErrWindowClosed();
        return QFileDialog::getExistingDirectory(window_, QString::fromStdString(options.title),
                                                 QString::fromStdString(options.defaultDirectory))
            .toStdString();
      },
      ErrWindowClosed());
}

void WindowContext::Quit() {
  // Queued even on the UI thread, so a page call that asked for it is
  // answered first. exit() ends the loop outright; quit() would first ask
  // every window to close, and a window that hides on close stops it.
  ui_->Post([] { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); });
}

bool WindowContext::Alive() { return ui_->alive(); }

// Maps a function name sent by the page to a method of this class. Values come back as Json, and
// actions without a result return a default Json.
base::Result<base::Json> WindowContext::RuntimeCall(const std::string& name) {
  // Built once: the page polls some of these several times a second.
  using Action = base::Json (*)(WindowContext&);
  // The lambdas capture nothing and get the context as an argument, so one table serves every
  // instance. A lambda for a void method uses the comma operator: it runs the call, then yields
  // the empty Json.
  static const std::map<std::string, Action, std::less<>> actions = {
      {"WindowGetPosition",
       [](WindowContext& c) {
         const WindowPosition p = c.WindowGetPosition();
         return base::Json{{"x", p.x}, {"y", p.y}};
       }},
      {"WindowGetSize",
       [](WindowContext& c) {
         const WindowSize s = c.WindowGetSize();
         return base::Json{{"width", s.width}, {"height", s.height}};
       }},
      {"WindowIsMaximised", [](WindowContext& c) { return base::Json(c.WindowIsMaximised()); }},
      {"WindowIsMinimised", [](WindowContext& c) { return base::Json(c.WindowIsMinimised()); }},
      {"WindowIsFullscreen", [](WindowContext& c) { return base::Json(c.WindowIsFullscreen()); }},
      // The state flags the page's runtime starts its mirror with.
      {"WindowState",
       [](WindowContext& c) { return base::Json(c.ui_->Call<int>([&c] { return WindowStateFlags(c.window_); }, 0)); }},
      {"WindowFullscreen", [](WindowContext& c) { return c.WindowFullscreen(), base::Json(); }},
      {"WindowUnfullscreen", [](WindowContext& c) { return c.WindowUnfullscreen(), base::Json(); }},
      {"WindowMaximise", [](WindowContext& c) { return c.WindowMaximise(), base::Json(); }},
      {"WindowUnmaximise", [](WindowContext& c) { return c.WindowUnmaximise(), base::Json(); }},
      {"WindowToggleMaximise", [](WindowContext& c) { return c.WindowToggleMaximise(), base::Json(); }},
      {"WindowMinimise", [](WindowContext& c) { return c.WindowMinimise(), base::Json(); }},
      {"WindowUnminimise", [](WindowContext& c) { return c.WindowUnminimise(), base::Json(); }},
      {"WindowShow", [](WindowContext& c) { return c.WindowShow(), base::Json(); }},
      {"WindowHide", [](WindowContext& c) { return c.WindowHide(), base::Json(); }},
      {"WindowSetDarkTheme", [](WindowContext& c) { return c.WindowSetTheme("dark"), base::Json(); }},
      {"WindowSetLightTheme", [](WindowContext& c) { return c.WindowSetTheme("light"), base::Json(); }},
      {"WindowSetSystemDefaultTheme", [](WindowContext& c) { return c.WindowSetTheme("system"), base::Json(); }},
      {"Quit", [](WindowContext& c) { return c.Quit(), base::Json(); }},
  };
  auto it = actions.find(name);
  // Names match exactly, case included. An unknown one is an error returned to the caller, and
  // nothing is run.
  if (it == actions.end()) return base::Error::New("unknown window function \"" + name + "\"");
  return it->second(*this);
}

}  // namespace velmora::shell
