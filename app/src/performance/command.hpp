#pragma once
// The note and pedal commands the window sends the performance actor, in the
// words of the performance record that applies them.
#include <cstdint>
#include <string>
#include <utility>

namespace corvina::app {

// Who played a command; decides the source slot in the input state.
struct CommandSource {
  enum class Tag : std::uint8_t { Named = 0, KeyedA = 1, KeyedB = 2, OnScreen = 3 };
  Tag tag = Tag::OnScreen;
  std::string text;           // Named, KeyedA, KeyedB
  std::uint8_t keyed = 0;     // KeyedA, KeyedB
  std::uint64_t control = 0;  // OnScreen: 0 the keybed pointer, 1 the sustain latch

  static CommandSource named(std::string label) { return {Tag::Named, std::move(label), 0, 0}; }
  static CommandSource keyed_a(std::uint8_t number, std::string text) {
    return {Tag::KeyedA, std::move(text), number, 0};
  }
  static CommandSource keyed_b(std::uint8_t number, std::string text) {
    return {Tag::KeyedB, std::move(text), number, 0};
  }
  static CommandSource on_screen(std::uint64_t control) { return {Tag::OnScreen, {}, 0, control}; }
};

enum class CommandKind : std::uint8_t { NoteOn = 0, NoteOff = 1, Sustain = 2, ReleaseSource = 3, Reset = 4, Panic = 5 };

struct PerformanceCommand {
  CommandKind kind = CommandKind::NoteOn;
  std::uint8_t note = 0;  // the MIDI note; for sustain 1 down, 0 up
  float velocity = 0.0f;  // note on only
  CommandSource source;

  static PerformanceCommand note_on(std::uint8_t note, float velocity, CommandSource source) {
    return {CommandKind::NoteOn, note, velocity, std::move(source)};
  }
  static PerformanceCommand note_off(std::uint8_t note, CommandSource source) {
    return {CommandKind::NoteOff, note, 0.0f, std::move(source)};
  }
  static PerformanceCommand sustain(bool down, CommandSource source) {
    return {CommandKind::Sustain, static_cast<std::uint8_t>(down ? 1 : 0), 0.0f, std::move(source)};
  }
  static PerformanceCommand release_source(CommandSource source) {
    return {CommandKind::ReleaseSource, 0, 0.0f, std::move(source)};
  }
  static PerformanceCommand reset() { return {CommandKind::Reset, 0, 0.0f, {}}; }
  static PerformanceCommand panic() { return {CommandKind::Panic, 0, 0.0f, {}}; }
};

}  // namespace corvina::app
