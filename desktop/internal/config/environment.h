// The environment the program runs in, as the configuration names it.
#pragma once

#include <string_view>

namespace velmora::config {

enum class Environment { kDevelopment, kStaging, kProduction };

// "development", "staging" or "production".
std::string_view EnvironmentName(Environment env);

// Trimmed and lower-cased: "staging" and "production" as they are, anything
// else (also empty) "development".
Environment ParseEnvironment(std::string_view text);

}  // namespace velmora::config
