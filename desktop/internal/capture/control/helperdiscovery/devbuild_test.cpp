#include "internal/capture/control/helperdiscovery/devbuild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::capture::helperdiscovery {
namespace {

using base::JoinPath;

// Writing gives the file the present time, so the wanted time has to be set afterwards.
void Touch(const std::string& path, const std::string& data, time_t mtime) {
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0755, 0755).ok());
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A source checkout with a helper in its working folder; the build tool is a
// fake that records its steps and writes the helper it is told to.
struct Checkout {
  base::TempDir tmp{"helper-devbuild"};
  // Initialized from tmp, and helper from root, so these members must stay in this order.
  std::string root = tmp.path();
  std::string helper = JoinPath(root, "VelmoraCaptureHelper");
  std::vector<std::string> steps;
  bool buildFails = false;
  bool buildWritesNothing = false;
  // The spaces check trimming, and leaving out the C++ compiler checks that cc-x is used for both.
  base::MapEnv env{std::map<std::string, std::string>{{"VL_CAPTUREHELPER_CC", " cc-x "}}};

  Checkout() {
    Touch(JoinPath(root, "CMakeLists.txt"), "project(x)\n", 1000);
    Touch(JoinPath(root, "desktop/cmd/capturehelper/main.cpp"), "int main() {}\n", 1000);
    Touch(JoinPath(root, "desktop/internal/capture/helper/controller/controller.cpp"), "\n", 1000);
    Touch(JoinPath(root, "desktop/internal/capture/helper/controller/notes.md"), "\n", 5000);  // not a source
    // Newer than every source at 1000, so the first rebuild can only come from the missing record.
    Touch(helper, "old helper", 2000);
  }

  // The lambda and the builder point into this object, so the checkout must outlive the builder.
  DevHelperBuilder Builder() {
    return DevHelperBuilder({.env = &env,
                             .run = [this](const std::vector<std::string>& argv, const std::vector<std::string>& e,
                                           const std::string& dir) {
                               steps.push_back(base::Join(argv, " "));
                               EXPECT_EQ(dir, root);
                               EXPECT_NE(std::find(e.begin(), e.end(), "CXX=cc-x"), e.end());
                               if (buildFails) return CommandOutcome{base::Error::New("exit status 1"), "\n ld: boom \n"};
                               // Only the second step has "--build" as its first argument; the
                               // build folder follows it, and the fake helper goes where the
                               // builder will look.
                               if (argv[1] == "--build" && !buildWritesNothing) {
                                 Touch(JoinPath(argv[2], "desktop/cmd/capturehelper/VelmoraCaptureHelper"), "new helper",
                                       9000);
                               }
                               return CommandOutcome{};
                             },
                             .onPath = [](const std::string&) { return false; }});
  }
};

TEST(DevHelperBuild, RebuildsOnlyWhatIsNotCurrent) {
  Checkout c;
  auto b = c.Builder();
  EXPECT_EQ(b.FindDesktopDevRoot({JoinPath(c.root, "desktop/internal")}), c.root);
  // A blank path is skipped, and the top folder has no parent to climb to.
  EXPECT_EQ(b.FindDesktopDevRoot({"", "/"}), "");

  // No build record: rebuilt in place, with a record written beside it.
  auto rebuilt = b.EnsureUpToDate(c.helper, c.root);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, c.helper);
  EXPECT_EQ(*base::ReadFile(c.helper), "new helper");
  // One configure step and one build step.
  EXPECT_EQ(c.steps.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(c.steps[1], "cmake --build " + JoinPath(c.root, "build/capturehelper-dev")));
  EXPECT_EQ(*base::ReadFile(c.helper + ".build.json"),
            R"({"nativeBridge":true,"targetOS":"linux","targetArch":"amd64","cc":"cc-x","cxx":"cc-x","buildTags":"capturehelper"})");

  // Record matches and the sources are older: current, nothing built.
  c.steps.clear();
  // Later than the sources at 1000 but earlier than notes.md at 5000, so the helper is current
  // only if that file is ignored. The record from the first build is still beside it.
  Touch(c.helper, "new helper", 3000);
  auto current = b.EnsureUpToDate(c.helper, c.root);
  ASSERT_FALSE(current.ok());
  EXPECT_TRUE(current.error().SameAs(ErrHelperAlreadyCurrent()));
  EXPECT_TRUE(c.steps.empty());

  // A newer source file: rebuilt.
  Touch(JoinPath(c.root, "desktop/internal/capture/helper/controller/controller.cpp"), "\n", 4000);
  // The source at 4000 is now newer than the helper at 3000.
  EXPECT_TRUE(b.EnsureUpToDate(c.helper, c.root).ok());
  EXPECT_EQ(c.steps.size(), 2u);

  // A record of another platform: rebuilt although current.
  c.steps.clear();
  // Newer than the source at 4000 again, which leaves the operating system in the record as the
  // only cause for a rebuild.
  Touch(c.helper, "new helper", 8000);
  ASSERT_TRUE(WriteCaptureHelperBuildMetadata(c.helper, {true, "windows", "amd64", "", "", "capturehelper"}).ok());
  EXPECT_TRUE(b.EnsureUpToDate(c.helper, c.root).ok());
  EXPECT_EQ(c.steps.size(), 2u);
}

