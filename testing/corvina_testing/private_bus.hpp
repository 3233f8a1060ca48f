#pragma once
// A private D-Bus daemon for tests (its own address, gone with the object),
// and a stand-in for the desktop portal's settings on it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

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
  ~FakePortal();

 private:
  void serve(std::string address);
  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> pending_{-1};
  std::atomic<int> reads_{0};
  std::thread thread_;
};

// org.freedesktop.RealtimeKit1 as the real service acts: MakeThreadRealtime
// (WithPID) raises the thread to SCHED_RR at the asked priority (within
// its own highest), resetting on fork; where this process may not do that,
// it answers with the error the system gave. For tests of a stream that a
// desktop's RealtimeKit would raise.
class RealtimeKitStandIn {
 public:
  static constexpr std::int32_t kHighestPriority = 20;
  bool start(const std::string& address);
  int raised() const { return raised_.load(); }
  // Asks this process was not allowed to carry out.
  int denied() const { return denied_.load(); }
  ~RealtimeKitStandIn();

 private:
  void serve(std::string address);
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> raised_{0};
  std::atomic<int> denied_{0};
  std::thread thread_;
};

}  // namespace corvina::testing
