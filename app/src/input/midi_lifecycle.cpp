/*
 * Keeps one MIDI input connected to the wanted port from a worker thread, which lists ports,
 * notices losses and retries with growing waits. The controller writes requests under one lock and
 * wakes the worker; the worker answers through a snapshot under another lock, which poll copies
 * when its revision has moved. An epoch ties answers to requests, so status for an earlier choice
 * of port is not taken over. Both sides raise a shared generation counter when a connection stops
 * counting, and drain reads the ring against its current value.
 */
#include "input/midi_lifecycle.hpp"

#include <algorithm>

#include "sync/saturating.hpp"
#include "sync/text.hpp"

namespace corvina::app {

using namespace std::chrono_literals;

// The token keeps a wake that arrives before the worker parks, so the next park_for returns at
// once. Several wakes before one park merge into a single one.
void Parker::unpark() {
  {
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  wake_.notify_one();
}

void Parker::park_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, timeout, [&] { return token_; });
  token_ = false;
}

MidiLifecycleRequest MidiLifecycleShared::read_request() {
  PoisonGuard guard(request_lock);
  return request;
}

namespace {

constexpr Duration kFirstBackoff = 250ms;
constexpr Duration kLongestBackoff = 8s;
constexpr Duration kListingPeriod = 2s;
// The handler that reports a vanished source only stores its generation and wakes nobody, so this
// cap bounds how long the worker sleeps before it looks.
constexpr std::chrono::nanoseconds kLongestPark = 100ms;

// Everything here lives on the worker thread.
class LifecycleWorker {
 public:
  LifecycleWorker(std::shared_ptr<MidiLifecycleShared> shared, MidiSharedHandles handles,
                  std::shared_ptr<std::atomic<std::uint32_t>> generation, std::shared_ptr<const MonotonicClock> clock)
      : shared_(std::move(shared)),
        handles_(std::move(handles)),
        generation_(std::move(generation)),
        clock_(std::move(clock)) {}

  // Takes the request found at the start as already served and makes both deadlines due now, so
  // the first pass lists the ports and, if one is wanted, tries to connect without waiting.
  void run(MidiBackend& backend) {
    backend_ = &backend;
    MidiLifecycleRequest request = shared_->read_request();
    wanted_ = request.desired;
    served_epoch_ = request.epoch;
    seen_refresh_ = request.refresh;
    status_ = waiting_status();
    const Instant now = clock_->now();
    next_listing_ = now;
    next_attempt_ = now;
    backoff_ = kFirstBackoff;
    publish(0);
    while (!stopped() && pass()) {
    }
    exit();
  }

 private:
  bool stopped() const { return shared_->stop.load(std::memory_order_acquire); }
  // Looks at the epoch only: a refresh that arrives during a backend call does not discard that
  // call's result.
  bool epoch_changed() { return shared_->read_request().epoch != served_epoch_; }
  void count_operation() { operations_ = sync::sat_add<std::uint64_t>(operations_, 1); }
  void advance_generation() { generation_->fetch_add(1, std::memory_order_acq_rel); }

  // Raises the revision each time, which is what makes poll copy the snapshot. Busy is 1 when
  // published ahead of a backend call and 0 once the worker has settled its state.
  void publish(std::uint8_t busy) {
    PoisonGuard guard(shared_->snapshot_lock);
    MidiLifecycleSnapshot& s = shared_->snapshot;
    s.status = status_;
    s.ports = ports_;
    s.connected = connected_ ? std::optional<std::string>(connected_->first) : std::nullopt;
    s.served_epoch = served_epoch_;
    s.disconnects = disconnects_;
    s.operations = operations_;
    s.busy = busy;
    s.revision = s.revision + 1;
  }

  void disconnect_now() {
    count_operation();
    publish(1);
    backend_->disconnect();
  }

  // While nothing is connected. Only a lost connection is a warning; a
  // sequencer that cannot be listed or a wanted port that has not come yet
  // is the detail of the idle or connecting state.
  MidiLifecycleStatus waiting_status() const {
    if (lost_) return MidiLifecycleStatus::interrupted(lost_->name, lost_->why);
    if (wanted_) return MidiLifecycleStatus::connecting(*wanted_, listing_error_ ? listing_error_ : attempt_error_);
    return MidiLifecycleStatus::idle(listing_error_);
  }

