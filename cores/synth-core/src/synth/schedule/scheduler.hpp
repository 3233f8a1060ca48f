#pragma once
// The audio side of the schedule channel: once per render call it moves new
// records from the ring into a pending heap, selects those due within the
// call, hands them to the render loop as an ordered event list, commits what
// the loop applied (settling receipts), returns the rest to the heap and
// advances the host clock. Everything is allocated when the channel is built;
// a call never allocates, locks or waits.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "sync/fatal.hpp"
#include "synth/instrument/commands.hpp"
#include "synth/instrument/render_outcome.hpp"
#include "synth/schedule/schedule_channel.hpp"

namespace corvina::synth {

class PerformanceRecorder;
class SourceProgramOutput;

// Binary min-heap of records by (frame, sequence) in fixed storage.
class PendingHeap {
 public:
  explicit PendingHeap(std::uint64_t capacity)
      : capacity_(capacity), records_(std::make_unique<ScheduleRecord[]>(capacity)) {}

  std::uint64_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  const ScheduleRecord& top() const noexcept { return records_[0]; }
  const ScheduleRecord& at(std::uint64_t i) const noexcept { return records_[i]; }

  // Pushing into a full heap is a broken invariant.
  void push(const ScheduleRecord& record) noexcept;
  std::optional<ScheduleRecord> pop() noexcept { return remove_at(0); }
  std::optional<ScheduleRecord> remove_at(std::uint64_t index) noexcept;
  void clear() noexcept { len_ = 0; }

  // Inspects up to min(limit, 2 x size) records, alternating between the
  // root and a round-robin position, and removes gated records whose
  // generation is below the snapshot, passing each to `drop`. Returns the
  // number of steps.
  template <class Drop>
  std::uint64_t retire_superseded(std::uint64_t& cursor, std::uint64_t limit,
                                  std::span<const std::uint64_t, kGateSlots> gates, Drop&& drop) noexcept;

 private:
  void sift_up(std::uint64_t i) noexcept;
  void sift_down(std::uint64_t i) noexcept;

  const std::uint64_t capacity_;
  std::unique_ptr<ScheduleRecord[]> records_;
  std::uint64_t len_ = 0;
  bool probe_ = true;
};

// What the scheduler needs to know of a render loop outcome.
struct LoopResult {
  bool invalid_events = false;
  bool completed = false;
  std::uint64_t committed_events = 0;
  std::uint64_t completed_frames = 0;
};

class ScheduleReceiver {
 public:
  explicit ScheduleReceiver(std::shared_ptr<ScheduleChannelState> state);
  ScheduleReceiver(ScheduleReceiver&&) noexcept = default;
  ~ScheduleReceiver();

  // Steps of a render call, in order. audio thread; no alloc, no lock.
  void receive(std::uint64_t epoch) noexcept;
  std::uint64_t select_due(std::uint64_t horizon, std::uint64_t frames, std::uint64_t room) noexcept;

  std::uint64_t host_clock() const noexcept { return host_clock_; }
  std::uint64_t committed() const noexcept { return committed_; }
  std::uint64_t late() const noexcept { return late_; }
  std::uint64_t dropped() const noexcept { return dropped_; }
  const PendingHeap& pending() const noexcept { return *pending_; }
  std::optional<std::uint64_t> last_received() const noexcept { return last_received_; }
  bool holds_record() const noexcept { return held_.has_value(); }
  std::span<const ScheduledEvent> events(std::uint64_t count) const noexcept {
    return {buffers_->events.data(), static_cast<std::size_t>(count)};
  }
  // The scheduled and source events of a call with source programs.
  std::span<const ScheduledEvent> merged(std::uint64_t count) const noexcept {
    return {buffers_->merged.data(), static_cast<std::size_t>(count)};
  }
  bool from_source(std::uint64_t i) const noexcept { return buffers_->source_flags[i] != 0; }
  const ScheduleChannelState& channel() const noexcept { return *state_; }

 private:
  friend class Scheduler;
  struct Buffers {
    std::array<ScheduledEvent, kCallbackEventBudget> events;
    std::array<ScheduledEvent, kCallbackEventBudget> merged;
    std::array<ScheduleRecord, kCallbackEventBudget> selected;
    std::array<std::uint8_t, kCallbackEventBudget> source_flags;
    std::array<std::uint64_t, kGateSlots> gate_snapshot;
  };

  void drop_record(const ScheduleRecord& record) noexcept;
  bool superseded(const ScheduleRecord& record) const noexcept;
  void publish_statistics() noexcept;

