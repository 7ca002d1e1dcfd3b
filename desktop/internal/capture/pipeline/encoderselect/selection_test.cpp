/*
 * Follows the encoder choice from its two inputs, a software encoder factory and an NVENC flag,
 * through the gate that demands encoded video to the status an inspection reports. The tables
 * build selections directly with a made-up NVENC flag, so they need no driver; the
 * once-per-runtime test goes through a CaptureRuntime instead. Inspection tests queue samples in a
 * media bridge before they inspect, because the status depends on the format found under the
 * producer's handle. Backend names and error texts are pinned word for word.
 */
#include "internal/capture/pipeline/encoderselect/selection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/pipeline/encoderselect/nvenc_probe.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

namespace velmora::capture::encoderselect {
namespace {

// Ties the two halves of an inspection together: Producer() names it as the video producer and
// Push() queues samples under it. With two different strings the inspection would find no sample.
constexpr char kHandle[] = "windows-runtime:windows-native-capture:1";
constexpr char kOpenH264[] = "software-openh264-screen-content";

std::shared_ptr<const SoftwareVideoEncoderFactory> OpenH264() {
  return std::make_shared<softwareencoder::WindowsOpenH264EncoderFactory>();
}
std::shared_ptr<const SoftwareVideoEncoderFactory> Unavailable() {
  return std::make_shared<UnavailableSoftwareVideoEncoderFactory>();
}

// The two inputs act independently: NVENC decides the preferred name and both hardware flags,
// while the factory stays in the selection and keeps its own availability. Only without NVENC does
// the factory's name count, and the unavailable factory then leaves it empty.
TEST(EncoderSelection, TableOfBuildsAndNvenc) {
  struct Case {
    const char* name;
    std::shared_ptr<const SoftwareVideoEncoderFactory> factory;
    bool nvenc;
    bool factoryAvailable;
    const char* preferred;
  } cases[] = {
      {"desktop, no nvenc", OpenH264(), false, true, kOpenH264},
      {"desktop, nvenc", OpenH264(), true, true, "hardware-nvenc"},
      {"helper, no nvenc", Unavailable(), false, false, ""},
      {"helper, nvenc", Unavailable(), true, false, "hardware-nvenc"},
  };
  for (const auto& c : cases) {
    WindowsVideoEncoderSelection s = MakeWindowsVideoEncoderSelection(c.factory, c.nvenc);
    EXPECT_EQ(s.factory->Available(), c.factoryAvailable) << c.name;
    EXPECT_EQ(s.preferredBackend, c.preferred) << c.name;
    EXPECT_EQ(s.hardwareAvailable, c.nvenc) << c.name;
    EXPECT_EQ(s.hardwareAccelerated, c.nvenc) << c.name;
  }
  // The unavailable factory refuses at both steps: it supports not even raw BGRA, and Create
  // answers with the error of a publisher awaiting encoded samples, so a caller can tell waiting
  // from a broken encoder.
  UnavailableSoftwareVideoEncoderFactory helper;
  EXPECT_FALSE(helper.Supports("video/bgra8"));
  auto refused = helper.Create({}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNativePublisherAwaitingEncodedSamples()));
}

// The presence check is passed in as a function, so the variable's parsing is tested apart from
// the machine's driver. Unset, empty, blank and " 0 " leave NVENC on; "1" turns it off, and so
// does "false", since the text is not read as a boolean.
TEST(EncoderSelection, NvencProbeHonoursTheSwitch) {
  auto present = [] { return true; };
  struct Case {
    std::optional<std::string> disable;
    bool want;
  } cases[] = {{std::nullopt, true}, {"", true}, {" 0 ", true}, {"  ", true}, {"false", false}, {"1", false}};
  for (const auto& c : cases) {
    base::MapEnv env;
    // An unset variable and one set to an empty string are separate cases, so nullopt must leave
    // the map untouched.
    if (c.disable) {
      ASSERT_TRUE(env.Set(kDisableNvencEnv, *c.disable).ok());
    }
    EXPECT_EQ(WindowsNVENCAvailable(env, present), c.want) << c.disable.value_or("<unset>");
  }
  // The switch can only take NVENC away: with no encoder present, an unset variable still gives
  // false.
  EXPECT_FALSE(WindowsNVENCAvailable(base::MapEnv(), [] { return false; }));
  EXPECT_FALSE(NvencRuntimePresent());  // no NVIDIA encoder path on this platform
}

TEST(EncoderSelection, MadeOncePerRuntimeFromItsFactoryAndEnvironment) {
  base::MapEnv env;
  CaptureRuntime desktop({.env = &env, .softwareVideoEncoderFactory = OpenH264()});
  // Sized before the threads start, so each thread writes its own element and no reallocation
  // moves the slots. The joins below make the writes visible to the main thread.
  std::vector<const WindowsVideoEncoderSelection*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { seen[i] = &CurrentWindowsVideoEncoderSelection(desktop); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: eight equal but separate selections would fail here.
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->preferredBackend, kOpenH264);
  EXPECT_FALSE(seen[0]->hardwareAvailable);
  ASSERT_TRUE(env.Set(kDisableNvencEnv, "1").ok());  // too late for this runtime: the selection stands
  EXPECT_EQ(&CurrentWindowsVideoEncoderSelection(desktop), seen[0]);

  // The environment still holds the switch set to "1" above, so NVENC is off for this runtime and
  // the preferred backend comes out empty.
  CaptureRuntime helper({.env = &env});  // no factory: the capture helper's build
  EXPECT_FALSE(CurrentWindowsVideoEncoderSelection(helper).factory->Available());
  EXPECT_EQ(CurrentWindowsVideoEncoderSelection(helper).preferredBackend, "");
}

// An empty mode leaves the choice to the environment's variable and, if that is empty too, to
// "auto". Without audio the inspection reports audio as ready, as there is nothing to wait for.
Session SessionWithMode(std::string mode, bool audio = false) {
  Session s;
  s.id = "windows-native-capture:1";
  s.videoEncoderMode = std::move(mode);
  s.includeAudio = audio;
  return s;
}

NativePublisherState Producer(std::string backend, std::string state) {
  NativePublisherState st;
  st.videoProducerId = kHandle;
  st.videoProducerBackend = std::move(backend);
  st.videoProducerState = std::move(state);
  return st;
}

// A producer must first count as native, by its backend name or by an encoded-feed state;
// otherwise even mode "nvenc" asks for nothing. Mode "nvenc" then demands encoded video even where
// NVENC is absent, "software" never does, and "auto" follows a "+software" or "+nvenc" suffix
// before the NVENC flag. Case and outer spaces are ignored, as " WINDOWS-WGC-D3D11 " shows.
TEST(EncodedPathGate, Cases) {
  struct Case {
    const char* backend;
    const char* producerState;
    const char* mode;     // the session's
    const char* envMode;  // VL_DESKTOP_WINDOWS_VIDEO_ENCODER_MODE
    bool nvenc;
    bool want;
  } cases[] = {
      {"gdi-capture", "bootstrapped", "nvenc", "", true, false},  // not a native producer
      {"windows-native-desktop", "bootstrapped", "nvenc", "", false, true},
      {"windows-native-desktop", "bootstrapped", "software", "", true, false},
      {"windows-native-desktop", "bootstrapped", "auto", "", true, true},
      {"windows-native-desktop", "bootstrapped", "auto", "", false, false},
      {"windows-native-desktop+software", "bootstrapped", "auto", "", true, false},
      {"windows-native-desktop+nvenc", "bootstrapped", "auto", "", false, true},
      {" WINDOWS-WGC-D3D11 ", "", "", "", true, true},
      {"other", "Bootstrapped-Native-Encoded-Feed", "", "", true, true},
      {"windows-native-desktop", "", "", " Software ", true, false},  // the environment's mode
      {"windows-native-desktop", "", "Nvenc", "software", false, true},  // the session's mode wins
  };
  for (const auto& c : cases) {
    // The variable is present in each case, often with an empty value, so an empty value has to
    // behave like an unset one.
    base::MapEnv env(std::map<std::string, std::string>{{"VL_DESKTOP_WINDOWS_VIDEO_ENCODER_MODE", c.envMode}});
    WindowsVideoEncoderSelection sel = MakeWindowsVideoEncoderSelection(OpenH264(), c.nvenc);
    EXPECT_EQ(PublisherRequiresEncodedVideoPath(SessionWithMode(c.mode), Producer(c.backend, c.producerState), sel, env),
              c.want)
        << c.backend << " / " << c.producerState << " / " << c.mode << " / " << c.envMode << " nvenc=" << c.nvenc;
  }
}

// Gives the inspection tests one bridge and one log, plus three ready-made selections: the
// OpenH264 factory with and without NVENC, and the unavailable factory with NVENC.
class EncoderInspection : public ::testing::Test {
 protected:
  EncoderInspection() : log_(logEnv_, base::SystemClock()), bridge_({.log = &log_}) {}