  // The connected port is gone: what it still sends is stale, the actor
  // releases what it held (the loss is counted), and it is reconnected by
  // name after the back-off.
  void lose(Instant now, std::string why) {
    // Copies the name before connected_ is cleared. The generation then moves before the backend
    // closes the connection, so messages that still arrive during the close are already stale.
    lost_ = Loss{connected_->second, std::move(why)};
    connected_.reset();
    advance_generation();
    ++disconnects_;
    status_ = waiting_status();
    next_attempt_ = now + backoff_;
    disconnect_now();
  }

  bool source_announced_gone() const {
    return connected_ && handles_.source_gone &&
           handles_.source_gone->load(std::memory_order_acquire) == connected_generation_;
  }

  // One pass; false means leave for the exit.
  bool pass() {
    const MidiLifecycleRequest request = shared_->read_request();
    Instant now = clock_->now();
    // A new epoch drops the old connection, its errors and its back-off. disconnects_ stays
    // unchanged, because set_preferred_port has already told its caller and emptied the ring.
    // Returning without a sleep lets the next pass list and connect at once.
    if (request.epoch != served_epoch_) {
      const bool had = connected_.has_value();
      connected_.reset();
      lost_.reset();
      attempt_error_.reset();
      wanted_ = request.desired;
      served_epoch_ = request.epoch;
      seen_refresh_ = request.refresh;
      backoff_ = kFirstBackoff;
      next_listing_ = now;
      next_attempt_ = now;
      status_ = waiting_status();
      if (had) {
        advance_generation();
        disconnect_now();
      }
      publish(0);
      return true;
    }
    if (request.refresh != seen_refresh_) {
      seen_refresh_ = request.refresh;
      next_listing_ = now;
      // Brings the next try forward but leaves backoff_ as it is, so a failure after a refresh
      // still waits the longer time already reached.
      if (!connected_ && wanted_) next_attempt_ = now;
    }
    if (source_announced_gone()) {
      lose(now, sync::fill("MIDI device disconnected: {}; reconnecting", connected_->second));
      publish(0);
    }
    // A false result means stop or a newer request: the pass ends without sleeping, and the next
    // one serves the request or the loop exits. After a failed listing or a loss, next_attempt_
    // lies past now, so no connect follows in the same pass.
    if (now >= next_listing_ && !list(now)) return !stopped();
    if (!connected_ && wanted_ && now >= next_attempt_ && !attempt(now)) return !stopped();
    sleep();
    return true;
  }

  // False when the pass must end (stop or a new request arrived meanwhile).
  bool list(Instant now) {
    next_listing_ = now + kListingPeriod;
    count_operation();
    publish(1);
    auto listed = backend_->list_ports();
    // The listing took time, and the state may belong to a request that has since been replaced,
    // so its result is dropped. The snapshot says busy until the next pass or the exit publishes
    // again.
    if (stopped() || epoch_changed()) return false;
    if (!listed) {
      ports_.clear();
      listing_error_ = listed.error();
      if (connected_) {
        // A sequencer that cannot be listed counts as a loss of the current connection too, since
        // its presence can no longer be confirmed.
        lose(now, listed.error());
      } else {
        status_ = waiting_status();
        next_attempt_ = now + backoff_;
      }
    } else {
      ports_ = std::move(*listed);
      listing_error_.reset();
      if (connected_) {
        // The name ends in the sequencer address: a port that went and came
        // back elsewhere keeps its label but is another port, whose
        // subscription this connection does not hold.
        const bool present =
            std::any_of(ports_.begin(), ports_.end(), [&](const auto& entry) { return entry == *connected_; });
        if (!present) lose(now, sync::fill("MIDI device disconnected: {}; reconnecting", connected_->second));
      } else {
        status_ = waiting_status();
      }
    }
    publish(0);
    return true;
  }

