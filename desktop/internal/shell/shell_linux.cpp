// The shell's run: engine set-up, the single-instance lock, the window with
// its page and bridge, the hooks and the orderly end.
#include <QApplication>
#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/shell/shell_linux.h"

namespace velmora::shell {

namespace {

// How long a launch waits for the holder of the single-instance lock to take
// its request (the holder may still be starting up).
constexpr std::chrono::milliseconds kInstanceClaimWait{30000};
// Blocking host methods (network, files, dialogs waiting on the user) must
// not starve each other; quick ones run on the UI thread and never wait for
// them. Each lane of slow methods has this many threads of its own.
constexpr int kSlowPoolThreads = 16;
constexpr int kTaskPoolThreads = 8;

void RegisterScheme() {
  static const bool registered = [] {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
  }();
  (void)registered;
}

void SetEnv(const char* name, const std::string& value) {
  if (base::Error err = base::ProcessEnv().Set(name, value)) {
    std::fprintf(stderr, "shell: set %s: %s\n", name, err.message().c_str());
  }
}

// The engine refuses to start as root with its sandbox on, so only a process
// running as root (CI, containers) turns the sandbox off.
void PrepareEngineEnvironment() {
  if (::geteuid() == 0 && !base::ProcessEnv().Lookup("QTWEBENGINE_DISABLE_SANDBOX")) SetEnv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// The display's OpenGL renderer name; empty when no context can be made.
std::string ProbeGlRenderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return "";
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string renderer = name ? name : "";
  context.doneCurrent();
  return renderer;
}

// Where the display has a GPU the view composites with OpenGL and the engine
// rasterises on the GPU. Without one (a virtual display, a virtual machine)
// OpenGL is emulated on the CPU, and repainting as little as a blinking caret
// through it costs several percent of a core: there the view composites in
// software and the engine renders without its GPU process, as a browser does
// on such a machine. Runs before the engine starts and before any view.
void ChooseRendering() {
  const std::string renderer = ProbeGlRenderer();
  if (!IsSoftwareRenderer(renderer)) return;
  if (!base::ProcessEnv().Lookup("QT_QUICK_BACKEND")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  const std::string flags = base::ProcessEnv().Get("QTWEBENGINE_CHROMIUM_FLAGS");
  const std::string withGpuOff = WithFlag(flags, "--disable-gpu");
  if (withGpuOff != flags) SetEnv("QTWEBENGINE_CHROMIUM_FLAGS", withGpuOff);
}

std::string RuntimeScript(const QStringList& methods) {
  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QByteArray clientJs;
  if (client.open(QIODevice::ReadOnly)) clientJs = client.readAll();
  std::vector<std::string> names;
  for (const QString& name : methods) names.push_back(name.toStdString());
  return PageRuntimeScript(std::string_view(clientJs.constData(), size_t(clientJs.size())), names);
}

void StartTask(QThreadPool& pool, const char* what, std::function<void()> fn) {
  pool.start([what, fn = std::move(fn)] { RunGuarded(what, fn); });
}

}  // namespace

base::Error Run(const std::vector<std::string>& args, const Options& options) {
  std::string socketPath;
  std::unique_ptr<InstanceLock> instanceLock;
  if (!options.singleInstanceId.empty()) {
    const std::string runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
    const std::string path = InstanceSocketPath(runtimeDir, options.singleInstanceId);
    const LaunchRequest launch{args, base::WorkingDir().ValueOr(std::string())};
    auto claim = ClaimInstance(path, launch, kInstanceClaimWait);
    if (!claim.ok()) return claim.error();
    if (claim->handedOver) return {};
    if (claim->lock) {
      instanceLock = std::move(claim->lock);
      socketPath = path;
    } else {
      std::fprintf(stderr, "shell: the running instance does not answer; starting without the single-instance lock\n");
    }
  }

  PrepareEngineEnvironment();
  RegisterScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The X11 window class is made of the resource name (argv[0]) and the
  // application name.
  const QString className = QString::fromStdString(options.windowClassName);
  QCoreApplication::setApplicationName(className);
  QGuiApplication::setDesktopFileName(className);
  std::string argv0 = options.windowClassName;
  int argc = 1;
  char* argv[] = {argv0.data(), nullptr};
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ChooseRendering();

  SlowPools slowPools(options.methods, kSlowPoolThreads);
  QThreadPool taskPool;
  taskPool.setMaxThreadCount(kTaskPoolThreads);

  std::unique_ptr<InstanceServer> instanceServer;
  if (!socketPath.empty()) {
    instanceServer = std::make_unique<InstanceServer>([&taskPool, hook = options.onSecondInstanceLaunch](LaunchRequest launch) {
      if (!hook) return;
      StartTask(taskPool, "second-launch hook", [hook, launch = std::move(launch)] { hook(launch.args, launch.workingDir); });
    });
    if (base::Error err = instanceServer->Listen(socketPath)) return err;
  }

  // Each process keeps its own profile folder: two engines on one folder stall.
  std::unique_ptr<QWebEngineProfile> profile;
  if (options.userDataDir.empty()) {
    profile = std::make_unique<QWebEngineProfile>();
  } else {
    profile = std::make_unique<QWebEngineProfile>(QStringLiteral("velmora"));
    profile->setPersistentStoragePath(QString::fromStdString(options.userDataDir));
    // The HTTP cache stays in memory: addresses the page fetches can carry
    // room tokens in their query, and a disk cache would keep them after the
    // program ends. A disk cache an earlier version left goes.
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    std::error_code ec;
    std::filesystem::remove_all(base::JoinPath(options.userDataDir, "cache"), ec);
  }
  auto replies = std::make_shared<ReplyStore>();
  profile->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(options.assets, replies, profile.get()));

