#pragma once
// What the window sends the performance actor: note and pedal commands over
// the bounded channel, device requests through the locked slot.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "input/master_gain.hpp"
#include "input/patch_id.hpp"
#include "performance/command.hpp"

namespace corvina::app {

struct DeviceRequest {
  struct SelectPatch { PatchId patch; };
  struct RetryAudio {};
  struct RescanOutputs {};
  struct PreferredOutput { std::optional<std::string> name; };  // none: the system default
  struct BufferFrames { std::uint32_t frames; };
  struct RefreshMidi {};
  struct PreferredMidiPort { std::optional<std::string> name; };  // none: no MIDI input
  std::variant<SelectPatch, RetryAudio, RescanOutputs, PreferredOutput, BufferFrames, RefreshMidi,
               PreferredMidiPort>
      value;
};

// The audio-relevant part of the settings the actor starts with.
struct AudioSettings {
  std::optional<std::string> preferred_output;
  std::optional<std::string> preferred_midi_port;
  std::uint32_t buffer_frames = 512;
};

// Nearest of 256, 512, 1024, 2048; ties go to the smaller.
std::uint32_t snap_buffer_frames(std::uint32_t frames) noexcept;

}  // namespace corvina::app
