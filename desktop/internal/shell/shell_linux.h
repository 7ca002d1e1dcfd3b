// The shell's Qt pieces, shared by its *_linux.cpp files only; callers use
// shell.h.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/shell/shell.h"
#include "internal/shell/shell_support.h"

class QLocalServer;
class QWebEngineProfile;

namespace velmora::shell {

// Runs work on the UI thread from any thread. Once the event loop has ended
// (Close), nothing runs any more and waiting callers are released with the
// fallback value, so a task blocked on the UI thread never deadlocks the exit.
class UiThread : public std::enable_shared_from_this<UiThread> {
 public:
  // receiver: an object living on the UI thread that outlives Close.
  explicit UiThread(QObject* receiver);

  bool alive() const { return alive_.load(); }
  bool OnUiThread() const { return QThread::currentThread() == uiThread_; }

  // Runs fn on the UI thread: at once when called there, else queued.
  void Post(std::function<void()> fn);

  // Runs fn on the UI thread and waits for its result.
  template <typename R>
  R Call(std::function<R()> fn, R fallback) {
    if (!alive()) return fallback;
    if (OnUiThread()) return fn();
    auto box = std::make_shared<std::optional<R>>();
    if (!Dispatch([fn = std::move(fn), box] { *box = fn(); }) || !box->has_value()) return fallback;
    return std::move(**box);
  }
  void Call(std::function<void()> fn) {
    Call<bool>([fn = std::move(fn)] { fn(); return true; }, false);
  }

  // On the UI thread, once the event loop has ended.
  void Close();

 private:
  // Queues work and waits until it ran or the loop ended; false when it never ran.
  bool Dispatch(std::function<void()> work);

  QObject* receiver_;
  QThread* uiThread_;
  std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Runs fn, reporting an escaping exception on standard error instead of
// ending the process.
void RunGuarded(const char* what, const std::function<void()>& fn);

// The pools slow bound methods run on: one for the methods of no lane and
// one for each lane the methods name, each with threadsPerPool threads, so
// that the calls of one lane never hold a thread of another.
class SlowPools {
 public:
  SlowPools(const std::vector<BoundMethod>& methods, int threadsPerPool);
  SlowPools(const SlowPools&) = delete;
  SlowPools& operator=(const SlowPools&) = delete;

  // The pool of a lane; the common one for the empty lane.
  QThreadPool* For(const std::string& lane) const;

  // Drops the calls not yet started and waits for the running ones.
  void Drain();

 private:
  std::map<std::string, std::unique_ptr<QThreadPool>> pools_;
};

// The page's one channel object: bound-method calls in, replies and events out.
class HostBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList methods READ methods CONSTANT)

 public:
  using RuntimeHandler = std::function<base::Result<base::Json>(const std::string& name)>;

  // slowPools outlives the bridge.
  HostBridge(const Options& options, SlowPools* slowPools, std::shared_ptr<ReplyStore> replies);

  // Set once before the page loads.
  void SetUiThread(std::shared_ptr<UiThread> ui) { ui_ = std::move(ui); }
  void SetRuntimeHandler(RuntimeHandler handler) { runtime_ = std::move(handler); }

  // The full names the page binds: "<package>.<type>.<Method>".
  QStringList methods() const;

  // From any thread: sends an event with a JSON array of arguments.
  void Emit(const std::string& name, const base::Json& args);

  // Called by the page. Window functions ("runtime:<Name>") and quick bound
  // methods run here on the UI thread and are answered by the returned
  // envelope, in the call's own answer; slow methods run on their lane's
  // pool, the call returns an empty text and reply answers them later.
  Q_INVOKABLE QString call(const QString& id, const QString& target, const QString& argsJson);

 signals:
  void reply(const QString& id, const QString& envelope);
  // A large reply: the page reads its envelope from the shell's scheme at path.
  void replyAt(const QString& id, const QString& path);
  void event(const QString& name, const QString& argsJson);
  // The window's state flags (kWindowMinimised | kWindowMaximised |
  // kWindowFullscreen), sent on every change so that the page reads them
  // without a round trip; emitted on the UI thread, so the page has it before
  // the answer of the call that changed the state.
  void windowState(int flags);

 private:
  std::map<std::string, std::shared_ptr<const BoundMethod>> methods_;
  SlowPools* slowPools_;
  std::shared_ptr<ReplyStore> replies_;
  std::shared_ptr<UiThread> ui_;
  RuntimeHandler runtime_;
};

