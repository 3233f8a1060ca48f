#pragma once
// The audio output core's error, shared by device lookup, the output worker,
// the render callback and the cadence supervision.
#include <cstdint>
#include <string>
#include <variant>

namespace corvina::audio {

struct AudioOutputError {
  enum class Kind : std::uint8_t { Device, Stream, StartTimedOut };
  Kind kind = Kind::Device;
  std::string text;              // Device and Stream
  std::uint64_t milliseconds = 0;  // StartTimedOut

  static AudioOutputError device(std::string text) { return {Kind::Device, std::move(text), 0}; }
  static AudioOutputError stream(std::string text) { return {Kind::Stream, std::move(text), 0}; }
  static AudioOutputError start_timed_out(std::uint64_t ms) { return {Kind::StartTimedOut, {}, ms}; }

  // "audio device error: {}", "audio stream error: {}", "audio stream start timed out after {} ms"
  std::string display() const;
  bool operator==(const AudioOutputError&) const = default;
};

}  // namespace corvina::audio
