// Standard Base64 (RFC 4648 alphabet with "=" padding), the form bodies and
// binary payloads take when they travel inside JSON texts.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::base {

std::string Base64Encode(std::string_view bytes);

// Strict decoding: padding is required and only the alphabet is accepted;
// carriage returns and line feeds are skipped. The error names the first
// offending input byte ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace velmora::base
