#pragma once
// Opening an output can take seconds, so each open runs on a short-lived
// "corvina audio opener" thread that first releases the outputs the actor
// retired, then calls the starter and posts the result. The actor polls
// without blocking; only `finish` (at exit) waits for the thread.
//
// The thread owns everything it touches through shared ownership: the
// starter, the request, the retired outputs and the result cell. An opener the
// actor abandons is detached and ends on its own; a result nobody will take is
// released on that thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "input/actor_devices.hpp"
#include "sync/thread.hpp"

namespace corvina::app {

struct OpenerCell {
  std::mutex mutex;
  std::optional<OpenResult> result;
  bool receiver_alive = true;
};

class AudioOutputOpener {
 public:
  struct SpawnFailure {
    OutputError error;
    std::vector<OutputPtr> retired;
  };
  struct Pending {};
  using Poll = std::variant<Pending, OpenResult>;

  // actor thread.
  static std::expected<AudioOutputOpener, SpawnFailure> spawn(std::uint64_t attempt, OpenRequest request,
                                                              std::shared_ptr<OutputStarter> starter,
                                                              std::vector<OutputPtr> retired);
  AudioOutputOpener(AudioOutputOpener&&) noexcept = default;
  AudioOutputOpener& operator=(AudioOutputOpener&&) noexcept = default;
  // Abandons the thread if it still runs: detached, its result released there.
  ~AudioOutputOpener();

  // actor thread; never blocks.
  Poll poll();
  // actor thread at exit; waits for the thread.
  OpenResult finish();
  std::uint64_t attempt() const noexcept { return attempt_; }

 private:
  AudioOutputOpener() = default;
  std::optional<OpenResult> take_from_cell();

  std::uint64_t attempt_ = 0;
  std::optional<OpenResult> slot_;
  std::shared_ptr<OpenerCell> cell_;
  std::optional<sync::NamedThread> thread_;
  bool panicked_ = false;
};

}  // namespace corvina::app
