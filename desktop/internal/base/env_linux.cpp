/*
 * Implements the environment interface over the process's own variables and over a map. Both give
 * nullopt for an unset name, refuse to set a name that is empty or contains "=", and hold their
 * object's mutex during each call.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "internal/base/env.h"

extern char** environ;

namespace velmora::base {
namespace {

class ProcessEnvironment : public Env {
 public:
  std::optional<std::string> Lookup(const std::string& name) const override {
    // Covers callers that come through this object; code calling setenv directly does not take
    // this lock.
    std::lock_guard<std::mutex> lock(mu_);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied while locked, because a later setenv may invalidate the pointer.
    return std::string(v);
  }
  Error Set(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    // c_str() ends at the first NUL, so a longer name or value would otherwise be cut short
    // silently.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Error::New("setenv: invalid argument");
    }
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error::New(std::string("setenv: ") + std::strerror(errno));
    return Error();
  }
  std::vector<std::string> Names() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      // An entry reads "NAME=value"; without "=" the whole entry counts as the name.
      out.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace

Env& ProcessEnv() {
  // One shared instance means one mutex for the whole process.
  static ProcessEnvironment env;
  return env;
}

std::optional<std::string> MapEnv::Lookup(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Error MapEnv::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (name.empty() || name.find('=') != std::string::npos) return Error::New("setenv: invalid argument");
  values_[name] = value;
  return Error();
}

std::vector<std::string> MapEnv::Names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

}  // namespace velmora::base
