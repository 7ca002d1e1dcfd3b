/*
 * Puts a tray icon with a menu on the Qt UI thread while the manager may be called from any
 * thread. Start queues run, which builds the icon and menu there and stores them in ui_ under mu_.
 * The other methods copy or take that shared pointer under the lock, release it, and do the Qt
 * work through OnUi, which runs directly or queues with a bounded wait. The functions at the end
 * choose the icon file and touch no Qt.
 */
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <future>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/native/tray/tray.h"

namespace velmora::native {

namespace {

constexpr auto kUiWait = std::chrono::seconds(2);

// False as well when no application object exists, so callers need not tell the two cases apart.
bool OnUiThread() {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// Runs fn on the UI thread and waits for it, at most kUiWait when queued
// (the loop may have ended); fallback when it did not run.
template <typename R>
R OnUi(std::function<R()> fn, R fallback) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return fallback;
  // Queuing from the UI thread itself would wait for a loop this call is blocking, and would end
  // in the fallback after two seconds.
  if (OnUiThread()) return fn();
  // The promise is shared because the caller may time out and return first; the queued call can
  // still run later and needs somewhere to put its result. For the same reason, callers capture by
  // value what fn uses.
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  QMetaObject::invokeMethod(app, [fn = std::move(fn), done] { done->set_value(fn()); }, Qt::QueuedConnection);
  if (future.wait_for(kUiWait) != std::future_status::ready) return fallback;
  return future.get();
}

void Call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

// Shared between the manager and calls in flight, so a queued call keeps the struct alive even
// after ui_ is emptied. Either member may be null before run finishes or after Shutdown.
struct TrayManager::Ui {
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
};

TrayManager::TrayManager(std::shared_ptr<logging::Logger> logger, std::string iconPath, TrayCallbacks callbacks)
    : logger_(std::move(logger)), iconPath_(std::move(iconPath)), callbacks_(std::move(callbacks)) {}

TrayManager::~TrayManager() = default;

base::Error TrayManager::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set before the attempt and never cleared, so neither a failed start nor a
    // Shutdown lets a second Start try again.
    if (started_) return {};
    started_ = true;
  }
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    if (logger_) logger_->Warn("tray initialization failed", {"error", "no application event loop"});
    return {};
  }
  // Queued even when called on the UI thread, so Start returns before the icon exists and its
  // result says nothing about the outcome; run reports failures through the log.
  QMetaObject::invokeMethod(app, [this] { run(); }, Qt::QueuedConnection);
  return {};
}

void TrayManager::run() {
  // QSystemTrayIcon and QMenu need a QApplication; a plain QCoreApplication has an event loop but
  // no widgets.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    if (logger_) logger_->Warn("tray initialization failed", {"error", "no widget application"});
    return;
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (logger_) logger_->Warn("tray initialization failed", {"error", "no system tray host is available"});
    return;
  }
  auto ui = std::make_shared<Ui>();
  ui->icon = std::make_unique<QSystemTrayIcon>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Published before the setup is finished. Calls from other threads that find it are queued
    // behind this function, so they see the icon and menu complete.
    ui_ = ui;
  }
  QIcon standard = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  if (!base::TrimSpace(iconPath_).empty()) {
    QIcon icon(QString::fromStdString(iconPath_));
    // A file that cannot be loaded shows up as an icon offering no sizes, and the standard icon
    // takes its place.
    if (icon.availableSizes().isEmpty()) {
      if (logger_) logger_->Warn("tray icon load failed", {"error", "cannot load the icon file", "path", iconPath_});
      icon = standard;
    }
    ui->icon->setIcon(icon);
  } else {
    if (standard.isNull() && logger_) {
      logger_->Warn("tray fallback icon load failed", {"error", "no standard application icon"});
    }
    ui->icon->setIcon(standard);
  }
  ui->icon->setToolTip(QString::fromUtf8(kTrayTooltip));

  ui->menu = std::make_unique<QMenu>();
  auto add = [&](const char* text, std::function<void()> fn) {
    // The menu is the connection's context object, so the connection ends with the menu. Each
    // action holds its own copy of the callback and runs it on the UI thread.
    QObject::connect(ui->menu->addAction(QString::fromUtf8(text)), &QAction::triggered, ui->menu.get(),
                     [fn = std::move(fn)] { Call(fn); });
  };
  add("Открыть Velmora", callbacks_.Show);
  add("Свернуть в трей", callbacks_.Hide);
  ui->menu->addSeparator();
  add("Проверить обновления", callbacks_.CheckForUpdates);
  ui->menu->addSeparator();
  add("Выход", callbacks_.Quit);
  ui->icon->setContextMenu(ui->menu.get());
  QObject::connect(ui->icon.get(), &QSystemTrayIcon::activated, ui->icon.get(),
                   [show = callbacks_.Show](QSystemTrayIcon::ActivationReason reason) {
                     // Only a plain click shows the window; other activation reasons, such as the
                     // context menu request, are ignored.
                     if (reason == QSystemTrayIcon::Trigger) Call(show);
                   });
  ui->icon->show();
}