TEST(DevHelperBuild, FailuresSayWhy) {
  Checkout c;
  auto b = c.Builder();
  base::TempDir outside{"helper-devbuild-outside"};
  EXPECT_EQ(b.EnsureUpToDate(JoinPath(outside.path(), "h"), outside.path()).error().message(),
            "desktop dev root was not found");
  EXPECT_EQ(b.BuildDev(outside.path()).error().message(), "desktop dev root was not found");
  // The checkout is found from the working folder first, so the error is about the helper.
  EXPECT_EQ(b.EnsureUpToDate(JoinPath(c.root, "missing"), c.root).error().message(), "helper binary was not found");
  EXPECT_EQ(b.BuildAtRoot("", c.helper).error().message(), "helper build path is incomplete");

  c.buildFails = true;
  // The trimmed tool output replaces "exit status 1" in the message.
  EXPECT_EQ(b.BuildDev(c.root).error().message(), "capture helper auto-build failed: ld: boom");
  c.buildFails = false;
  // Must run before any successful build here, because a helper left in the build folder would
  // satisfy the check.
  c.buildWritesNothing = true;
  EXPECT_EQ(b.BuildDev(c.root).error().message(), "capture helper auto-build did not produce helper executable");
  c.buildWritesNothing = false;
  EXPECT_EQ(*b.BuildDev(c.root), JoinPath(c.root, "capturehelper"));
}

// Covers an explicit compiler alone, an explicit pair, gcc preferred over clang, an incomplete gcc
// pair passed over, and no pair at all.
TEST(DevHelperBuild, ToolchainChoice) {
  struct Case {
    std::map<std::string, std::string> env;
    std::set<std::string> onPath;
    std::string want;  // "cc cxx", or the start of the error
  };
  const Case cases[] = {
      {{{"VL_CAPTUREHELPER_CC", " clang-15 "}}, {}, "clang-15 clang-15"},
      {{{"VL_CAPTUREHELPER_CC", "gcc-12"}, {"VL_CAPTUREHELPER_CXX", " g++-12 "}}, {}, "gcc-12 g++-12"},
      {{}, {"gcc", "g++", "clang", "clang++"}, "gcc g++"},
      {{}, {"gcc", "clang", "clang++"}, "clang clang++"},
      {{}, {"gcc"}, "capture helper auto-build needs a C and C++ compiler pair"},
  };
  for (const auto& c : cases) {
    base::MapEnv env(c.env);
    // No runner is given, since choosing compilers starts no program.
    DevHelperBuilder b({.env = &env, .onPath = [&](const std::string& n) { return c.onPath.count(n) > 0; }});
    auto got = b.SelectToolchain();
    std::string text = got.ok() ? got->first + " " + got->second : got.error().message();
    // Comparing the start is enough for the error row, which leaves out the rest of the message.
    EXPECT_TRUE(base::HasPrefix(text, c.want)) << text;
  }
}

}  // namespace
}  // namespace velmora::capture::helperdiscovery
