#pragma once
// The window-to-actor command channel: bounded, many producers, one consumer.
// Closed for the receiver when every sender is gone, for senders when the
// receiver is gone. Not on the audio path: a plain mutex for the queue, and a
// futex word for the receiver's timed wait.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace corvina::app {

// One sleeper's wake-up word. The receiver polls every 0.75 ms while idle, so
// its wait is one futex call: a timed condition wait makes two system calls
// on every timeout (the wait, and a wake glibc makes as the waiter leaves).
// Producers call into the kernel only while the sleeper is parked.
class WakeWord {
 public:
  // The sleeper, before it checks for work: forget earlier raises.
  void lower() noexcept { word_.store(0, std::memory_order_seq_cst); }
  // A producer, after its work is visible.
  void raise() noexcept {
    word_.store(1, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst)) futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
  // Returns at `deadline` (steady clock), when raised, or at once when raised
  // since `lower`; may return early (a signal), so callers check again.
  void sleep_until(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto since = deadline.time_since_epoch();
    if (since.count() < 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    parked_.store(1, std::memory_order_seq_cst);
    // Absolute on CLOCK_MONOTONIC, the steady clock's; a time beyond the
    // kernel's range waits without limit.
    futex(FUTEX_WAIT_BITSET_PRIVATE, 0, deadline == std::chrono::steady_clock::time_point::max() ? nullptr : &at);
    parked_.store(0, std::memory_order_seq_cst);
  }

 private:
  long futex(int op, std::uint32_t value, const timespec* at) noexcept {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, at, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> parked_{0};
};

enum class SendResult { Sent, Full, Closed };
enum class ReceiveResult { Received, Empty, Closed };

template <typename T>
class BoundedChannel {
 public:
  struct Shared {
    std::mutex mutex;
    WakeWord wake;  // the receiver's
    std::deque<T> queue;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      release();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Sender() { release(); }

    // Moves `value` in only when it was sent; a full or closed channel leaves it.
    SendResult try_send(T& value) {
      if (!shared_) return SendResult::Closed;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive) return SendResult::Closed;
        if (shared_->queue.size() >= shared_->capacity) return SendResult::Full;
        shared_->queue.push_back(std::move(value));
      }
      shared_->wake.raise();
      return SendResult::Sent;
    }
    SendResult try_send(T&& value) { return try_send(value); }
    void release() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->senders;
      }
      shared_->wake.raise();
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      shared_->queue.clear();
    }

    ReceiveResult try_receive(T& out) {
      std::lock_guard lock(shared_->mutex);
      return take(out);
    }
    // Waits until `deadline` on the steady clock.
    ReceiveResult receive_until(T& out, std::chrono::steady_clock::time_point deadline) {
      for (;;) {
        shared_->wake.lower();
        {
          std::lock_guard lock(shared_->mutex);
          if (!shared_->queue.empty() || shared_->senders == 0) return take(out);
        }
        if (std::chrono::steady_clock::now() >= deadline) return ReceiveResult::Empty;
        shared_->wake.sleep_until(deadline);
      }
    }
    std::size_t size() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.size();
    }

   private:
    ReceiveResult take(T& out) {
      if (!shared_->queue.empty()) {
        out = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return ReceiveResult::Received;
      }
      return shared_->senders == 0 ? ReceiveResult::Closed : ReceiveResult::Empty;
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto shared = std::make_shared<Shared>();
    shared->capacity = capacity;
    return {Sender(shared), Receiver(shared)};
  }
};

// A one-message channel (the actor's exit acknowledgement).
class OneShot {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      sent_ = true;
    }
    ready_.notify_all();
  }
  // True when the message arrived before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ready_.wait_until(lock, deadline, [&] { return sent_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return sent_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool sent_ = false;
};

}  // namespace corvina::app
