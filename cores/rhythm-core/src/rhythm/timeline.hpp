#pragma once
// A fixed timeline of commands walked in host frames, and the event blocks a
// render call takes from it.
//
// The walk emits every command that falls due within a number of frames, each
// with its offset from the start of the walk, and wraps passes when the
// timeline loops. A block is prepared on a copy of the owner's cursor before
// the call; after the call the owner's cursor is walked again over exactly the
// frames rendered and the events applied, and only then stored, so the cursor
// never runs ahead of what was heard.
//
// Section index:
//   data      SourceTimeline / TimelineCursor / CursorOwner / SourceEventBlock
//   walk      TimelineCursor::walk, emit_due, emit_pass_end
//   blocks    SourceEventBlock::prepare / commit
// Everything below runs on the audio thread without allocation or lock; the
// timeline is built (and its vectors allocated) on the control side.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "sync/fatal.hpp"

namespace corvina::rhythm {

template <class Command>
struct TimedCommand {
  Command command{};
  std::uint64_t frame = 0;
};

template <class Command>
struct SourceTimeline {
  std::vector<TimedCommand<Command>> opening_events;  // ascending by frame
  std::vector<TimedCommand<Command>> cycle_events;
  std::vector<TimedCommand<Command>> closing_events;
  std::vector<Command> end_commands;
  std::vector<Command> stop_commands;
  std::uint64_t cycle_length = 0;
  bool looping = false;
  std::uint64_t generation = 0;
};

// One event of a block: a command and its offset from the block's start.
template <class Command>
struct BlockEvent {
  Command command{};
  std::uint32_t offset = 0;
};

enum class WalkError : std::uint8_t {
  Stalled = 1,          // the next due frame is not after the position
  Generation = 3,       // the timeline generation differs
  NotCurrent = 4,       // the block was not prepared from the current cursor
  TooManyFrames = 5,    // more frames than the owner allows
  TooManyEvents = 6,    // preparation: more events due than the limit
  TooManyPasses = 7,    // more passes than one walk may complete
  AppliedMismatch = 8,  // commit: emitted differs from what was applied
  Overflow = 9,         // absolute frame, pass count or applied prefix
};

enum class CursorState : std::uint8_t { First = 0, Later = 1, Ending = 2, Stopping = 3, Finished = 4 };

template <class Command>
struct EmissionSink {
  bool commit = false;
  std::uint64_t limit = 0;
  std::span<BlockEvent<Command>> destination{};  // empty: only count
  std::uint64_t emitted = 0;
  std::uint64_t consumed = 0;
  std::uint64_t frames = 0;
};

struct TimelineCursor {
  std::uint64_t position = 0;
  std::uint64_t event_index = 0;
  std::uint64_t cycles = 0;
  std::uint64_t absolute_frame = 0;
  std::uint64_t closing_point = 0;
  std::uint64_t closing_index = 0;
  bool closing_index_set = false;
  std::uint64_t closing_drain_index = 0;
  CursorState state = CursorState::First;
  bool closing = false;

  bool finished() const noexcept { return state == CursorState::Finished; }
  bool operator==(const TimelineCursor&) const = default;

  // Ends the timeline at its next pass end, playing the closing events from
  // the current position on in time.
  void request_close() noexcept {
    closing = true;
    closing_point = position;
  }
  // Moves to `frame` of the current pass (clamped to the pass length): the
  // events before it are skipped, those at it are due. control thread
  template <class Command>
  void seek(const SourceTimeline<Command>& timeline, std::uint64_t frame) noexcept;
  // Plays the stop commands at the next walk, then finishes.
  void request_stop() noexcept {
    state = CursorState::Stopping;
    event_index = 0;
  }

  // Walks `frames` frames, emitting into `sink`. Returns the emitted count.
  template <class Command>
  std::expected<std::uint64_t, WalkError> walk(const SourceTimeline<Command>& timeline, std::uint64_t frames,
                                               std::uint32_t allowed_passes, EmissionSink<Command>& sink) noexcept;

