#pragma once
// The plucked string: each voice is a string loop that a note-on strikes
// with one period of filtered noise and that then rings down by itself; a
// note-off shortens its decay to 80 ms. Every voice starts from the same
// noise seed.
#include <cstdint>

#include "synth/generation/string_loop.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/voice_fade.hpp"

namespace corvina::synth {

struct PluckSettings {
  static constexpr SettingsKind kKind = SettingsKind::Pluck;

  float decay_seconds = 2.5f;  // 0.05..20
  float damping = 0.35f;       // 0..1; the loop receives 0.6 × damping
  float brightness = 0.8f;     // 0..1
  float pick_position = 0.2f;  // 0..1
  float gain = 1.0f;           // 0..4

  PluckSettings sanitized() const noexcept;
};
static_assert(std::is_trivially_copyable_v<PluckSettings>);

class PluckVoice {
 public:
  static constexpr float kEnergyFloor = 1e-9f;
  static constexpr float kReleaseSeconds = 0.08f;

  // Control thread; allocates the loop.
  PluckVoice(const PluckSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept { return loop_.energy() > kEnergyFloor; }
  bool released() const noexcept { return released_; }
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept;
  void begin_fade() noexcept { fade_.begin(); }
  void reset() noexcept;
  void apply_settings(const PluckSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;

  const StringLoop& loop() const noexcept { return loop_; }

 private:
  void apply_to_loop(bool with_decay) noexcept;
  void clear() noexcept;

  StringLoop loop_;
  PluckSettings settings_;
  VoiceFade fade_{};
  bool released_ = false;
};

class PluckInstrument final : public ModelFrame<PluckVoice, PluckSettings> {
 public:
  // Control thread; may allocate.
  PluckInstrument(std::uint64_t polyphony, const PluckSettings& settings, float rate)
      : ModelFrame(polyphony, settings, rate) {}
};

}  // namespace corvina::synth
