#pragma once
// The one way threads are started: named (Linux keeps 15 bytes of the name;
// logs keep all of it), with a record of how the body ended. A thread that is
// let go must be detached explicitly; destroying a joinable NamedThread detaches
// rather than terminating the process.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvina::sync {

enum class ThreadEnd : int {
  Running = 0,
  Returned = 1,   // the body returned normally
  Exception = 2,  // the body threw; the text is in failure()
  Fatal = 3,      // the body hit fatal(); the process is going down
};

class NamedThread {
 public:
  struct State {
    std::string name;
    std::atomic<int> end{static_cast<int>(ThreadEnd::Running)};
    std::mutex failure_lock;
    std::string failure;
  };

  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  // control thread; may allocate. Error: the text of the system error.
  static std::expected<NamedThread, std::string> spawn(std::string name, std::function<void()> body);

  bool joinable() const noexcept { return thread_.joinable(); }
  void join();
  void detach();
  // any thread; wait-free
  bool finished() const noexcept { return state_ && end() != ThreadEnd::Running; }
  ThreadEnd end() const noexcept;
  std::string failure() const;
  const std::string& name() const;
  // Shared with the body, so an abandoned thread can still be observed.
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The full name given at spawn, or "" on a thread not started by NamedThread.
std::string current_thread_name();

namespace detail {
void note_fatal_on_current_thread() noexcept;
}

}  // namespace corvina::sync
