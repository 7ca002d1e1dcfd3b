/*
 * Cuts a suggested name down to one path element, then tries numbered variants of it until the
 * caller's exists check reports a free path.
 */
#include "internal/shell/download.h"

#include "internal/base/file.h"

namespace velmora::shell {

std::string DownloadFileName(std::string_view suggested) {
  const size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
  }
  // Cutting "../../.bashrc" at the last slash leaves ".bashrc", which this trim turns into
  // "bashrc".
  const size_t first = name.find_first_not_of(" .");
  if (first == std::string::npos) return "download";
  const size_t last = name.find_last_not_of(" .");
  return name.substr(first, last - first + 1);
}

std::string FreeDownloadPath(const std::string& folder, const std::string& name,
                             const std::function<bool(const std::string&)>& exists) {
  std::string path = base::JoinPath(folder, name);
  if (!exists(path)) return path;
  const size_t dot = name.find_last_of('.');
  // A leading dot starts no extension: ".profile" stays whole, while "a.tar.gz" splits into
  // "a.tar" and ".gz".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = stem.size() == name.size() ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    path = base::JoinPath(folder, stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists(path)) return path;
  }
}

}  // namespace velmora::shell
