/*
 * Converts between the environment enum and its text form, with development as the fallback in
 * both directions.
 */
#include "internal/config/environment.h"

#include <string>

#include "internal/base/strings.h"

namespace velmora::config {

std::string_view EnvironmentName(Environment env) {
  switch (env) {
    case Environment::kStaging:
      return "staging";
    case Environment::kProduction:
      return "production";
    case Environment::kDevelopment:
      break;
  }
  return "development";
}

// Matching is on the whole word: " Production " gives kProduction, while "prod" gives
// kDevelopment.
Environment ParseEnvironment(std::string_view text) {
  std::string value = base::ToLower(base::TrimSpace(text));
  if (value == "staging") return Environment::kStaging;
  if (value == "production") return Environment::kProduction;
  return Environment::kDevelopment;
}

}  // namespace velmora::config
