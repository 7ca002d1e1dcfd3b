// Downloads the page starts (an anchor with a file name, a blob it made):
// the engine cancels every download nobody accepts, so each one is saved
// here into the user's download folder and the window says where it went or
// why it failed.
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <cstdio>

#include "internal/shell/download.h"
#include "internal/shell/shell_linux.h"

namespace velmora::shell {
namespace {

// The box is on the heap because show() returns at once; it deletes itself when closed, or goes
// with its parent window.
void Tell(QWidget* window, QMessageBox::Icon icon, const QString& text) {
  auto* box = new QMessageBox(icon, QString::fromUtf8(kDownloadCaption), text, QMessageBox::Ok, window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void Failed(QWidget* window, const QString& name, const QString& reason) {
  std::fprintf(stderr, "download failed: %s: %s\n", name.toUtf8().constData(), reason.toUtf8().constData());
  // The two-argument arg() fills both places in one pass, so a file name that contains "%2" is not
  // itself substituted.
  if (window) Tell(window, QMessageBox::Warning, QString::fromUtf8(kDownloadFailedText).arg(name, reason));
}

}  // namespace

void SaveDownloads(QWebEngineProfile* profile, QWidget* window) {
  // The connection lives as long as the profile, which Run destroys after the window; the QPointer
  // then reads as null instead of dangling.
  QPointer<QWidget> owner(window);
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, [owner](QWebEngineDownloadRequest* download) {
    const QString name = QString::fromStdString(DownloadFileName(download->suggestedFileName().toStdString()));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // mkpath also succeeds when the folder already exists, so this branch means no known location
    // or a folder that could not be made.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
      download->cancel();
      Failed(owner, name, QStringLiteral("нет папки загрузок %1").arg(folder));
      return;
    }
    const QFileInfo target(QString::fromStdString(FreeDownloadPath(
        folder.toStdString(), name.toStdString(),
        [](const std::string& path) { return QFileInfo::exists(QString::fromStdString(path)); })));
    // Folder and name have to be set before accept(), after which the engine no longer takes
    // changes to them.
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    // Connected before accept() so that no state change is missed. With the download as context
    // object, the lambda cannot run after the request is gone, which keeps the captured raw
    // pointer valid.
    QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download,
                     [owner, download, target](QWebEngineDownloadRequest::DownloadState state) {
                       // Only completion and interruption are reported; a cancelled download ends
                       // without a message.
                       if (state == QWebEngineDownloadRequest::DownloadCompleted) {
                         if (owner) Tell(owner, QMessageBox::Information, QString::fromUtf8(kDownloadSavedText).arg(target.absoluteFilePath()));
                       } else if (state == QWebEngineDownloadRequest::DownloadInterrupted) {
                         Failed(owner, target.fileName(), download->interruptReasonString());
                       }
                     });
    download->accept();
  });
}

}  // namespace velmora::shell
