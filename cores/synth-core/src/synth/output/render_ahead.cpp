/*
 * Renders audio on a worker thread some blocks before it is needed and hands it to the device
 * callback through a single-producer, single-consumer ring. Each frame carries its absolute index,
 * and the two sides steer by two shared counters: how far the worker has produced and where the
 * consumer stands. The consumer moves on by the full callback length even when frames are missing,
 * so late audio is dropped and not played out of place. Starting waits until the first stretch is
 * ready or the worker fails; stopping raises a flag and joins. Without a configuration the
 * callback drives the renderer directly.
 */
#include "synth/output/render_ahead.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "sync/saturating.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {

// The worker polls at this pace when it is far enough ahead or the ring is full, so a stop request
// can go unseen for about one nap.
constexpr auto kWorkerNap = std::chrono::microseconds(250);
constexpr auto kPrepareDeadline = std::chrono::seconds(5);
// Shares an int field with the RenderAheadCode values, so no code may ever be -1.
constexpr int kResultStopped = -1;

struct WorkerResult {
  int code = kResultStopped;  // a RenderAheadCode, or stopped
  std::uint64_t completed = 0;
  std::uint64_t requested = 0;
};

// Carries the renderer into the thread. The result has its own shared pointer, so the starter can
// still read it after this bundle has been released.
struct WorkerStart {
  std::unique_ptr<OutputRenderer> renderer;
  std::shared_ptr<RenderAheadShared> shared;
  std::shared_ptr<WorkerResult> result;
  std::uint64_t block_frames = 0;
  std::uint64_t ahead_blocks = 0;
};

RenderAheadSetupError setup_error(RenderAheadCode code) {
  RenderAheadSetupError e;
  e.error.code = code;
  return e;
}

bool stop_requested(const RenderAheadShared& s) noexcept {
  return s.stop_requested.load(std::memory_order_acquire) != 0;
}

// Moves ready from 0 (waiting) to 2 (closed). The compare-exchange keeps a 1 that was already
// published, so a worker ending later does not take back its prepared signal.
void close_ready(RenderAheadShared& s) noexcept {
  std::uint8_t waiting = 0;
  s.ready.compare_exchange_strong(waiting, 2, std::memory_order_acq_rel);
}

struct BlockResult {
  std::uint64_t completed = 0;
  bool error = false;
};

// Frames the callback had to leave silent, or a failed feed: what the
// recorder took is no longer what was heard.
bool feed_lost_frames(const RenderAheadShared& s) noexcept {
  return s.missing_frames.load(std::memory_order_relaxed) != 0 ||
         s.current_status() == RenderAheadStatus::Failed;
}

// The worker's render call; an instrument's exception passes through to the
// worker's body.
BlockResult render_ahead_block(OutputRenderer& renderer, RenderAheadShared& s, std::span<float> left,
                               std::span<float> right) {
  // Checked on both sides of the render because the callback runs meanwhile and may miss frames
  // during it.
  if (feed_lost_frames(s)) renderer.note_recorder_flags(recorder_flag::kRefused);
  const RenderOutcome outcome = renderer.render_ahead_block(left, right);
  if (feed_lost_frames(s)) renderer.note_recorder_flags(recorder_flag::kRefused);
  return {outcome.completed_frames, outcome.kind != RenderOutcome::Kind::Completed};
}

