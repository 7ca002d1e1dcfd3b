// Notifications and reveal against a private bus with stand-in services.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/native/desktop_bus.h"
#include "internal/native/native_testing.h"
#include "internal/native/notifications.h"
#include "internal/native/opener.h"

namespace velmora::native {
namespace {

using namespace std::chrono_literals;

// A bus daemon of the test's own, so tests running side by side never share
// the well-known names.
class PrivateBus {
 public:
  PrivateBus() {
    base::SpawnOptions o;
    o.argv = {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"};
    o.stdoutMode = base::Stdio::kPipe;
    o.stderrMode = base::Stdio::kNull;
    auto p = base::Spawn(o);
    if (!p.ok()) return;
    process_ = std::move(*p);
    std::string line;
    char c;
    while (read(process_->stdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    address_ = base::TrimSpace(line);
  }
  ~PrivateBus() {
    if (process_) {
      (void)process_->Kill();
      (void)process_->Wait();
    }
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<base::Process> process_;
  std::string address_;
};

// Owns a well-known name and records the calls it answers. stalled: owns the
// name but never answers.
class StandInService {
 public:
  struct Call {
    std::string a, b, c, d;
    std::vector<std::string> actions;
    std::string sender;
  };
  // A signal of the notification server: (id, action) for "ActionInvoked",
  // (id, reason) for "NotificationClosed"; to the notification's sender only
  // when unicast, as some servers send them.
  struct Signal {
    std::string member;
    uint32_t id;
    std::string action;
    bool unicast = false;
  };

  StandInService(const std::string& address, const char* name, const char* path, const char* iface,
                 const sd_bus_vtable* vtable, const char* result, bool stalled)
      : result_(result), stalled_(stalled) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, path, iface, vtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, name, 0);
    ok_ = r >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        SendQueued();
        if (!stalled_ && sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~StandInService() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  // Sent by the service's own thread, in order.
  void Emit(Signal signal) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(std::move(signal));
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 static int Handle(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<StandInService*>(self);
    Call call;
    const char* sig = sd_bus_message_get_signature(m, 1);
    if (std::string(sig) == "susssasa{sv}i") {
      const char *app, *icon, *title, *body;
      uint32_t replaces;
      sd_bus_message_read(m, "susss", &app, &replaces, &icon, &title, &body);
      call = {app, icon, title, body};
      sd_bus_message_enter_container(m, 'a', "s");
      const char* action;
      while (sd_bus_message_read(m, "s", &action) > 0) call.actions.push_back(action);
      sd_bus_message_exit_container(m);
      call.sender = sd_bus_message_get_sender(m);
    } else {
      const char *uri, *startup;
      sd_bus_message_enter_container(m, 'a', "s");
      sd_bus_message_read(m, "s", &uri);
      sd_bus_message_exit_container(m);
      sd_bus_message_read(m, "s", &startup);
      call = {uri, startup, "", ""};
    }
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      s->calls_.push_back(call);
    }
    if (s->result_ == "u") return sd_bus_reply_method_return(m, "u", uint32_t(s->calls().size() + 6));
    return sd_bus_reply_method_return(m, "");
  }

 private:
  void SendQueued() {
    std::vector<Signal> queued;
    std::string to;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued.swap(queued_);
      if (!calls_.empty()) to = calls_.back().sender;
    }
    for (const auto& q : queued) {
      sd_bus_message* m = nullptr;
      sd_bus_message_new_signal(bus_, &m, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                q.member.c_str());
      if (q.member == "ActionInvoked") {
        sd_bus_message_append(m, "us", q.id, q.action.c_str());
      } else {
        sd_bus_message_append(m, "uu", q.id, 2u);
      }
      if (q.unicast) sd_bus_message_set_destination(m, to.c_str());
      sd_bus_send(bus_, m, nullptr);
      sd_bus_message_unref(m);
    }
  }

  sd_bus* bus_ = nullptr;
  std::string result_;
  bool stalled_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Signal> queued_;
  std::thread thread_;
};

const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &StandInService::Handle, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kFileManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "ass", "", &StandInService::Handle, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

std::unique_ptr<StandInService> NotificationServer(const std::string& address, bool stalled = false) {
  return std::make_unique<StandInService>(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", kNotificationsVtable, "u", stalled);
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }
  PrivateBus bus_;
  base::TempDir tmp_{"velmora-bus"};
  testing::TestLog log_{tmp_.path()};
};

TEST_F(BusTest, NotificationReachesTheServer) {
  auto server = NotificationServer(bus_.address());
  ASSERT_TRUE(server->ok());
  NotificationService service(log_.logger(), "/opt/velmora/appicon.png", {.busAddress = bus_.address()});
  bool fellBack = false;
  service.SetFallback([&](const std::string&, const std::string&, const std::string&) {
    fellBack = true;
    return base::Error();
  });
  ASSERT_TRUE(service.Notify("  Новое сообщение ", " Привет\n").ok());
  EXPECT_TRUE(service.Notify(" ", "").ok());  // nothing to show
  ASSERT_TRUE(service.Notify("", "body only").ok());
  auto calls = server->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a, "Velmora");
  EXPECT_EQ(calls[0].b, "/opt/velmora/appicon.png");
  EXPECT_EQ(calls[0].c, "Новое сообщение");
  EXPECT_EQ(calls[0].d, "Привет");
  EXPECT_EQ(calls[1].c, "");
  EXPECT_EQ(calls[1].d, "body only");
  EXPECT_FALSE(fellBack);
  EXPECT_EQ(log_.Find("native notification").value("title", "?"), "Новое сообщение");
}

TEST_F(BusTest, WithoutAServerTheFallbackShowsItInTime) {
  for (bool stalled : {false, true}) {
    std::unique_ptr<StandInService> server;
    if (stalled) server = NotificationServer(bus_.address(), true);
    NotificationService service(log_.logger(), "", {.busAddress = bus_.address(), .timeout = 300ms});
    std::vector<std::string> shown;
    service.SetFallback([&](const std::string& title, const std::string& body, const std::string&) {
      shown = {title, body};
      return base::Error();
    });
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.Notify("Title", "Body").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << stalled;
    EXPECT_EQ(shown, (std::vector<std::string>{"Title", "Body"})) << stalled;
    auto warn = log_.Find("native windows notification delivery failed; falling back");
    ASSERT_FALSE(warn.is_null());
    EXPECT_EQ(warn.value("level", ""), "warn");
    EXPECT_FALSE(warn.value("error", "").empty());
  }
  // Without a fallback of its own the notification goes to the log.
  NotificationService service(log_.logger(), "", {.busAddress = bus_.address()});
  ASSERT_TRUE(service.Notify("Only", "in the log").ok());
  EXPECT_EQ(log_.Find("notification").value("body", ""), "in the log");
  // A fallback that cannot show it either: the caller hears of it.
  service.SetFallback([](const std::string&, const std::string&, const std::string&) {
    return base::Error::New("no tray to show a balloon");
  });
  EXPECT_EQ(service.Notify("Lost", "body").message(), "no tray to show a balloon");
  EXPECT_FALSE(log_.Find("notification fallback failed").is_null());
}

// A click on a notification (its default action) calls the activation once,
// whether the server tells every connection or only the sender; other
// actions, closed or unknown notifications and other senders do not.
TEST_F(BusTest, AClickOnANotificationActivatesTheProgram) {
  auto server = NotificationServer(bus_.address());
  ASSERT_TRUE(server->ok());
  NotificationService service(log_.logger(), "", {.busAddress = bus_.address()});
  std::mutex mu;
  std::condition_variable changed;
  int activations = 0;
  service.SetActivation([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++activations;
    changed.notify_all();
  });
  auto waitFor = [&](int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, timeout, [&] { return activations >= n; });
  };

