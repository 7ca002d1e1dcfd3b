// Whether an NVIDIA hardware H.264 encoder is present. The answer names the
// preferred encoder and decides whether raw frames are refused on the
// encoded path.
#pragma once

#include <functional>

#include "internal/base/env.h"

namespace velmora::capture::encoderselect {

inline constexpr char kDisableNvencEnv[] = "VL_DESKTOP_DISABLE_NVENC";

// The platform's check for the encoder runtime (on Windows: nvEncodeAPI64.dll
// from the system folder with its NvEncodeAPICreateInstance export). A failed
// load or a missing export reads as absent.
bool NvencRuntimePresent();

// False when VL_DESKTOP_DISABLE_NVENC, trimmed, is neither empty nor "0";
// else what the runtime probe finds.
bool WindowsNVENCAvailable(const base::Env& env, const std::function<bool()>& runtimeProbe = NvencRuntimePresent);

}  // namespace velmora::capture::encoderselect
