// Fuzzes the .env line format: any file gives an error or a set of variables,
// and variables named as already present are never replaced.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include "internal/base/env.h"
#include "internal/config/dotenv.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    char dir[] = "/tmp/velmora-dotenv-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    return std::string(dir) + "/.env";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string& path = FilePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  base::MapEnv env({{"PRESENT", "kept"}});
  (void)config::LoadDotEnvFile(path, env, {"PRESENT"});
  if (env.Get("PRESENT") != "kept") std::abort();
  return 0;
}
