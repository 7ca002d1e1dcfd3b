// End-to-end checks of the shell in real windows (they need DISPLAY). Each
// shell runs in a child process of this binary ("--shell-child=<mode>"),
// since the engine starts once per process; the tests read what the children
// report.
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/shell/shell.h"
#include "internal/shell/shell_support.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// ---- the page child ------------------------------------------------------

constexpr char kIndexHtml[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title>
<style>html, body { margin: 0; height: 100%; } #marker { position: fixed; inset: 0; background: #12ab34; }</style>
<script>window.hostAtFirstScript = !!(window.vlhost && window.vlhost.app && window.vlhost.app.App);</script>
</head><body><div id="marker"></div><script src="/assets/test.js"></script></body></html>
)";

// Drives every page-facing piece of the shell and reports what it saw.
constexpr char kTestJs[] = R"JS(
(async function () {
  const results = {};
  const withTimeout = (promise, ms) => Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error('timeout')), ms))]);
  try {
    results.shellSign = typeof window.__vlshell__ === 'object' && window.__vlshell__.scheme;
    // The host object is there from the page's first script on (before the
    // channel can have connected), and its calls are answered.
    results.hostAtFirstScript = window.hostAtFirstScript;
    results.earlyEcho = await window.vlhost.app.App.Echo('early');
    await window.__vlshell__.ready;
    const App = window.vlhost.app.App;
    results.hasBootstrapLikeNames = typeof App.Echo === 'function' && typeof App.Report === 'function';
    results.echo = await App.Echo('привет', 42, { a: [1, 2] }, null, undefined);
    try { await App.Fail(); results.fail = 'resolved'; } catch (e) { results.fail = e.message; results.failIsError = e instanceof Error; }
    try { await App.Throw(); results.throwText = 'resolved'; } catch (e) { results.throwText = e.message; }
    const order = [];
    await Promise.all([App.Slow().then((v) => order.push(v)), App.Quick().then((v) => order.push(v))]);
    results.order = order;

    const data = await fetch('/data.json');
    results.fetchStatus = data.status;
    results.fetchType = data.headers.get('content-type');
    results.fetchBody = await data.json();
    const blob = await fetch(new Request('vlshell://app/assets/blob.bin'));
    results.blobBytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    results.missingStatus = (await fetch('/missing.txt')).status;

    results.size = await vlruntime.WindowGetSize();
    results.maximised = await vlruntime.WindowIsMaximised();
    // The page's view of the window state follows changes made by the page
    // and by the host alike.
    await vlruntime.WindowMaximise();
    results.maximisedByPage = await vlruntime.WindowIsMaximised();
    await App.Unmaximise();
    results.maximisedAfterHost = await vlruntime.WindowIsMaximised();
    results.fullscreenAfterHost = await vlruntime.WindowIsFullscreen();

    const got = new Promise((resolve) => {
      const off = vlruntime.EventsOn('test:event', (...args) => { off(); resolve(args); });
    });
    await App.EmitBack('test:event', 'x', { n: 1 });
    results.eventArgs = await withTimeout(got, 10000);
    let local = 0;
    const offLocal = vlruntime.EventsOn('local', () => local++);
    vlruntime.EventsEmit('local');
    offLocal();
    vlruntime.EventsEmit('local');
    results.localCount = local;
    await vlruntime.WindowSetDarkTheme();
    results.picked = await App.PickFile();

    try {
      const stream = await withTimeout(navigator.mediaDevices.getUserMedia({ audio: true, video: true }), 20000);
      results.mediaTracks = stream.getTracks().length;
      stream.getTracks().forEach((t) => t.stop());
    } catch (e) { results.mediaTracks = 'error: ' + e.name + ' ' + e.message; }

    window.open('https://example.com/popup?q=1');
    const link = document.createElement('a');
    link.href = 'https://example.org/link';
    document.body.appendChild(link);
    link.click();
    const blank = document.createElement('a');
    blank.href = 'https://example.net/blank';
    blank.target = '_blank';
    document.body.appendChild(blank);
    blank.click();
  } catch (e) {
    results.error = String(e && e.stack || e);
  }
  results.location = location.href;
  await window.vlhost.app.App.Report(results);
})();
)JS";

