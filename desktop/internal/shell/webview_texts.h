// The messages a Windows layer shows when the web-view runtime is missing,
// too old or fails. The engine on Linux ships with the program, so nothing
// here shows them.
#pragma once

namespace velmora::shell::webview_texts {

inline constexpr const char* kRuntimeRequired = "Для запуска Velmora Desktop требуется Microsoft WebView2 Runtime.";
inline constexpr const char* kNewerRuntimeRequired =
    "Для запуска Velmora Desktop требуется более новая версия Microsoft WebView2 Runtime.";
inline constexpr const char* kWindowsComponentsMissing = "На этом компьютере отсутствуют обязательные компоненты Windows.";
inline constexpr const char* kRuntimeNotInstalled = "Microsoft WebView2 Runtime не установлен на этом компьютере.";
inline constexpr const char* kErrorCaption = "Ошибка запуска Velmora Desktop";
inline constexpr const char* kInstallFailed = "Не удалось завершить установку WebView2 Runtime.";
inline constexpr const char* kOpenDownloadPage = "Открыть страницу загрузки";
inline constexpr const char* kOfferInstall = "Нажмите OK, чтобы установить WebView2 Runtime сейчас.";
inline constexpr const char* kInstallBlocked = "Если установка заблокирована, обратитесь к системному администратору.";
inline constexpr const char* kFixedRuntimePathInvalid = "Указанный путь к фиксированной версии WebView2 Runtime недействителен.";
inline constexpr const char* kProcessFailed = "Процесс WebView2 завершился с ошибкой. Перезапустите Velmora Desktop.";

}  // namespace velmora::shell::webview_texts
