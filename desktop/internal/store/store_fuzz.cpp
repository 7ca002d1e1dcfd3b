// Fuzzes the store decoder: any stored file loads or gives an error, and a
// store that loads writes a file that loads back to the same content.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/store/store.h"

namespace {

const std::string& DataDir() {
  static const std::string dir = [] {
    char d[] = "/tmp/velmora-store-fuzz-XXXXXX";
    if (!::mkdtemp(d)) std::abort();
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string& dir = DataDir();
  std::string file = dir + "/storage/desktop-store.json";
  // A plain write: the atomic one syncs to disk and would slow every run.
  if (auto err = base::MakeDirs(dir + "/storage", 0700)) std::abort();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  auto loaded = store::Manager::NewManager(dir);
  if (!loaded.ok()) return 0;
  auto persistent = (*loaded)->PersistentSnapshot();
  // Flush writes only unwritten changes: set the window state so the file is rewritten.
  if ((*loaded)->SetWindowState((*loaded)->GetWindowState())) return 0;
  auto window = (*loaded)->GetWindowState();
  if ((*loaded)->Flush()) return 0;

  auto again = store::Manager::NewManager(dir);
  if (!again.ok()) std::abort();
  if ((*again)->PersistentSnapshot() != persistent) std::abort();
  if (!((*again)->GetWindowState() == window)) std::abort();
  return 0;
}