constexpr char kDataJson[] = R"({"ok":true})";
// Zero bytes in the middle and a byte above 127 show that the file is served by its size and not
// treated as text.
constexpr unsigned char kBlob[] = {1, 0, 2, 0, 255};

// Text entries subtract the literal's closing null byte; the blob has none and counts in full.
// Paths carry no leading slash, because AssetIndex strips it from the requested URL path.
const AssetFile kPageFiles[] = {
    {"index.html", "text/html", reinterpret_cast<const unsigned char*>(kIndexHtml), sizeof(kIndexHtml) - 1},
    {"assets/test.js", "text/javascript", reinterpret_cast<const unsigned char*>(kTestJs), sizeof(kTestJs) - 1},
    {"data.json", "application/json", reinterpret_cast<const unsigned char*>(kDataJson), sizeof(kDataJson) - 1},
    {"assets/blob.bin", "application/octet-stream", kBlob, sizeof(kBlob)},
};

// Ends the child if the shell never finishes, so no test waits forever.
class Watchdog {
 public:
  // The thread waits on done_ from the start. The predicate is checked before the first sleep too,
  // so a child that finishes before the thread gets going is not missed, and wait_for returns
  // false only when the limit has passed.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "shell test child: no end after %llds\n", static_cast<long long>(limit.count()));
            // Leaves without destructors or exit handlers, which could hang on the very thing that
            // is stuck. Status 3 differs from the 1 of a failed run and the 2 of an unknown mode.
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Joining is required: destroying a joinable std::thread ends the process. The flag set above
    // makes the wait short.
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last on purpose. Members are built in this order, and the thread uses the mutex, the
  // condition variable and the flag as soon as it starts.
  std::thread thread_;
};

// Reads qApp, so it may be called only while the application object exists.
bool OnMainThread() { return QThread::currentThread() == qApp->thread(); }

// A text property of a window, read from the X server.
std::string WindowProperty(QWidget* window, const char* name) {
  // Null when Qt does not run on X11; the property then reads as empty.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return "";
  xcb_connection_t* c = x11->connection();
  // The 1 asks for an existing atom only, so looking up a name does not create it on the server.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
  if (atom == nullptr) return "";
  const xcb_atom_t property = atom->atom;
  // xcb hands out replies from malloc, and the caller frees them.
  free(atom);
  // The length counts 32-bit units, so 256 reads up to 1024 bytes.
  auto cookie = xcb_get_property(c, 0, xcb_window_t(window->winId()), property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  if (reply == nullptr) return "";
  // Built with an explicit length because WM_CLASS holds two strings, each ended by a null byte; a
  // plain C string would stop after the first.
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)), size_t(xcb_get_property_value_length(reply)));
  free(reply);
  return value;
}

// The share of sampled pixels of the window with the page's marker colour,
// waiting (up to 10 s) for the page to be painted.
double MarkerShare(QWidget* window) {
  double share = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const QImage image = window->grab().toImage();
    int total = 0, marker = 0;
    // Every fourth pixel in both directions is enough: a 900 by 640 image gives 225 x 160 = 36000
    // samples.
    for (int y = 0; y < image.height(); y += 4) {
      for (int x = 0; x < image.width(); x += 4) {
        const QRgb c = image.pixel(x, y);
        ++total;
        // The exact colour of #marker in kIndexHtml, #12ab34; the two must change together.
        if (qRed(c) == 0x12 && qGreen(c) == 0xab && qBlue(c) == 0x34) ++marker;
      }
    }
    share = total > 0 ? double(marker) / total : 0;
    // Half the samples end the wait. The test sets its own, stricter bound on the returned share.
    if (share > 0.5) break;
    // This runs on the UI thread, so it waits in a nested event loop. A plain sleep would hold up
    // the events that painting the page depends on.
    QEventLoop wait;
    QTimer::singleShot(100, &wait, &QEventLoop::quit);
    wait.exec();
  }
  return share;
}