// Keeps production at most `ahead` frames past the consumer. With blocks of 512 and 3 ahead, the
// worker renders up to frame 1536 and then signals that it is prepared. Once the consumer has read
// 100 frames the limit is 1636, and the next render asks for just 100.
WorkerResult source_loop(OutputRenderer& renderer, RenderAheadShared& s, std::uint64_t block_frames,
                         std::uint64_t ahead_blocks) {
  std::vector<float> left(block_frames), right(block_frames);
  std::vector<RenderAheadFrame> staging(block_frames);
  const std::uint64_t ahead = sync::sat_mul(block_frames, ahead_blocks);
  bool signalled = false;
  // The status is stored before ready is closed, so a starter that sees the 2 also sees the
  // failure.
  auto fail = [&s](WorkerResult r) {
    s.status.store(static_cast<std::uint8_t>(RenderAheadStatus::Failed), std::memory_order_release);
    close_ready(s);
    return r;
  };
  for (;;) {
    if (stop_requested(s)) return {};
    // A relaxed load is enough, as the worker reads back its own store.
    const std::uint64_t produced = s.produced.load(std::memory_order_relaxed);
    const std::uint64_t limit = sync::sat_add(s.consumer_position.load(std::memory_order_acquire), ahead);
    if (produced >= limit) {
      // Signalled once, the first time the full distance is reached. The status goes first, so
      // whoever acquires ready as 1 also sees Prepared.
      if (!signalled) {
        signalled = true;
        s.status.store(static_cast<std::uint8_t>(RenderAheadStatus::Prepared), std::memory_order_release);
        s.ready.store(1, std::memory_order_release);
      }
      std::this_thread::sleep_for(kWorkerNap);
      continue;
    }
    const std::uint64_t n = std::min(block_frames, limit - produced);
    const auto started = std::chrono::steady_clock::now();
    const BlockResult block = render_ahead_block(renderer, s, std::span<float>(left).first(n),
                                                 std::span<float>(right).first(n));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    s.last_render_us.store(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                           std::memory_order_relaxed);
    // Must come before the copy: a count above n could run past the end of the block buffers.
    if (block.completed > n) {
      return fail(WorkerResult{static_cast<int>(RenderAheadCode::CompletedMismatch), block.completed, n});
    }
    const std::uint64_t completed = block.completed;
    // Frames are stamped with their absolute index, which lets the consumer tell late frames from
    // missing ones.
    for (std::uint64_t i = 0; i < completed; ++i) staging[i] = {produced + i, left[i], right[i]};

    std::uint64_t next = 0;
    for (;;) {
      const std::uint64_t position = s.consumer_position.load(std::memory_order_acquire);
      const std::uint64_t at = produced + next;
      // The consumer may have moved past frames while they were rendered. With 512 frames produced
      // from 1000 and the consumer at 1100, the first 100 are counted late and skipped, and the
      // push starts at frame 1100. The check repeats on each pass, since waiting for room makes
      // more frames late.
      if (position > at) {
        const std::uint64_t passed = std::min(position - at, completed - next);
        s.late_frames.fetch_add(passed, std::memory_order_relaxed);
        next += passed;
      }
      if (next == completed) break;
      {
        sync::SpscRing<RenderAheadFrame>::ProducerTurn turn(*s.ring);
        // The rest of the block goes in with one commit or not at all; without room the turn ends
        // before the nap, so it is not held while sleeping.
        if (turn.has_room(completed - next)) {
          for (std::uint64_t i = next; i < completed; ++i) turn.slot(i - next) = staging[i];
          turn.commit(completed - next);
          next = completed;
        }
      }
      if (next == completed || stop_requested(s)) break;
      std::this_thread::sleep_for(kWorkerNap);
    }
    const std::uint64_t now_produced = sync::sat_add(produced, completed);
    // Advances by the completed frames whether they were pushed or skipped as late, so the next
    // block's indices follow on without a hole.
    s.produced.store(now_produced, std::memory_order_release);
    // Tested after the push, so the frames rendered before a refusal still reach the consumer.
    if (completed != n || block.error) return fail(WorkerResult{static_cast<int>(RenderAheadCode::SourceRefused), 0, 0});
    // The addition saturates, so reaching the maximum means that no further index can be given
    // out.
    if (now_produced == std::numeric_limits<std::uint64_t>::max()) {
      if (stop_requested(s)) return {};
      return fail(WorkerResult{static_cast<int>(RenderAheadCode::ClockExhausted), 0, 0});
    }
  }
}

