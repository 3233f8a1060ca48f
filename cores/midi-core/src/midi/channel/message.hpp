#pragma once
// Raw MIDI channel messages packed into one 32-bit word.
//   bits 0-7   kind (ChannelKind), 7 = invalid with nothing else set
//   bits 8-15  channel 0..15
//   bits 16-23 first data byte; bits 24-31 second data byte (three-byte kinds)
//   pitch bend: its 14-bit value in bits 16-29
#include <cstdint>
#include <span>

namespace corvina::midi {

enum class ChannelKind : std::uint8_t {
  NoteOff = 0,
  NoteOn = 1,
  PolyPressure = 2,
  ControlChange = 3,
  ProgramChange = 4,
  ChannelPressure = 5,
  PitchBend = 6,
  Invalid = 7,
};

struct ChannelMessage {
  std::uint32_t word = static_cast<std::uint32_t>(ChannelKind::Invalid);

  // any thread; pure. Running status and system messages are not supported.
  static ChannelMessage decode(std::span<const std::uint8_t> bytes) noexcept;

  ChannelKind kind() const noexcept { return static_cast<ChannelKind>(word & 0xFF); }
  std::uint8_t channel() const noexcept { return static_cast<std::uint8_t>((word >> 8) & 0xFF); }
  std::uint8_t data1() const noexcept { return static_cast<std::uint8_t>((word >> 16) & 0xFF); }
  std::uint8_t data2() const noexcept { return static_cast<std::uint8_t>((word >> 24) & 0xFF); }
  std::uint16_t bend() const noexcept { return static_cast<std::uint16_t>((word >> 16) & 0x3FFF); }
};

}  // namespace corvina::midi
