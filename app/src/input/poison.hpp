#pragma once
// A mutex with a poison flag: set when a thread leaves the lock while an
// exception unwinds through it. Each use says what a poisoned lock means.
#include <exception>
#include <mutex>

namespace corvina::app {

struct PoisonMutex {
  std::mutex mutex;
  bool poisoned = false;
};

// Holds the lock; marks it poisoned when released during unwinding.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m) : m_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonMutex& m, std::try_to_lock_t)
      : m_(m), lock_(m.mutex, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
  }
  bool owns_lock() const noexcept { return lock_.owns_lock(); }
  bool poisoned() const noexcept { return m_.poisoned; }
  void unlock() { lock_.unlock(); }

 private:
  PoisonMutex& m_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

}  // namespace corvina::app