// Runs the page scenario from start to end. Run blocks while kTestJs calls the methods below; the
// page's last call, Report, collects the results and quits, and the code after Run adds the host's
// side and writes report.json. The callbacks capture locals by reference, so none may run after
// this function returns.
int RunPageChild(const std::string& dir) {
  // Declared first and so destroyed last: the limit also covers the clean-up of everything below.
  Watchdog watchdog(100s);
  // Guards context, external, quickCalled and report, which callbacks on different threads share.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Context> context;
  std::vector<std::string> external;
  bool quickCalled = false;
  // startupOnMainThread and contextAliveAtShutdown start at the value the test rejects, so a
  // callback that never runs fails it. The slow and quick flags start at the accepted value and
  // change only on a breach.
  std::atomic<bool> slowOnMainThread{false}, quickOffMainThread{false}, startupOnMainThread{true};
  std::atomic<int> domReady{0};
  std::atomic<bool> shutdownRan{false}, contextAliveAtShutdown{true};
  base::Json report = base::Json::object();

  // Wraps a method so that each call also notes a wrong thread: slow ones must not run on the UI
  // thread, the others must. fn and slow are captured by copy, as the wrapper outlives this call;
  // the flags are captured by reference.
  auto method = [&](std::string name, bool slow, std::function<base::Result<base::Json>(const base::Json&)> fn) {
    return BoundMethod{std::move(name),
                       [&slowOnMainThread, &quickOffMainThread, fn, slow](const base::Json& args) {
                         if (slow && OnMainThread()) slowOnMainThread = true;
                         if (!slow && !OnMainThread()) quickOffMainThread = true;
                         return fn(args);
                       },
                       slow};
  };

  Options options;
  options.title = "Shell Test";
  options.width = 900;
  options.height = 640;
  options.minWidth = 500;
  options.minHeight = 400;
  options.assets = {kPageFiles, std::size(kPageFiles)};
  options.userDataDir = base::JoinPath(dir, "profile");
  options.methods = {
      method("Echo", false, [](const base::Json& args) -> base::Result<base::Json> { return args; }),
      method("Fail", false,
             [](const base::Json&) -> base::Result<base::Json> {
               return base::Error::Wrap("echo failed: ", base::Error::New("boom <&> \"q\""));
             }),
      method("Throw", false,
             [](const base::Json&) -> base::Result<base::Json> { throw std::runtime_error("kaboom: \"quoted\""); }),
      // Finishes only once Quick ran: with both on one queue it would time out first.
      method("Slow", true,
             [&](const base::Json&) -> base::Result<base::Json> {
               std::unique_lock lock(mu);
               // The predicate matters because external navigations notify the same condition
               // variable. On timeout the text "slow-timeout" lands in the page's order list,
               // where the test sees it.
               return base::Json(cv.wait_for(lock, 15s, [&] { return quickCalled; }) ? "slow" : "slow-timeout");
             }),
      method("Quick", false,
             [&](const base::Json&) -> base::Result<base::Json> {
               std::lock_guard lock(mu);
               // Stays set, so Slow returns at once even when it starts after Quick.
               quickCalled = true;
               cv.notify_all();
               return base::Json("quick");
             }),
      method("EmitBack", false,
             [&](const base::Json& args) -> base::Result<base::Json> {
               std::shared_ptr<Context> ctx;
               {
                 std::lock_guard lock(mu);
                 // The pointer is copied under the lock and used after it is released, since
                 // onStartup and onExternalNavigation take the same mutex. The other methods that
                 // need the context do the same.
                 ctx = context;
               }
               if (!ctx) return base::Error::New("shell context is not ready");
               // The first argument names the event and the rest become its arguments:
               // ["test:event","x",{"n":1}] emits "test:event" with ["x",{"n":1}].
               ctx->EventsEmit(args.at(0).get<std::string>(), base::Json(args.begin() + 1, args.end()));
               return base::Json();
             }),
      method("Unmaximise", false,
             [&](const base::Json&) -> base::Result<base::Json> {
               std::shared_ptr<Context> ctx;
               {
                 std::lock_guard lock(mu);
                 ctx = context;
               }
               if (!ctx) return base::Error::New("shell context is not ready");
               // Changes the window from the host's side; the page then asks for the state again
               // to see whether its view followed.
               ctx->WindowUnmaximise();
               return base::Json();
             }),
      // The dialog runs on the UI thread while this task waits for its answer.
      method("PickFile", true,
             [&](const base::Json&) -> base::Result<base::Json> {
               std::shared_ptr<Context> ctx;
               {
                 std::lock_guard lock(mu);
                 ctx = context;
               }
               if (!ctx) return base::Error::New("shell context is not ready");
               auto picked = ctx->OpenFileDialog({"Pick a file", dir, {{"Text files (*.txt)", "*.txt;*.log"}}});
               if (!picked.ok()) return picked.error();
               return base::Json(*picked);
             }),
      method("Report", true,
             [&](const base::Json& args) -> base::Result<base::Json> {
               std::shared_ptr<Context> ctx;
               {
                 std::unique_lock lock(mu);
                 // The page opens three outside addresses just before it calls Report and does not
                 // wait for them, so they may arrive later. After 20 s the report goes on without
                 // the missing ones and the test's comparison fails.
                 cv.wait_for(lock, 20s, [&] { return external.size() >= 3; });
                 ctx = context;
               }
               base::Json window = base::Json::object();
               // Widgets may be touched only on the UI thread. The blocking connection keeps the
               // captured locals valid until the lambda is done, but it would deadlock if called
               // from the UI thread itself, which is why Report is a slow method.
               QMetaObject::invokeMethod(
                   qApp,
                   [&] {
                     for (QWidget* widget : QApplication::topLevelWidgets()) {
                       auto* main = qobject_cast<QMainWindow*>(widget);
                       // Dialogs and other top-level widgets are passed over.
                       if (main == nullptr) continue;
                       window["title"] = main->windowTitle().toStdString();
                       window["width"] = main->width();
                       window["height"] = main->height();
                       window["minWidth"] = main->minimumWidth();
                       window["minHeight"] = main->minimumHeight();
                       // Asks menuWidget and not menuBar, because QMainWindow::menuBar creates a
                       // bar when there is none and would spoil the check.
                       window["hasMenuBar"] = main->menuWidget() != nullptr;
                       window["wmClass"] = WindowProperty(main, "WM_CLASS");
                       window["themeVariant"] = WindowProperty(main, "_GTK_THEME_VARIANT");
                       window["markerShare"] = MarkerShare(main);
                     }
                   },
                   Qt::BlockingQueuedConnection);
               // Taken only now: held during the blocking call, it could stop the UI thread in
               // onExternalNavigation while this thread waits for it.
               std::lock_guard lock(mu);
               report["page"] = args.at(0);
               report["window"] = window;
               // Comes after the report is filled. The code behind Run takes the same mutex, so it
               // cannot write the file before this block is left.
               if (ctx) ctx->Quit();
               return base::Json();
             }),
  };
  // Answers the file dialog as a user would: picks the file and accepts it.
  const std::string pickedFile = base::JoinPath(dir, "picked.txt");
  // Written before Run, so the file is already there when the dialog looks into dir.
  if (base::Error err = base::WriteFileAtomic(pickedFile, "x")) std::fprintf(stderr, "%s\n", err.message().c_str());
  std::string dialogFilters;
  auto answerDialogs = [&] {
    // Owned by qApp. A timer belongs to the thread that creates it, so answerDialogs has to run on
    // the UI thread.
    auto* timer = new QTimer(qApp);
    // timer is captured by copy, since the local pointer is gone when the first timeout comes.
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        // The title picks out the dialog that PickFile opens; hidden or other dialogs are left
        // alone.
        if (dialog == nullptr || !dialog->isVisible() || dialog->windowTitle() != "Pick a file") continue;
        // Read before accepting, while the dialog is still there to ask.
        dialogFilters = dialog->nameFilters().join(";;").toStdString();
        // Types the name, as a user would; the dialog may refuse it while it
        // still lists its folder, so this repeats until the dialog closes.
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText("picked.txt");
        // QFileDialog makes accept protected, while QDialog has it public. The call is virtual, so
        // the file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
        if (!dialog->isVisible()) timer->stop();
      }
    });
    timer->start(50);
  };
  options.onStartup = [&](std::shared_ptr<Context> ctx) {
    startupOnMainThread = OnMainThread();
    // onStartup is expected off the UI thread, so the timer's creation is queued over to it.
    QMetaObject::invokeMethod(qApp, answerDialogs, Qt::QueuedConnection);
    std::lock_guard lock(mu);
    // Until this is stored, methods that need the context answer "shell context is not ready".
    context = std::move(ctx);
  };
  options.onDomReady = [&](std::shared_ptr<Context>) { ++domReady; };
  options.onShutdown = [&](std::shared_ptr<Context> ctx) {
    shutdownRan = true;
    contextAliveAtShutdown = ctx->Alive();
    // After the loop ended the context does nothing, and returns at once.
    ctx->WindowShow();
    ctx->EventsEmit("late", base::Json::array());
  };
  options.onExternalNavigation = [&](std::string url) {
    std::lock_guard lock(mu);
    external.push_back(std::move(url));
    // Wakes Report, which counts the addresses collected so far.
    cv.notify_all();
  };

  const base::Error err = Run({}, options);
  std::lock_guard lock(mu);
  report["runError"] = err ? err.message() : "";
  // The order in which the navigations arrive is not fixed; sorting gives the test one list to
  // compare with.
  std::sort(external.begin(), external.end());
  report["external"] = external;
  report["slowOnMainThread"] = slowOnMainThread.load();
  report["quickOffMainThread"] = quickOffMainThread.load();
  report["startupOnMainThread"] = startupOnMainThread.load();
  report["domReady"] = domReady.load();
  report["dialogFilters"] = dialogFilters;
  report["shutdownRan"] = shutdownRan.load();
  report["contextAliveAtShutdown"] = contextAliveAtShutdown.load();
  // Without a context this reports true, the value the test rejects.
  report["contextAliveAfterRun"] = context ? context->Alive() : true;
  // A dialog asked for after shut-down fails; an empty path would read as "cancelled".
  if (context) {
    auto file = context->OpenFileDialog({});
    auto folder = context->OpenDirectoryDialog({});
    // The "ok:" prefix keeps a dialog that succeeded with an empty path apart from an error text.
    report["lateFileDialog"] = file.ok() ? "ok:" + *file : file.error().message();
    report["lateDirectoryDialog"] = folder.ok() ? "ok:" + *folder : folder.error().message();
  }
  // Written even when Run failed, so runError is on disk although the exit status is 1.
  const base::Error written = base::WriteFileAtomic(base::JoinPath(dir, "report.json"), base::WriteJson(report, {.indent = 2}));
  return err || written ? 1 : 0;
}

