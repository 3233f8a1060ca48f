#pragma once
// A track's note sequence part: its timed notes, a cursor into them and one
// release deadline per MIDI key. The engine-wide clock (position, running,
// loop) lives in SynthEngine. Audio thread only; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvina::synth {

class Instrument;

struct ScheduledNote {
  std::uint64_t start_frame = 0;
  std::uint64_t duration_frames = 0;
  float cents = 0.0f;
  float velocity = 0.0f;
  std::uint8_t key = 0;  // 128..255 play as 127
};

struct KeyDeadline {
  std::uint64_t active = 0;  // 0 or 1
  std::uint64_t frame = 0;
};

struct ScheduledNotes {
  std::array<KeyDeadline, 128> deadlines{};
  std::vector<ScheduledNote> notes;  // ascending start_frame
  std::size_t cursor = 0;
  std::uint64_t active_deadlines = 0;

  // Fires, on `target`, the due note-offs (deadline at or before now) and
  // then the note-ons starting exactly at now; notes already passed are
  // skipped. audio thread; no alloc, no lock
  void dispatch_due(std::uint64_t now, Instrument& target);

  // Earliest note start or active deadline strictly after now, if any.
  // audio thread; no alloc, no lock
  std::optional<std::uint64_t> next_cut(std::uint64_t now) const;

  // Cursor to the first note at or after the position; every deadline
  // cleared without note-offs. audio thread; no alloc, no lock
  void seek(std::uint64_t position);

  // Note-off for every active deadline, key order; all cleared.
  // audio thread; no alloc, no lock
  void release_all(Instrument& target);

  // Index of the first note whose start is not below the frame.
  std::size_t lower_bound(std::uint64_t frame) const;
  void clear_deadlines();
};

}  // namespace corvina::synth