void worker_main(const std::shared_ptr<WorkerStart>& start) {
  // Held by a local so that the renderer is destroyed on the worker thread, also when an exception
  // unwinds this function.
  std::unique_ptr<OutputRenderer> renderer = std::move(start->renderer);
  RenderAheadShared& s = *start->shared;
  const WorkerResult result = source_loop(*renderer, s, start->block_frames, start->ahead_blocks);
  *start->result = result;
  if (result.code != kResultStopped) {
    s.status.store(static_cast<std::uint8_t>(RenderAheadStatus::Failed), std::memory_order_release);
  }
  // Last chance to mark the recorder, which goes away with the renderer on the next line.
  if (feed_lost_frames(s)) renderer->note_recorder_flags(recorder_flag::kRefused);
  renderer.reset();
  // The final status follows the renderer's destruction, so a Stopped status means that the
  // renderer is already gone.
  s.status.store(static_cast<std::uint8_t>(result.code == kResultStopped ? RenderAheadStatus::Stopped
                                                                          : RenderAheadStatus::Failed),
                 std::memory_order_release);
  // Ends the starter's wait when the worker stops before it was prepared; changes nothing once
  // ready has left 0.
  close_ready(s);
}

}  // namespace

std::string RenderAheadError::text() const {
  switch (code) {
    case RenderAheadCode::InvalidConfig: return "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks";
    case RenderAheadCode::SpawnFailed: return sync::fill("could not create render-ahead worker: {}", os_error);
    case RenderAheadCode::PrepareTimeout:
      return "render-ahead worker did not prepare its initial audio within five seconds";
    case RenderAheadCode::StoppedBeforePrepared: return "render-ahead worker stopped before preparing its initial audio";
    case RenderAheadCode::Panicked: return "render-ahead source panicked";
    case RenderAheadCode::SourceRefused: return "render-ahead source refused the remaining audio";
    case RenderAheadCode::CompletedMismatch:
      return sync::fill("render-ahead source reported {} completed frames for {} requested frames", completed,
                        requested);
    case RenderAheadCode::ClockExhausted: return "render-ahead absolute frame clock is exhausted";
  }
  return "render-ahead error";
}

std::string RenderAheadSetupError::text() const {
  if (voice_workers) return "render-ahead voice workers require offline-parallel";
  return error.text();
}

// The ranges are tested first, so a configuration wrong in both ways reports InvalidConfig and not
// the voice-worker error.
std::expected<void, RenderAheadSetupError> validate_render_ahead(const RenderAheadConfig& config) {
  if (config.block_frames < 1 || config.block_frames > 4096 || config.ahead_blocks < 2 || config.ahead_blocks > 16) {
    return std::unexpected(setup_error(RenderAheadCode::InvalidConfig));
  }
  if (config.voice_workers) return std::unexpected(RenderAheadSetupError{true, RenderAheadError{}});
  return {};
}

RenderAheadConsumer::RenderAheadConsumer(std::shared_ptr<RenderAheadShared> shared,
                                         std::optional<FrameClockPublisher> clock,
                                         std::optional<FrameClockInstant> estimate)
    : shared_(std::move(shared)), pending_estimate_(estimate) {
  if (clock) clock_.emplace(std::move(*clock));
}

