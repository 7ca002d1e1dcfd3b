/*
 * Fetches the update manifest and stages the package it names. Check reads the manifest into
 * memory under a size cap and compares its version with the running one; Download streams the
 * package through a digest and into a temporary file at once, then renames that file only when the
 * digest matches. Both refuse a URL that fails the https rule before sending a request, and both
 * report a failed transfer and an unsuccessful HTTP status as separate errors.
 */
#include "internal/updater/feed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/updater/version.h"

namespace velmora::updater {
namespace {

// The high four bits come first, so the byte 0x3f becomes "3f" and n bytes give 2n characters.
std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// A file being written under a temporary name; removed unless committed.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  // opened_ stays false when Open fails, so a file that already held the name is not deleted here.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && opened_) ::unlink(path_.c_str());
  }
  base::Error Open() {
    // O_EXCL makes the open fail if the name exists, so a PartFile never writes into another
    // download's file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::ErrnoError("open", path_, errno);
    opened_ = true;
    return base::Error();
  }
  base::Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::ErrnoError("write", path_, errno);
      // write may take fewer bytes than asked; the loop goes on with what is left.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  }
  base::Error CommitAs(const std::string& finalPath) {
    // The data is synced before the rename, so that after a crash the final name does not point at
    // content that never reached the disk. Any failure leaves committed_ false, and the destructor
    // removes the temporary file.
    if (::fsync(fd_) != 0) return base::ErrnoError("sync", path_, errno);
    int fd = fd_;
    // Cleared before close, so the destructor does not close the descriptor a second time if close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return base::ErrnoError("close", path_, errno);
    if (::rename(path_.c_str(), finalPath.c_str()) != 0) return base::ErrnoError("rename", finalPath, errno);
    committed_ = true;
    return base::Error();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool opened_ = false;
  bool committed_ = false;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finishes the digest, so call it once, after the last Update.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return Hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  Sha256 digest;
  digest.Update(data);
  return digest.HexDigest();
}

std::string PackageFileName(const std::string& url) {
  std::string name = base::TrimSpace(url);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "update-package";
  return name;
}

FeedAdapter::FeedAdapter(config::RuntimeConfig cfg, std::shared_ptr<logging::Logger> logger,
                         std::shared_ptr<HttpClient> client)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), client_(std::move(client)) {}

base::Error FeedAdapter::RequireHttps(const std::string& url, const char* what) const {
  if (cfg_.environment == config::Environment::kDevelopment) return base::Error();
  if (base::HasPrefix(base::ToLower(base::TrimSpace(url)), "https://")) return base::Error();
  return base::Error::New(std::string(what) + " must use https outside development: " + base::Quote(url));
}

base::Result<CheckResult> FeedAdapter::Check(const base::Context& ctx, const std::string& currentVersion) {
  const std::string& feedURL = cfg_.network.updaterFeedURL;
  logger_->Info("updater manifest request", {"feedURL", feedURL, "currentVersion", currentVersion});
  if (auto err = RequireHttps(feedURL, "update feed URL")) return err;
  std::string body;
  auto status = client_->Get(ctx, feedURL, [&](std::string_view chunk) {
    // Tested before the append, so body never grows past the cap whatever the chunk sizes.
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      return base::Error::New("update manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    body.append(chunk);
    return base::Error();
  });
  if (!status.ok()) return status.error();
  if (!status->ok()) return base::Error::New("manifest request failed: " + status->text);
  auto manifest = DecodeManifest(body);
  if (!manifest.ok()) return manifest.error();
  // Trimmed before the test for emptiness, so a URL of blanks counts as missing.
  manifest->version = base::TrimSpace(manifest->version);
  manifest->url = base::TrimSpace(manifest->url);
  if (manifest->version.empty() || manifest->url.empty()) return base::Error::New("invalid update manifest");
  CheckResult result{*manifest, CompareVersions(manifest->version, currentVersion) > 0};
  logger_->Info("updater manifest parsed", {"feedURL", feedURL, "latestVersion", result.manifest.version, "packageURL",
                                            result.manifest.url, "available", result.available});
  return result;
}

base::Result<std::string> FeedAdapter::Download(const base::Context& ctx, const Manifest& manifest,
                                                const std::string& targetDir) {
  // HexDigest gives lower case without spaces, so the manifest's value is brought to the same
  // form.
  std::string want = base::ToLower(base::TrimSpace(manifest.sha256));
  if (want.empty()) return base::Error::New("update manifest has no sha256 checksum for the package");
  std::string url = base::TrimSpace(manifest.url);
  if (auto err = RequireHttps(url, "update package URL")) return err;
  if (auto err = base::MakeDirs(targetDir, 0700)) return err;
  logger_->Info("updater package request", {"packageURL", url, "targetDir", targetDir});

  // The temporary file is made in this same folder, which keeps the later rename within one file
  // system.
  std::string finalPath = base::JoinPath(targetDir, PackageFileName(url));
  // The body goes to a temporary name first, so a cut transfer or a wrong
  // digest never replaces a package verified earlier.
  PartFile part(base::JoinPath(targetDir, "." + PackageFileName(url) + ".download-" + RandomSuffix()));
  if (auto err = part.Open()) return err;
  Sha256 digest;
  auto status = client_->Get(ctx, url, [&](std::string_view chunk) {
    digest.Update(chunk);
    return part.Write(chunk);
  });
  if (!status.ok()) return status.error();
  // An unsuccessful status is reported ahead of the digest, which would otherwise fail as a
  // misleading mismatch.
  if (!status->ok()) return base::Error::New("update download failed: " + status->text);
  if (digest.HexDigest() != want) return base::Error::New("sha256 mismatch for update package");
  if (auto err = part.CommitAs(finalPath)) return err;
  logger_->Info("updater package staged", {"packageURL", url, "targetPath", finalPath});
  return finalPath;
}

}  // namespace velmora::updater
