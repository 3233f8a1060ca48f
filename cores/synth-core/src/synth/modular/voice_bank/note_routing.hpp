#pragma once
// Routing of the modular instrument's identified note events to the voice
// management of its bank (one monophonic voice state or a voice pool): the
// note-on gate by velocity and key weight, the dispatch by event kind, and
// the storage size of a bank. The bank's two forms plug in as a target with
// the operations named below, so the routing is the same for both.
// Audio thread for routing; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvina::synth {

enum class NoteEventKind : std::uint8_t {
  NoteOn = 0, Release = 1, NoteControl = 2, NoteOnWithControls = 3, ChannelControl = 4, ReleaseWithHold = 5,
  ReleaseKey = 6,
};

// The fields the routing reads; the control payloads are forwarded as they
// are (their meaning belongs to the voice layer).
template <class Control, class InitialControls>
struct IdentifiedNoteEvent {
  NoteEventKind kind = NoteEventKind::NoteOn;
  std::array<std::uint8_t, 2> data{};
  std::uint64_t identity = 0;
  float velocity = 0.0f;
  std::uint8_t key = 0;
  Control control{};
  InitialControls initial{};
};

namespace note_routing {

// Velocity as a byte: non-finite 0, clamped to 0..1, × 127, rounded half away
// from zero.
std::uint8_t velocity_byte(float velocity) noexcept;

// A note-on passes with a velocity byte of 0, or when the key weight of
// min(key, 127) is above 0.
bool admits_note_on(float velocity, std::uint8_t key, std::span<const float, 128> key_weights) noexcept;

struct RouteResult {
  bool handled = false;
  std::optional<std::size_t> voice;  // the operation's value, when it has one
};

// Target: the mono state or the pool, with note_on(event), note_on_with_controls
// (event), release(identity, hold), set_note_control(identity, control),
// set_channel_control(identity, control), release_key(key) — each returning
// RouteResult (release_key: nothing).
template <class Target, class Event>
RouteResult route_note_event(Target& target, std::span<const float, 128> key_weights, const Event& event) noexcept {
  switch (event.kind) {
    case NoteEventKind::NoteOn:
    case NoteEventKind::NoteOnWithControls:
      if (!admits_note_on(event.velocity, event.key, key_weights)) return {};
      return event.kind == NoteEventKind::NoteOn ? target.note_on(event) : target.note_on_with_controls(event);
    case NoteEventKind::Release:
      return target.release(event.identity, std::optional<std::uint8_t>{});
    case NoteEventKind::ReleaseWithHold:
      return target.release(event.identity,
                            event.data[0] != 0 ? std::optional<std::uint8_t>{event.data[1]} : std::nullopt);
    case NoteEventKind::NoteControl:
      return target.set_note_control(event.identity, event.control);
    case NoteEventKind::ChannelControl:
      return target.set_channel_control(event.identity, event.control);
    case NoteEventKind::ReleaseKey:
      target.release_key(event.data[0]);
      return {true, std::nullopt};
  }
  return {};
}

}  // namespace note_routing

// What a bank's storage costs: bytes and allocations, or an overflow.
struct VoiceStorageSize {
  std::uint64_t bytes = 0;
  std::uint32_t allocations = 0;
  bool overflow = false;
  friend bool operator==(const VoiceStorageSize&, const VoiceStorageSize&) = default;
};

namespace voice_storage {
// Mono: the record in one allocation.
VoiceStorageSize size_bytes_mono(std::uint64_t record_bytes) noexcept;
// Poly: the five component sizes of the pool's layout, summed with overflow
// checking; one allocation per nonzero component.
VoiceStorageSize size_bytes_poly(std::span<const std::uint64_t, 5> components) noexcept;
}  // namespace voice_storage

}  // namespace corvina::synth
