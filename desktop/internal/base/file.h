// File-system helpers with error values in the usual "op path: cause" form.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace velmora::base {

// The cause wrapped by every error about a missing file ("no such file or directory").
const Error& ErrNotExist();

// An error "op path: <strerror(err)>"; ENOENT wraps ErrNotExist().
Error ErrnoError(std::string_view op, std::string_view path, int err);

bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

// Creates path and every missing parent with mode (existing folders keep theirs).
Error MakeDirs(const std::string& path, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

// Writes data to a temporary file beside path, flushes it and renames it over
// path, so readers see the old or the new content, never a torn one. Missing
// parent folders are created with dirMode.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t fileMode = 0600, mode_t dirMode = 0700);

// Appends data in one write call to path (created with mode when missing).
Error AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Path joining and splitting with "/" separators.
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Absolute and lexically cleaned ("." and ".." removed), relative to the working folder.
std::string AbsolutePath(std::string_view path);
std::string CleanPath(std::string_view path);
Result<std::string> WorkingDir();
// The running executable's full path.
Result<std::string> ExecutablePath();

}  // namespace velmora::base
