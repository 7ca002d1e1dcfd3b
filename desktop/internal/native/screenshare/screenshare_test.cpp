/*
 * Checks the screen share catalog at three levels: thumbnail scaling and JPEG encoding on
 * synthetic pixels, the listing service over a scripted source, and the XCB enumerator against X
 * servers the tests start themselves. Pixels are made as 32-bit BGRX, pass through the encoder,
 * and are decoded back to RGB so that colours can be compared within a tolerance. The service
 * tests drive time by hand, because what a listing returns depends on the age of the last one. The
 * X tests open windows of known colours and positions, wait for or sync with the server, and only
 * then list.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <functional>
#include <thread>
#include <map>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/native/native_testing.h"
#include "internal/native/screenshare/screenshare.h"
#include "internal/native/screenshare/screenshare_testing.h"

namespace velmora::native {
namespace {

using namespace std::chrono_literals;

// Rows are packed with no padding, and the fourth byte of each pixel stays 0 from the resize.
PixelImage Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  PixelImage img{w, h, size_t(w) * 4, {}};
  img.bgrx.resize(img.stride * h);
  for (size_t i = 0; i < img.bgrx.size(); i += 4) img.bgrx[i] = b, img.bgrx[i + 1] = g, img.bgrx[i + 2] = r;
  return img;
}

// Holds packed RGB, three bytes a pixel and width * 3 a row. A width of 0 marks a failed decode,
// so tests check the width before calling At, which does no bounds check.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Decodes a thumbnail data URL; width 0 when it is not a JPEG data URL.
Decoded Decode(const std::string& url) {
  Decoded d;
  const std::string prefix = "data:image/jpeg;base64,";
  if (!base::HasPrefix(url, prefix)) return d;
  auto bytes = base::Base64Decode(url.substr(prefix.size()));
  if (!bytes.ok()) return d;
  std::vector<uint8_t> jpeg(bytes->begin(), bytes->end());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // The header is read first because the output buffer must be sized before decompression.
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    d.rgb.resize(size_t(w) * h * 3);
    // Width and height are set only once the pixels are decoded, so a good header with a broken
    // body still reports width 0. The pitch of 0 asks for packed rows, which At relies on.
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) d.width = w, d.height = h;
  }
  tjDestroy(tj);
  return d;
}

// The tolerance is per channel and exclusive: an expected 128 accepts 89 to 167. It absorbs JPEG
// loss while still telling the test colours apart.
bool Near(const uint8_t* rgb, int r, int g, int b) {
  return std::abs(rgb[0] - r) < 40 && std::abs(rgb[1] - g) < 40 && std::abs(rgb[2] - b) < 40;
}

// The box is 420x236 and the tighter side decides the scale. 1920x1080 is bound by height: 1920 *
// 236 / 1080 = 419.6, cut to 419. 421x236 is bound by width, giving a height of 235.4, cut to 235.
// An image that fits is not enlarged (300x200), and a side that would fall below one pixel is kept
// at 1 (5000x10 gives 0.84).
TEST(Thumbnail, SizeKeepsTheAspectWithinTheBox) {
  struct Case {
    int w, h, ww, wh;
  } cases[] = {{1920, 1080, 419, 236}, {2560, 1440, 419, 236}, {1000, 1000, 236, 236}, {421, 236, 420, 235},
               {420, 236, 420, 236}, {300, 200, 300, 200}, {5000, 10, 420, 1}, {10, 5000, 1, 236}};
  for (const auto& c : cases) {
    EXPECT_EQ(ThumbnailSize(c.w, c.h), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, ScalesByAreaAndEncodesAJpegDataUrl) {
  // Left half blue, right half red, with a one-pixel grid that must average out.
  PixelImage img = Solid(1920, 1080, 255, 0, 0);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      uint8_t* p = &img.bgrx[y * img.stride + x * 4];
      if (x >= 960) p[0] = 0, p[2] = 255;
      // A checkerboard blackens every second pixel. Averaging gives about 255 / 2 = 128 in the lit
      // channel, while picking single source pixels would give 0 or 255.
      if ((x + y) % 2 == 0) p[0] = p[1] = p[2] = 0;
    }
  }
  ThumbnailEncoder encoder;
  PixelImage scaled;
  encoder.Scale(img, scaled);
  ASSERT_EQ(scaled.width, 419);
  ASSERT_EQ(scaled.height, 236);
  const uint8_t* left = &scaled.bgrx[100 * scaled.stride + 50 * 4];
  EXPECT_NEAR(left[0], 128, 10);  // half the grid is black
  // The left half holds no red at all, so even after averaging the channel must be exactly 0. This
  // is checked before JPEG encoding can blur it.
  EXPECT_EQ(left[2], 0);
  auto d = Decode(encoder.DataURL(img));
  ASSERT_EQ(d.width, 419);
  EXPECT_EQ(d.height, 236);
  EXPECT_TRUE(Near(d.At(50, 100), 0, 0, 128));
  EXPECT_TRUE(Near(d.At(380, 100), 128, 0, 0));
  EXPECT_EQ(encoder.DataURL(PixelImage{}), "");

  // Given in bands of any height, the image gives the same thumbnail; bands
  // out of order or missing give none.
  const std::string whole = encoder.DataURL(img);
  // One output row covers 1080 / 236 = 4.6 source rows, so these bands end in the middle of output
  // rows and partial sums must carry over to the next band. The last band is usually shorter: with
  // 7 rows a band, 154 bands cover 1078 rows and the last has 2.
  for (int band : {1, 7, 136, 1079}) {
    encoder.Begin(img.width, img.height);
    for (int y = 0; y < img.height; y += band) {
      encoder.Band(y, std::min(band, img.height - y), &img.bgrx[size_t(y) * img.stride], img.stride);
    }
    EXPECT_EQ(encoder.Finish(), whole) << band;
  }
  // Stops after 500 of the 1080 rows.
  encoder.Begin(img.width, img.height);
  encoder.Band(0, 500, img.bgrx.data(), img.stride);
  EXPECT_EQ(encoder.Finish(), "");
  // Reaches the bottom edge but skips rows 0 to 9, so a check of the last row alone would not
  // notice the gap.
  encoder.Begin(img.width, img.height);
  encoder.Band(10, 1070, &img.bgrx[10 * img.stride], img.stride);
  EXPECT_EQ(encoder.Finish(), "");
}

// Enumerates what the test gives it and counts grabs.
class FakeEnumerator : public SourceEnumerator {
 public:
  // Holds either a list or an error, so a test can make the next listing fail by assigning to it.
  base::Result<std::vector<MonitorEntry>> monitors = std::vector<MonitorEntry>{};
  std::vector<WindowEntry> windows;
  std::map<uint64_t, std::string> apps;
  std::atomic<int> grabs{0};

  base::Result<std::vector<MonitorEntry>> Monitors() override { return monitors; }
  std::vector<WindowEntry> Windows() override { return windows; }
  // Looks up with count first, because operator[] alone would insert an empty name for an unknown
  // window.
  std::string AppName(uint64_t w) override { return apps.count(w) ? apps[w] : ""; }
  bool GrabMonitor(const MonitorEntry&, PixelSink& out) override {
    ++grabs;
    SendImage(Solid(64, 36, 10, 200, 10), out);
    return true;
  }
  bool GrabWindow(const WindowEntry& w, PixelSink& out) override {
    // Counted before the outcome is known, so a failed grab counts too.
    ++grabs;
    if (w.id == 666) return false;  // a failed grab
    SendImage(Solid(int(w.width), int(w.height), 200, 10, 10), out);
    return true;
  }
};

// The right and bottom edges are exclusive: Monitor(2560, 1920, 1080) spans x from 2560 up to, but
// not including, 4480. The mode size equals the rectangle, so no scaling is involved.
MonitorEntry Monitor(int x, int w, int h, std::string name = "DP-1") {
  return MonitorEntry{.left = x, .top = 0, .right = x + w, .bottom = h, .deviceName = std::move(name),
                      .modeWidth = w, .modeHeight = h};
}

WindowEntry Window(uint64_t id, std::string title, int64_t w, int64_t h, bool visible = true, bool minimised = false) {
  return WindowEntry{.id = id, .title = std::move(title), .width = w, .height = h, .visible = visible,
                     .minimised = minimised};
}

// Members are built in this order and destroyed in reverse. The service comes last because it is
// built from the logger, the fake source and the clock, and the log needs the directory's path.
// Each test gets a new fixture, hence an empty cache.
class CatalogTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEnumerator> fake_ = std::make_shared<FakeEnumerator>();
  base::FakeClock clock_{base::Time{} + std::chrono::hours(1000)};
  base::TempDir tmp_{"velmora-catalog"};
  testing::TestLog log_{tmp_.path()};
  ScreenShareService service_{log_.logger(), fake_, clock_};
};

TEST_F(CatalogTest, DisplaysThenWindowsWithTheirNames) {
  fake_->monitors = std::vector<MonitorEntry>{Monitor(0, 2560, 1440), Monitor(2560, 1920, 1080, "")};
  // Windows 13 (100x70), 14 (not visible), 15 (blank title) and 16 (minimised, and also small)
  // must be dropped. Window 12, at 120x80, is large enough to stay. Window 666 stays although its
  // grab fails.
  fake_->windows = {Window(11, " Report ", 800, 600), Window(12, "app", 120, 80), Window(13, "small", 100, 70),
                    Window(14, "hidden", 800, 600, false), Window(15, "   ", 800, 600),
                    Window(16, "minimised", 50, 50, true, true), Window(666, "no pixels", 300, 200),
                    Window(17, "Калькулятор", 400, 300)};
  fake_->apps = {{11, "App"}, {12, "App"}, {17, "calc"}};
  EXPECT_EQ(service_.Status(), (ScreenShareCatalogStatus{"idle", "", 0}));
  auto sources = service_.ListSources();
  std::vector<std::string> ids, labels, names;
  for (auto& s : sources) ids.push_back(s.ID), labels.push_back(s.Label), names.push_back(s.DisplayName);
  EXPECT_EQ(ids, (std::vector<std::string>{"display:1", "display:2", "window:11", "window:12", "window:666",
                                           "window:17"}));
  // The second monitor has no device name, and its label comes without the size, though its width
  // and height still appear in the JSON below. The title " Report " is trimmed.
  EXPECT_EQ(labels, (std::vector<std::string>{"Дисплей 1 (2560x1440)", "Дисплей 2", "Report", "app", "no pixels",
                                              "Калькулятор"}));
  // The application name is put before the title unless it would repeat it: "App" and "app" differ
  // only in case, so window 12 shows just its title. Window 666 has no known application and also
  // shows its title alone.
  EXPECT_EQ(names, (std::vector<std::string>{"Основной дисплей", "Внешний дисплей", "App — Report", "app",
                                             "no pixels", "calc — Калькулятор"}));
  ASSERT_EQ(sources.size(), 6u);
  // Compares the whole text, so the order of the keys and their spelling are held fixed as well as
  // the values.
  EXPECT_EQ(base::WriteJson(base::ToJson(sources[1])),
            std::string(R"({"id":"display:2","label":"Дисплей 2","kind":"screen","width":1920,"height":1080,)") +
                R"("thumbnailDataUrl":")" + sources[1].ThumbnailDataURL +
                R"(","appName":"Windows","displayName":"Внешний дисплей","supportsSystemAudio":true,)"
                R"("requiresSystemPicker":false,"available":true,"unavailableReason":""})");
  EXPECT_EQ(sources[2].Kind, "application");
  EXPECT_EQ(sources[2].AppName, "App");
  EXPECT_EQ(sources[2].Width, 800);
  EXPECT_EQ(Decode(sources[2].ThumbnailDataURL).width, 314);  // 800x600 within 420x236
  EXPECT_EQ(sources[4].ThumbnailDataURL, "");
  EXPECT_EQ(service_.Status(), (ScreenShareCatalogStatus{"ready", "", 6}));
}

// Windows get what is left of 128 entries, with a ceiling of 96: 1 display leaves room for 96, 40
// displays leave 88, and 128 leave none. Displays themselves are not cut, so 130 displays give 130
// entries.
TEST_F(CatalogTest, WindowLimitLeavesRoomForDisplays) {
  for (uint64_t i = 0; i < 200; ++i) fake_->windows.push_back(Window(1000 + i, "w" + std::to_string(i), 200, 100));
  struct Case {
    int displays;
    size_t windows;
  } cases[] = {{1, 96}, {40, 88}, {128, 0}, {130, 0}};
  for (const auto& c : cases) {
    std::vector<MonitorEntry> monitors;
    for (int i = 0; i < c.displays; ++i) monitors.push_back(Monitor(i * 100, 100, 100));
    fake_->monitors = monitors;
    // Moves past the cache's lifetime; otherwise the later cases would get the first case's list.
    clock_.Advance(10s);
    auto sources = service_.ListSources();
    EXPECT_EQ(sources.size(), size_t(c.displays) + c.windows) << c.displays;
    EXPECT_EQ(sources[c.displays - 1].ID, "display:" + std::to_string(c.displays));
  }
}

TEST_F(CatalogTest, CacheStaleServingAndFailures) {
  fake_->monitors = std::vector<MonitorEntry>{Monitor(0, 1920, 1080)};
  auto first = service_.ListSources();
  ASSERT_EQ(first.size(), 1u);
  const int grabs = fake_->grabs;
  // The list is still fresh at 4.9 s. The 200 ms added below brings its age to 5.1 s, which forces
  // a refresh, so being served from the cache must not renew the age.
  clock_.Advance(4900ms);
  EXPECT_EQ(service_.ListSources(), first);
  EXPECT_EQ(fake_->grabs, grabs);  // cached: nothing grabbed

  // A failing refresh after a success serves the old list as ready.
  clock_.Advance(200ms);
  fake_->monitors = base::Error::New("monitors gone");
  EXPECT_EQ(service_.ListSources(), first);
  // The refresh error goes to the log and not to the status, since callers still receive a usable
  // list.
  EXPECT_EQ(service_.Status(), (ScreenShareCatalogStatus{"ready", "", 1}));
  EXPECT_EQ(log_.Find("screen share source refresh failed; serving cached catalog").value("error", ""),
            "monitors gone");

  // Without any success: an empty list and the error in the status.
  ScreenShareService fresh(log_.logger(), fake_, clock_);
  EXPECT_TRUE(fresh.ListSources().empty());
  EXPECT_EQ(fresh.Status(), (ScreenShareCatalogStatus{"error", "monitors gone", 0}));
  EXPECT_EQ(log_.Find("screen share source listing failed").value("level", ""), "warn");

  // The clock has not moved since the failed call, yet the status must change from "error" to
  // "empty", so a failure is not cached. A successful listing with no sources is told apart from
  // an error.
  fake_->monitors = std::vector<MonitorEntry>{};
  EXPECT_TRUE(fresh.ListSources().empty());
  EXPECT_EQ(fresh.Status(), (ScreenShareCatalogStatus{"empty", "native source catalog returned no usable sources", 0}));
}

// Counts the grabs of the real enumerator.
class CountingEnumerator : public SourceEnumerator {
 public:
  explicit CountingEnumerator(std::shared_ptr<SourceEnumerator> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<MonitorEntry>> Monitors() override { return inner_->Monitors(); }
  std::vector<WindowEntry> Windows() override { return inner_->Windows(); }
  std::string AppName(uint64_t w) override { return inner_->AppName(w); }
  // The comma operator counts first and then returns the inner result, so failures are counted
  // too.
  bool GrabMonitor(const MonitorEntry& m, PixelSink& out) override { return ++grabs, inner_->GrabMonitor(m, out); }
  bool GrabWindow(const WindowEntry& w, PixelSink& out) override { return ++grabs, inner_->GrabWindow(w, out); }
  // Has to be forwarded: the base class's own version would run instead, and the XCB enumerator
  // would then request each pixmap at the grab rather than ahead for all windows.
  void PrepareWindowGrabs(const std::vector<WindowEntry>& windows) override { inner_->PrepareWindowGrabs(windows); }
  std::atomic<int> grabs{0};

 private:
  std::shared_ptr<SourceEnumerator> inner_;
};

TEST(XcbCatalog, ListsTheDisplayAndWindowsUnderAWindowManager) {
  base::TempDir tmp("velmora-xcatalog");
  testing::OwnDisplay display(tmp.path(), "1920x1080x24");
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  ASSERT_TRUE(display.StartWindowManager());
  auto xcb = NewXcbSourceEnumerator(display.name());
  testing::TestWindows clients(display.name());
  ASSERT_TRUE(clients.ok());
  // A window manager on a loaded machine can take many seconds to restack.
  auto wait = [&](const std::function<bool()>& done) {
    // Polls for about 30 s at most (1500 * 20 ms), plus the time done() itself takes. The
    // condition is evaluated once more after the loop, so a change during the last sleep still
    // counts.
    for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  };
  ASSERT_TRUE(clients.AwaitWindowManager(30s)) << "the window manager did not manage a probe window";
  const uint32_t a = clients.Open({"Документ A", 100, 100, 600, 400, 0xff0000, 0x00ff00});
  // A must be listed before B is opened, which settles the stacking: B ends up on top, and
  // Windows() returns the topmost window first.
  ASSERT_TRUE(wait([&] { return xcb->Windows().size() == 1; }));
  const uint32_t b = clients.Open({"Окно B", 450, 150, 400, 300, 0x0000ff, 0x0000ff});
  ASSERT_TRUE(wait([&] {
    auto ws = xcb->Windows();
    return ws.size() == 2 && ws[0].id == b && ws[0].visible && ws[1].visible;
  }));
  clients.Sync();

  auto counting = std::make_shared<CountingEnumerator>(xcb);
  ScreenShareService service(nullptr, counting);
  auto sources = service.ListSources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].ID, "display:1");
  EXPECT_EQ(sources[0].Label, "Дисплей 1 (1920x1080)");
  EXPECT_EQ(sources[0].DisplayName, "Основной дисплей");
  EXPECT_EQ(sources[0].Width, 1920);
  // The windows belong to this test process, so the name found through their process id is the
  // test's own executable.
  const std::string app = base::BaseName(*base::ExecutablePath());
  EXPECT_EQ(sources[1].ID, "window:" + std::to_string(b));
  EXPECT_EQ(sources[1].Label, "Окно B");
  EXPECT_EQ(sources[1].AppName, app);
  EXPECT_EQ(sources[1].DisplayName, app + " — Окно B");
  EXPECT_EQ(sources[2].ID, "window:" + std::to_string(a));
  EXPECT_EQ(sources[2].Label, "Документ A");
  EXPECT_EQ(sources[2].Kind, "application");
  EXPECT_EQ(sources[2].Width, 600);
  EXPECT_EQ(sources[2].Height, 400);
  for (const auto& s : sources) {
    Decoded d = Decode(s.ThumbnailDataURL);
    ASSERT_GT(d.width, 0) << s.ID;
    EXPECT_LE(d.width, 420);
    EXPECT_LE(d.height, 236);
    int dark = 0;
    // Adds 1 for each pixel whose three channels sum to less than 60. The check below fails only
    // when the whole thumbnail is that dark, as a grab without content would be.
    for (size_t i = 0; i < d.rgb.size(); i += 3) dark += d.rgb[i] + d.rgb[i + 1] + d.rgb[i + 2] < 60;
    EXPECT_LT(dark, int(d.rgb.size() / 3)) << s.ID << " is blank";
  }
  // A is 600x400 (thumbnail 354x236): its left half red, its right half green,
  // also where B covers it.
  Decoded da = Decode(sources[2].ThumbnailDataURL);
  ASSERT_EQ(da.width, 354);
  EXPECT_TRUE(Near(da.At(60, 118), 255, 0, 0));
  // Thumbnail point (300, 150) is about (508, 254) in the 600x400 window. With A at (100, 100)
  // that is (608, 354) on the screen, inside B's area of 450 to 850 by 150 to 450. Green here
  // proves that A's own pixmap was read and not the screen.
  EXPECT_TRUE(Near(da.At(300, 150), 0, 255, 0)) << int(da.At(300, 150)[0]) << "," << int(da.At(300, 150)[1]) << ","
                                                << int(da.At(300, 150)[2]);
  // The display's thumbnail shows B over A there.
  Decoded dd = Decode(sources[0].ThumbnailDataURL);
  ASSERT_EQ(dd.width, 419);

  const int grabs = counting->grabs;
  // One grab for the display and one for each of the two windows.
  EXPECT_EQ(grabs, 3);
  EXPECT_EQ(service.ListSources(), sources);
  EXPECT_EQ(counting->grabs, grabs);

  // No window stays redirected after a listing; the next listing redirects
  // again and still reads a covered window's own content.
  EXPECT_FALSE(clients.Redirected(a));
  EXPECT_FALSE(clients.Redirected(b));
  // A new service starts with an empty cache, so this listing really goes to the X server again.
  ScreenShareService again(nullptr, xcb);
  auto second = again.ListSources();
  ASSERT_EQ(second.size(), 3u);
  Decoded da2 = Decode(second[2].ThumbnailDataURL);
  ASSERT_EQ(da2.width, 354);
  EXPECT_TRUE(Near(da2.At(300, 150), 0, 255, 0));
  EXPECT_FALSE(clients.Redirected(a));
}

// Without a window manager, RandR, shared memory or Composite the catalog
// still lists: the root as display 1, the root's children as windows, and
// thumbnails read from the screen with plain image requests.
TEST(XcbCatalog, ListsWithoutExtensionsOrWindowManager) {
  base::TempDir tmp("velmora-xcatalog-plain");
  testing::OwnDisplay display(tmp.path(), "1280x800x24",
                              {"-extension", "MIT-SHM", "-extension", "Composite", "-extension", "RANDR"});
  ASSERT_FALSE(display.name().empty());
  testing::TestWindows clients(display.name());
  ASSERT_TRUE(clients.ok());
  const uint32_t a = clients.Open({"Plain A", 50, 60, 500, 300, 0xff0000, 0x00ff00});
  const uint32_t b = clients.Open({"Plain B", 300, 200, 300, 200, 0x0000ff, 0x0000ff});
  clients.Sync();

  ScreenShareService service(nullptr, NewXcbSourceEnumerator(display.name()));
  auto sources = service.ListSources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].ID, "display:1");
  EXPECT_EQ(sources[0].Label, "Дисплей 1 (1280x800)");
  // With no window manager list, the order comes from the root's children, which the server gives
  // bottom to top and the enumerator reverses. B was opened last, so it comes first.
  EXPECT_EQ(sources[1].ID, "window:" + std::to_string(b));
  EXPECT_EQ(sources[2].ID, "window:" + std::to_string(a));
  for (const auto& s : sources) {
    Decoded d = Decode(s.ThumbnailDataURL);
    ASSERT_GT(d.width, 0) << s.ID;
    EXPECT_LE(d.width, 420);
    EXPECT_LE(d.height, 236);
  }
  // B is on top and whole: its own blue.
  Decoded db = Decode(sources[1].ThumbnailDataURL);
  EXPECT_TRUE(Near(db.At(db.width / 2, db.height / 2), 0, 0, 255));
  // A's visible left half is red.
  Decoded da = Decode(sources[2].ThumbnailDataURL);
  // A's thumbnail is 393x236, so (40, 40) is about (51, 51) in the window. B covers A only from
  // (250, 140) on, in A's own coordinates. Without Composite the covered part would show B, so the
  // test samples a point outside it.
  EXPECT_TRUE(Near(da.At(40, 40), 255, 0, 0));
}

}  // namespace
}  // namespace velmora::native
