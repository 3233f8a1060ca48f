#pragma once
// What the smoke modes need of the streamed piano instrument. The instrument
// side installs a factory here; until it does, construction fails with a text
// that the modes report in their "cannot construct streamed piano" form.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/streamed_link.hpp"

namespace corvina::smoke {

struct StreamStats {
  std::uint64_t worker_decode_packets = 0;
  std::uint64_t non_worker_decode_attempts = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t underrun_frames = 0;
  std::uint64_t dropped_starts = 0;
  std::uint64_t dropped_cancels = 0;
  std::uint8_t last_decode_error = 0;  // 0 None .. 6 Truncated; others read as None
};

// "None", "Open", "Probe", "Decode", "MetadataMismatch", "Packet", "Truncated"
const char* decode_error_name(std::uint8_t kind);

struct ToneSettings {
  float levels[4] = {0.62f, 0.52f, 0.68f, 0.72f};
  float frequency_hz = 650.0f;
  float offset = 0.0f;
  float gain = 0.9f;
};

class SmokePiano {
 public:
  virtual ~SmokePiano() = default;  // stops the streaming worker
  virtual void note_on(std::uint8_t key, float offset, float velocity) = 0;
  virtual void note_off(std::uint8_t key) = 0;
  virtual void set_sustain(bool down) = 0;
  virtual void render(std::span<float> left, std::span<float> right) = 0;
  virtual void silence_all() = 0;
  virtual std::uint32_t active_voice_count() const = 0;
  virtual StreamStats stats() const = 0;
};

using PianoFactory = std::function<std::expected<std::unique_ptr<SmokePiano>, std::string>(
    const app::StreamedBank& bank, std::uint32_t polyphony, const ToneSettings& tone, std::uint32_t sample_rate)>;

PianoFactory& installed_piano_factory();

}  // namespace corvina::smoke
