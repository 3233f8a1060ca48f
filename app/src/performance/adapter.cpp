/*
 * Merges the notes, pedals and resets of several sources into one PerformanceState. A command is
 * packed into an action word under its source's slot, the input state turns that word into a batch
 * of changes, and the batch updates the per-note levels before it goes back to the caller. The
 * replay list and the 88-key view are built from the state alone, so levels have to change in step
 * with the input.
 */
#include "performance/adapter.hpp"

#include <bit>

#include "sync/fatal.hpp"

namespace corvina::performance {

using midi::ActionBatch;
using midi::ActionKind;
using midi::ChangeKind;
using midi::InputChange;
using midi::PerformanceAction;

// The separator keeps text and number apart: text "a1" with 2 and text "a" with 12 would otherwise
// both read "a12".
std::string PerformanceAdapter::keyed_identity(const app::CommandSource& source) {
  std::string name = source.text;
  name += '\x1F';
  name += std::to_string(source.keyed);
  return name;
}

// Looks a keyed source up before handing out a slot, so its later note-offs carry the same slot as
// its note-ons. All named sources share slot 0 and all on-screen ones slot 1, without touching the
// table.
std::uint8_t PerformanceAdapter::source_slot(PerformanceState& state, const app::CommandSource& source) {
  using Tag = app::CommandSource::Tag;
  if (source.tag == Tag::Named) return 0;
  if (source.tag == Tag::OnScreen) return 1;
  std::string name = keyed_identity(source);
  if (auto found = state.source_names.find(name); found != state.source_names.end()) return found->second;
  const std::uint8_t slot = state.next_slot;
  // After 255 the count goes back to 2, because 0 and 1 belong to the fixed sources.
  state.next_slot = slot == 255 ? 2 : static_cast<std::uint8_t>(slot + 1);
  state.source_names.emplace(std::move(name), slot);
  return slot;
}

ActionBatch PerformanceAdapter::apply_action(PerformanceState& state, const app::PerformanceCommand& command) {
  using app::CommandKind;
  using Tag = app::CommandSource::Tag;
  PerformanceAction word = midi::kNoAction;
  switch (command.kind) {
    case CommandKind::NoteOn:
      word = midi::make_action(ActionKind::NoteOn, source_slot(state, command.source), command.note,
                               command.velocity);
      break;
    case CommandKind::NoteOff:
      word = midi::make_action(ActionKind::NoteOff, source_slot(state, command.source), command.note);
      break;
    case CommandKind::Sustain:
      word = midi::make_action(ActionKind::Sustain, source_slot(state, command.source), command.note);
      break;
    case CommandKind::ReleaseSource: {
      std::uint8_t slot = 0;
      if (command.source.tag == Tag::KeyedA || command.source.tag == Tag::KeyedB) {
        auto found = state.source_names.find(keyed_identity(command.source));
        // A keyed source with no slot has nothing to release, so the batch stays empty and no slot
        // is used up, as source_slot would do.
        if (found == state.source_names.end()) return {};
        slot = found->second;
      } else {
        slot = command.source.tag == Tag::Named ? 0 : 1;
      }
      word = midi::make_action(ActionKind::ReleaseSource, slot);
      break;
    }
    case CommandKind::Reset:
      word = midi::make_action(ActionKind::Reset, 0);
      break;
    case CommandKind::Panic:
      word = midi::make_action(ActionKind::Panic, 0);
      break;
  }
  return apply_midi_state_batch(state, word);
}

ActionBatch PerformanceAdapter::apply_midi_state_batch(PerformanceState& state, PerformanceAction action) noexcept {
  ActionBatch batch = state.input.apply(action);
  for (InputChange change : batch.as_slice()) {
    const std::uint8_t note = midi::change_value(change);
    switch (midi::change_kind(change)) {
      case ChangeKind::NoteOn:
        state.levels[note] = midi::change_velocity(change);
        break;
      case ChangeKind::NoteOff:
        // A key can be up while its note still sounds, as when the pedal keeps it; the level then
        // stays for the view and the replay list.
        if (!state.input.sounding[note]) state.levels[note] = 0.0f;
        break;
      case ChangeKind::Sustain:
        break;
      case ChangeKind::ReleaseAll:
      case ChangeKind::Silence:
        state.levels.fill(0.0f);
        break;
      case ChangeKind::Empty:
        sync::fatal("performance action prefix is initialized");
    }
  }
  return batch;
}

std::vector<InputChange> PerformanceState::active_notes() const {
  std::vector<InputChange> list;
  list.reserve(177);
  if (input.any_sustain()) list.push_back(midi::make_change(ChangeKind::Sustain, 1));
  for (std::size_t note = 0; note < 128; ++note) {
    if (!input.sounding[note]) continue;
    float level = levels[note];
    // Clamps to 0..1, and turns NaN into 0 as well, since NaN fails both comparisons.
    level = level > 1.0f ? 1.0f : (level >= 0.0f ? level : 0.0f);
    list.push_back(midi::make_change(ChangeKind::NoteOn, static_cast<std::uint8_t>(note), level));
  }
  // Runs after the note-ons and with the pedal already down, so the engine leaves these notes
  // ringing on the pedal instead of ending them.
  for (std::size_t note = 0; note < 128; ++note) {
    if (input.sounding[note] && input.sustained[note] && !input.held(static_cast<std::uint8_t>(note))) {
      list.push_back(midi::make_change(ChangeKind::NoteOff, static_cast<std::uint8_t>(note)));
    }
  }
  return list;
}

// Covers MIDI notes 21 to 108 (i = 39 is note 60); notes outside stay in the state but don't reach
// the view. A skipped key keeps its defaults, level 0 and state 2, which mark it idle.
KeybedView KeybedView::from_state(const PerformanceState& state) noexcept {
  KeybedView view;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::uint8_t note = static_cast<std::uint8_t>(kLowest + i);
    if (!state.input.sounding[note]) continue;
    view.keys[i].level = state.levels[note];
    view.keys[i].held = state.input.held(note) ? 1 : 0;
    view.keys[i].state = state.input.sustained[note] ? 1 : 0;
  }
  view.any_sustain = state.input.any_sustain();
  return view;
}

std::size_t KeybedView::active_key_count() const noexcept {
  std::size_t count = 0;
  for (const auto& key : keys) count += key.state != 2 ? 1 : 0;
  return count;
}

std::vector<SoundingKey> KeybedView::sounding_entries() const {
  std::vector<SoundingKey> out;
  for (std::size_t i = 0; i < kKeys; ++i)
    if (keys[i].state != 2) out.push_back({std::uint8_t(kLowest + i), keys[i].level, keys[i].held, keys[i].state});
  return out;
}

std::vector<std::uint8_t> KeybedView::sounding_notes() const {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < kKeys; ++i)
    if (keys[i].state != 2) out.push_back(std::uint8_t(kLowest + i));
  return out;
}

// Comparing bits makes a NaN level equal to itself, so it can't make an unchanged view look
// different, while 0.0 and -0.0 do count as different.
bool KeybedView::same_as(const KeybedView& other) const noexcept {
  if (any_sustain != other.any_sustain) return false;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const KeybedKey& a = keys[i];
    const KeybedKey& b = other.keys[i];
    if (std::bit_cast<std::uint32_t>(a.level) != std::bit_cast<std::uint32_t>(b.level) || a.held != b.held ||
        a.state != b.state) {
      return false;
    }
  }
  return true;
}

}  // namespace corvina::performance
