/*
 * Checks the store through its public calls and through the bytes it leaves on disk. Each
 * StoreTest case gets its own temporary folder and a fake clock, so default timestamps are exact.
 * Cases write a file by hand or through a manager, then read the raw text or open a second manager
 * on the same folder, which shows what reached the disk and not just what is in memory. The final
 * test covers the JSON form of WindowState alone, without a file.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

// 2024-05-06T07:08:09.123456789Z
const base::Time kT0{std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h + 8min + 9s + 123456789ns};

// Members are initialised in the order they are declared, and each path is built from the one
// before it, so their order matters.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  base::Result<std::shared_ptr<Manager>> New() { return Manager::NewManager(dir_, clock_); }
  // Uses EXPECT because ASSERT cannot return from a function with a result. On failure the test
  // gets null, so one that goes on must check for it.
  std::shared_ptr<Manager> MustNew() {
    auto m = New();
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }
  // A failed ASSERT here leaves only this helper; the calling test continues.
  void WriteStore(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(storageDir_, 0700).ok());
    ASSERT_TRUE(base::WriteFileAtomic(path_, text).ok());
  }
  // Any read failure gives "<missing>", a text no case stores, so it shows up plainly in a
  // comparison.
  std::string StoreText() { return base::ReadFile(path_).ValueOr("<missing>"); }
  // Only the permission bits are kept. A path that cannot be examined gives 0, which matches none
  // of the expected modes.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // Declared first because the paths refer to it, and destroyed last for the same reason.
  base::TempDir tmp_{"velmora-store"};
  const std::string& dir_ = tmp_.path();
  const std::string storageDir_ = base::JoinPath(dir_, "storage");
  const std::string path_ = base::JoinPath(storageDir_, "desktop-store.json");
  base::FakeClock clock_{kT0};
};

// Pins the file's exact text: key order, two-space indent, escapes and no newline at the end. A
// change of format fails here even if the file would still load.
TEST_F(StoreTest, ByteFormOfTheStoreFile) {
  auto m = MustNew();
  EXPECT_EQ(m->Path(), path_);
  // Nothing is written until something changes, so the state is stored back as it is to make the
  // defaults appear in a file.
  ASSERT_TRUE(m->SetWindowState(m->GetWindowState()).ok());
  EXPECT_EQ(StoreText(),
            "{\n"
            "  \"persistent\": {},\n"
            "  \"window\": {\n"
            "    \"x\": 0,\n"
            "    \"y\": 0,\n"
            "    \"width\": 1180,\n"
            "    \"height\": 760,\n"
            "    \"maximised\": false,\n"
            "    \"fullscreen\": false,\n"
            "    \"updatedAt\": \"2024-05-06T07:08:09.123456789Z\"\n"
            "  }\n"
            "}");

  ASSERT_TRUE(m->SetPersistent("vl:b", "<x & y>").ok());
  // Non-ASCII text goes into the file as plain UTF-8, without escapes.
  ASSERT_TRUE(m->SetPersistent("A", "\xd0\xbf\xd1\x80\xd0\xb8").ok());
  // X is negative, as on a monitor left of the primary one. The added 877 ms carry into the
  // seconds: 9.123456789 + 0.877 = 10.000456789, which also shows that the leading zeros of the
  // fraction are kept.
  WindowState w{.X = -1920, .Y = 40, .Width = 800, .Height = 600, .Maximised = true, .Fullscreen = false,
                .UpdatedAt = kT0 + 877ms};
  ASSERT_TRUE(m->SetWindowState(w).ok());
  EXPECT_EQ(StoreText(),
            "{\n"
            "  \"persistent\": {\n"
            "    \"A\": \"\xd0\xbf\xd1\x80\xd0\xb8\",\n"
            "    \"vl:b\": \"\\u003cx \\u0026 y\\u003e\"\n"
            "  },\n"
            "  \"window\": {\n"
            "    \"x\": -1920,\n"
            "    \"y\": 40,\n"
            "    \"width\": 800,\n"
            "    \"height\": 600,\n"
            "    \"maximised\": true,\n"
            "    \"fullscreen\": false,\n"
            "    \"updatedAt\": \"2024-05-06T07:08:10.000456789Z\"\n"
            "  }\n"
            "}");

  // What was written loads back as it was.
  auto again = MustNew();
  // The escaped characters come back as they were given, so escaping affects only the file.
  EXPECT_EQ(again->PersistentSnapshot(), (std::map<std::string, std::string>{{"A", "\xd0\xbf\xd1\x80\xd0\xb8"},
                                                                            {"vl:b", "<x & y>"}}));
  EXPECT_EQ(again->GetWindowState(), w);
}

TEST_F(StoreTest, DefaultsAndNothingWrittenUntilTheFirstChange) {
  auto m = MustNew();
  EXPECT_TRUE(m->PersistentSnapshot().empty());
  EXPECT_EQ(m->GetWindowState(), (WindowState{.Width = 1180, .Height = 760, .UpdatedAt = kT0}));
  // Not even the folder exists yet: creating it is part of the first write, not of loading.
  EXPECT_FALSE(base::PathExists(storageDir_));

  ASSERT_TRUE(m->SetPersistent("k", "v").ok());
  ASSERT_TRUE(m->SetPersistent("gone", "v").ok());
  ASSERT_TRUE(m->DeletePersistent("gone").ok());
  // A second manager reads the file, so this proves that the deletion was written and not just
  // made in memory.
  EXPECT_EQ(MustNew()->PersistentSnapshot(), (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(m->ClearPersistent().ok());
  EXPECT_TRUE(MustNew()->PersistentSnapshot().empty());
}

// A umask of 0 removes nothing from the modes, so the ones seen below are exactly those the store
// asks for.
TEST_F(StoreTest, WritesArePrivateAndReplaceTheWholeFile) {
  ::umask(0);
  WriteStore("{}");
  // The old file is readable by others; the 0600 expected below shows that its mode does not carry
  // over to the new one.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto m = MustNew();
  ASSERT_TRUE(m->SetPersistent("k", "v").ok());
  EXPECT_EQ(Mode(path_), 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(storageDir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"desktop-store.json"}) << "no temporary file is left behind";

  // Folders the store creates are private to the user.
  std::filesystem::remove_all(storageDir_);
  // The same manager goes on working after its folder is gone, because each write creates the
  // folder when needed.
  ASSERT_TRUE(m->SetPersistent("k", "w").ok());
  EXPECT_EQ(Mode(storageDir_), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);
}

// Each case gives a file's text and what a manager must hold after loading it. Expected fields
// left at the defaults are the ones the text omits or sets to null.
TEST_F(StoreTest, DecodingKeepsDefaultsForWhatIsAbsent) {
  const WindowState defaults{.Width = 1180, .Height = 760, .UpdatedAt = kT0};
  // The height of -5 is kept, since loading checks types and not ranges. In the last case keys
  // match in any letter case, an empty key is valid, and 10:08:09+03:00 is 07:08:09 UTC, which is
  // kT0 without its fraction.
  struct Case {
    const char* text;
    std::map<std::string, std::string> persistent;
    WindowState window;
  } cases[] = {
      {"", {}, defaults},
      {"{}", {}, defaults},
      {"null", {}, defaults},
      {R"({"persistent":null,"window":null})", {}, defaults},
      {R"({"window":{"width":900}})", {}, {.Width = 900, .Height = 760, .UpdatedAt = kT0}},
      {R"({"window":{"x":null,"height":-5,"fullscreen":true}})", {}, {.Width = 1180, .Height = -5, .Fullscreen = true, .UpdatedAt = kT0}},
      {R"({"PERSISTENT":{"k":"v","":"empty"},"Window":{"Maximised":true,"UPDATEDAT":"2024-05-06T10:08:09+03:00"},"extra":[1]})",
       {{"k", "v"}, {"", "empty"}},
       {.Width = 1180, .Height = 760, .Maximised = true, .UpdatedAt = kT0 - 123456789ns}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteStore(c.text);
    auto m = MustNew();
    // MustNew returns null on failure, and the lines below dereference m.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->PersistentSnapshot(), c.persistent);
    EXPECT_EQ(m->GetWindowState(), c.window);
    EXPECT_EQ(StoreText(), c.text) << "loading never rewrites the file";
  }

  // A zero-byte file is replaced by a complete one on the next change.
  WriteStore("");
  ASSERT_TRUE(MustNew()->SetPersistent("k", "v").ok());
  // The ending shows a complete document with the default window, although only an entry was set.
  EXPECT_TRUE(base::HasSuffix(StoreText(), "\"updatedAt\": \"2024-05-06T07:08:09.123456789Z\"\n  }\n}"));
}

// A file that does not decode stops the start with an error naming the field, and stays as it was
// so that its content is not lost.
TEST_F(StoreTest, DecodeAndReadFailuresLeaveTheFileAlone) {
  // 9223372036854775808 is one more than an int64 can hold, and 1.5 is refused, not rounded. Null
  // is an error for an entry of the map, though it is accepted for "persistent" as a whole.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"persistent":{"k":1}})", R"(decode store: json: cannot unmarshal number into field persistent["k"] of type string)"},
      {R"({"persistent":{"k":null}})", R"(decode store: json: cannot unmarshal null into field persistent["k"] of type string)"},
      {R"({"persistent":[]})", "decode store: json: cannot unmarshal array into field persistent of type map of strings"},
      {R"({"window":{"width":"wide"}})", "decode store: json: cannot unmarshal string into field window.width of type int64"},
      {R"({"window":{"x":1.5}})", "decode store: json: cannot unmarshal number into field window.x of type int64"},
      {R"({"window":{"y":9223372036854775808}})", "decode store: json: cannot unmarshal number into field window.y of type int64"},
      {R"({"window":{"maximised":1}})", "decode store: json: cannot unmarshal number into field window.maximised of type bool"},
      {R"({"window":{"updatedAt":5}})", "decode store: json: cannot unmarshal number into field window.updatedAt of type RFC 3339 time"},
      {R"({"window":{"updatedAt":"yesterday"}})", "decode store: json: field window.updatedAt: parse time \"yesterday\": not RFC 3339"},
      {R"({"window":true})", "decode store: json: cannot unmarshal bool into field window of type object"},
      {"[]", "decode store: json: cannot unmarshal array into object"},
      {"{", "decode store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteStore(c.text);
    auto m = New();
    ASSERT_FALSE(m.ok());
    // The text after this prefix comes from the JSON parser, so for broken syntax only the prefix
    // is compared.
    if (std::string_view(c.error) == "decode store: ") {
      EXPECT_TRUE(base::HasPrefix(m.error().message(), c.error)) << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.error);
    }
    EXPECT_EQ(StoreText(), c.text);
  }

  std::filesystem::remove(path_);
  // Reading a folder fails in another way than a missing file does, so it must not be taken for a
  // first start.
  ASSERT_TRUE(base::MakeDirs(path_, 0700).ok());  // a folder where the file should be
  auto m = New();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(base::HasPrefix(m.error().message(), "read store: read " + path_ + ": ")) << m.error().message();
}

// Temporary names carry the writer's process id. Only a file of this store whose writer has ended
// may go.
TEST_F(StoreTest, StartRemovesOnlyTempFilesOfEndedWriters) {
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  // Waiting matters: an ended child keeps its process id until it is reaped, and would still look
  // like a running writer.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The parent process is certainly another one and still running, which makes its id a good live
  // writer.
  const std::string live = ".tmp-" + std::to_string(::getppid()) + "-7";  // a write in flight elsewhere
  const std::string own = ".tmp-" + std::to_string(::getpid()) + "-8";
  const std::string stale = ".tmp-" + std::to_string(ended) + "-123456";
  WriteStore(R"({"persistent":{"a":"1"}})");
  // The last two names lack a numeric id or the second part, so they do not fit the pattern and
  // must be left alone.
  for (const std::string& suffix : {live, own, stale, std::string(".tmp-x-1"), std::string(".tmp-1")}) {
    ASSERT_TRUE(base::WriteFileAtomic(path_ + suffix, "partial").ok());
  }
  // Has the ended writer's id but belongs to another file in the folder, so this store must not
  // remove it.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(storageDir_, "updater-state.json" + stale), "other file").ok());
  auto m = MustNew();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PersistentSnapshot().at("a"), "1");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(storageDir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Seven files were written and six remain: only the store's own stale one is missing.
  std::vector<std::string> want = {"desktop-store.json", "desktop-store.json" + live, "desktop-store.json" + own,
                                   "desktop-store.json.tmp-1", "desktop-store.json.tmp-x-1", "updater-state.json" + stale};
  // Process ids differ from run to run, and with them the order of the names, so the expected list
  // is sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST_F(StoreTest, AFailedWriteKeepsTheChangeForTheNextOne) {
  auto m = MustNew();
  // A plain file where the folder should be makes creating the folder fail, whatever rights the
  // test runs with.
  ASSERT_TRUE(base::WriteFileAtomic(storageDir_, "not a folder").ok());
  auto err = m->SetPersistent("k", "v");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(base::HasPrefix(err.message(), "create store dir: ")) << err.message();
  // The call reported an error, yet the entry is readable: memory is changed before the write is
  // tried.
  EXPECT_EQ(m->PersistentSnapshot().at("k"), "v");

  std::filesystem::remove(storageDir_);
  // No new change is made here, so the entry can reach the disk only because the failed write left
  // it marked as unwritten.
  ASSERT_TRUE(m->Flush().ok());
  EXPECT_EQ(MustNew()->PersistentSnapshot().at("k"), "v");
}

// An entry the file could not hold as given, or one far larger than any
// setting, is refused with a clear error and changes neither map nor file.
TEST_F(StoreTest, OversizedAndMalformedEntriesAreRefused) {
  auto m = MustNew();
  ASSERT_TRUE(m->SetPersistent("kept", "v").ok());
  const std::string before = StoreText();
  // Longer than the 64 bytes an error shows, so one case can check the cut.
  const std::string longKey = std::string(100, 'k');
  // The limit counts key and value: "big" with 1048573 bytes makes exactly 1048576 and passes, and
  // one more byte is refused. The bytes ED A0 80 would encode U+D800, which UTF-8 does not allow.
  // The literal "a\xFF" is split before "b" because b is a hex digit and would join the escape.
  const struct {
    const char* name;
    std::string key, value;
    std::string want;  // empty: accepted
  } cases[] = {
      {"at the limit", "big", std::string(kMaxEntryBytes - 3, 'v'), ""},
      {"one byte above", "big", std::string(kMaxEntryBytes - 2, 'v'),
       "store value of \"big\" is too large: 1048577 bytes, at most 1048576"},
      {"50 MB", "huge", std::string(50 << 20, 'v'), "store value of \"huge\" is too large: 52428804 bytes, at most 1048576"},
      {"a long key is cut in the error", longKey, std::string(kMaxEntryBytes, 'v'),
       "store value of \"" + longKey.substr(0, 64) + "\"… is too large: 1048676 bytes, at most 1048576"},
      {"half a surrogate pair in the key", "\xED\xA0\x80k", "v", "store key \"\\xed\\xa0\\x80k\" is not well-formed UTF-8"},
      {"a stray byte in the value", "k", "a\xFF" "b", "store value of \"k\" is not well-formed UTF-8"},
      {"Cyrillic and emoji", "ключ", "значение 🎉", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = m->SetPersistent(c.key, c.value);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      // Accepted entries are removed again, so the file must return to the same text before the
      // next case.
      ASSERT_TRUE(m->DeletePersistent(c.key).ok());
    } else {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(m->PersistentSnapshot().count(c.key), 0u);
    }
    EXPECT_EQ(StoreText(), before);
  }
}

TEST_F(StoreTest, FlushWritesOnlyWhatNoWriteStoredYet) {
  // A store file in a form of its own (another version's spacing) stays as
  // it is when nothing changed, and a flush creates no file either.
  const std::string stored = "{\"persistent\":{\"k\":\"v\"}}";
  WriteStore(stored);
  auto m = MustNew();
  ASSERT_TRUE(m->Flush().ok());
  EXPECT_EQ(StoreText(), stored);
  // With the file gone, a flush that wrote needlessly would bring it back.
  std::filesystem::remove(path_);
  ASSERT_TRUE(m->Flush().ok());
  EXPECT_FALSE(base::PathExists(path_));

  // After a written change there is nothing left to flush.
  ASSERT_TRUE(m->SetPersistent("k", "w").ok());
  const std::string written = StoreText();
  // Replaces the file behind the manager's back. If the flush wrote although nothing is pending,
  // the manager's own text would return.
  ASSERT_TRUE(base::WriteFileAtomic(path_, stored).ok());
  ASSERT_TRUE(m->Flush().ok());
  EXPECT_EQ(StoreText(), stored);
  // Shows that the two texts differ; if they were equal, the check above would prove nothing.
  EXPECT_NE(written, stored);
}

// Two writers add 50 keys each, a0 to a49 and b0 to b49, while a reader takes snapshots. The keys
// never collide, so fewer than 100 at the end would mean a lost change.
TEST_F(StoreTest, ConcurrentChangesAndSnapshotsAllLand) {
  auto m = MustNew();
  constexpr int kEach = 50;
  auto writer = [&](char who) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(m->SetPersistent(std::string(1, who) + std::to_string(i), "v").ok());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  std::thread reader([&] {
    // The reader can be at any point of the writers' progress, so only the upper bound is certain.
    for (int i = 0; i < kEach; ++i) EXPECT_LE(m->PersistentSnapshot().size(), 2u * kEach);
  });
  a.join();
  b.join();
  reader.join();
  // Counted from the file: each write holds the whole map, so the last one must contain both
  // writers' keys.
  EXPECT_EQ(MustNew()->PersistentSnapshot().size(), 2u * kEach);
}

TEST(WindowStateJson, FromJsonDecodesOverTheGivenBase) {
  WindowState base{.X = 1, .Y = 2, .Width = 3, .Height = 4};
  // "Y" matches the field y in spite of its case, "other" is ignored, and the fields not named
  // keep the base's 1, 3 and 4.
  auto w = WindowState::FromJson(base::Json::parse(R"({"Y":20,"fullscreen":true,"other":"x"})"), base);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, (WindowState{.X = 1, .Y = 20, .Width = 3, .Height = 4, .Fullscreen = true}));
  // UpdatedAt was never set, so it is written as the start of the Unix epoch.
  EXPECT_EQ(base::WriteJson(w->ToJson()),
            R"({"x":1,"y":20,"width":3,"height":4,"maximised":false,"fullscreen":true,"updatedAt":"1970-01-01T00:00:00Z"})");
  // Without a base the field path is just "x", with no "window." in front as there is when a whole
  // store file is decoded.
  EXPECT_EQ(WindowState::FromJson(base::Json::parse(R"({"x":"1"})")).error().message(),
            "json: cannot unmarshal string into field x of type int64");
}

}  // namespace
}  // namespace velmora::store
