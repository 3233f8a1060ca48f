/*
 * Starts the performance actor on its own thread and passes it commands, device requests and
 * flags, while its status comes back through a shared cell. Handle and thread hold the controls,
 * the cell and the exit signal through shared pointers, so either may end first. Shutdown raises
 * the stop flag and waits for the exit signal up to a deadline. A thread that answers in time is
 * joined; a late one is left to a second thread that does the joining.
 */
#include "input/handle.hpp"

#include <thread>

#include "sync/log.hpp"
#include "sync/memory.hpp"
#include "sync/text.hpp"

namespace corvina::app {

using namespace std::chrono_literals;

namespace {

// Acknowledges the exit however the body ends.
struct ExitAcknowledgement {
  std::shared_ptr<OneShot> exit;
  ~ExitAcknowledgement() { exit->send(); }
};

}  // namespace

PerformanceHandle PerformanceHandle::start(const AudioSettings& settings, PatchId selected, MasterGain master_gain,
                                           RepaintNotifier repaint, ActorServices services) {
  PerformanceHandle handle;
  auto [sender, receiver] = CommandChannel::create(kChannelCapacity);
  handle.sender_ = std::move(sender);
  handle.exit_ = std::make_shared<OneShot>();
  handle.cell_ = std::make_shared<PerformanceStatusCell>();
  handle.controls_ = std::make_shared<SharedActorControls>(std::move(repaint), master_gain);

  // The thread owns all it touches through shared ownership, so that it may
  // outlive the handle when a shutdown leaves it to the reaper.
  auto shared_receiver = std::make_shared<CommandChannel::Receiver>(std::move(receiver));
  auto shared_services = std::make_shared<ActorServices>(std::move(services).completed());
  handle.clock_ = shared_services->clock;
  auto body = [receiver = shared_receiver, exit = handle.exit_, settings, cell = handle.cell_,
               controls = handle.controls_, services = shared_services, selected] {
    // Declared first and so destroyed last of the body's locals: the actor is already gone when a
    // waiting shutdown hears of the exit.
    ExitAcknowledgement acknowledge{exit};
    const BankProgress progress = [cell, controls](std::uint8_t percent, std::string_view stage) {
      cell->publish_source_progress(controls->repaint, percent, stage);
    };
    const CancelToken cancel = [controls] { return controls->stop.load(std::memory_order_acquire); };
    std::optional<BankOutcome> bank = services->discover_bank(progress, cancel);
    if (!bank || controls->stop.load(std::memory_order_acquire)) return;
    // The bank build's decode and verification scratch is freed by now, but
    // its pages stay in this thread's arena below the prefixes it keeps.
    sync::return_free_heap();
    // The gain comes from the controls, not from start's argument, so a value stored there during
    // bank discovery is the one the actor begins with.
    PerformanceActor actor(std::move(*receiver), std::move(*bank), settings, cell, controls, *services,
                           controls->master_gain.load(), selected);
    actor.run();
  };
  auto thread = sync::NamedThread::spawn("corvina performance actor", std::move(body));
  if (!thread) {
    // The handle is returned even without a thread. The error goes into the cell as well, because
    // the next poll_status would otherwise replace it with the cell's older status.
    handle.status_.audio = AudioState::error(sync::fill("cannot start performance/audio actor: {}", thread.error()));
    PoisonGuard guard(handle.cell_->lock);
    if (!guard.poisoned()) handle.cell_->status = handle.status_;
    return handle;
  }
  handle.thread_ = std::move(*thread);
  return handle;
}

PerformanceHandle PerformanceHandle::start_for_smoke(const AudioSettings& settings, PatchId selected,
                                                     MasterGain master_gain, ActorServices services) {
  return start(settings, selected, master_gain, [] {}, std::move(services));
}

PerformanceHandle::~PerformanceHandle() {
  // A moved-from handle has null controls_ and nothing left to shut down.
  if (controls_) shutdown(250ms);
}

void PerformanceHandle::note_actor_gone() {
  status_.audio = AudioState::error("performance/audio actor stopped unexpectedly");
}

bool PerformanceHandle::send(PerformanceCommand command) {
  // Panic travels as a flag instead of through the channel, so a full channel cannot refuse it.
  if (command.kind == CommandKind::Panic) {
    controls_->panic.store(true, std::memory_order_release);
    return true;
  }
  // Losing a note-on or a pedal-down only costs a sound, so they get one try. A lost note-off
  // could leave a note hanging, so the other kinds retry and, if still refused, ask for a resync.
  const bool once = command.kind == CommandKind::NoteOn || (command.kind == CommandKind::Sustain && command.note == 1);
  // Stamped once before the first try, so time spent retrying does not move the command's
  // timestamp.
  SentCommand sent{std::move(command), clock_->now()};
  SendResult result = sender_.try_send(sent);
  if (!once && result == SendResult::Full) {
    const auto deadline = std::chrono::steady_clock::now() + 500us;
    while (result == SendResult::Full && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      result = sender_.try_send(sent);
    }
  }
  switch (result) {
    case SendResult::Sent:
      return true;
    case SendResult::Full:
      controls_->dropped_commands.fetch_add(1, std::memory_order_relaxed);
      if (!once) controls_->resync.store(true, std::memory_order_release);
      return false;
    case SendResult::Closed:
      note_actor_gone();
      return false;
  }
  return false;
}

void PerformanceHandle::request(const DeviceRequest& request) {
  // A request goes into the shared controls and not through the channel, so no Closed result could
  // reveal a dead actor; the thread itself is checked instead.
  if (!thread_ || thread_->finished()) {
    note_actor_gone();
    return;
  }
  controls_->record(request);
}

void PerformanceHandle::poll_status() {
  PoisonGuard guard(cell_->lock, std::try_to_lock);
  if (!guard.owns_lock() || guard.poisoned()) return;
  status_ = cell_->status;
}

bool PerformanceHandle::shutdown(std::chrono::nanoseconds timeout) {
  controls_->stop.store(true, std::memory_order_release);
  if (!thread_) return true;
  // Moved out first, so that a later call, such as the destructor's after an explicit shutdown,
  // finds thread_ empty and does not wait again.
  sync::NamedThread thread = std::move(*thread_);
  thread_.reset();
  const auto now = std::chrono::steady_clock::now();
  bool acknowledged = false;
  // Adding a huge timeout, such as the largest nanoseconds value, to now would overflow the clock;
  // such a timeout waits without a deadline.
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    exit_->wait();
    acknowledged = true;
  } else {
    acknowledged = exit_->wait_until(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  if (acknowledged) {
    thread.join();  // a panic of the actor thread is swallowed
    return true;
  }
  // Shared between the reaper's lambda and this function, because the thread must still be
  // reachable here to be detached if the reaper cannot start.
  auto actor = std::make_shared<sync::NamedThread>(std::move(thread));
  auto reaper = sync::NamedThread::spawn("corvina actor reaper", [actor] { actor->join(); });
  if (!reaper) {
    sync::log::error("corvina::audio::core::controller_io",
                     sync::fill("could not spawn performance actor shutdown reaper: {}", reaper.error()));
    actor->detach();
    return false;
  }
  reaper->detach();
  return false;
}

}  // namespace corvina::app
