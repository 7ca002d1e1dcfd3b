// Temporary files that an atomic write of a file leaves behind when the
// process is killed between creating and renaming them.
#pragma once

#include <string>

namespace velmora::store {

// Removes "<path>.tmp-<pid>-<n>" files beside path whose writing process no
// longer runs; files of a live process (a write in flight) and every other
// name stay. Failures are ignored: a leftover file only takes room.
void RemoveStaleTempFiles(const std::string& path);

}  // namespace velmora::store
