// Writes the C++ source that embeds a folder of page files into the program:
// one table entry per file (path, MIME type, bytes), the bytes pulled in by
// the assembler so even megabytes of fonts and WebAssembly compile quickly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::frontend {

// The MIME type a page file is served with, chosen by its extension (any
// case); "application/octet-stream" for extensions it does not know.
std::string_view MimeTypeForPath(std::string_view path);

// The regular files below root as "/"-separated paths relative to it, sorted
// by byte value so the same folder always gives the same table.
base::Result<std::vector<std::string>> ListAssetFiles(const std::string& root);

// The source defining FrontendAssets() over the files below root, which must
// hold "index.html". The bytes are referenced by absolute path and read when
// the source is compiled.
base::Result<std::string> GenerateAssetSource(const std::string& root);

}  // namespace velmora::frontend