// ---- the single-instance children ------------------------------------------

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  // Stdout is a pipe here and would be buffered in full; without the flush the parent would wait
  // for "ready" while the line sat in this process.
  std::fflush(stdout);
}

// The running instance: reports its start, the launch handed over, and its end.
int RunFirstChild(const std::string& dir, const std::string& id) {
  Watchdog watchdog(100s);
  Options options;
  options.title = "Shell Test First";
  options.enableContextMenu = true;
  options.openInspectorOnStartup = true;
  options.userDataDir = base::JoinPath(dir, "first-profile");
  options.singleInstanceId = id;
  std::mutex mu;
  std::shared_ptr<Context> context;
  options.onStartup = [&](std::shared_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu);
      context = ctx;
    }
    // Said after the context is stored. The parent starts the second launch only once it has read
    // this line, so the hand-over finds a context to quit.
    Say("ready");
  };
  options.onSecondInstanceLaunch = [&](std::vector<std::string> args, std::string workingDir) {
    // Encoding adds a newline and Say adds another, so the first is trimmed. The request stays on
    // one line for the parent to decode.
    Say("launch " + base::TrimSpace(EncodeLaunchRequest({std::move(args), std::move(workingDir)})));
    std::lock_guard lock(mu);
    // The hand-over ends this instance, so its lines come in the order ready, launch, shutdown.
    if (context) context->Quit();
  };
  options.onShutdown = [](std::shared_ptr<Context>) { Say("shutdown"); };
  const base::Error err = Run({}, options);
  if (err) Say("error " + err.message());
  return err ? 1 : 0;
}