  std::shared_ptr<ScheduleChannelState> state_;
  std::unique_ptr<PendingHeap> pending_;
  std::unique_ptr<Buffers> buffers_;
  std::optional<std::uint64_t> last_received_;
  std::optional<ScheduleRecord> held_;
  std::uint64_t receipt_cursor_ = 0;
  std::uint64_t retire_cursor_ = 0;
  std::uint64_t host_clock_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t committed_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t dropped_ = 0;
};

// The render outcome of a call the source programs refused.
RenderOutcome source_refusal(std::uint8_t reason, const SourceProgramOutput& sources,
                             std::uint64_t completed_frames) noexcept;

struct ScheduleChannelParts {
  ScheduleSender sender;
  ScheduleReceiver receiver;
};

// control thread; allocates everything both halves use. The capacity setting
// follows the command ring: 0 gives 1024, else 2..16384 rounded up to a power
// of two.
ScheduleChannelParts make_schedule_channel(std::uint64_t capacity_setting);

class Scheduler {
 public:
  struct Call {
    std::uint64_t start = 0;
    std::uint64_t frames = 0;
    std::uint64_t count = 0;
  };
  // One render call through `render_loop`, which is given the selected
  // events and returns the loop's outcome; `view` reads that outcome. With a
  // recorder the loop records what it applies and the call keeps the
  // recorder's clock continuous.
  // audio thread; no alloc, no lock. Throws only what the render loop throws.
  template <class RenderLoop, class View>
  static auto render(ScheduleReceiver& rx, std::span<float> left, std::span<float> right, std::uint64_t room,
                     PerformanceRecorder* recorder, RenderLoop&& render_loop, View&& view) {
    const Call call = begin(rx, left, right, room);
    auto outcome = render_loop(left, right, rx.events(call.count));
    const LoopResult result = view(outcome);
    finish(rx, call, result);
    account_recorder(recorder, call.start, result.completed_frames);
    return outcome;
  }
  static void account_recorder(PerformanceRecorder* recorder, std::uint64_t start,
                               std::uint64_t completed) noexcept;

  // The same call with source programs: the call's source event block is
  // merged in (scheduled events first on equal offsets), scheduled input
  // that touches a reserved track refuses the call, and the program's cursor
  // is committed over what was rendered.
  // audio thread; no alloc, no lock. Throws only what the render loop throws.
  template <class RenderLoop>
  static RenderOutcome render_with_sources(ScheduleReceiver& rx, std::span<float> left, std::span<float> right,
                                           std::uint64_t room, PerformanceRecorder* recorder,
                                           SourceProgramOutput& sources, RenderLoop&& render_loop) {
    const SourceCall call = begin_with_sources(rx, left, right, room, sources);
    if (call.refused) return refuse_with_sources(call, sources, recorder);
    const RenderOutcome outcome = render_loop(left, right, rx.merged(call.total));
    return finish_with_sources(rx, call, outcome, sources, recorder);
  }

  struct SourceCall {
    Call call;
    std::uint64_t source_count = 0;
    std::uint64_t total = 0;
    std::optional<std::uint8_t> refused;
  };
  static SourceCall begin_with_sources(ScheduleReceiver& rx, std::span<float> left, std::span<float> right,
                                       std::uint64_t room, SourceProgramOutput& sources) noexcept;
  static RenderOutcome refuse_with_sources(const SourceCall& call, const SourceProgramOutput& sources,
                                           PerformanceRecorder* recorder) noexcept;
  static RenderOutcome finish_with_sources(ScheduleReceiver& rx, const SourceCall& call, RenderOutcome outcome,
                                           SourceProgramOutput& sources, PerformanceRecorder* recorder) noexcept;

  // Steps before the render loop: receive, retire superseded records,
  // select what is due.
  static Call begin(ScheduleReceiver& rx, std::span<float> left, std::span<float> right,
                    std::uint64_t room) noexcept;
  // Steps after it: checks, receipts, in-flight count, heap, clock, statistics.
  static void finish(ScheduleReceiver& rx, const Call& call, const LoopResult& result) noexcept;

 private:
  // Steps 1 to 4 of every call: the start, receiving, retiring, the frames.
  static Call receive_and_retire(ScheduleReceiver& rx, std::span<float> left, std::span<float> right) noexcept;
  static void check_outcome(const Call& call, std::uint64_t total, const LoopResult& result) noexcept;
  static void settle_committed(ScheduleReceiver& rx, const Call& call, std::uint64_t committed) noexcept;
  static void requeue_and_advance(ScheduleReceiver& rx, const Call& call, std::uint64_t committed,
                                  std::uint64_t completed_frames) noexcept;
};

template <class Drop>
std::uint64_t PendingHeap::retire_superseded(std::uint64_t& cursor, std::uint64_t limit,
                                             std::span<const std::uint64_t, kGateSlots> gates,
                                             Drop&& drop) noexcept {
  const std::uint64_t step_limit = std::min(limit, 2 * len_);
  std::uint64_t steps = 0;
  while (len_ != 0 && steps < step_limit) {
    const std::uint64_t index = cursor % len_;
    std::uint64_t inspect;
    if (probe_) {
      inspect = 0;
      cursor = index;
    } else {
      inspect = index;
      cursor = index + 1;
    }
    probe_ = !probe_;
    ++steps;
    const ScheduleRecord& r = records_[inspect];
    if (r.gate && r.gate->generation < gates[r.gate->slot]) {
      std::optional<ScheduleRecord> removed = remove_at(inspect);
      sync::ensure(removed.has_value(), "known heap member");
      drop(*removed);
      if (inspect == 0) probe_ = true;
    }
  }
  return steps;
}

}  // namespace corvina::synth
