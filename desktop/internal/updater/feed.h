// The update feed: fetches and checks the manifest, and downloads the package
// with its SHA-256 digest verified before it takes its final name.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/updater/adapter.h"
#include "internal/updater/http_client.h"
#include "internal/updater/manifest.h"

namespace velmora::updater {

// Largest manifest read into memory.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

class FeedAdapter {
 public:
  FeedAdapter(config::RuntimeConfig cfg, std::shared_ptr<logging::Logger> logger, std::shared_ptr<HttpClient> client);

  base::Result<CheckResult> Check(const base::Context& ctx, const std::string& currentVersion);
  base::Result<std::string> Download(const base::Context& ctx, const Manifest& manifest, const std::string& targetDir);

 private:
  // Plain http is accepted only in the development environment.
  base::Error RequireHttps(const std::string& url, const char* what) const;

  config::RuntimeConfig cfg_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<HttpClient> client_;
};

// The package's file name in its folder: the URL's last path element (a
// query included), "update-package" when there is none or it would name a
// folder ("." or "..").
std::string PackageFileName(const std::string& url);

// The SHA-256 digest of data in lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);

}  // namespace velmora::updater
