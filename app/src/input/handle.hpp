#pragma once
// The only way the rest of the program talks to the performance actor. It
// starts the "corvina performance actor" thread (bank discovery, then the
// actor loop), sends commands over the bounded channel, posts device requests,
// raises the shared flags, copies the published status without blocking, and
// shuts the thread down with a deadline. Lives on one thread.
#include <chrono>
#include <memory>
#include <optional>

#include "input/actor.hpp"
#include "input/channel.hpp"
#include "input/controls.hpp"
#include "input/status.hpp"
#include "sync/thread.hpp"

namespace corvina::app {

class PerformanceHandle {
 public:
  static constexpr std::size_t kChannelCapacity = 512;

  static PerformanceHandle start(const AudioSettings& settings, PatchId selected, MasterGain master_gain,
                                 RepaintNotifier repaint, ActorServices services);
  static PerformanceHandle start_for_smoke(const AudioSettings& settings, PatchId selected, MasterGain master_gain,
                                           ActorServices services);

  PerformanceHandle(PerformanceHandle&&) noexcept = default;
  PerformanceHandle& operator=(PerformanceHandle&&) = delete;
  // Shuts the actor down with 250 ms.
  ~PerformanceHandle();

  // True when the actor will see the command. Note-on and sustain-down are
  // tried once; other kinds for up to 0.5 ms, then the resync flag is raised.
  bool send(PerformanceCommand command);
  void request(const DeviceRequest& request);
  // Never blocks: a busy status cell keeps the old copy.
  void poll_status();
  const PerformanceStatus& status() const noexcept { return status_; }
  // True when the actor thread was joined (or was already gone).
  bool shutdown(std::chrono::nanoseconds timeout);

  SharedActorControls& controls() noexcept { return *controls_; }
  const std::shared_ptr<PerformanceStatusCell>& status_cell() const noexcept { return cell_; }

 private:
  PerformanceHandle() = default;
  void note_actor_gone();

  CommandChannel::Sender sender_;
  std::shared_ptr<OneShot> exit_;
  PerformanceStatus status_ = PerformanceStatus::waiting();
  std::shared_ptr<PerformanceStatusCell> cell_;
  std::shared_ptr<SharedActorControls> controls_;
  std::shared_ptr<const MonotonicClock> clock_;  // the actor's: stamps each command
  std::optional<sync::NamedThread> thread_;
};

}  // namespace corvina::app
