/*
 * Translates input changes into engine records, holds them in order and feeds them to the output
 * in limited batches. Pushes and patch switches append at the back, and flush sends from the
 * front. When the queue overflows or the output keeps refusing, the backlog is discarded and
 * rebuilt from the performance state: silence, track levels, then the held notes. Callers
 * therefore pass the current state and selected patch with each call.
 */
#include "input/engine_queue.hpp"

#include <optional>

#include "performance/adapter.hpp"
#include "sync/saturating.hpp"

namespace corvina::app {

using midi::ChangeKind;
using midi::InputChange;

namespace {

std::uint8_t track_of(PatchId patch) { return static_cast<std::uint8_t>(patch); }

// The note of a note-on or note-off change, when it is a MIDI note.
std::optional<std::uint8_t> note_of(InputChange change) {
  const ChangeKind kind = midi::change_kind(change);
  if (kind != ChangeKind::NoteOn && kind != ChangeKind::NoteOff) return std::nullopt;
  const std::uint8_t note = midi::change_value(change);
  // Keeps values outside 0 to 127 from being used as an index into unheard_.
  if (note >= 128) return std::nullopt;
  return note;
}

// The records of one change for `track`; release-all and silence go to every track.
template <typename Append>
void records_of(InputChange change, std::uint8_t track, Append&& append) {
  switch (midi::change_kind(change)) {
    case ChangeKind::NoteOn:
      append(EngineRecord::note_on(track, midi::change_value(change), midi::change_velocity(change)));
      break;
    case ChangeKind::NoteOff:
      append(EngineRecord::note_off(track, midi::change_value(change)));
      break;
    case ChangeKind::Sustain:
      append(EngineRecord::sustain(track, midi::change_value(change) != 0));
      break;
    case ChangeKind::ReleaseAll:
      for (std::uint8_t t = 0; t < kPatchCount; ++t) append(EngineRecord::release_all(t));
      break;
    case ChangeKind::Silence:
      for (std::uint8_t t = 0; t < kPatchCount; ++t) append(EngineRecord::silence(t));
      break;
    case ChangeKind::Empty:
      break;
  }
}

}  // namespace

PendingEngineQueue::PendingEngineQueue() = default;

void PendingEngineQueue::add_dropped(std::uint64_t count) noexcept {
  dropped_commands_ = sync::sat_add(dropped_commands_, count);
}

void PendingEngineQueue::append(const EngineRecord& record, PatchId selected,
                                const performance::PerformanceState& state) {
  // Overflow costs the whole backlog, not just this record: with a limit of 3 and 3 queued, 4 are
  // counted as dropped.
  if (commands_.size() < limit_) {
    commands_.push_back(record);
    return;
  }
  // The record that did not fit is lost; the resynchronisation restores its effect.
  add_dropped(sync::sat_add<std::uint64_t>(commands_.size(), 1));
  resync(selected, state);
}

void PendingEngineQueue::push_change(InputChange change, PatchId selected,
                                     const performance::PerformanceState& state) {
  // Notes marked in unheard_ are skipped by replay. The marks are cleared before the records are
  // appended, so a resync set off by that append can already include the new note.
  if (midi::change_kind(change) == ChangeKind::Silence) unheard_.reset();
  if (midi::change_kind(change) == ChangeKind::NoteOn) {
    if (const auto note = note_of(change)) unheard_.reset(*note);
  }
  records_of(change, track_of(selected), [&](const EngineRecord& r) { append(r, selected, state); });
}

void PendingEngineQueue::push_master_gain(MasterGain gain, PatchId selected, const performance::PerformanceState& state) {
  append(EngineRecord::master_gain(gain.value()), selected, state);
}

void PendingEngineQueue::replay(std::uint8_t track, PatchId selected, const performance::PerformanceState& state,
                                bool may_resync) {
  for (InputChange change : state.active_notes()) {
    // The first empty entry ends the list; nothing after it is read.
    if (midi::change_kind(change) == ChangeKind::Empty) break;
    if (const auto note = note_of(change); note && unheard_.test(*note)) continue;
    records_of(change, track, [&](const EngineRecord& r) {
      // resync passes false because append could call resync again and recurse; notes beyond the
      // limit are then counted as dropped instead.
      if (may_resync) {
        append(r, selected, state);
      } else if (commands_.size() < limit_) {
        commands_.push_back(r);
      } else {
        add_dropped(1);
      }
    });
  }
}

void PendingEngineQueue::resync(PatchId selected, const performance::PerformanceState& state) {
  commands_.clear();
  consecutive_failures_ = 0;
  for (std::uint8_t t = 0; t < kPatchCount; ++t) commands_.push_back(EngineRecord::silence(t));
  for (std::uint8_t t = 0; t < kPatchCount; ++t) {
    commands_.push_back(EngineRecord::track_level(t, t == track_of(selected) ? 1.0f : 0.0f));
  }
  replay(track_of(selected), selected, state, false);
  // Counts the rebuilt records still to be sent: two per track plus the replayed notes, so two
  // notes give 2 * kPatchCount + 2. Later records queue behind them and do not affect the count.
  resync_countdown_ = commands_.size();
  resyncs_ = sync::sat_add<std::uint64_t>(resyncs_, 1);
}

void PendingEngineQueue::switch_patch(PatchId from, PatchId to, const performance::PerformanceState& state) {
  if (from == to) return;
  // The new patch is passed as the selected one throughout, so an overflow midway rebuilds the
  // queue for it and not for the old patch. The old track is silenced last, after the held notes
  // have been queued on the new one.
  append(EngineRecord::track_level(track_of(from), 0.0f), to, state);
  append(EngineRecord::track_level(track_of(to), 1.0f), to, state);
  replay(track_of(to), to, state, true);
  append(EngineRecord::silence(track_of(from)), to, state);
}

void PendingEngineQueue::flush(PatchId selected, const performance::PerformanceState& state,
                               EngineCommandSink& output) {
  std::uint32_t pushed = 0;
  while (!commands_.empty() && pushed < kFlushPerCall) {
    // A refused record stays at the front, so order is kept and the next flush retries it.
    if (output.try_send(commands_.front())) {
      commands_.pop_front();
      consecutive_failures_ = 0;
      if (resync_countdown_ > 0 && --resync_countdown_ == 0) {
        resyncs_delivered_ = sync::sat_add<std::uint64_t>(resyncs_delivered_, 1);
      }
      ++pushed;
      continue;
    }
    failed_pushes_ = sync::sat_add<std::uint64_t>(failed_pushes_, 1);
    // Saturates instead of wrapping to zero, which would make a long stall look like a fresh one.
    consecutive_failures_ = sync::sat_add<std::uint8_t>(consecutive_failures_, 1);
    // Each call adds at most one refusal, so the threshold counts flush calls. The countdown check
    // stops a rebuilt queue from being discarded and rebuilt again while the output is still
    // stalled.
    if (consecutive_failures_ >= kStallRefusals && resync_countdown_ == 0) {
      add_dropped(commands_.size());
      resync(selected, state);
    }
    return;
  }
}

}  // namespace corvina::app