// Fills one callback from the ring without waiting. Records left in local_ stay there between
// calls, tracked by cursor_ and fill_.
void RenderAheadConsumer::read(std::span<float> left, std::span<float> right) noexcept {
  const std::optional<FrameClockInstant> estimate = std::exchange(pending_estimate_, {});
  const std::uint64_t count = std::min(left.size(), right.size());
  // Published before any frame is read, with the position of the call's first frame, so the anchor
  // follows what the device plays and not what the worker has rendered.
  if (clock_) (void)clock_->publish_anchor(position_, count, std::chrono::steady_clock::now(), estimate);
  // Silence goes in first, so gaps and an early exit need no further writes.
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  if (count == 0) return;

  RenderAheadShared& s = *shared_;
  // Limits how many records one call may take, so a worker refilling the ring cannot keep the
  // callback looping over stale frames. For 256 frames and a capacity of 2048 the limit is 2304.
  std::uint64_t budget = sync::sat_add(count, s.ring->capacity());
  std::uint64_t out = 0;
  std::uint64_t written = 0;
  std::uint64_t stale = 0;
  std::uint64_t expected = position_;
  while (out < count) {
    if (cursor_ == fill_) {
      if (budget == 0) break;
      sync::SpscRing<RenderAheadFrame>::ConsumerTurn turn(*s.ring);
      if (!turn.held()) break;
      const std::uint64_t k = std::min<std::uint64_t>({turn.available(), budget, local_.size()});
      for (std::uint64_t i = 0; i < k; ++i) local_[i] = turn.slot(i);
      turn.consume(k);
      budget -= k;
      cursor_ = 0;
      fill_ = static_cast<std::size_t>(k);
      if (k == 0) break;
    }
    const RenderAheadFrame& r = local_[cursor_];
    // The time of this frame has passed, so it is dropped without using an output slot.
    if (r.index < expected) {
      ++stale;
      ++cursor_;
    } else if (r.index == expected) {
      left[out] = r.left;
      right[out] = r.right;
      ++out;
      ++written;
      ++expected;
      ++cursor_;
    } else {
      // Frames are missing before this record: leave them silent.
      const std::uint64_t gap = std::min(count - out, r.index - expected);
      out += gap;
      expected += gap;
    }
  }
  // Moves by the whole count even after an underrun, which keeps frame indices tied to device
  // time. The store tells the worker both how far it may render and which frames are now late.
  position_ = sync::sat_add(position_, count);
  s.consumer_position.store(position_, std::memory_order_release);
  if (written < count) {
    s.missing_frames.fetch_add(count - written, std::memory_order_relaxed);
    s.underrun_calls.fetch_add(1, std::memory_order_relaxed);
  }
  // Both threads add to this counter, the worker for frames it never pushed and the consumer for
  // those it dropped, hence the atomic add.
  if (stale != 0) s.late_frames.fetch_add(stale, std::memory_order_relaxed);
}

// Can be called again: a finished join leaves the thread unjoinable, and an object without shared
// state returns at once.
void RenderAhead::stop_and_join() {
  if (!shared_) return;
  request_stop();
  if (worker_.joinable()) worker_.join();
}

OutputFeed::~OutputFeed() {
  if (auto* ahead = std::get_if<Ahead>(&feed_)) {
    // The worker is joined before the consumer goes, so it has ended by the time the frame clock
    // disconnects.
    if (ahead->worker) ahead->worker->stop_and_join();
    ahead->consumer.reset();  // its frame clock publisher disconnects
  }
}

// Gives null in render-ahead mode, where the worker thread owns the renderer.
OutputRenderer* OutputFeed::renderer() noexcept {
  auto* direct = std::get_if<Direct>(&feed_);
  return direct ? direct->renderer.get() : nullptr;
}

std::shared_ptr<RenderAheadShared> OutputFeed::render_ahead_state() const noexcept {
  const auto* ahead = std::get_if<Ahead>(&feed_);
  return ahead && ahead->worker ? ahead->worker->shared() : nullptr;
}

void OutputFeed::set_driver_estimate(std::optional<FrameClockInstant> estimate) noexcept {
  if (auto* direct = std::get_if<Direct>(&feed_)) {
    if (direct->renderer) direct->renderer->set_driver_estimate(estimate);
  } else if (auto* ahead = std::get_if<Ahead>(&feed_)) {
    if (ahead->consumer) ahead->consumer->set_driver_estimate(estimate);
  }
}

void OutputFeed::render_callback(std::span<float> left, std::span<float> right) noexcept {
  if (auto* ahead = std::get_if<Ahead>(&feed_)) {
    if (ahead->consumer) {
      ahead->consumer->read(left, right);
      return;
    }
  }
  std::uint64_t completed = 0;
  auto* direct = std::get_if<Direct>(&feed_);
  if (direct && direct->renderer) {
    const RenderOutcome outcome = direct->renderer->render(left, right);
    completed = outcome.completed_frames;
    // A refusal that still filled the buffer is not flagged here; only one that leaves silence is.
    if (outcome.kind != RenderOutcome::Kind::Completed && completed < std::min(left.size(), right.size())) {
      direct->renderer->note_recorder_flags(recorder_flag::kRefused);
    }
  }
  // Silences everything past the completed frames, which is the whole buffer when there is no
  // renderer. It also covers the tail of the longer channel: with 512 left, 480 right and 480
  // completed, the last 32 left samples become zero.
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(completed, left.size())), left.end(),
            0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(completed, right.size())),
            right.end(), 0.0f);
}

