// The feed and the package download against a local HTTP server.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/updater/feed.h"
#include "internal/updater/test_http_server.h"

namespace velmora::updater {
namespace {

using testing::TestHttpServer;

// Sorted, because directory iteration has no fixed order. A folder that cannot be read gives an
// empty list, just like an empty folder.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Tests fill routes_ through Route and the local server answers from it through Answer; mu_ guards
// the map on both sides.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    logger_ = logging::Logger::New(base::JoinPath(tmp_.path(), "desktop.log")).value();
  }
  // Builds a new adapter on each call. The HTTP client follows the same environment as the
  // adapter, so plain http to the local server is allowed only for development.
  FeedAdapter Feed(config::Environment env = config::Environment::kDevelopment, const std::string& path = "/manifest.json") {
    config::RuntimeConfig cfg;
    cfg.environment = env;
    cfg.network.updaterFeedURL = server_.Url(path);
    HttpClientOptions http;
    http.allowPlainHttp = env == config::Environment::kDevelopment;
    http.timeout = std::chrono::seconds(10);
    return FeedAdapter(cfg, logger_, NewHttpClient(http));
  }

  // Returns a copy made under the lock, so a later Route cannot change an answer already handed
  // out. Unknown paths get 404, which CheckErrors uses for "/missing".
  TestHttpServer::Response Answer(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(path);
    if (it == routes_.end()) return {404, "Not Found", "missing"};
    return it->second;
  }
  void Route(const std::string& path, TestHttpServer::Response r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }

  base::TempDir tmp_{"velmora-feed"};
  std::shared_ptr<logging::Logger> logger_;
  std::mutex mu_;
  std::map<std::string, TestHttpServer::Response> routes_;
  // Declared last so that it is destroyed first, while the map and mutex its callback uses still
  // exist.
  TestHttpServer server_{[this](const std::string& path) { return Answer(path); }};
};

TEST_F(FeedTest, CheckReadsTheManifest) {
  Route("/manifest.json", {200, "OK", R"({"version":" 1.0.4 ","url":" https://h/p.AppImage ","notes":"Fixes","sha256":"ab"})"});
  auto r = Feed().Check({}, "1.0.3");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->manifest.version, "1.0.4");
  EXPECT_EQ(r->manifest.url, "https://h/p.AppImage");
  EXPECT_EQ(r->manifest.notes, "Fixes");
  // The same version is not newer: CompareVersions must be above 0 for available.
  r = Feed().Check({}, "1.0.4");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->available);
}

TEST_F(FeedTest, CheckErrors) {
  Route("/busy", {503, "Service Unavailable", "try later"});
  // Two blanks are trimmed to an empty URL, which is refused like a missing one.
  Route("/no-url", {200, "OK", R"({"version":"1.0.4","url":"  "})"});
  Route("/garbage", {200, "OK", "<html>"});
  // One byte past the limit, 1048577 against 1048576, so the size test stops it before any
  // decoding.
  Route("/huge", {200, "OK", std::string(kMaxManifestBytes + 1, ' ')});
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/busy", "manifest request failed: 503 Service Unavailable"},
      {"/missing", "manifest request failed: 404 Not Found"},
      {"/no-url", "invalid update manifest"},
      {"/garbage", "decode update manifest: "},
      {"/huge", "update manifest is larger than"},
  };
  for (const auto& c : cases) {
    auto r = Feed(config::Environment::kDevelopment, c.path).Check({}, "1.0.3");
    ASSERT_FALSE(r.ok()) << c.path;
    // rfind from position 0 tests for a prefix, since some messages go on with details after the
    // expected text.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.path << ": " << r.error().message();
  }
}

TEST_F(FeedTest, PlainHttpIsRefusedOutsideDevelopment) {
  Route("/manifest.json", {200, "OK", R"({"version":"1.0.4","url":"http://h/p"})"});
  auto r = Feed(config::Environment::kProduction).Check({}, "1.0.3");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("update feed URL must use https outside development"), std::string::npos);
  // The digest "ab" only has to be non-empty: the checksum is tested for presence before the URL
  // is checked.
  auto d = Feed(config::Environment::kStaging).Download({}, {"1.0.4", server_.Url("/p.AppImage"), "", "ab", ""},
                                                        base::JoinPath(tmp_.path(), "updates/1.0.4"));
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("update package URL must use https"), std::string::npos);
  // Zero requests show that both refusals came before any traffic.
  EXPECT_EQ(server_.Requests("/manifest.json") + server_.Requests("/p.AppImage"), 0);
}

TEST_F(FeedTest, DownloadVerifiesBeforeTheFileTakesItsName) {
  const std::string dir = base::JoinPath(tmp_.path(), "updates/1.0.4");
  const std::string good = "verified package bytes";
  Route("/dl/Velmora.AppImage", {200, "OK", good});
  Manifest m{"1.0.4", server_.Url("/dl/Velmora.AppImage"), "", "  " + Sha256Hex(good) + " ", ""};
  // Upper case plus the blanks above check that Download normalizes the manifest's digest before
  // comparing.
  for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = Feed().Download({}, m, dir);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, base::JoinPath(dir, "Velmora.AppImage"));
  EXPECT_EQ(base::ReadFile(*path).value(), good);

  // A wrong digest and a cut transfer each leave the verified package alone and no temporary file.
  Route("/dl/Velmora.AppImage", {200, "OK", "tampered bytes"});
  auto bad = Feed().Download({}, m, dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "sha256 mismatch for update package");
  Route("/dl/Velmora.AppImage", {200, "OK", std::string(200000, 'x'), 1000});
  auto cut = Feed().Download({}, m, dir);
  // Only the failure is asserted, not its message; the checks that follow cover what is left on
  // disk.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(base::ReadFile(*path).value(), good);
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"Velmora.AppImage"});

  // In a fresh folder a cut transfer leaves nothing under the final name.
  const std::string fresh = base::JoinPath(tmp_.path(), "updates/1.0.5");
  // The route still serves the cut answer. Download creates the folder before the transfer, so the
  // next check looks for files left inside it.
  EXPECT_FALSE(Feed().Download({}, m, fresh).ok());
  EXPECT_TRUE(FolderEntries(fresh).empty());

  Route("/dl/gone", {410, "Gone", ""});
  // The status is tested before the digest, so "ab" is never compared.
  auto gone = Feed().Download({}, {"1.0.4", server_.Url("/dl/gone"), "", "ab", ""}, fresh);
  EXPECT_EQ(gone.error().message(), "update download failed: 410 Gone");
}

TEST_F(FeedTest, DownloadNamesAndMissingChecksum) {
  const std::string dir = base::JoinPath(tmp_.path(), "updates/1.0.4");
  Route("/files/", {200, "OK", "f"});
  auto files = Feed().Download({}, {"1.0.4", server_.Url("/files/"), "", Sha256Hex("f"), ""}, dir);
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(*files, base::JoinPath(dir, "files"));

  auto none = Feed().Download({}, {"1.0.4", server_.Url("/files/"), "", "  ", ""}, base::JoinPath(tmp_.path(), "x"));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("no sha256 checksum"), std::string::npos);
  // The blank checksum is refused before the folder is made, and the count of 1 below comes from
  // the first download alone.
  EXPECT_FALSE(base::PathExists(base::JoinPath(tmp_.path(), "x")));
  EXPECT_EQ(server_.Requests("/files/"), 1);
}

}  // namespace
}  // namespace velmora::updater
