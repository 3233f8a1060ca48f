/*
 * Turns queued schedule records into the ordered events of one audio call and accounts for what
 * the engine did with them. begin or begin_with_sources drains the ring into a heap ordered by
 * frame and sequence and pops the groups that are due; finish or finish_with_sources then settles
 * receipts, puts uncommitted records back and advances the host clock. The selection sits in the
 * receiver's buffers between the two steps, so a call that was not refused must be finished before
 * the next one begins. A call refused at its start leaves the clock where it was.
 */
#include "synth/schedule/scheduler.hpp"

#include <algorithm>

#include "sync/saturating.hpp"
#include "synth/engine/performance_recorder.hpp"
#include "synth/source_program/source_program.hpp"

namespace corvina::synth {

using sync::ensure;

void PendingHeap::push(const ScheduleRecord& record) noexcept {
  ensure(len_ < capacity_, "pending schedule heap has room");
  records_[len_] = record;
  sift_up(len_);
  ++len_;
}

std::optional<ScheduleRecord> PendingHeap::remove_at(std::uint64_t index) noexcept {
  if (index >= len_) return std::nullopt;
  ScheduleRecord taken = records_[index];
  --len_;
  if (index != len_) {
    records_[index] = records_[len_];
    // The last record may come from another subtree, so it can belong above or below the gap. In a
    // heap of frames 1, 10, 2, 11, 12, 3, 4, removing index 3 puts 4 under parent 10, and it has
    // to rise.
    if (index > 0 && schedule_before(records_[index], records_[(index - 1) / 2])) sift_up(index);
    else sift_down(index);
  }
  return taken;
}

void PendingHeap::sift_up(std::uint64_t i) noexcept {
  while (i > 0) {
    const std::uint64_t parent = (i - 1) / 2;
    if (!schedule_before(records_[i], records_[parent])) break;
    std::swap(records_[i], records_[parent]);
    i = parent;
  }
}

void PendingHeap::sift_down(std::uint64_t i) noexcept {
  for (;;) {
    const std::uint64_t left = 2 * i + 1;
    if (left >= len_) break;
    std::uint64_t child = left;
    if (left + 1 < len_ && schedule_before(records_[left + 1], records_[left])) child = left + 1;
    if (!schedule_before(records_[child], records_[i])) break;
    std::swap(records_[i], records_[child]);
    i = child;
  }
}

ScheduleReceiver::ScheduleReceiver(std::shared_ptr<ScheduleChannelState> state)
    : state_(std::move(state)),
      pending_(std::make_unique<PendingHeap>(state_->capacity())),
      buffers_(std::make_unique<Buffers>()) {
  buffers_->gate_snapshot.fill(0);
  buffers_->source_flags.fill(0);
}

ScheduleReceiver::~ScheduleReceiver() {
  if (state_) state_->receiver_closed_.store(1, std::memory_order_release);
}

bool ScheduleReceiver::superseded(const ScheduleRecord& r) const noexcept {
  return r.gate && r.gate->generation < buffers_->gate_snapshot[r.gate->slot];
}

// The caller must already have taken the record out of the ring or heap; this only gives its
// in-flight place back to the sender, counts the drop and closes the receipt with frame 0.
void ScheduleReceiver::drop_record(const ScheduleRecord& r) noexcept {
  state_->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  dropped_ = sync::sat_add<std::uint64_t>(dropped_, 1);
  if (r.receipt) state_->receipts_.at(r.receipt->index).settle(r.receipt->sequence, 0, ReceiptStatus::Dropped);
}

void ScheduleReceiver::receive(std::uint64_t epoch) noexcept {
  ScheduleChannelState& s = *state_;
  const std::uint64_t gate_count = s.gate_count_.load(std::memory_order_acquire);
  ensure(gate_count <= kGateSlots, "schedule gate count within the gate table");
  for (std::uint64_t i = 0; i < gate_count; ++i) {
    buffers_->gate_snapshot[i] = s.gates_[i].load(std::memory_order_acquire);
  }
  if (epoch != epoch_) {
    // Discarded heap records give back their in-flight places in bulk. Their receipts are left to
    // sweep, which recognises them by their older epoch and may need several calls. Clearing
    // last_received_ keeps an old sequence from making a new group look complete.
    const std::uint64_t discarded = pending_->size();
    pending_->clear();
    s.in_flight_.fetch_sub(discarded, std::memory_order_acq_rel);
    dropped_ = sync::sat_add(dropped_, discarded);
    epoch_ = epoch;
    last_received_.reset();
  }
  s.receipts_.sweep(receipt_cursor_, epoch_, buffers_->gate_snapshot);

  for (int taken = 0; taken < 256; ++taken) {
    ScheduleRecord r;
    // The held record is older than anything in the ring, so it goes first and is judged again
    // with this call's epoch and gates.
    if (held_) {
      r = *held_;
      held_.reset();
    } else if (s.try_take(r) != ScheduleChannelState::Take::Record) {
      break;
    }
    const std::uint64_t snapshot = r.gate ? buffers_->gate_snapshot[r.gate->slot] : 0;
    // The record is ahead of the epoch or gate value loaded for this call. Holding it and stopping
    // keeps later records behind it: with a snapshot of 3, generation 4 is held, 3 is queued and 2
    // is dropped.
    if (r.epoch > epoch_ || (r.gate && r.gate->generation > snapshot)) {
      held_ = r;
      break;
    }
    if (r.epoch < epoch_ || (r.gate && r.gate->generation < snapshot)) {
      drop_record(r);
      continue;
    }
    pending_->push(r);
    last_received_ = r.sequence;
  }
}

std::uint64_t ScheduleReceiver::select_due(std::uint64_t horizon, std::uint64_t frames,
                                           std::uint64_t room) noexcept {
  std::uint64_t i = 0;
  if (room == 0) return 0;
  while (!pending_->empty()) {
    const ScheduleRecord& head = pending_->top();
    const std::uint64_t length = head.group_length;
    ensure(length >= 1, "schedule group heads carry a length of at least 1");
    if (head.frame > horizon) break;
    if (superseded(head)) break;
    // A group that does not fit waits whole for a later call instead of being split. The
    // subtraction cannot wrap, because i never exceeds room.
    if (length > room - i) break;
    if (!last_received_) break;
    // A group is complete once its last sequence has arrived: a head with sequence 10 and length 3
    // waits for 12. This relies on sequences arriving in increasing order.
    if (*last_received_ < sync::sat_add(head.sequence, length - 1)) break;
    for (std::uint64_t g = 0; g < length; ++g) {
      std::optional<ScheduleRecord> r = pending_->pop();
      ensure(r.has_value(), "complete received group");
      ensure(i < kCallbackEventBudget, "scheduled selection within the callback event budget");
      buffers_->events[i].command = r->command;
      // Late records land at 0 and the horizon itself at frames: with host_clock_ 1000 and 256
      // frames, frame 990 gives 0, 1100 gives 100 and 1256 gives 256.
      buffers_->events[i].offset = std::min(sync::sat_sub(r->frame, host_clock_), frames);
      buffers_->selected[i] = *r;
      ++i;
    }
    if (i == room) break;
  }
  return i;
}

void ScheduleReceiver::publish_statistics() noexcept {
  ScheduleStatistics& st = *state_->statistics_;
  st.epoch.store(epoch_, std::memory_order_relaxed);
  st.committed.store(committed_, std::memory_order_relaxed);
  st.late.store(late_, std::memory_order_relaxed);
  st.dropped.store(dropped_, std::memory_order_relaxed);
  // Stored last with release, so a reader that acquires host_clock sees the other counters at
  // least as new as this publication.
  st.host_clock.store(host_clock_, std::memory_order_release);
}

// Both halves share one state. A setting of 0 becomes 1024 and 20000 is cut to 16384 before
// spsc_capacity sizes the ring.
ScheduleChannelParts make_schedule_channel(std::uint64_t capacity_setting) {
  auto state = std::make_shared<ScheduleChannelState>(command_capacity::slots(capacity_setting));
  return ScheduleChannelParts{ScheduleSender(state), ScheduleReceiver(state)};
}

Scheduler::Call Scheduler::receive_and_retire(ScheduleReceiver& rx, std::span<float> left,
                                              std::span<float> right) noexcept {
  Call call;
  call.start = rx.host_clock_;
  rx.receive(rx.state_->current_epoch());
  // Needs the gate snapshot that receive has just refreshed, and must precede selection, since a
  // superseded record on top of the heap makes select_due stop.
  if (rx.state_->gate_count() != 0) {
    rx.pending_->retire_superseded(rx.retire_cursor_, 256, rx.buffers_->gate_snapshot,
                                   [&rx](const ScheduleRecord& r) { rx.drop_record(r); });
  }
  call.frames = std::min(left.size(), right.size());
  return call;
}

Scheduler::Call Scheduler::begin(ScheduleReceiver& rx, std::span<float> left, std::span<float> right,
                                 std::uint64_t room) noexcept {
  Call call = receive_and_retire(rx, left, right);
  const std::uint64_t horizon = sync::sat_add(call.start, call.frames);
  call.count = rx.select_due(horizon, call.frames, std::min<std::uint64_t>(room, kCallbackEventBudget));
  ensure(call.count <= kCallbackEventBudget, "scheduled selection within the callback event budget");
  return call;
}

void Scheduler::check_outcome(const Call& call, std::uint64_t total, const LoopResult& result) noexcept {
  ensure(!result.invalid_events, "scheduler emits ordered in-range host offsets");
  ensure(result.committed_events <= total && result.completed_frames <= call.frames,
         "assertion failed: committed <= count && outcome.completed_host_frames <= frames");
  if (result.completed) {
    ensure(result.committed_events == total, "assertion `left == right` failed: committed == count");
    ensure(result.completed_frames == call.frames,
           "assertion `left == right` failed: outcome.completed_host_frames == frames");
  }
}

void Scheduler::settle_committed(ScheduleReceiver& rx, const Call& call, std::uint64_t committed) noexcept {
  auto& selected = rx.buffers_->selected;
  // Records of one frame commit together or not at all: frames 100, 100, 140 allow 0, 2 or 3
  // commits, but not 1.
  if (committed > 0 && committed < call.count) {
    ensure(selected[committed - 1].frame != selected[committed].frame,
           "an external same-frame input boundary cannot partially commit");
  }
  for (std::uint64_t i = 0; i < committed; ++i) {
    const ScheduleRecord& r = selected[i];
    if (r.receipt) {
      // A late record reports the start of the call: with start 1000, frame 990 completes at 1000
      // and is counted in late_.
      const std::uint64_t at = call.start + std::min(sync::sat_sub(r.frame, call.start), call.frames);
      rx.state_->receipts_.at(r.receipt->index).settle(r.receipt->sequence, at, ReceiptStatus::Committed);
    }
    if (r.frame < call.start) rx.late_ = sync::sat_add<std::uint64_t>(rx.late_, 1);
  }
}

void Scheduler::requeue_and_advance(ScheduleReceiver& rx, const Call& call, std::uint64_t committed,
                                    std::uint64_t completed_frames) noexcept {
  // Only committed records free their in-flight places; the others stay counted while they return
  // to the heap.
  rx.state_->in_flight_.fetch_sub(committed, std::memory_order_acq_rel);
  for (std::uint64_t i = committed; i < call.count; ++i) rx.pending_->push(rx.buffers_->selected[i]);
  rx.committed_ = sync::sat_add(rx.committed_, committed);
  // The clock moves by the frames completed, so requeued records get fresh offsets: from start
  // 1000 with 100 completed it becomes 1100, and frame 1150 goes from offset 150 to 50.
  rx.host_clock_ = sync::sat_add(rx.host_clock_, completed_frames);
  rx.publish_statistics();
}

void Scheduler::finish(ScheduleReceiver& rx, const Call& call, const LoopResult& result) noexcept {
  check_outcome(call, call.count, result);
  const std::uint64_t committed = result.committed_events;
  auto& events = rx.buffers_->events;
  // For late records this is stricter than the frame test in settle_committed: at start 1000,
  // frames 990 and 995 both have offset 0, so they too must commit together.
  if (committed > 0 && committed < call.count) {
    ensure(events[committed - 1].offset != events[committed].offset,
           "an engine command boundary cannot partially commit");
  }
  settle_committed(rx, call, committed);
  requeue_and_advance(rx, call, committed, result.completed_frames);
}

Scheduler::SourceCall Scheduler::begin_with_sources(ScheduleReceiver& rx, std::span<float> left,
                                                    std::span<float> right, std::uint64_t room,
                                                    SourceProgramOutput& sources) noexcept {
  SourceCall sc;
  sc.call = receive_and_retire(rx, left, right);
  Call& call = sc.call;
  const std::uint64_t horizon = sync::sat_add(call.start, call.frames);

  const std::span<const SourceEvent> block =
      sources.block_pending() ? sources.block_events() : std::span<const SourceEvent>{};
  sc.source_count = block.size();
  ensure(sc.source_count <= kCallbackEventBudget, "source event block within the callback event budget");
  const std::uint64_t r = std::min<std::uint64_t>(room, kCallbackEventBudget);
  // Refusing before select_due means no selected record has to be put back.
  if (r < sc.source_count) {
    sc.refused = 0;
    return sc;
  }
  // Source events claim room first: with room for 10 and 4 source events, at most 6 records are
  // selected.
  call.count = rx.select_due(horizon, call.frames, r - sc.source_count);

  auto& selected = rx.buffers_->selected;
  bool touched = false;
  for (std::uint64_t i = 0; i < call.count && !touched; ++i) touched = sources.touches_reserved(selected[i].command);
  if (touched) {
    for (std::uint64_t i = 0; i < call.count;) {
      const std::uint64_t length = selected[i].group_length;
      ensure(length >= 1 && i + length <= call.count, "selected input group is complete");
      bool group_touches = false;
      // One touching command condemns its whole group, since dropping it alone would leave an
      // incomplete group; groups that touch nothing go back to the heap.
      for (std::uint64_t g = i; g < i + length; ++g) group_touches |= sources.touches_reserved(selected[g].command);
      for (std::uint64_t g = i; g < i + length; ++g) {
        if (group_touches) rx.drop_record(selected[g]);
        else rx.pending_->push(selected[g]);
      }
      i += length;
    }
    rx.publish_statistics();
    sources.port()->set_status(SourcePortStatus::ReservedTrack);
    sc.refused = 1;
    return sc;
  }

  // Merge by offset; a scheduled event comes before a source event at the
  // same offset.
  auto& events = rx.buffers_->events;
  auto& merged = rx.buffers_->merged;
  auto& flags = rx.buffers_->source_flags;
  std::uint64_t i = 0, j = 0, k = 0;
  while (i < call.count || j < sc.source_count) {
    // Testing j first keeps block[j] in range. Scheduled offsets 0, 64 and source offsets 64, 128
    // merge to 0, 64, 64, 128 with flags 0, 0, 1, 1. The result is ordered only if the block's own
    // offsets ascend.
    const bool take_scheduled = j == sc.source_count || (i < call.count && events[i].offset <= block[j].offset);
    if (take_scheduled) {
      merged[k] = events[i++];
      flags[k] = 0;
    } else {
      merged[k] = ScheduledEvent{block[j].command, block[j].offset};
      ++j;
      flags[k] = 1;
    }
    ++k;
  }
  sc.total = k;
  return sc;
}

RenderOutcome Scheduler::refuse_with_sources(const SourceCall& call, const SourceProgramOutput& sources,
                                             PerformanceRecorder* recorder) noexcept {
  RenderOutcome o = source_refusal(*call.refused, sources, 0);
  if (recorder) recorder->account_refusal(call.call.start);
  return o;
}

RenderOutcome Scheduler::finish_with_sources(ScheduleReceiver& rx, const SourceCall& sc, RenderOutcome outcome,
                                             SourceProgramOutput& sources, PerformanceRecorder* recorder) noexcept {
  const Call& call = sc.call;
  const LoopResult result{outcome.kind == RenderOutcome::Kind::InvalidEvents,
                          outcome.kind == RenderOutcome::Kind::Completed, outcome.committed_events,
                          outcome.completed_frames};
  check_outcome(call, sc.total, result);
  const std::uint64_t committed = result.committed_events;
  const auto& merged = rx.buffers_->merged;
  if (committed > 0 && committed < sc.total) {
    ensure(merged[committed - 1].offset != merged[committed].offset,
           "an engine command boundary cannot partially commit");
  }
  std::uint64_t from_block = 0;
  // The merge keeps the order of both inputs, so the committed scheduled events form a prefix of
  // selected. With flags 0, 0, 1, 1 and 3 committed, 1 came from the block and 2 are records.
  for (std::uint64_t i = 0; i < committed; ++i) from_block += rx.buffers_->source_flags[i];
  const std::uint64_t committed_scheduled = committed - from_block;
  settle_committed(rx, call, committed_scheduled);

  // A failed block commit changes the reported outcome only: the engine has already completed
  // these frames, so the committed count is carried over and the clock still advances below.
  if (sources.has_block() && !sources.commit_block(result.completed_frames, from_block)) {
    outcome = source_refusal(2, sources, result.completed_frames);
    outcome.committed_events = committed;
  }
  requeue_and_advance(rx, call, committed_scheduled, result.completed_frames);
  if (recorder) {
    if (outcome.kind == RenderOutcome::Kind::SourceRefused) recorder->note_flags(recorder_flag::kRefused);
    recorder->account_clock(call.start, result.completed_frames);
  }
  return outcome;
}

RenderOutcome source_refusal(std::uint8_t reason, const SourceProgramOutput& sources,
                             std::uint64_t completed_frames) noexcept {
  RenderOutcome o;
  o.kind = RenderOutcome::Kind::SourceRefused;
  o.source_reason = reason;
  o.source_identity = sources.identity();
  o.source_generation = sources.generation();
  o.completed_frames = completed_frames;
  return o;
}

}  // namespace corvina::synth

namespace corvina::synth {

// The recorder is optional; with null the call goes unaccounted.
void Scheduler::account_recorder(PerformanceRecorder* recorder, std::uint64_t start,
                                 std::uint64_t completed) noexcept {
  if (recorder) recorder->account_clock(start, completed);
}

}  // namespace corvina::synth
