/*
 * Turns MIDI bytes into action words and merges the actions of many sources into changes for the
 * engine. translate_message picks the source slot and the action; InputState::apply unpacks the
 * word and hands it to one private method, which updates the state and returns a batch. A key
 * counts as held while at least one slot is set in its key_sources entry, and the pedal as down
 * while at least one slot is set in sustain_sources. The sounding and sustained flags follow from
 * these two sets, so the sets are changed first and the flags settled after.
 */
#include "midi/state/batch.hpp"

#include <cmath>

#include "midi/channel/message.hpp"
#include "sync/fatal.hpp"

namespace corvina::midi {

void ActionBatch::push(InputChange change) noexcept {
  // The check comes before the write, so an extra change stops the program instead of landing past
  // the array.
  if (count >= kCapacity) sync::fatal("performance action capacity invariant violated");
  entries[count++] = change;
}

std::span<const InputChange> ActionBatch::as_slice() const noexcept {
  if (count > kCapacity) sync::fatal("action batch count exceeds its 129 entries");
  return {entries.data(), count};
}


ActionBatch InputState::apply(PerformanceAction action) noexcept {
  const std::uint8_t slot = action_slot(action);
  switch (action_kind(action)) {
    case ActionKind::NoteOn:
      return note_on(slot, action_value(action), action_velocity(action));
    case ActionKind::NoteOff:
      return note_off(slot, action_value(action));
    case ActionKind::Sustain:
      // Only bit 0 of the value is the pedal state.
      return sustain(slot, (action_value(action) & 1) != 0);
    case ActionKind::ReleaseSource:
      return release_source(slot);
    case ActionKind::Reset:
      return reset();
    case ActionKind::Panic:
      return panic();
    case ActionKind::None:
      break;
  }
  return {};
}

// Answers with a note-on even when the key is already held, so a repeated press or a second source
// strikes it again.
ActionBatch InputState::note_on(std::uint8_t slot, std::uint8_t note, float velocity) noexcept {
  if (note >= 128) return {};
  // NaN, infinity, zero and negative values all fail this test and release the key instead; what
  // passes is capped at 1.0 below.
  if (!(std::isfinite(velocity) && velocity > 0.0f)) return note_off(slot, note);
  key_sources[note].set(slot);
  sounding[note] = 1;
  sustained[note] = 0;
  ActionBatch batch;
  batch.push(make_change(ChangeKind::NoteOn, note, velocity > 1.0f ? 1.0f : velocity));
  return batch;
}

ActionBatch InputState::note_off(std::uint8_t slot, std::uint8_t note) noexcept {
  if (note >= 128 || !key_sources[note].test(slot)) return {};
  key_sources[note].clear(slot);
  // With slots 0 and 1 both on key 60, the first release stops here without a change; the second
  // one goes on to the note-off.
  if (key_sources[note].any()) return {};
  if (any_sustain()) {
    // The key keeps its sounding flag while a pedal is down, yet the note-off below is still sent:
    // the engine learns of the pedal through its own change.
    sustained[note] = sounding[note];
  } else {
    sounding[note] = 0;
    sustained[note] = 0;
  }
  ActionBatch batch;
  batch.push(make_change(ChangeKind::NoteOff, note));
  return batch;
}

// Brings the flags of keys without a source in line with the pedal: marked sustained while it is
// down, cleared once it is up. Held keys are left alone.
void InputState::settle_unheld(bool sustain_on) noexcept {
  for (std::size_t note = 0; note < 128; ++note) {
    if (key_sources[note].any()) continue;
    if (sustain_on) {
      if (sounding[note]) sustained[note] = 1;
    } else {
      sounding[note] = 0;
      sustained[note] = 0;
    }
  }
}

ActionBatch InputState::sustain(std::uint8_t slot, bool down) noexcept {
  const bool before = any_sustain();
  if (down) {
    sustain_sources.set(slot);
  } else {
    sustain_sources.clear(slot);
  }
  const bool after = any_sustain();
  ActionBatch batch;
  // Just the first pedal down and the last pedal up change the merged state; the presses and lifts
  // between them give an empty batch.
  if (before == after) return batch;
  if (after) {
    batch.push(make_change(ChangeKind::Sustain, 1));
  } else {
    settle_unheld(false);
    batch.push(make_change(ChangeKind::Sustain, 0));
  }
  return batch;
}

ActionBatch InputState::release_source(std::uint8_t slot) noexcept {
  const bool before = any_sustain();
  ActionBatch batch;
  for (std::size_t note = 0; note < 128; ++note) {
    if (!key_sources[note].test(slot)) continue;
    key_sources[note].clear(slot);
    if (!key_sources[note].any()) batch.push(make_change(ChangeKind::NoteOff, static_cast<std::uint8_t>(note)));
  }
  // The slot's pedal must go before the keys are settled, or its own pedal would keep the released
  // notes sustained.
  sustain_sources.clear(slot);
  const bool after = any_sustain();
  settle_unheld(after);
  // Pedal up comes after the note-offs, which the loop gives in ascending note order.
  if (before && !after) batch.push(make_change(ChangeKind::Sustain, 0));
  return batch;
}

ActionBatch InputState::reset() noexcept {
  // Both facts are read before the state is wiped, since the answer depends on what was active.
  const bool had_sustain = any_sustain();
  bool had_sounding = false;
  for (auto flag : sounding) had_sounding = had_sounding || flag != 0;
  *this = InputState{};
  ActionBatch batch;
  if (had_sustain) batch.push(make_change(ChangeKind::Sustain, 0));
  if (had_sounding) batch.push(make_change(ChangeKind::ReleaseAll));
  return batch;
}

// Sends Silence whatever the state was, so it also works when the engine and this state disagree.
ActionBatch InputState::panic() noexcept {
  *this = InputState{};
  ActionBatch batch;
  batch.push(make_change(ChangeKind::Silence));
  return batch;
}

namespace midi_input {

PerformanceAction translate_message(std::uint8_t connection, std::span<const std::uint8_t> bytes) noexcept {
  const ChannelMessage message = ChannelMessage::decode(bytes);
  // Connection 14 with channel 15 gives slot 241; connection 15 with channel 15 would give 257,
  // which wraps to slot 1 in a byte.
  if (message.kind() == ChannelKind::Invalid || connection >= 15 || message.channel() >= 16) return kNoAction;
  const std::uint8_t slot = source_slot(connection, message.channel());
  const std::uint8_t note = message.data1();
  // The 88 keys of a piano, A0 to C8.
  const bool playable = note >= 21 && note <= 108;
  switch (message.kind()) {
    case ChannelKind::NoteOff:
      return playable ? make_action(ActionKind::NoteOff, slot, note) : kNoAction;
    case ChannelKind::NoteOn:
      if (!playable) return kNoAction;
      // MIDI lets a note-on with velocity 0 stand for a note-off.
      if (message.data2() == 0) return make_action(ActionKind::NoteOff, slot, note);
      return make_action(ActionKind::NoteOn, slot, note, static_cast<float>(message.data2() / 127.0));
    case ChannelKind::ControlChange:
      if (message.data1() == 64) {
        return make_action(ActionKind::Sustain, slot, message.data2() >= 64 ? 1 : 0);
      }
      // All sound off and all notes off release this channel's slot alone, its pedal included;
      // keys held by other slots stay down.
      if (message.data1() == 120 || message.data1() == 123) return make_action(ActionKind::ReleaseSource, slot);
      return kNoAction;
    default:
      return kNoAction;
  }
}

}  // namespace midi_input

}  // namespace corvina::midi
