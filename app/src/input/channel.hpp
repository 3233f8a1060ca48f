#pragma once
// The window-to-actor command channel: bounded, many producers, one consumer.
// Closed for the receiver when every sender is gone, for senders when the
// receiver is gone. Not on the audio path; a plain mutex and condition.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace corvina::app {

enum class SendResult { Sent, Full, Closed };
enum class ReceiveResult { Received, Empty, Closed };

template <typename T>
class BoundedChannel {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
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
      shared_->ready.notify_one();
      return SendResult::Sent;
    }
    SendResult try_send(T&& value) { return try_send(value); }
    void release() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->senders;
      }
      shared_->ready.notify_all();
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
      std::unique_lock lock(shared_->mutex);
      shared_->ready.wait_until(lock, deadline, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
      return take(out);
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