// Serves the page's files from the asset table.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetTable& assets, std::shared_ptr<ReplyStore> replies, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  AssetIndex index_;
  std::shared_ptr<ReplyStore> replies_;
};

// Saves every download the page starts into the user's download folder and
// tells the window's user where it went or why it failed.
void SaveDownloads(QWebEngineProfile* profile, QWidget* window);

// True for URLs of the shell's own page.
bool IsShellUrl(const QUrl& url);

// The window's page: keeps the window on the shell's own page, hands other
// destinations to openExternal, answers permission and full-screen requests.
class ShellPage : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> openExternal, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  std::function<void(const QUrl&)> openExternal_;
};

// The main window; closing it hides it when asked to, else ends the program.
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(bool hideOnClose) : hideOnClose_(hideOnClose) {}

  // Called on the UI thread after each change of the window's state.
  void SetStateListener(std::function<void()> listener) { stateListener_ = std::move(listener); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool hideOnClose_;
  std::function<void()> stateListener_;
};

// The window state flags the page mirrors.
inline constexpr int kWindowMinimised = 1;
inline constexpr int kWindowMaximised = 2;
inline constexpr int kWindowFullscreen = 4;
int WindowStateFlags(const QWidget* window);

// Sets the title-bar theme hint of a window: "dark", "light", else the system's.
void SetTitleBarTheme(QWidget* window, const std::string& theme);

// The Context handed to hooks and callers.
class WindowContext : public Context {
 public:
  WindowContext(std::shared_ptr<UiThread> ui, QMainWindow* window, HostBridge* bridge);

  void WindowShow() override;
  void WindowHide() override;
  void WindowMinimise() override;
  void WindowUnminimise() override;
  void WindowMaximise() override;
  void WindowUnmaximise() override;
  void WindowToggleMaximise() override;
  void WindowFullscreen() override;
  void WindowUnfullscreen() override;
  bool WindowIsMinimised() override;
  bool WindowIsMaximised() override;
  bool WindowIsFullscreen() override;
  WindowPosition WindowGetPosition() override;
  WindowSize WindowGetSize() override;
  void WindowSetPosition(int64_t x, int64_t y) override;
  void WindowSetSize(int64_t width, int64_t height) override;
  void WindowCenter() override;
  base::Result<std::vector<Screen>> ScreenGetAll() override;
  void WindowSetTheme(const std::string& theme) override;
  void EventsEmit(const std::string& name, const base::Json& args) override;
  base::Result<std::string> OpenFileDialog(const OpenDialogOptions& options) override;
  base::Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) override;
  void Quit() override;
  bool Alive() override;

  // The page's window functions, on the UI thread.
  base::Result<base::Json> RuntimeCall(const std::string& name);

 private:
  void ChangeState(Qt::WindowStates set, Qt::WindowStates clear);

  std::shared_ptr<UiThread> ui_;
  QPointer<QMainWindow> window_;
  HostBridge* bridge_;
};

// Second launch: hands the launch to the instance listening on socketPath;
// true when it took it.
bool HandOverToRunningInstance(const std::string& socketPath, const LaunchRequest& request, int timeoutMs);

// The single-instance lock proper: an exclusive lock on a file beside the
// socket, held for as long as the instance runs. Only its holder may remove a
// stale socket and listen.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Nothing when another process holds the lock; an error when the lock file cannot be opened.
  static base::Result<std::unique_ptr<InstanceLock>> TryAcquire(const std::string& lockPath);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// How a launch settled the single-instance question: it handed its request
// to the running instance, or it holds the lock and is the instance. With
// neither, the lock's holder never answered within the wait and the launch
// runs on without the lock.
struct InstanceClaim {
  bool handedOver = false;
  std::unique_ptr<InstanceLock> lock;
};
base::Result<InstanceClaim> ClaimInstance(const std::string& socketPath, const LaunchRequest& request,
                                          std::chrono::milliseconds wait);

// The running instance's end of the single-instance lock.
class InstanceServer {
 public:
  explicit InstanceServer(std::function<void(LaunchRequest)> onLaunch);
  ~InstanceServer();
  // Clears a stale socket left by a crash, then listens (user access only).
  // Only the holder of the InstanceLock calls it.
  base::Error Listen(const std::string& socketPath);
  void Close();

 private:
  std::function<void(LaunchRequest)> onLaunch_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace velmora::shell
