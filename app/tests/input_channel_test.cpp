// The command channel's timed wait: what ends it, and that no send is lost
// between the receiver's last look at the queue and its sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "input/channel.hpp"

namespace corvina::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Channel = BoundedChannel<int>;

// The receiver's wake-up word: a raise between `lower` and the sleep must
// end the sleep at once (the receiver has already looked at the queue), a
// raise before `lower` must not.
TEST(CommandChannelWait, WakeWordKeepsOnlyRaisesAfterLowering) {
  struct Case {
    const char* name;
    bool raise_before_lower;
    bool raise_after_lower;
    bool sleeps_to_deadline;
  } cases[] = {
      {"raised after lowering", false, true, false},
      {"raised before lowering only", true, false, true},
      {"not raised", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeWord word;
    if (c.raise_before_lower) word.raise();
    word.lower();
    if (c.raise_after_lower) word.raise();
    const auto deadline = Clock::now() + (c.sleeps_to_deadline ? 20ms : 30s);
    word.sleep_until(deadline);
    EXPECT_EQ(Clock::now() >= deadline, c.sleeps_to_deadline);
  }
}

// Each case wakes a receiver parked with a deadline far away; a wake that is
// lost shows as a receive that ran to its deadline.
TEST(CommandChannelWait, EndsAtTheFirstSendOrClose) {
  struct Case {
    const char* name;
    bool close;  // the only sender goes instead of sending
    ReceiveResult expected;
  } cases[] = {
      {"send", false, ReceiveResult::Received},
      {"last sender gone", true, ReceiveResult::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = Channel::create(4);
    std::optional<Channel::Sender> sender(std::move(tx));
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);  // the receiver is parked by now, or soon
      if (c.close) {
        sender.reset();
      } else {
        ASSERT_EQ(sender->try_send(7), SendResult::Sent);
      }
    });
    const auto deadline = Clock::now() + 30s;
    int value = 0;
    const ReceiveResult r = rx.receive_until(value, deadline);
    const auto returned = Clock::now();
    other.join();
    EXPECT_EQ(r, c.expected);
    EXPECT_LT(returned, deadline) << "the wait was not woken";
    if (!c.close) {
      EXPECT_EQ(value, 7);
    }
  }
}

TEST(CommandChannelWait, NothingSentWaitsUntilTheDeadline) {
  auto [tx, rx] = Channel::create(4);
  for (auto wait : {0us, 750us, 20000us}) {
    SCOPED_TRACE(wait.count());
    int value = 0;
    const auto deadline = Clock::now() + wait;
    EXPECT_EQ(rx.receive_until(value, deadline), ReceiveResult::Empty);
    EXPECT_GE(Clock::now(), deadline);
  }
  // What is already queued or already closed needs no wait at all.
  ASSERT_EQ(tx.try_send(3), SendResult::Sent);
  int value = 0;
  EXPECT_EQ(rx.receive_until(value, Clock::now() - 1s), ReceiveResult::Received);
  EXPECT_EQ(value, 3);
  tx.release();
  EXPECT_EQ(rx.receive_until(value, Clock::now() + 30s), ReceiveResult::Closed);
}

// Senders on several threads, each send racing the receiver going to sleep;
// every value arrives, in each sender's order, and no receive runs to its
// deadline.
TEST(CommandChannelWait, ManySendersLoseNoWakeUp) {
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = Channel::create(8);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, sender = Channel::Sender(tx)]() mutable {
      for (int i = 0; i < kEach; ++i) {
        int value = s * kEach + i;
        while (sender.try_send(value) == SendResult::Full) std::this_thread::yield();
        // Uneven gaps of a few microseconds: sends keep landing just as
        // the receiver finds the queue empty and goes to sleep.
        const auto until = Clock::now() + std::chrono::microseconds((i * 7 + s * 3) % 13);
        while (Clock::now() < until) {
        }
      }
    });
  }
  tx.release();
  std::vector<int> next(kSenders, 0);
  int received = 0;
  int late = 0;
  for (;;) {
    int value = -1;
    const auto deadline = Clock::now() + 2s;
    const ReceiveResult r = rx.receive_until(value, deadline);
    if (Clock::now() >= deadline) ++late;
    if (r == ReceiveResult::Closed) break;
    ASSERT_EQ(r, ReceiveResult::Received);
    const int s = value / kEach;
    ASSERT_EQ(value % kEach, next[s]) << "sender " << s << " out of order";
    ++next[s];
    ++received;
    if (late) break;
  }
  int drained = 0;
  while (late && rx.try_receive(drained) != ReceiveResult::Closed) std::this_thread::yield();
  for (auto& t : senders) t.join();
  EXPECT_EQ(late, 0) << "a send did not wake the receiver";
  EXPECT_EQ(received, kSenders * kEach);
}

}  // namespace
}  // namespace corvina::app
