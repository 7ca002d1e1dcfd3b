// Access to environment variables behind an interface, so configuration code
// can be tested against a map instead of the process environment.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::base {

class Env {
 public:
  virtual ~Env() = default;
  virtual std::optional<std::string> Lookup(const std::string& name) const = 0;
  virtual Error Set(const std::string& name, const std::string& value) = 0;
  virtual std::vector<std::string> Names() const = 0;
  // The value, or empty when unset.
  std::string Get(const std::string& name) const { return Lookup(name).value_or(""); }
};

// The process environment.
Env& ProcessEnv();

// An environment held in a map (for tests and for building child environments).
class MapEnv : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> Lookup(const std::string& name) const override;
  Error Set(const std::string& name, const std::string& value) override;
  std::vector<std::string> Names() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace velmora::base