std::expected<OutputFeed, RenderAheadSetupError> start_render_ahead(OutputRenderer renderer,
                                                                    const std::optional<RenderAheadConfig>& config) {
  if (!config) return OutputFeed(OutputFeed::Direct{std::make_unique<OutputRenderer>(std::move(renderer))});
  if (auto valid = validate_render_ahead(*config); !valid) return std::unexpected(valid.error());

  // Taken out before the renderer moves to the worker; otherwise the anchors would be published at
  // render time and not by the callback.
  std::optional<FrameClockPublisher> clock = renderer.take_frame_clock();
  const std::optional<FrameClockInstant> estimate = renderer.take_driver_estimate();
  auto shared = std::make_shared<RenderAheadShared>(
      sync::spsc_capacity(sync::sat_mul(config->block_frames, config->ahead_blocks)));
  auto consumer = std::make_unique<RenderAheadConsumer>(shared, std::move(clock), estimate);

  auto start = std::make_shared<WorkerStart>();
  start->renderer = std::make_unique<OutputRenderer>(std::move(renderer));
  start->shared = shared;
  start->result = std::make_shared<WorkerResult>();
  start->block_frames = config->block_frames;
  start->ahead_blocks = config->ahead_blocks;
  // Kept separately because the starter drops its reference to the bundle below, yet needs the
  // result after the join.
  const std::shared_ptr<WorkerResult> result = start->result;

  auto spawned = sync::NamedThread::spawn("audio-render-ahead", [start]() mutable {
    // A reference of its own, since the bundle is released in the handler before the failure is
    // published.
    const std::shared_ptr<RenderAheadShared> state = start->shared;
    try {
      worker_main(start);
    } catch (...) {
      // The renderer is gone with the unwound frame. Publish the failure
      // (a starter still waiting sees the channel close and joins), then let
      // the thread record the exception, which reads as "panicked".
      start.reset();
      state->status.store(static_cast<std::uint8_t>(RenderAheadStatus::Failed), std::memory_order_release);
      close_ready(*state);
      throw;
    }
    start.reset();
  });
  if (!spawned) {
    return std::unexpected(RenderAheadSetupError{false, RenderAheadError{RenderAheadCode::SpawnFailed, spawned.error(), 0, 0}});
  }
  start.reset();
  sync::NamedThread worker = std::move(*spawned);

  const auto deadline = std::chrono::steady_clock::now() + kPrepareDeadline;
  for (;;) {
    const std::uint8_t ready = shared->ready.load(std::memory_order_acquire);
    // Tested before the deadline, so a worker that becomes ready at the last moment still counts
    // as started.
    if (ready == 1) {
      return OutputFeed(OutputFeed::Ahead{std::move(consumer), std::make_unique<RenderAhead>(shared, std::move(worker))});
    }
    if (ready == 2) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      shared->stop_requested.store(1, std::memory_order_release);
      // Detached because a join could wait on a render call that does not return. The thread's own
      // shared pointers keep the state alive until it sees the stop flag.
      worker.detach();
      return std::unexpected(setup_error(RenderAheadCode::PrepareTimeout));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  shared->stop_requested.store(1, std::memory_order_release);
  // The result is a plain struct without atomics, so it may be read only after this join.
  worker.join();
  const sync::ThreadEnd end = worker.end();
  // Checked before the result, which keeps its initial stopped code when an exception cut the
  // worker short and would be reported as a plain stop.
  if (end == sync::ThreadEnd::Exception || end == sync::ThreadEnd::Fatal) {
    shared->status.store(static_cast<std::uint8_t>(RenderAheadStatus::Failed), std::memory_order_release);
    return std::unexpected(setup_error(RenderAheadCode::Panicked));
  }
  if (result->code == kResultStopped) {
    return std::unexpected(setup_error(RenderAheadCode::StoppedBeforePrepared));
  }
  RenderAheadError e;
  e.code = static_cast<RenderAheadCode>(result->code);
  e.completed = result->completed;
  e.requested = result->requested;
  return std::unexpected(RenderAheadSetupError{false, e});
}

}  // namespace corvina::synth
