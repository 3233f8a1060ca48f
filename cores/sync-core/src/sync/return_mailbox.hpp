#pragma once
// A staged-object slot with a return ring: the control side builds an object,
// the audio side uses it, and the control side frees it again.
//
// Ownership: the control end alone stores into the staged slot (by exchange,
// acq_rel, freeing whatever it displaces); the audio end alone empties it (by
// exchange with null, acq_rel), so the object's construction happens-before
// its use. Objects travel back through an SpscRing<T*> whose producer is the
// audio end and whose consumer is the control end (ordering as in that ring).
// An object the audio end cannot hand back (return ring busy or full) stays
// parked in the audio end, with `parked` raised, and the audio end takes no
// new staged object until the parked one is back. Nothing is freed on the
// audio side while both ends live; an object still held when an end or the
// shared state goes away is freed there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "sync/spsc_ring.hpp"

namespace corvina::sync {

template <class T>
class ReturnMailbox {
 public:
  // control thread; may allocate.
  static std::shared_ptr<ReturnMailbox> create(std::uint64_t return_capacity) {
    return std::shared_ptr<ReturnMailbox>(new ReturnMailbox(return_capacity));
  }
  ~ReturnMailbox() {
    delete staged_.exchange(nullptr, std::memory_order_acq_rel);
    spsc_ring::drain_and_drop(*returns_);
  }
  ReturnMailbox(const ReturnMailbox&) = delete;
  ReturnMailbox& operator=(const ReturnMailbox&) = delete;

  SpscRing<T*>& returns() noexcept { return *returns_; }
  std::atomic<T*>& staged() noexcept { return staged_; }
  std::atomic<std::uint64_t>& parked_flag() noexcept { return parked_; }
  // any thread; wait-free
  bool parked() const noexcept { return parked_.load(std::memory_order_acquire) != 0; }
  bool has_staged() const noexcept { return staged_.load(std::memory_order_acquire) != nullptr; }

 private:
  explicit ReturnMailbox(std::uint64_t return_capacity) : returns_(SpscRing<T*>::create(return_capacity)) {}

  std::shared_ptr<SpscRing<T*>> returns_;
  alignas(64) std::atomic<T*> staged_{nullptr};
  alignas(64) std::atomic<std::uint64_t> parked_{0};
};

// The control side's end.
template <class T>
class ReturnMailboxControl {
 public:
  explicit ReturnMailboxControl(std::shared_ptr<ReturnMailbox<T>> shared) : shared_(std::move(shared)) {}

  // control thread; frees. Stages `object`; an object still waiting there
  // (never taken) is freed.
  void stage(std::unique_ptr<T> object) {
    delete shared_->staged().exchange(object.release(), std::memory_order_acq_rel);
  }
  // control thread; frees. Frees what the audio side handed back.
  std::size_t drain_and_drop() { return spsc_ring::drain_and_drop(shared_->returns()); }

  bool parked() const noexcept { return shared_->parked(); }
  bool has_staged() const noexcept { return shared_->has_staged(); }
  const std::shared_ptr<ReturnMailbox<T>>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<ReturnMailbox<T>> shared_;
};

// The audio side's end, with its one parked object.
template <class T>
class ReturnMailboxAudio {
 public:
  explicit ReturnMailboxAudio(std::shared_ptr<ReturnMailbox<T>> shared) : shared_(std::move(shared)) {}
  ReturnMailboxAudio(ReturnMailboxAudio&& other) noexcept
      : shared_(std::move(other.shared_)), parked_(std::exchange(other.parked_, nullptr)) {}
  ReturnMailboxAudio& operator=(ReturnMailboxAudio&&) = delete;
  // Not on the audio thread: may free the parked object.
  ~ReturnMailboxAudio() {
    if (parked_ == nullptr) return;
    if (shared_ && shared_->returns().try_push(parked_)) {
      shared_->parked_flag().store(0, std::memory_order_release);
    } else {
      delete parked_;
    }
  }

  // audio thread; no alloc, no lock. Tries to hand back the parked object.
  // True when nothing is parked any more.
  bool return_parked() noexcept {
    if (parked_ == nullptr) return true;
    if (!shared_->returns().try_push(parked_)) return false;
    parked_ = nullptr;
    shared_->parked_flag().store(0, std::memory_order_release);
    return true;
  }

  // audio thread; no alloc, no lock. The staged object, or null. Only
  // call after return_parked() said true.
  T* take_staged() noexcept {
    ensure(parked_ == nullptr, "no staged object is taken while one is parked");
    return shared_->staged().exchange(nullptr, std::memory_order_acq_rel);
  }

  // audio thread; no alloc, no lock. Hands a used object back, or parks it.
  bool give_back(T* object) noexcept {
    return spsc_ring::push_or_park(shared_->returns(), object, parked_, shared_->parked_flag());
  }

  bool holds_parked() const noexcept { return parked_ != nullptr; }

 private:
  std::shared_ptr<ReturnMailbox<T>> shared_;
  T* parked_ = nullptr;
};

}  // namespace corvina::sync