  // Only the handle, kind and format matter to these tests. The 16 zero bytes are far too few for
  // a 64x48 picture, so nothing here may try to encode the sample.
  void Push(const std::string& handle, const std::string& kind, const std::string& format) {
    bridge_.PushFrame(handle, kind, 1, kind == "video" ? 64 : 0, kind == "video" ? 48 : 0, 0, 0, 0, format,
                      std::make_shared<const std::vector<uint8_t>>(16));
  }

  NativeEncoderStatus Inspect(const WindowsVideoEncoderSelection& sel, const Session& session,
                              const NativePublisherState& state, const mediabridge::NativeMediaBridge* bridge) {
    // The encoder keeps references to the three pieces, so they must outlive it. Here it lives for
    // one call and a fresh one is built for each selection.
    WindowsNativeEncoder encoder({.selection = &sel, .env = &env_, .log = &log_});
    return encoder.Inspect(session, state, bridge);
  }

  // Declaration order counts: the constructor hands logEnv_ to log_ and the address of log_ to
  // bridge_, and members are built in this order. env_ stays empty, so the session's mode alone
  // decides, while logEnv_ can turn on logging without touching the gate.
  base::MapEnv env_;
  base::MapEnv logEnv_;
  capturelog::Writer log_;
  mediabridge::NativeMediaBridge bridge_;
  WindowsVideoEncoderSelection desktopNvenc_ = MakeWindowsVideoEncoderSelection(OpenH264(), true);
  WindowsVideoEncoderSelection desktop_ = MakeWindowsVideoEncoderSelection(OpenH264(), false);
  WindowsVideoEncoderSelection helperNvenc_ = MakeWindowsVideoEncoderSelection(Unavailable(), true);
};

// The same BGRA sample is inspected throughout; only the selection, the mode and the producer's
// backend change.
TEST_F(EncoderInspection, RawFramesWithNvencWaitForEncodedSamples) {
  Push(kHandle, "video", "video/bgra8");
  NativePublisherState state = Producer("windows-native-desktop", "bootstrapped-native-encoded-feed");

  NativeEncoderStatus automatic = Inspect(desktopNvenc_, SessionWithMode("auto"), state, &bridge_);
  EXPECT_EQ(automatic, (NativeEncoderStatus{
                           .videoBackend = std::string("hardware-nvenc->") + kOpenH264,
                           .videoFormat = "video/bgra8",
                           .videoReady = false,
                           .audioReady = true,
                           .lastError = "windows native publisher is waiting for encoded H264 samples; raw BGRA frames "
                                        "are not allowed on the normal NVENC path",
                       }));

  // Software mode lifts the gate, and the OpenH264 factory accepts BGRA, so the same frame is now
  // publishable.
  NativeEncoderStatus software = Inspect(desktopNvenc_, SessionWithMode("software"), state, &bridge_);
  EXPECT_TRUE(software.videoReady);
  EXPECT_EQ(software.lastError, "");

  // The gate is lifted here too, but this factory takes no raw format. The error therefore speaks
  // of publishable formats and no longer of the NVENC path.
  NativeEncoderStatus helper = Inspect(helperNvenc_, SessionWithMode("software"), state, &bridge_);
  EXPECT_FALSE(helper.videoReady);
  EXPECT_EQ(helper.videoBackend, "awaiting-video-feed");
  EXPECT_EQ(helper.lastError,
            "windows native encoder bridge is waiting for publishable media formats; video=\"video/bgra8\" audio=\"\"");

  // A producer that says it encodes in software never waits for the encoded path.
  NativeEncoderStatus plus = Inspect(desktopNvenc_, SessionWithMode("auto"),
                                     Producer("windows-native-desktop+software", "bootstrapped-native-encoded-feed"),
                                     &bridge_);
  EXPECT_TRUE(plus.videoReady);
}

TEST_F(EncoderInspection, NothingYet) {
  NativeEncoderStatus none = Inspect(desktop_, SessionWithMode(""), Producer("windows-native-desktop", ""), &bridge_);
  EXPECT_EQ(none, (NativeEncoderStatus{
                      .videoBackend = "awaiting-video-feed",
                      .audioReady = true,
                      .lastError = "windows native encoder bridge is waiting for publishable media formats; "
                                   "video=\"\" audio=\"\"",
                  }));
  // A null bridge must read like an empty queue, down to the same error text.
  EXPECT_EQ(Inspect(desktop_, SessionWithMode(""), Producer("", ""), nullptr), none);  // no bridge at all

  // The trimmed producer name is placed between the preferred encoder and the missing feed, so the
  // status shows where the chain is stuck.
  NativeEncoderStatus wgc = Inspect(desktopNvenc_, SessionWithMode(""), Producer(" windows-wgc-d3d11 ", ""), &bridge_);
  EXPECT_EQ(wgc.videoBackend, "hardware-nvenc->windows-wgc-d3d11->awaiting-encoded-feed");
}

TEST_F(EncoderInspection, EncodedVideoAndOpusAudioAreReady) {
  Push(kHandle, "video", "video/h264");
  Push(kHandle, "audio", "audio/opus");
  NativePublisherState state = Producer("windows-native-desktop", "native-encoded-feed");
  // This id is the video handle plus ":audio", yet the Opus sample was queued under the plain
  // handle: such an id must lead back to the video handle's audio queue.
  state.audioProducerId = std::string(kHandle) + ":audio";
  NativeEncoderStatus both = Inspect(desktop_, SessionWithMode("auto", /*audio=*/true), state, &bridge_);
  EXPECT_EQ(both, (NativeEncoderStatus{
                      .videoBackend = "video/h264-feed",
                      .audioBackend = "wasapi-loopback-opus",
                      .videoFormat = "video/h264",
                      .audioFormat = "audio/opus",
                      .videoReady = true,
                      .audioReady = true,
                  }));
  // The same H.264 feed is credited to NVENC once the selection has it; without NVENC it is named
  // after its format.
  EXPECT_EQ(Inspect(desktopNvenc_, SessionWithMode("auto", true), state, &bridge_).videoBackend, "hardware-nvenc");

  // An audio producer of its own is read under its id; a native loopback
  // session without packets yet is named as such and not ready.
  state.audioProducerId = "loopback-1";
  state.audioProducerBackend = "WASAPI-loopback";
  state.audioProducerState = "native-session";
  NativeEncoderStatus waiting = Inspect(desktop_, SessionWithMode("auto", true), state, &bridge_);
  // The Opus sample is still queued under the video handle, but a producer with its own id must
  // not borrow it.
  EXPECT_EQ(waiting.audioFormat, "");
  EXPECT_EQ(waiting.audioBackend, "wasapi-loopback-session");
  EXPECT_FALSE(waiting.audioReady);
  EXPECT_EQ(waiting.lastError, "windows native encoder bridge is waiting for publishable media formats; "
                               "video=\"video/h264\" audio=\"\"");
  // PCM is reported as the format found, while the backend name says that the Opus feed is still
  // awaited.
  Push("loopback-1", "audio", "audio/pcm-f32le");
  state.audioProducerState = "starting";
  waiting = Inspect(desktop_, SessionWithMode("auto", true), state, &bridge_);
  EXPECT_EQ(waiting.audioFormat, "audio/pcm-f32le");
  EXPECT_EQ(waiting.audioBackend, "wasapi-loopback-opus-awaiting-feed");
}

TEST_F(EncoderInspection, LogsTheDecisionAndTheGate) {
  base::TempDir dir("velmora-encoderselect");
  std::string path = base::JoinPath(dir.path(), "capture.log");
  // log_ was built before this path was set, so the writer has to look the path up when it writes.
  ASSERT_TRUE(logEnv_.Set(capturelog::kLogPathEnv, path).ok());
  Push(kHandle, "video", "video/bgra8");
  Inspect(desktopNvenc_, SessionWithMode(""), Producer("windows-native-desktop", "native-encoded-feed"), &bridge_);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(" windows encoder selection requested=auto backend=windows-native-desktop "
                       "producerState=native-encoded-feed bridgeFormat=video/bgra8 requireEncoded=true "
                       "nvencAvailable=true hardwareAccelerated=true\n"),
            std::string::npos)
      << *text;
  // An empty audio format still prints its key, hence the space straight after "audioFormat=".
  EXPECT_NE(text->find(" stage 5: encoded-path gate entered backend=windows-native-desktop "
                       "producerState=native-encoded-feed encoderMode=auto videoFormat=video/bgra8 audioFormat= "
                       "requiresEncodedVideoPath=true\n"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace velmora::capture::encoderselect