  // What a walk step reports: go on, stop cleanly, or fail.
  enum class Step : std::uint8_t { Go, Stop, Fail };

  template <class Command>
  Step emit_due(const SourceTimeline<Command>& timeline, EmissionSink<Command>& sink, WalkError& error) noexcept;
  template <class Command>
  Step emit_pass_end(const SourceTimeline<Command>& timeline, std::uint64_t drain_bound, EmissionSink<Command>& sink,
                     WalkError& error) noexcept;

 private:
  template <class Command>
  const std::vector<TimedCommand<Command>>& current_list(const SourceTimeline<Command>& timeline) const noexcept {
    return state == CursorState::First ? timeline.opening_events : timeline.cycle_events;
  }
};

struct CursorOwner {
  std::uint64_t max_events = 0;
  std::uint32_t max_frames = 0;
  std::uint32_t allowed_passes = 1;
  std::uint64_t timeline_generation = 0;
  std::uint64_t identity = 0;
  std::uint64_t applied_prefix = 0;
  TimelineCursor cursor{};
};

struct BlockCommit {
  std::uint64_t applied = 0;
  std::uint64_t emitted = 0;
  std::uint64_t completed_frames = 0;
  bool running = false;
};

struct SourceEventBlock {
  std::uint64_t generation = 0;
  std::uint64_t identity = 0;
  std::uint64_t applied_prefix = 0;
  std::uint64_t count = 0;
  TimelineCursor before{};
  TimelineCursor after{};
  std::uint32_t frames = 0;