// A second launch: must hand over and return without a window.
int RunSecondChild(const std::string& dir, const std::string& id, std::vector<std::string> args) {
  Watchdog watchdog(100s);
  Options options;
  options.title = "Shell Test Second";
  options.userDataDir = base::JoinPath(dir, "second-profile");
  options.singleInstanceId = id;
  options.onStartup = [](std::shared_ptr<Context> ctx) {
    // Must not appear when the hand-over works. If this child does start a window, it says so and
    // quits, and the test fails without waiting for the watchdog.
    Say("startup");
    ctx->Quit();
  };
  const base::Error err = Run(args, options);
  // "returned" stands for success alone; a failure gives an error line, which the parent's wait
  // does not accept.
  Say(err ? "error " + err.message() : "returned");
  return err ? 1 : 0;
}

// ---- the tests -------------------------------------------------------------

class ShellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves dir_ empty, which TearDown checks before it removes anything.
    if (base::ProcessEnv().Get("DISPLAY").empty()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test)";
    char pattern[] = "/tmp/velmora-shell-test-XXXXXX";
    // mkdtemp writes the final name into its argument, so pattern must be a writable array and not
    // a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The children are this same binary, told apart by their first argument in main.
    auto self = base::ExecutablePath();
    ASSERT_TRUE(self.ok());
    self_ = *self;
  }
  void TearDown() override {
    // A failed test keeps its folder, with the profiles and any report.json, and prints where it
    // is.
    if (!dir_.empty() && ::testing::Test::HasFailure()) std::fprintf(stderr, "kept %s\n", dir_.c_str());
    if (!dir_.empty() && !::testing::Test::HasFailure()) (void)base::RunToExit({"rm", "-rf", dir_});
  }

  // The process environment with the given entries replaced.
  static std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (const std::string& name : base::ProcessEnv().Names()) {
      // Overridden names are left out here and added below, so no name appears twice with
      // different values.
      if (!overrides.count(name)) env.push_back(name + "=" + base::ProcessEnv().Get(name));
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
  }

  std::unique_ptr<base::Process> SpawnChild(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                                            const std::string& workingDir = "") {
    base::SpawnOptions options;
    options.argv = {self_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = Environment(env);
    options.workingDir = workingDir;
    options.stdoutMode = base::Stdio::kPipe;
    auto process = base::Spawn(options);
    EXPECT_TRUE(process.ok()) << process.error().message();
    // A failed start gives null, and the tests assert on that before using the child.
    return process.ok() ? std::move(*process) : nullptr;
  }

  std::string dir_;
  std::string self_;
};

