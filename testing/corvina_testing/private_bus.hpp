#pragma once
// A private D-Bus daemon for tests (its own address, gone with the object),
// and a stand-in for the desktop portal's settings on it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

struct DBusConnection;

namespace corvina::testing {

class PrivateBus {
 public:
  // False when no dbus-daemon can be started here.
  bool start();
  ~PrivateBus();
  const std::string& address() const { return address_; }
  // Stops the daemon (SIGSTOP): connections stay open and nothing answers.
  // It is woken again before it is ended.
  void freeze();

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
};

// The thread a stand-in service answers on: a connection of its own that
// owns `name` on the bus, handed to `round` (one read of the bus and the
// answers to it) until the object ends. A service keeps it as its last
// member, so it ends before what `round` touches.
class BusServiceThread {
 public:
  // False when the name could not be had.
  bool start(const std::string& address, const char* name, std::function<void(DBusConnection*)> round);
  ~BusServiceThread();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// org.freedesktop.portal.Desktop with the Settings interface: answers
// ReadOne (or, as older portals do, only Read) for the appearance's
// "color-scheme", and announces changes with SettingChanged.
class FakePortal {
 public:
  struct Options {
    std::optional<std::uint32_t> scheme;  // none: the portal knows no such setting
    bool read_one = true;                 // false: an older portal with Read alone
  };
  bool start(const std::string& address, Options options);
  // The new value, announced to every listener.
  void announce(std::uint32_t scheme);
  int reads() const { return reads_.load(); }

 private:
  void round(DBusConnection* c);
  Options options_;
  std::atomic<std::int64_t> pending_{-1};
  std::atomic<int> reads_{0};
  BusServiceThread service_;
};

// org.freedesktop.RealtimeKit1 as the real service acts: MakeThreadRealtime
// (WithPID) raises the thread to SCHED_RR at the asked priority (within
// its own highest), resetting on fork; where this process may not do that,
// it answers with the error the system gave. For tests of a stream that a
// desktop's RealtimeKit would raise, and of the client's asks themselves.
class RealtimeKitStandIn {
 public:
  static constexpr std::int32_t kHighestPriority = 20;
  struct Options {
    // false: grants every ask and leaves the thread as it is, so a test of
    // the client alone runs where this process may not raise a thread.
    bool act = true;
  };
  struct Ask {
    std::uint64_t process = 0;  // 0 for MakeThreadRealtime, which names none
    std::uint64_t thread = 0;
    std::uint32_t priority = 0;
  };
  bool start(const std::string& address, Options options);
  bool start(const std::string& address) { return start(address, Options{}); }
  // From now on every call is taken and none answered.
  void hang() { hang_ = true; }
  int raised() const { return raised_.load(); }
  // Asks this process was not allowed to carry out.
  int denied() const { return denied_.load(); }
  // Asks that named a thread and a priority, and the last of them.
  int asks() const { return asks_.load(); }
  Ask last_ask() const;

 private:
  void round(DBusConnection* c);
  Options options_;
  std::atomic<bool> hang_{false};
  std::atomic<int> raised_{0};
  std::atomic<int> denied_{0};
  std::atomic<int> asks_{0};
  mutable std::mutex last_lock_;
  Ask last_;
  BusServiceThread service_;
};

}  // namespace corvina::testing