  // The commands due in the next `frames` frames, written into `buffer`;
  // the owner's cursor does not move. audio thread; no alloc, no lock
  template <class Command>
  static std::expected<SourceEventBlock, WalkError> prepare(const CursorOwner& owner,
                                                            const SourceTimeline<Command>& timeline,
                                                            std::uint64_t frames,
                                                            std::span<BlockEvent<Command>> buffer) noexcept;
  // Moves the owner's cursor over what was rendered and applied.
  // audio thread; no alloc, no lock
  template <class Command>
  static std::expected<BlockCommit, WalkError> commit(CursorOwner& owner, const SourceTimeline<Command>& timeline,
                                                      const SourceEventBlock& block, std::uint64_t completed_frames,
                                                      std::uint64_t applied) noexcept;
};

namespace detail {

// One emission into the sink; Stop/Fail when the limit is reached and
// another entry falls due.
template <class Command>
TimelineCursor::Step emit(EmissionSink<Command>& sink, const Command& command, WalkError& error) noexcept {
  if (sink.emitted >= sink.limit) {
    if (!sink.commit) {
      error = WalkError::TooManyEvents;
      return TimelineCursor::Step::Fail;
    }
    if (sink.consumed < sink.frames) {
      error = WalkError::AppliedMismatch;
      return TimelineCursor::Step::Fail;
    }
    return TimelineCursor::Step::Stop;
  }
  if (!sink.destination.empty()) {
    sync::ensure(sink.emitted < sink.destination.size(), "source block events within the event buffer");
    sink.destination[sink.emitted] = BlockEvent<Command>{command, static_cast<std::uint32_t>(sink.consumed)};
  }
  ++sink.emitted;
  return TimelineCursor::Step::Go;
}

template <class Command>
std::uint64_t first_not_below(const std::vector<TimedCommand<Command>>& list, std::uint64_t frame) noexcept {
  const auto it = std::partition_point(list.begin(), list.end(),
                                       [frame](const TimedCommand<Command>& e) { return e.frame < frame; });
  return static_cast<std::uint64_t>(it - list.begin());
}

}  // namespace detail

template <class Command>
TimelineCursor::Step TimelineCursor::emit_due(const SourceTimeline<Command>& timeline, EmissionSink<Command>& sink,
                                              WalkError& error) noexcept {
  if (closing) {
    const auto& list = timeline.closing_events;
    while (closing_index < list.size() && list[closing_index].frame == position) {
      const Step s = detail::emit(sink, list[closing_index].command, error);
      if (s != Step::Go) return s;
      ++closing_index;
    }
  }
  const auto& list = current_list(timeline);
  while (event_index < list.size() && list[event_index].frame == position) {
    const Step s = detail::emit(sink, list[event_index].command, error);
    if (s != Step::Go) return s;
    ++event_index;
  }
  return Step::Go;
}

template <class Command>
TimelineCursor::Step TimelineCursor::emit_pass_end(const SourceTimeline<Command>& timeline, std::uint64_t drain_bound,
                                                   EmissionSink<Command>& sink, WalkError& error) noexcept {
  const bool at_pass_end =
      (state == CursorState::First || state == CursorState::Later) && position == timeline.cycle_length;
  if ((closing && state == CursorState::Ending) || at_pass_end) {
    const auto& list = timeline.closing_events;
    const std::uint64_t bound = std::min<std::uint64_t>(drain_bound, list.size());
    while (closing_drain_index < bound) {
      const Step s = detail::emit(sink, list[closing_drain_index].command, error);
      if (s != Step::Go) return s;
      ++closing_drain_index;
    }
  }
  if (state == CursorState::Ending || state == CursorState::Stopping) {
    const auto& list = state == CursorState::Ending ? timeline.end_commands : timeline.stop_commands;
    while (event_index < list.size()) {
      const Step s = detail::emit(sink, list[event_index], error);
      if (s != Step::Go) return s;
      ++event_index;
    }
    state = CursorState::Finished;
  }
  return Step::Go;
}

template <class Command>
void TimelineCursor::seek(const SourceTimeline<Command>& timeline, std::uint64_t frame) noexcept {
  position = std::min(frame, timeline.cycle_length);
  event_index = detail::first_not_below(current_list(timeline), position);
}

template <class Command>
std::expected<std::uint64_t, WalkError> TimelineCursor::walk(const SourceTimeline<Command>& timeline,
                                                             std::uint64_t frames, std::uint32_t allowed_passes,
                                                             EmissionSink<Command>& sink) noexcept {
  std::uint64_t new_absolute;
  if (__builtin_add_overflow(absolute_frame, frames, &new_absolute)) return std::unexpected(WalkError::Overflow);
  const bool in_passes = state == CursorState::First || state == CursorState::Later;
  if (timeline.looping && in_passes && !closing) {
    sync::ensure(timeline.cycle_length > 0, "a looping source timeline has a cycle length above 0");
    std::uint64_t end;
    if (__builtin_add_overflow(position, frames, &end)) return std::unexpected(WalkError::Overflow);
    if (end / timeline.cycle_length > allowed_passes) return std::unexpected(WalkError::TooManyPasses);
  }
  std::uint64_t drain_bound = 0;
  if (closing) {
    drain_bound = detail::first_not_below(timeline.closing_events, closing_point);
    if (!closing_index_set) {
      closing_index = drain_bound;
      closing_index_set = true;
    }
  }

  sink.frames = frames;
  WalkError error{};
  std::uint64_t wraps = 0;
  while (!finished()) {
    Step s = emit_pass_end(timeline, drain_bound, sink, error);
    if (s == Step::Fail) return std::unexpected(error);
    if (s == Step::Stop || finished()) break;
    s = emit_due(timeline, sink, error);
    if (s == Step::Fail) return std::unexpected(error);
    if (s == Step::Stop) break;

    if (position == timeline.cycle_length) {
      event_index = 0;
      if (!timeline.looping) {
        state = CursorState::Finished;
        break;
      }
      if (closing) {
        state = CursorState::Ending;
        continue;
      }
      if (wraps == allowed_passes) return std::unexpected(WalkError::TooManyPasses);
      if (cycles == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(WalkError::Overflow);
      ++wraps;
      ++cycles;
      state = CursorState::Later;
      position = 0;
      continue;
    }
    if (sink.consumed == frames) break;
    std::uint64_t distance = timeline.cycle_length > position ? timeline.cycle_length - position : 0;
    const auto& list = current_list(timeline);
    if (event_index < list.size()) {
      const std::uint64_t f = list[event_index].frame;
      distance = std::min(distance, f > position ? f - position : 0);
    }
    if (closing && closing_index < timeline.closing_events.size()) {
      const std::uint64_t f = timeline.closing_events[closing_index].frame;
      distance = std::min(distance, f > position ? f - position : 0);
    }
    if (distance == 0) return std::unexpected(WalkError::Stalled);
    const std::uint64_t step = std::min(frames - sink.consumed, distance);
    position += step;
    sink.consumed += step;
  }
  if (sink.commit && sink.emitted != sink.limit) return std::unexpected(WalkError::AppliedMismatch);
  absolute_frame = new_absolute;
  return sink.emitted;
}

template <class Command>
std::expected<SourceEventBlock, WalkError> SourceEventBlock::prepare(const CursorOwner& owner,
                                                                     const SourceTimeline<Command>& timeline,
                                                                     std::uint64_t frames,
                                                                     std::span<BlockEvent<Command>> buffer) noexcept {
  if (owner.timeline_generation != timeline.generation) return std::unexpected(WalkError::Generation);
  if (frames > owner.max_frames) return std::unexpected(WalkError::TooManyFrames);
  const std::uint64_t limit = std::min<std::uint64_t>(owner.max_events, buffer.size());

  TimelineCursor counting = owner.cursor;
  EmissionSink<Command> count_sink{false, limit, {}, 0, 0, 0};
  auto counted = counting.walk(timeline, frames, owner.allowed_passes, count_sink);
  if (!counted) return std::unexpected(counted.error());

  TimelineCursor writing = owner.cursor;
  EmissionSink<Command> write_sink{false, limit, buffer, 0, 0, 0};
  auto written = writing.walk(timeline, frames, owner.allowed_passes, write_sink);
  if (!written) return std::unexpected(written.error());

  SourceEventBlock block;
  block.generation = timeline.generation;
  block.identity = owner.identity;
  block.applied_prefix = owner.applied_prefix;
  block.count = *counted;
  block.before = owner.cursor;
  block.after = writing;
  block.frames = static_cast<std::uint32_t>(frames);
  return block;
}

template <class Command>
std::expected<BlockCommit, WalkError> SourceEventBlock::commit(CursorOwner& owner,
                                                               const SourceTimeline<Command>& timeline,
                                                               const SourceEventBlock& block,
                                                               std::uint64_t completed_frames,
                                                               std::uint64_t applied) noexcept {
  if (owner.timeline_generation != timeline.generation) return std::unexpected(WalkError::Generation);
  if (block.frames > owner.max_frames) return std::unexpected(WalkError::TooManyFrames);
  if (block.generation != owner.timeline_generation || block.identity != owner.identity ||
      block.applied_prefix != owner.applied_prefix || !(block.before == owner.cursor)) {
    return std::unexpected(WalkError::NotCurrent);
  }
  if (completed_frames > block.frames || applied > block.count) return std::unexpected(WalkError::AppliedMismatch);
  if (owner.applied_prefix == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(WalkError::Overflow);

  TimelineCursor walked = owner.cursor;
  EmissionSink<Command> sink{true, applied, {}, 0, 0, 0};
  auto emitted = walked.walk(timeline, completed_frames, owner.allowed_passes, sink);
  if (!emitted) return std::unexpected(emitted.error());
  owner.cursor = walked;
  ++owner.applied_prefix;
  return BlockCommit{applied, *emitted, completed_frames, !walked.finished()};
}

}  // namespace corvina::rhythm
