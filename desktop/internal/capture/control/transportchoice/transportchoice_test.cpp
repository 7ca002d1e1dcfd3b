/*
 * Runs the transport choice over a table of variable values with two stub factories, and reads the
 * stub's adapter name to learn which factory was called. Every value is tried twice, once with a
 * helper factory and once with nullptr, where the direct stub must answer whatever the variable
 * says.
 */
#include "internal/capture/control/transportchoice/transportchoice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::capture::transportchoice {
namespace {

// A transport that only tells which factory made it.
class Named : public NativePublisherTransport {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  NativePublisherState BindContext(const NativePublishContext&) override { return {}; }
  NativePublisherState BindRoom(const RoomBinding&) override { return {}; }
  NativePublisherState BindSession(const Session&) override { return {}; }
  // The one override whose answer the test looks at; the others just satisfy the interface.
  NativePublisherCapabilities Capabilities() override { return {.adapter = name_}; }
  NativePublisherPrepareResult Prepare(const NativePublisherPrepareRequest&) override { return {}; }
  NativePublisherState Refresh() override { return {}; }
  NativePublisherState Reset() override { return {}; }
  NativePublisherState State() override { return {}; }

 private:
  std::string name_;
};

TEST(TransportChoice, VariableChoosesTheDirectTransport) {
  TransportFactory direct = [] { return std::make_unique<Named>("direct"); };
  TransportFactory helper = [] { return std::make_unique<Named>("helper"); };
  // Surrounding blanks are forgiven, so " 1 " counts as 1, while "01" and "true" do not. nullopt
  // stands for an unset variable and is kept apart from the empty string.
  struct Case {
    std::optional<std::string> value;
    const char* want;
  } cases[] = {{std::nullopt, "helper"}, {"", "helper"}, {" 1 ", "direct"}, {"1", "direct"},
               {"true", "helper"},       {"01", "helper"}, {"0", "helper"}};
  for (const auto& c : cases) {
    base::MapEnv env;
    if (c.value) {
      ASSERT_FALSE(env.Set(kCaptureHelperActiveEnv, *c.value));
    }
    EXPECT_EQ(NewNativePublisherTransport(env, direct, helper)->Capabilities().adapter, c.want)
        << c.value.value_or("(unset)");
    // Without a helper-process transport in the build, the direct one serves.
    EXPECT_EQ(NewNativePublisherTransport(env, direct, nullptr)->Capabilities().adapter, "direct");
  }
}

}  // namespace
}  // namespace velmora::capture::transportchoice
