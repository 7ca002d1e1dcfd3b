// The page's files, built into the program and served from memory with the
// folder that holds "index.html" as the web root.
#pragma once

#include "internal/shell/shell.h"

namespace velmora::frontend {

// Every embedded file, sorted by path. The table and its bytes live for the
// whole run of the program.
shell::AssetTable FrontendAssets();

}  // namespace velmora::frontend
