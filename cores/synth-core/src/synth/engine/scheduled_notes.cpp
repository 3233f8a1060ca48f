/*
 * Plays a note list sorted by start against a frame clock the caller passes in. dispatch_due
 * releases and starts keys at one frame, and next_cut names the next frame that needs such a call.
 * A start is matched exactly, so a dispatch that comes late drops the note, while a late deadline
 * still fires. active_deadlines must equal the number of active entries in deadlines, because a
 * zero there skips the scans over the keys.
 */
#include "synth/engine/scheduled_notes.hpp"

#include <algorithm>

#include "sync/fatal.hpp"
#include "sync/saturating.hpp"
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

void ScheduledNotes::dispatch_due(std::uint64_t now, Instrument& target) {
  if (active_deadlines != 0) {
    // Releases run before starts, so a key whose note ends where its next one begins is released
    // and struck again. In the other order the new deadline would overwrite the old one and that
    // release would be lost.
    for (std::size_t key = 0; key < deadlines.size(); ++key) {
      auto& d = deadlines[key];
      if (d.active != 0 && d.frame <= now) {
        d.active = 0;
        --active_deadlines;
        target.note_off(static_cast<std::uint8_t>(key));
      }
    }
  }
  while (cursor < notes.size() && notes[cursor].start_frame < now) ++cursor;
  while (cursor < notes.size() && notes[cursor].start_frame == now) {
    const ScheduledNote& note = notes[cursor];
    ++cursor;
    const std::uint8_t key = note.key > 127 ? 127 : note.key;
    target.note_on(key, note.cents, note.velocity);
    auto& d = deadlines[key];
    // A second note on a held key replaces its deadline, so the key is counted once and gets one
    // release.
    if (d.active == 0) ++active_deadlines;
    d.active = 1;
    // Saturating keeps a very long note's end at the top of the range instead of wrapping to an
    // early frame.
    d.frame = sync::sat_add(now, note.duration_frames);
  }
}

std::optional<std::uint64_t> ScheduledNotes::next_cut(std::uint64_t now) const {
  sync::ensure(cursor <= notes.size(), "scheduled note cursor lies within its note list");
  const std::uint64_t limit = sync::sat_add<std::uint64_t>(now, 1);
  std::optional<std::uint64_t> best;
  // Starts ascend, so the first hit is the earliest; the cursor may still stand on notes at or
  // before now.
  for (std::size_t i = cursor; i < notes.size(); ++i) {
    if (notes[i].start_frame >= limit) {
      best = notes[i].start_frame;
      break;
    }
  }
  if (active_deadlines != 0) {
    for (const auto& d : deadlines) {
      // With now 200, next start 480 and a deadline at 300, the result is 300.
      if (d.active != 0 && d.frame >= limit && (!best || d.frame < *best)) best = d.frame;
    }
  }
  return best;
}

std::size_t ScheduledNotes::lower_bound(std::uint64_t frame) const {
  // For starts 0, 100, 100, 200, frame 100 gives index 1 and frame 201 gives 4, the end.
  const auto it = std::lower_bound(notes.begin(), notes.end(), frame,
                                   [](const ScheduledNote& n, std::uint64_t f) { return n.start_frame < f; });
  return static_cast<std::size_t>(it - notes.begin());
}

void ScheduledNotes::clear_deadlines() {
  for (auto& d : deadlines) d = KeyDeadline{};
  active_deadlines = 0;
}

void ScheduledNotes::seek(std::uint64_t position) {
  cursor = lower_bound(position);
  clear_deadlines();
}

void ScheduledNotes::release_all(Instrument& target) {
  if (active_deadlines == 0) return;
  for (std::size_t key = 0; key < deadlines.size(); ++key) {
    auto& d = deadlines[key];
    if (d.active != 0) {
      d.active = 0;
      target.note_off(static_cast<std::uint8_t>(key));
    }
  }
  active_deadlines = 0;
}

}  // namespace corvina::synth
