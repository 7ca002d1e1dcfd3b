// Where a file the page hands over for download is saved: the name the page
// gave, reduced to one plain file name, in the download folder, never over an
// existing file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The name a download is saved under: the last path element of the page's
// name with control characters removed and surrounding blanks and dots
// trimmed, so nothing leaves the download folder or hides itself; "download"
// when nothing is left.
std::string DownloadFileName(std::string_view suggested);

// The first path in folder for name that does not exist yet: "name.txt",
// then "name (1).txt", "name (2).txt" and so on.
std::string FreeDownloadPath(const std::string& folder, const std::string& name,
                             const std::function<bool(const std::string&)>& exists);

// The messages the window shows about a download.
inline constexpr const char* kDownloadSavedText = "Файл сохранён: %1";
inline constexpr const char* kDownloadFailedText = "Не удалось сохранить файл %1: %2";
inline constexpr const char* kDownloadCaption = "Загрузка файла";

}  // namespace velmora::shell
