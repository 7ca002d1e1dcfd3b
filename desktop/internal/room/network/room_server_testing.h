// The local room server for tests: started as a child process on free
// loopback ports (its URLs, API key and secret read from the line it prints),
// and access tokens signed with its key as the service would sign them.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/process.h"

namespace velmora::room::testing {

// The padded Base64 that EVP_EncodeBlock produces is turned into the unpadded URL form that token
// segments use.
inline std::string Base64Url(const std::string& in) {
  // Four characters are needed for each started group of three bytes, plus the NUL that
  // EVP_EncodeBlock appends: a 32-byte MAC needs 4 * 11 + 1 = 45. The resize to n cuts the NUL off
  // again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          int(in.size()));
  out.resize(size_t(n));
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// An access token as the service hands out: HS256 over the API key's claims.
inline std::string MakeToken(const std::string& key, const std::string& secret, const std::string& identity,
                      const std::string& room) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", key}, {"sub", identity}, {"nbf", now - 5}, {"exp", now + 600},
                           {"video", {{"room", room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}}}};
  // The MAC has to cover exactly the bytes that are sent, so the encoded header and claims are
  // built once here and reused for the returned token.
  std::string signing = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned macLen = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &macLen);
  return signing + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), macLen));
}

class RoomServerProcess {
 public:
  // Blocks until the child has printed one whole line or closed its output, so the ports are known
  // once construction ends.
  RoomServerProcess(const std::string& sourceDir, const std::string& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"node", sourceDir + "/tools/room-server/src/main.js", "--dir", dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = base::Spawn(base::SpawnOptions{argv, std::nullopt, "", base::Stdio::kNull, base::Stdio::kPipe, base::Stdio::kInherit});
    // After a failed start info_ stays null, and value() on anything but an object throws, so ok()
    // must be checked before the accessors are used.
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
    // With exceptions turned off, an empty or malformed line gives a discarded value, which ok()
    // reports as false.
    info_ = nlohmann::json::parse(line, nullptr, false);
  }
  ~RoomServerProcess() { Stop(SIGKILL); }

  bool ok() const { return info_.is_object(); }
  std::string url() const { return info_.value("url", ""); }
  std::string tlsUrl() const { return info_.value("tlsUrl", ""); }
  // Without a colon, npos + 1 wraps to 0 and the whole url is returned.
  std::string port() const { return url().substr(url().rfind(':') + 1); }
  std::string caFile() const { return info_.value("caFile", ""); }
  std::string key() const { return info_.value("apiKey", ""); }
  std::string secret() const { return info_.value("apiSecret", ""); }
  std::string recordDir() const { return info_.value("recordDir", ""); }
  int pid() const { return proc_ ? proc_->pid() : -1; }

  // Only SIGKILL and SIGTERM are followed by waiting for and releasing the process; after another
  // signal, such as SIGSTOP, it stays owned and can be signalled again.
  void Stop(int sig) {
    if (!proc_) return;
    ::kill(proc_->pid(), sig);
    if (sig == SIGKILL || sig == SIGTERM) {
      (void)proc_->Wait();
      proc_.reset();
    }
  }

 private:
  std::unique_ptr<base::Process> proc_;
  nlohmann::json info_;
};

}  // namespace velmora::room::testing