  // Schedules from the pass's `now`, so a slow backend call does not stretch the ladder.
  bool attempt(Instant now) {
    // fetch_add returns the old value, so the sum is the new generation. It is raised before
    // connecting, so messages that arrive while the connection is being set up already carry the
    // current number.
    const std::uint32_t generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
    status_ = waiting_status();
    count_operation();
    publish(1);
    auto result = backend_->connect(*wanted_, generation, handles_);
    // A connection opened for an outdated request is closed again here. connected_ was never set
    // for it, so neither the next pass nor exit would know to close it.
    if (stopped() || epoch_changed()) {
      if (result) {
        advance_generation();
        count_operation();
        backend_->disconnect();
      }
      return false;
    }
    if (result) {
      // Reads the name before the next line moves the pair away.
      status_ = MidiLifecycleStatus::connected(result->second);
      connected_ = std::move(*result);
      connected_generation_ = generation;
      lost_.reset();
      attempt_error_.reset();
      backoff_ = kFirstBackoff;
    } else {
      attempt_error_ = result.error();
      status_ = waiting_status();
      next_attempt_ = now + backoff_;
      // Doubles after each failure: the waits are 250 ms, 500 ms, 1 s, 2 s, 4 s and then 8 s from
      // there on. A successful connection or a new epoch starts again at 250 ms.
      backoff_ = std::min<Duration>(backoff_ * 2, kLongestBackoff);
    }
    publish(0);
    return true;
  }

  // Sleeps until the nearer of the next listing and, when a connection is wanted, the next try.
  // The clock is read afresh because backend calls may have used up part of the wait; an overdue
  // deadline gives zero.
  void sleep() {
    Instant deadline = next_listing_;
    if (!connected_ && wanted_) deadline = std::min(deadline, next_attempt_);
    const Instant now = clock_->now();
    std::chrono::nanoseconds left = deadline > now ? deadline - now : Duration::zero();
    shared_->parker.park_for(std::min(left, kLongestPark));
  }

  // Closes the connection on the worker thread before run returns, so it is already down when the
  // controller's join comes back.
  void exit() {
    if (connected_) {
      advance_generation();
      disconnect_now();
      connected_.reset();
    }
    status_ = MidiLifecycleStatus::idle();
    publish(0);
  }

  std::shared_ptr<MidiLifecycleShared> shared_;
  MidiSharedHandles handles_;
  std::shared_ptr<std::atomic<std::uint32_t>> generation_;
  std::shared_ptr<const MonotonicClock> clock_;
  MidiBackend* backend_ = nullptr;

  MidiLifecycleStatus status_;
  MidiPortList ports_;
  std::optional<std::string> wanted_;
  std::optional<std::pair<std::string, std::string>> connected_;
  std::uint32_t connected_generation_ = 0;
  struct Loss {
    std::string name, why;
  };
  std::optional<Loss> lost_;  // from a loss until the next connection or a new request
  std::optional<std::string> listing_error_;
  std::optional<std::string> attempt_error_;
  Instant next_listing_{};
  Instant next_attempt_{};
  Duration backoff_ = kFirstBackoff;
  std::uint64_t served_epoch_ = 0;
  std::uint64_t seen_refresh_ = 0;
  std::uint64_t disconnects_ = 0;
  std::uint64_t operations_ = 0;
};

}  // namespace

MidiInputController::MidiInputController(std::optional<std::string> wanted,
                                         std::shared_ptr<MidiBackendFactory> factory,
                                         std::shared_ptr<const MonotonicClock> clock)
    : status_(wanted ? MidiLifecycleStatus::connecting(*wanted) : MidiLifecycleStatus::idle()),
      desired_(wanted),
      ring_(std::make_shared<midi::MidiInputRing>()),
      handles_{ring_, std::make_shared<midi::MidiInputCounters>(), std::make_shared<std::atomic<std::uint32_t>>(0)},
      generation_(std::make_shared<std::atomic<std::uint32_t>>(0)) {
  auto shared = std::make_shared<MidiLifecycleShared>();
  // Written without the lock, as the worker thread does not exist yet.
  shared->request.desired = wanted;
  auto thread = sync::NamedThread::spawn(
      "corvina midi lifecycle", [shared, handles = handles_, generation = generation_, factory, clock] {
        std::unique_ptr<MidiBackend> backend = factory->create();
        LifecycleWorker worker(shared, handles, generation, clock);
        worker.run(*backend);
      });
  // worker_ stays null on this path, which turns requests, refresh, poll and stop into no-ops,
  // while status_ keeps the reason.
  if (!thread) {
    std::string why = sync::fill("cannot start MIDI lifecycle worker: {}", thread.error());
    status_ = wanted ? MidiLifecycleStatus::connecting(*wanted, std::move(why))
                     : MidiLifecycleStatus::idle(std::move(why));
    return;
  }
  worker_ = std::move(shared);
  thread_ = std::move(*thread);
}

