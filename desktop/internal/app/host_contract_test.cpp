// The page's list of host methods and record keys (frontend/src/platform/
// hostMethods.json, which the page's own tests check against its bridge and
// fallback) against what this program binds and writes: a method renamed or
// a record key changed on one side fails here or there.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/app/app.h"
#include "internal/app/capture_page_records.h"
#include "internal/app/nativehttp/nativehttp.h"
#include "internal/app/page_records.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"

namespace velmora::app {
namespace {

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. After a failed read the text "{}" is parsed instead, so the caller still gets an object.
base::Json Contract() {
  auto text = base::ReadFile(VELMORA_HOST_METHODS_JSON);
  EXPECT_TRUE(text.ok()) << text.error().message();
  auto json = base::ParseJson(text.ValueOr("{}"));
  EXPECT_TRUE(json.ok()) << json.error().message();
  return json.ok() ? *json : base::Json::object();
}

// Keeps the order in which the JSON lists its keys. The tests compare the vectors element by
// element, so a reordered record fails just as a renamed key does.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// A record the contract does not list gives an empty vector, which shows up as a mismatch against
// a record that has keys. The contains checks come first because a lookup on const JSON cannot add
// a missing key.
std::vector<std::string> ContractKeys(const base::Json& contract, const std::string& record) {
  std::vector<std::string> keys;
  if (!contract.contains("records") || !contract["records"].contains(record)) return keys;
  for (const auto& key : contract["records"][record]) keys.push_back(key.get<std::string>());
  return keys;
}

TEST(HostContract, TheBoundMethodsAreTheListedOnes) {
  // Declared before the app, so the directory is destroyed after it and the app's files have a
  // place to live for the whole test.
  base::TempDir tmp{"velmora-host-contract"};
  config::RuntimeConfig cfg;
  cfg.appDataDir = tmp.path();
  cfg.logsDir = base::JoinPath(tmp.path(), "logs");
  cfg.logFile = base::JoinPath(cfg.logsDir, "desktop.log");
  ASSERT_TRUE(base::MakeDirs(cfg.logsDir, 0700).ok());
  auto app = App::New({}, [cfg] { return base::Result<config::RuntimeConfig>(cfg); });
  ASSERT_TRUE(app.ok()) << app.error().message();

  std::set<std::string> bound;
  // A set would hide a name bound twice, so the result of each insert is checked too.
  for (const auto& m : (*app)->BoundMethods()) EXPECT_TRUE(bound.insert(m.name).second) << "bound twice: " << m.name;
  const base::Json contract = Contract();
  std::set<std::string> listed;
  for (const auto& m : contract["methods"]) listed.insert(m["name"].get<std::string>());
  // An empty list ends the test here, before every bound method would be reported as unlisted.
  ASSERT_FALSE(listed.empty());

  // set_difference needs sorted ranges, which std::set gives. With bound {A, B} and listed {B, C},
  // onlyBound is {A} and onlyListed is {C}.
  std::vector<std::string> onlyBound, onlyListed;
  std::set_difference(bound.begin(), bound.end(), listed.begin(), listed.end(), std::back_inserter(onlyBound));
  std::set_difference(listed.begin(), listed.end(), bound.begin(), bound.end(), std::back_inserter(onlyListed));
  EXPECT_EQ(onlyBound, std::vector<std::string>{}) << "bound but not in the page's list";
  EXPECT_EQ(onlyListed, std::vector<std::string>{}) << "in the page's list but not bound";

  // The start-up record as Bootstrap answers it.
  for (const auto& m : (*app)->BoundMethods()) {
    // If Bootstrap were not bound, this loop would check nothing.
    if (m.name != "Bootstrap") continue;
    auto record = m.call(base::Json::array());
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(Keys(*record), ContractKeys(contract, "BootstrapPayload"));
  }
}

TEST(HostContract, RecordsHaveTheListedKeysInOrder) {
  const base::Json contract = Contract();
  // Default-constructed records are enough, since only keys and their order are compared. The name
  // on the left is the contract's and may differ from the C++ type, as with
  // PageCaptureStartRequest.
  const std::vector<std::pair<std::string, base::Json>> records{
      // Written for the page.
      {"NativeHTTPResponse", nativehttp::NativeHTTPResponse{}.ToJson()},
      {"ScreenShareSource", PageScreenShareSource(capture::Source{})},
      {"DesktopScreenCaptureCapabilities", base::ToJson(capture::Capabilities{})},
      {"DesktopScreenCaptureSession", PageCaptureSession(capture::Session{})},
      {"DesktopScreenCapturePublishBridgeCapabilities", base::ToJson(capture::PublishBridgeCapabilities{})},
      {"DesktopScreenCapturePublishBridgeState", base::ToJson(capture::PublishBridgeState{})},
      {"DesktopScreenCaptureNativePublisherCapabilities", base::ToJson(capture::NativePublisherCapabilities{})},
      {"DesktopScreenCaptureNativePublisherState", PageNativePublisherState(capture::NativePublisherState{})},
      // Read from the page's arguments, by these keys.
      {"LogEntry", base::ToJson(LogEntry{})},
      {"NotificationRequest", base::ToJson(NotificationRequest{})},
      {"WindowStateInput", base::ToJson(WindowStateInput{})},
      {"FileDialogOptions", base::ToJson(FileDialogOptions{})},
      {"DesktopScreenCaptureStartRequest", base::ToJson(PageCaptureStartRequest{})},
      {"DesktopScreenCaptureRoomBinding", base::ToJson(capture::RoomBinding{})},
      {"DesktopScreenCaptureNativePublishContext", base::ToJson(capture::NativePublishContext{})},
  };
  for (const auto& [name, json] : records) EXPECT_EQ(Keys(json), ContractKeys(contract, name)) << name;
}

}  // namespace
}  // namespace velmora::app