  ASSERT_TRUE(service.Notify("Первое", "one").ok());   // id 7
  ASSERT_TRUE(service.Notify("Второе", "two").ok());   // id 8
  auto calls = server->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Открыть Velmora"}));

  // A stranger on the bus cannot click for the server.
  {
    sd_bus* other = nullptr;
    ASSERT_GE(sd_bus_new(&other), 0);
    ASSERT_GE(sd_bus_set_address(other, bus_.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(other, 1), 0);
    ASSERT_GE(sd_bus_start(other), 0);
    ASSERT_GE(sd_bus_emit_signal(other, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActionInvoked", "us", 7u, "default"), 0);
    sd_bus_flush_close_unref(other);
  }
  server->Emit({"ActionInvoked", 7, "reply"});       // an action of another kind
  server->Emit({"ActionInvoked", 99, "default"});    // not ours
  server->Emit({"NotificationClosed", 8, ""});
  server->Emit({"ActionInvoked", 8, "default"});     // closed
  server->Emit({"ActionInvoked", 7, "default"});     // the click, to everyone
  ASSERT_TRUE(waitFor(1));
  server->Emit({"ActionInvoked", 7, "default", true});  // the click, to the sender only
  ASSERT_TRUE(waitFor(2));
  // Had one of the others counted, a third would follow the two clicks.
  EXPECT_FALSE(waitFor(3, 300ms));
  EXPECT_FALSE(log_.Find("native notification activated").is_null());
}

TEST_F(BusTest, RevealAsksTheFileManager) {
  auto fm = std::make_unique<StandInService>(bus_.address(), "org.freedesktop.FileManager1",
                                             "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                             kFileManagerVtable, "", false);
  ASSERT_TRUE(fm->ok());
  const std::string record = base::JoinPath(tmp_.path(), "argv");
  const std::string script = base::JoinPath(tmp_.path(), "opener");
  ASSERT_TRUE(base::WriteFileAtomic(script, "#!/bin/sh\necho \"$1\" > \"" + record + "\"\n", 0700).ok());
  FileService files(log_.logger(), {.program = script, .busAddress = bus_.address()});
  ASSERT_TRUE(files.Reveal("/home/user/Мои файлы/a b.txt").ok());
  auto calls = fm->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "file:///home/user/%D0%9C%D0%BE%D0%B8%20%D1%84%D0%B0%D0%B9%D0%BB%D1%8B/a%20b.txt");
  EXPECT_FALSE(base::PathExists(record));  // the folder was not opened as well
}

}  // namespace
}  // namespace velmora::native