base::Error TrayManager::Shutdown() {
  std::shared_ptr<Ui> ui;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the pointer out under the lock makes a repeated Shutdown find nothing and succeed,
    // and makes ShowMessage and Inspect report no icon from here on.
    ui = std::move(ui_);
  }
  if (!ui) return {};
  bool removed = OnUi<bool>(
      [ui] {
        ui->icon->hide();
        // The icon does not own its context menu, so it is destroyed first, while the menu it
        // refers to still exists.
        ui->icon.reset();
        ui->menu.reset();
        return true;
      },
      false);
  if (!removed) {
    base::Error err = base::Error::New("the UI thread did not remove the icon");
    if (logger_) logger_->Warn("tray stop failed", {"error", err});
    return err;
  }
  return {};
}

base::Error TrayManager::ShowMessage(const std::string& title, const std::string& body) {
  std::shared_ptr<Ui> ui;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ui = ui_;
  }
  if (!ui) return base::Error::New("tray icon is not shown");
  bool shown = OnUi<bool>(
      [ui, title, body] {
        // Checked again on the UI thread, because the icon may have been removed after the pointer
        // was copied.
        if (!ui->icon || !ui->icon->isVisible()) return false;
        ui->icon->showMessage(QString::fromStdString(title), QString::fromStdString(body), ui->icon->icon(), 10000);
        return true;
      },
      false);
  return shown ? base::Error() : base::Error::New("tray icon is not shown");
}

TrayManager::Snapshot TrayManager::Inspect() {
  std::shared_ptr<Ui> ui;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ui = ui_;
  }
  if (!ui) return {};
  return OnUi<Snapshot>(
      [ui] {
        Snapshot s;
        if (!ui->icon) return s;
        s.exists = true;
        // The icon's own flag only records that it was shown, so a present tray host is required
        // too.
        s.visible = ui->icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
        s.tooltip = ui->icon->toolTip().toStdString();
        for (QAction* a : ui->menu->actions()) s.menu.push_back(a->isSeparator() ? "" : a->text().toStdString());
        const QRect g = ui->icon->geometry();
        s.x = g.x(), s.y = g.y(), s.width = g.width(), s.height = g.height();
        return s;
      },
      Snapshot{});
}

bool TrayManager::Trigger(const std::string& text) {
  std::shared_ptr<Ui> ui;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ui = ui_;
  }
  if (!ui) return false;
  return OnUi<bool>(
      [ui, text] {
        for (QAction* a : ui->menu->actions()) {
          if (!a->isSeparator() && a->text().toStdString() == text) {
            a->trigger();
            return true;
          }
        }
        return false;
      },
      false);
}

std::vector<std::string> TrayIconCandidates(const std::string& path, const std::string& execPath,
                                            const std::string& sourceTree) {
  std::vector<std::string> out;
  if (!base::TrimSpace(path).empty()) out.push_back(path);
  if (!execPath.empty()) {
    // For /opt/app/bin/prog, dir is /opt/app/bin and parent is /opt/app. The order of the pushes
    // is the order of preference.
    const std::string dir = base::DirName(execPath), parent = base::DirName(dir);
    out.push_back(base::JoinPath(dir, "icon.ico"));
    out.push_back(base::JoinPath(dir, "windows/icon.ico"));
    out.push_back(base::JoinPath(parent, "windows/icon.ico"));
    out.push_back(base::JoinPath(parent, "Resources/icon.ico"));
  }
  if (!sourceTree.empty()) out.push_back(base::JoinPath(sourceTree, "desktop/build/windows/icon.ico"));
  return out;
}

std::string ResolveTrayIcon(const std::string& path, const std::string& execPath, const std::string& sourceTree) {
  for (const auto& c : TrayIconCandidates(path, execPath, sourceTree)) {
    if (!base::TrimSpace(c).empty() && base::IsRegularFile(c)) return c;
  }
  return "";
}

}  // namespace velmora::native