  auto bridge = std::make_unique<HostBridge>(options, &slowPools, replies);
  auto ui = std::make_shared<UiThread>(bridge.get());
  bridge->SetUiThread(ui);
  auto channel = std::make_unique<QWebChannel>();
  channel->registerObject(kBridgeObjectName, bridge.get());

  auto window = std::make_unique<MainWindow>(options.hideOnClose);
  window->setWindowTitle(QString::fromStdString(options.title));
  window->resize(options.width, options.height);
  window->setMinimumSize(options.minWidth, options.minHeight);
  SaveDownloads(profile.get(), window.get());
  auto* view = new QWebEngineView(window.get());
  view->setContextMenuPolicy(options.enableContextMenu ? Qt::DefaultContextMenu : Qt::NoContextMenu);
  auto openExternal = [&taskPool, hook = options.onExternalNavigation](const QUrl& url) {
    if (!hook) return;
    const std::string target = url.toString(QUrl::FullyEncoded).toStdString();
    StartTask(taskPool, "external navigation hook", [hook, target] { hook(target); });
  };
  auto* page = new ShellPage(profile.get(), openExternal, view);
  QWebEngineScript runtimeScript;
  runtimeScript.setName(QStringLiteral("vlshell-runtime"));
  runtimeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
  runtimeScript.setWorldId(QWebEngineScript::MainWorld);
  runtimeScript.setRunsOnSubFrames(false);
  runtimeScript.setSourceCode(QString::fromStdString(RuntimeScript(bridge->methods())));
  page->scripts().insert(runtimeScript);
  page->setWebChannel(channel.get());
  view->setPage(page);
  window->setCentralWidget(view);

  window->SetStateListener([b = bridge.get(), w = window.get()] { emit b->windowState(WindowStateFlags(w)); });
  auto context = std::make_shared<WindowContext>(ui, window.get(), bridge.get());
  bridge->SetRuntimeHandler([context](const std::string& name) { return context->RuntimeCall(name); });

  std::unique_ptr<QWebEngineView> inspector;
  if (options.openInspectorOnStartup) {
    inspector = std::make_unique<QWebEngineView>();
    auto* inspectorPage = new QWebEnginePage(profile.get(), inspector.get());
    inspector->setPage(inspectorPage);
    page->setDevToolsPage(inspectorPage);
    inspector->setWindowTitle(QString::fromStdString(options.title + " inspector"));
    inspector->resize(1000, 700);
    inspector->show();
  }

  // Large replies the previous load never read go with it.
  QObject::connect(page, &QWebEnginePage::loadStarted, page, [replies] { replies->Clear(); });
  QObject::connect(page, &QWebEnginePage::loadStarted, page, [&taskPool, context, hook = options.onPageLoadStarted] {
    if (!hook) return;
    StartTask(taskPool, "page-load hook", [hook, context] { hook(context); });
  });
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [&taskPool, context, hook = options.onDomReady](bool ok) {
    if (!ok || !hook) return;
    StartTask(taskPool, "dom-ready hook", [hook, context] { hook(context); });
  });

  if (!options.startHidden) window->show();
  page->load(QUrl(QStringLiteral("%1://%2/").arg(QLatin1String(kScheme), QLatin1String(kHost))));
  if (options.onStartup) {
    StartTask(taskPool, "startup hook", [hook = options.onStartup, context] { hook(context); });
  }

  app.exec();

  // From here the context does nothing, and tasks waiting on the window are released.
  ui->Close();
  // No more hand-overs; the lock itself is held until the shut-down is done, so
  // a launch meanwhile waits for it rather than running beside this one.
  if (instanceServer) instanceServer->Close();
  if (options.onShutdown) RunGuarded("shutdown hook", [&] { options.onShutdown(context); });
  slowPools.Drain();
  taskPool.clear();
  taskPool.waitForDone();
  // Pages before their profile, the profile before the application.
  inspector.reset();
  window.reset();
  channel.reset();
  bridge.reset();
  profile.reset();
  return {};
}

}  // namespace velmora::shell
