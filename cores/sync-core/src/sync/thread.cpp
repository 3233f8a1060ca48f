/*
 * Starts named threads and records how each body ended. The handle and the running thread share
 * one State, so the record outlives whichever of them goes first. The thread publishes its outcome
 * with a release store that end() reads with acquire, and a thread-local pointer leads code
 * running on that thread back to the same State.
 */
#include "sync/thread.hpp"

#include "sync/memory.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace corvina::sync {

namespace {
// Borrowed: the closure's shared_ptr keeps the State alive while the thread runs.
thread_local NamedThread::State* current_state = nullptr;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would call std::terminate.
    if (thread_.joinable()) thread_.detach();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.detach();
}

std::expected<NamedThread, std::string> NamedThread::spawn(std::string name, std::function<void()> body) {
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  NamedThread handle;
  handle.state_ = state;
  try {
    handle.thread_ = std::thread([state, body = std::move(body)]() mutable {
      current_state = state.get();
      // Linux refuses a name longer than 15 bytes outright instead of shortening it.
      std::string short_name = state->name.substr(0, 15);
      pthread_setname_np(pthread_self(), short_name.c_str());
      void* stack = detail::register_current_stack(state->name);
      try {
        body();
        state->end.store(static_cast<int>(ThreadEnd::Returned), std::memory_order_release);
      } catch (const std::exception& error) {
        {
          std::lock_guard lock(state->failure_lock);
          state->failure = error.what();
        }
        // Stored after the text, so whoever sees Exception also finds failure filled. The stack is
        // unregistered later still, so only join() shows that the thread is through.
        state->end.store(static_cast<int>(ThreadEnd::Exception), std::memory_order_release);
      } catch (...) {
        {
          std::lock_guard lock(state->failure_lock);
          state->failure = "unknown exception";
        }
        state->end.store(static_cast<int>(ThreadEnd::Exception), std::memory_order_release);
      }
      detail::unregister_stack(stack);
      current_state = nullptr;
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return handle;
}

void NamedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

ThreadEnd NamedThread::end() const noexcept {
  // A handle that never had a thread answers Returned here, yet finished() stays false for it.
  if (!state_) return ThreadEnd::Returned;
  return static_cast<ThreadEnd>(state_->end.load(std::memory_order_acquire));
}

std::string NamedThread::failure() const {
  if (!state_) return {};
  std::lock_guard lock(state_->failure_lock);
  return state_->failure;
}

const std::string& NamedThread::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

std::string current_thread_name() { return current_state ? current_state->name : std::string(); }

namespace detail {
void note_fatal_on_current_thread() noexcept {
  if (current_state) current_state->end.store(static_cast<int>(ThreadEnd::Fatal), std::memory_order_release);
}
}  // namespace detail

}  // namespace corvina::sync