MidiInputController::~MidiInputController() { stop(); }

void MidiInputController::stop() {
  if (!worker_) return;
  // The flag is set before the wake, so a worker that wakes up finds it and leaves its loop.
  worker_->stop.store(true, std::memory_order_release);
  worker_->parker.unpark();
  if (thread_) thread_->join();  // a panic of the worker is swallowed
  thread_.reset();
  worker_.reset();
}

void MidiInputController::wake_worker() {
  if (worker_) worker_->parker.unpark();
}

void MidiInputController::request_port(std::optional<std::string> port, std::uint64_t epoch) {
  if (!worker_) return;
  {
    // Port and epoch change under one lock, so the worker cannot pair a new port with an old
    // epoch.
    PoisonGuard guard(worker_->request_lock);
    worker_->request.desired = std::move(port);
    worker_->request.epoch = epoch;
  }
  worker_->parker.unpark();
}

void MidiInputController::refresh() {
  if (!worker_) return;
  {
    PoisonGuard guard(worker_->request_lock);
    ++worker_->request.refresh;
  }
  worker_->parker.unpark();
}

// Returns true when a port was connected or had shown activity, judged before both are reset.
bool MidiInputController::set_preferred_port(std::optional<std::string> port) {
  const bool was_connected = connected_.has_value();
  connected_.reset();
  const bool answer = was_connected || midi_activity_ != 0;
  midi_activity_ = 0;
  // Raised before the ring is emptied: what the old connection writes after the discard still
  // carries an outdated generation.
  generation_->fetch_add(1, std::memory_order_acq_rel);
  ring_->discard_pending();
  desired_ = port;
  // With the epoch going from 3 to 4, snapshots that served 3 no longer touch status_ or
  // connected_; poll takes them again once the worker has served 4.
  epoch_ = sync::sat_add<std::uint64_t>(epoch_, 1);
  status_ = port ? MidiLifecycleStatus::connecting(*port) : MidiLifecycleStatus::idle();
  if (worker_) request_port(std::move(port), epoch_);
  return answer;
}

// True only when the worker has counted a loss since the last poll, which tells the caller that
// input stopped without its asking. Ports, operations and busy are taken over whatever the epoch.
bool MidiInputController::poll() {
  if (!worker_) return false;
  MidiLifecycleSnapshot snapshot;
  {
    PoisonGuard guard(worker_->snapshot_lock);
    if (guard.poisoned()) return false;
    // Unchanged: nothing to copy (ports and texts would allocate each pass).
    if (worker_->snapshot.revision == seen_revision_) return false;
    snapshot = worker_->snapshot;
  }
  seen_revision_ = snapshot.revision;
  ports_ = std::move(snapshot.ports);
  operations_ = snapshot.operations;
  busy_ = snapshot.busy;
  if (snapshot.served_epoch == epoch_) {
    status_ = std::move(snapshot.status);
    connected_ = std::move(snapshot.connected);
  }
  // Compares for a difference, so two losses between polls give a single true.
  if (snapshot.disconnects == seen_disconnects_) return false;
  seen_disconnects_ = snapshot.disconnects;
  midi_activity_ = 0;
  ring_->discard_pending();
  return true;
}

void MidiInputController::drain(midi::MidiDrainResult& out) noexcept {
  midi::drain_midi_ring(*ring_, generation_->load(std::memory_order_acquire), last_timestamp_, midi_activity_, out);
}

}  // namespace corvina::app