// Reads one line from fd, waiting up to the deadline; nothing at the end of
// the output or on timeout.
std::optional<std::string> ReadLine(int fd, std::string& pending, std::chrono::steady_clock::time_point deadline) {
  // pending carries what was read beyond a line to the next call: "ready\nlau" returns "ready" and
  // keeps "lau". Use the same string for the same fd throughout.
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    // Worked out anew each round, so output that trickles in does not stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A time of zero or less must stop here: poll takes a negative timeout as no limit.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    // A last line without its newline stays in pending and is not returned.
    if (n <= 0) return std::nullopt;
    pending.append(chunk, size_t(n));
  }
}

// Reads lines until one starts with prefix and returns it; empty when none came in time.
std::string ReadUntil(int fd, std::string& pending, const std::string& prefix, std::chrono::seconds limit,
                      std::vector<std::string>& seen) {
  // One deadline for all the lines together, not one for each.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto line = ReadLine(fd, pending, deadline)) {
    // The matching line is recorded too, so seen holds all lines read so far, for failure messages
    // and for checks of what must not appear.
    seen.push_back(*line);
    if (base::HasPrefix(*line, prefix)) return *line;
  }
  return "";
}

TEST_F(ShellProcessTest, PageCallsHostRendersAndStaysOnItsOwnScheme) {
  // The flag makes Chromium offer a fake camera and microphone, so the capture request works on a
  // machine without either.
  auto child = SpawnChild({"--shell-child=page", dir_},
                          {{"QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream"}});
  ASSERT_NE(child, nullptr);
  // The report is written at the child's very end, so it is read only after the exit. The child's
  // own watchdog bounds this wait.
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(*status, 0);
  auto text = base::ReadFile(base::JoinPath(dir_, "report.json"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto parsed = base::ParseJson(*text);
  ASSERT_TRUE(parsed.ok());
  const base::Json& report = *parsed;
  // Adds the whole report to any failure message below.
  SCOPED_TRACE(*text);
  const base::Json& page = report["page"];

  // Set only when the page's script threw part way. Checked first, because the results after that
  // point would then be missing.
  EXPECT_FALSE(page.contains("error"));
  EXPECT_EQ(page["shellSign"], "vlshell");
  EXPECT_EQ(page["hasBootstrapLikeNames"], true);
  EXPECT_EQ(page["hostAtFirstScript"], true);
  // Echo returns its argument list, so one argument comes back as a list of one.
  EXPECT_EQ(page["earlyEcho"], base::Json::parse(R"(["early"])"));
  // The trailing undefined comes back as null, since JSON has no undefined.
  EXPECT_EQ(page["echo"], base::Json::parse(R"(["привет",42,{"a":[1,2]},null,null])"));
  EXPECT_EQ(page["fail"], "echo failed: boom <&> \"q\"");
  EXPECT_EQ(page["failIsError"], true);
  EXPECT_EQ(page["throwText"], "kaboom: \"quoted\"");
  // Slow was called first but waits for Quick, so this order shows that the two ran side by side.
  EXPECT_EQ(page["order"], base::Json::parse(R"(["quick","slow"])"));
  // Slow methods never hold up the UI thread; quick ones are answered there.
  EXPECT_EQ(report["slowOnMainThread"], false);
  EXPECT_EQ(report["quickOffMainThread"], false);

  EXPECT_EQ(page["fetchStatus"], 200);
  EXPECT_EQ(page["fetchType"], "application/json");
  EXPECT_EQ(page["fetchBody"], base::Json::parse(R"({"ok":true})"));
  EXPECT_EQ(page["blobBytes"], base::Json::parse("[1,0,2,0,255]"));
  EXPECT_EQ(page["missingStatus"], 404);

  EXPECT_EQ(page["size"], base::Json::parse(R"({"width":900,"height":640})"));
  EXPECT_EQ(page["maximised"], false);
  EXPECT_EQ(page["maximisedByPage"], true);
  EXPECT_EQ(page["maximisedAfterHost"], false);
  EXPECT_EQ(page["fullscreenAfterHost"], false);
  EXPECT_EQ(page["eventArgs"], base::Json::parse(R"(["x",{"n":1}])"));
  // Emitted twice, but the second time came after the handler was removed.
  EXPECT_EQ(page["localCount"], 1);
  EXPECT_EQ(page["picked"], base::JoinPath(dir_, "picked.txt"));
  EXPECT_EQ(report["dialogFilters"], "Text files (*.txt *.log)");
  EXPECT_EQ(page["mediaTracks"], 2);  // the capture permission was granted

  // In sorted order, not in the order the page opened them.
  EXPECT_EQ(report["external"],
            base::Json::parse(R"(["https://example.com/popup?q=1","https://example.net/blank","https://example.org/link"])"));
  // Still the start address: none of the outside links replaced the page.
  EXPECT_EQ(page["location"], "vlshell://app/");

  const base::Json& window = report["window"];
  EXPECT_EQ(window["title"], "Shell Test");
  EXPECT_EQ(window["width"], 900);
  EXPECT_EQ(window["height"], 640);
  EXPECT_EQ(window["minWidth"], 500);
  EXPECT_EQ(window["minHeight"], 400);
  EXPECT_EQ(window["hasMenuBar"], false);
  // Two strings of 14 characters, each with its null byte, make 30. The length must be given, or
  // the expected value would end at the first null.
  EXPECT_EQ(window["wmClass"], std::string("VelmoraDesktop\0VelmoraDesktop\0", 30));
  EXPECT_EQ(window["themeVariant"], "dark");
  EXPECT_GT(window["markerShare"].get<double>(), 0.9);  // the page is painted, not blank

  EXPECT_EQ(report["runError"], "");
  EXPECT_EQ(report["startupOnMainThread"], false);
  EXPECT_GE(report["domReady"].get<int>(), 1);
  EXPECT_EQ(report["shutdownRan"], true);
  EXPECT_EQ(report["contextAliveAtShutdown"], false);
  EXPECT_EQ(report["contextAliveAfterRun"], false);
  EXPECT_EQ(report["lateFileDialog"], "shell window is closed");
  EXPECT_EQ(report["lateDirectoryDialog"], "shell window is closed");
}

TEST_F(ShellProcessTest, SecondLaunchHandsOverArgumentsAndWorkingFolder) {
  const std::string runDir = base::JoinPath(dir_, "run");
  const std::string workDir = base::JoinPath(dir_, "work");
  // MakeDirs returns an error value, so false means that the folder was made.
  ASSERT_FALSE(base::MakeDirs(runDir, 0700));
  ASSERT_FALSE(base::MakeDirs(workDir, 0700));
  // The process id keeps test runs at the same time from meeting on one identifier.
  const std::string id = "shell-test-" + std::to_string(::getpid());
  const std::string socketPath = InstanceSocketPath(runDir, id);

  // A socket left behind by a crashed instance: bound, nobody listening.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and one byte is held back, so the path stays null-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it, so the first
    // child finds the path already taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }

  // Both children get the same runtime folder and so arrive at the same socket path.
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runDir}};
  auto first = SpawnChild({"--shell-child=first", dir_, id}, env);
  ASSERT_NE(first, nullptr);
  std::string firstPending;
  std::vector<std::string> firstLines;
  ASSERT_EQ(ReadUntil(first->stdoutFd(), firstPending, "ready", 60s, firstLines), "ready")
      << ::testing::PrintToString(firstLines);

  struct stat info {};
  ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // 077 covers all permission bits of the group and of others; none may be set.
  EXPECT_EQ(info.st_mode & 077, 0u) << "the lock's socket is for its user only";

  // A line that is no launch request gets no acknowledgement: the
  // connection closes without one, and nothing reaches the instance.
  for (const std::string line : {"not json\n", "{\"args\": \"velmora://x\"}\n", "[1]\n"}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    std::string answer;
    char chunk[64];
    // Reads until the other side closes, so an empty answer means that the connection ended
    // without kLaunchAck.
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, size_t(n));
    ::close(fd);
    EXPECT_EQ(answer, "") << line;
  }

  const std::vector<std::string> args = {"velmora://invite/abc", "--flag=1", "с пробелом"};
  std::vector<std::string> secondArgs = {"--shell-child=second", dir_, id};
  secondArgs.insert(secondArgs.end(), args.begin(), args.end());
  // workDir is passed as the child's working folder and not as an argument, so the value checked
  // below must come from the process itself.
  auto second = SpawnChild(secondArgs, env, workDir);
  ASSERT_NE(second, nullptr);
  std::string secondPending;
  std::vector<std::string> secondLines;
  // The second child ends while the first still runs, so the hand-over does not wait for the first
  // to quit.
  EXPECT_EQ(ReadUntil(second->stdoutFd(), secondPending, "returned", 60s, secondLines), "returned");
  EXPECT_THAT(secondLines, ::testing::Not(::testing::Contains("startup"))) << "the second launch opened a window";
  auto secondStatus = second->Wait();
  ASSERT_TRUE(secondStatus.ok());
  EXPECT_EQ(*secondStatus, 0);

  const std::string launch = ReadUntil(first->stdoutFd(), firstPending, "launch ", 30s, firstLines);
  ASSERT_FALSE(launch.empty()) << ::testing::PrintToString(firstLines);
  // Drops the leading word and leaves the JSON that the first child encoded again.
  auto request = DecodeLaunchRequest(launch.substr(std::strlen("launch ")));
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_EQ(request->args, args);
  EXPECT_EQ(request->workingDir, workDir);

  // Continues with the same pending text, which may already hold this line from the read before.
  EXPECT_EQ(ReadUntil(first->stdoutFd(), firstPending, "shutdown", 30s, firstLines), "shutdown");
  auto firstStatus = first->Wait();
  ASSERT_TRUE(firstStatus.ok());
  EXPECT_EQ(*firstStatus, 0);
}

}  // namespace
}  // namespace velmora::shell

// Child modes are handled before GoogleTest sees the arguments, so a child runs one shell and no
// tests. Without such an argument the process is the test runner that spawns them.
int main(int argc, char** argv) {
  using namespace velmora::shell;
  if (argc >= 3 && std::string_view(argv[1]).starts_with("--shell-child=")) {
    const std::string mode(std::string_view(argv[1]).substr(std::strlen("--shell-child=")));
    const std::string dir = argv[2];
    if (mode == "page") return RunPageChild(dir);
    if (mode == "first" && argc >= 4) return RunFirstChild(dir, argv[3]);
    // The arguments are the binary, the mode, the folder and the identifier; from index 4 on they
    // are the launch arguments to hand over, possibly none.
    if (mode == "second" && argc >= 4) return RunSecondChild(dir, argv[3], std::vector<std::string>(argv + 4, argv + argc));
    std::fprintf(stderr, "unknown child mode %s\n", argv[1]);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
