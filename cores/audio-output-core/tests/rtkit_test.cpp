#include <gtest/gtest.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio_output/cadence.hpp"
#include "audio_output/rtkit.hpp"
#include "corvina_testing/private_bus.hpp"
#include "corvina_testing/needs.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

// A private bus with the RealtimeKit stand-in on it, granting every ask
// without raising the thread, so only the client's asks are seen.
struct Service {
  corvina::testing::PrivateBus bus;
  corvina::testing::RealtimeKitStandIn kit;
  bool start() { return bus.start() && kit.start(bus.address(), {.act = false}); }
  const std::string& address() const { return bus.address(); }
};

}  // namespace

TEST(RealtimeKitClient, AsksTheServiceToPromoteTheThread) {
  Service service;
  CORVINA_NEEDS(service.start(), "dbus-daemon for a private bus (package dbus)");
  RealtimeKitClient client(service.address());
  auto info = current_thread_info();
  ASSERT_TRUE(info);
  auto handle = client.promote(*info, 256, 48000);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_EQ(service.kit.asks(), 1);
  const auto ask = service.kit.last_ask();
  EXPECT_EQ(ask.process, static_cast<std::uint64_t>(getpid()));
  EXPECT_EQ(ask.thread, static_cast<std::uint64_t>(info->thread));
  EXPECT_EQ(ask.priority, static_cast<std::uint32_t>(RealtimeKitClient::kPriority));
  // The soft limit lies below the hard one, which stays within the service's
  // bound: an overrun is signalled before the kernel kills the process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
  EXPECT_LT(limit.rlim_cur, limit.rlim_max);
  EXPECT_GT(limit.rlim_cur, 0u);
  EXPECT_LE(limit.rlim_max, 200000u);
  // The stand-in changed nothing, so restoring ordinary scheduling works.
  EXPECT_TRUE(client.release(*handle).has_value());
}

namespace {

// A stop that is asked by the test, or by itself at a given time.
class TestStop final : public StopSignal {
 public:
  explicit TestStop(std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) : at_(at) {}
  void ask() {
    std::lock_guard lock(mutex_);
    asked_ = true;
    changed_.notify_all();
  }
  bool wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    auto until = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    if (at_ && *at_ < until) until = *at_;
    changed_.wait_until(lock, until, [&] { return asked_; });
    if (at_ && std::chrono::steady_clock::now() >= *at_) asked_ = true;
    return asked_;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
};

// A thread that only waits, to be promoted and watched from outside.
class IdleThread {
 public:
  IdleThread() : thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return info_.has_value(); });
  }
  ~IdleThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  ThreadInfo info() const { return *info_; }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    info_ = *current_thread_info();
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ThreadInfo> info_;
  bool done_ = false;
  std::thread thread_;
};

StreamSupervision promoting(const ThreadInfo& thread) {
  StreamSupervision supervision;
  supervision.slot = std::make_shared<CadenceSlot>();
  supervision.slot->value = thread;
  supervision.buffer_frames = 256;
  supervision.sample_rate = 48000;
  supervision.mode = SupervisionMode::CadenceAndPromotion;
  return supervision;
}

}  // namespace

// The kernel's soft-limit signal puts the promoted thread back to ordinary
// scheduling (so the hard limit never kills the process), and the output's
// detail says so. Without a handler the signal ends the test process.
TEST(RealtimeKitClient, SoftLimitSignalWithdrawsRealtimeScheduling) {
  Service service;
  CORVINA_NEEDS(service.start(), "dbus-daemon for a private bus (package dbus)");
  IdleThread audio;
  // The stand-in service changes nothing; where this process may, raise the
  // thread itself so that the drop back is seen.
  sched_param fifo{};
  fifo.sched_priority = 1;
  const bool raised = sched_setscheduler(audio.info().thread, SCHED_FIFO, &fifo) == 0;

  RealtimeKitClient client(service.address());
  OutputHealth health;
  health.status = kCadencePending;
  TestStop stop;
  const StreamSupervision supervision = promoting(audio.info());
  std::thread worker([&] { promote_audio_thread(stop, supervision, health, &client); });
  const auto promoted_by = std::chrono::steady_clock::now() + 5s;
  while (service.kit.asks() == 0 && std::chrono::steady_clock::now() < promoted_by) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service.kit.asks(), 1);
  std::this_thread::sleep_for(20ms);  // the reply reaches the worker

  ASSERT_EQ(kill(getpid(), SIGXCPU), 0);
  std::optional<std::string> detail;
  const auto told_by = std::chrono::steady_clock::now() + 5s;
  while (!detail && std::chrono::steady_clock::now() < told_by) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(health.detail_lock);
    detail = health.detail;
  }
  EXPECT_EQ(detail, std::string(kRealtimeWithdrawn));
  if (raised) { EXPECT_EQ(sched_getscheduler(audio.info().thread), SCHED_OTHER); }
  EXPECT_EQ(health.status.load(), kHealthy);
  stop.ask();
  worker.join();
}

// A stop is noticed within a polling round however long the bus takes: the
// service that takes calls and never answers, and a bus daemon that stopped.
TEST(RealtimeKitClient, StopIsNoticedWhileTheBusHangs) {
  for (const bool frozen_bus : {false, true}) {
    Service service;
    CORVINA_NEEDS(service.start(), "dbus-daemon for a private bus (package dbus)");
    if (frozen_bus) {
      service.bus.freeze();
    } else {
      service.kit.hang();
    }
    RealtimeKitClient client(service.address());
    OutputHealth health;
    health.status = kCadencePending;
    const auto start = std::chrono::steady_clock::now();
    TestStop stop(start + 100ms);
    promote_audio_thread(stop, promoting(*current_thread_info()), health, &client);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << (frozen_bus ? "frozen bus" : "silent service");
    EXPECT_EQ(health.status.load(), kHealthy);
    std::lock_guard lock(health.detail_lock);
    EXPECT_EQ(health.detail, std::nullopt);  // a stop is no failure to report
  }
}

TEST(RealtimeKitClient, NoBusIsAnError) {
  RealtimeKitClient client(std::string("unix:path=/nonexistent/corvina-bus"));
  auto handle = client.promote(*current_thread_info(), 256, 48000);
  ASSERT_FALSE(handle.has_value());
  EXPECT_FALSE(handle.error().empty());
}
