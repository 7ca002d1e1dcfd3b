/*
 * Puts the environment's opt-out ahead of the runtime probe, so a disabled setup never runs it.
 */
#include "internal/capture/pipeline/encoderselect/nvenc_probe.h"

#include "internal/base/strings.h"

namespace velmora::capture::encoderselect {

bool WindowsNVENCAvailable(const base::Env& env, const std::function<bool()>& runtimeProbe) {
  std::string disabled = base::TrimSpace(env.Get(kDisableNvencEnv));
  if (!disabled.empty() && disabled != "0") return false;
  // Calling an empty std::function would throw; it reads as absent.
  return runtimeProbe && runtimeProbe();
}

}  // namespace velmora::capture::encoderselect
