#pragma once
// One monophonic guitar string: a string loop with the guitar body, tuned to
// an open key, optionally capoed, playable two octaves above its open key.
// The fret position shapes decay, damping and attack; a new note on a
// ringing string hands the old vibration over through a 4 ms fade-out
// buffer; note-offs wait for the pedal, which this model handles itself.
//
// Render path per frame: loop tap under the attack ramp → plus the pending
// hand-over sample → body → gain, output level and pan → level ramp →
// clear once everything has died away.
#include <cstdint>
#include <vector>

#include "fx/smoother.hpp"
#include "synth/generation/string_loop.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/guitar/guitar.hpp"

namespace corvina::synth {

struct GuitarStringSettings {
  static constexpr SettingsKind kKind = SettingsKind::GuitarString;

  GuitarSettings guitar{};
  std::uint8_t string_key = 40;   // notes play only when it lies in 24..96
  std::uint8_t capo = 0;          // notes play only when at most 12
  std::uint8_t string_index = 0;  // seeds the noise

  GuitarStringSettings sanitized() const noexcept {
    GuitarStringSettings out = *this;
    out.guitar = guitar.sanitized();
    return out;
  }
};
static_assert(std::is_trivially_copyable_v<GuitarStringSettings>);

enum class FretPosition : std::uint8_t { Open = 0, OpenAtCapo = 1, Fretted = 2, None = 3 };

// The fret table's three values at a position.
struct FretShape {
  float decay_factor;
  float damping_offset;
  float attack_factor;
};
FretShape fret_shape(FretPosition position, std::uint8_t fret, std::uint8_t capo) noexcept;

class GuitarStringInstrument final : public Instrument {
 public:
  // Control thread; allocates the loop and the hand-over buffer.
  GuitarStringInstrument(const GuitarStringSettings& settings, float rate);

  // ---- playing surface (audio thread; no alloc, no lock) ----
  void note_on(std::uint8_t key, float cents, float velocity) override;
  void note_off(std::uint8_t key) override;
  void set_sustain(bool down) override;
  bool handles_sustain() const override { return true; }
  bool mono_voice_active() const override { return sounding_; }
  void release_all() override;
  void silence_all() override;
  void apply_settings(const InstrumentSettings& message) override;
  void render(std::span<float> left, std::span<float> right) override;
  bool is_idle() const override { return !sounding_; }
  std::uint64_t active_voice_count() const override { return sounding_ ? 1 : 0; }
  bool key_sounding(std::uint8_t key) const override { return sounding_ && held_ && key_ == key; }
  bool retrigger_reuses_voice() const override { return true; }
  void reset() override;

  void apply_fret(FretPosition position, std::uint8_t fret) noexcept;
  void hand_over() noexcept;

  // ---- inspection (owner thread) ----
  const GuitarStringSettings& settings() const noexcept { return settings_; }
  const StringLoop& loop() const noexcept { return loop_; }
  FretPosition position() const noexcept { return position_; }
  std::uint8_t fret() const noexcept { return fret_; }
  bool released() const noexcept { return released_; }
  std::size_t handover_pending() const noexcept { return pending_; }
  std::size_t handover_length() const noexcept { return handover_.size(); }
  float output_level() const noexcept { return level_; }
  float attack_increment() const noexcept { return attack_increment_; }
  const fx::OnePoleSmoother32& left_level() const noexcept { return left_; }
  const fx::OnePoleSmoother32& right_level() const noexcept { return right_; }

 private:
  float string_tap() noexcept;
  template <bool Settled>
  std::size_t render_frames(float* left, float* right, std::size_t n) noexcept;
  void release_string() noexcept;
  void ramp_level_to(float target) noexcept;
  void clear() noexcept;
  void set_smoothers_to_targets() noexcept;
  void follow_settings() noexcept;
  std::uint32_t string_seed() const noexcept;

  GuitarStringSettings settings_;
  std::vector<float> handover_;
  std::size_t read_ = 0;
  std::size_t pending_ = 0;
  std::uint32_t ramp_count_ = 0;
  float rate_;
  StringLoop loop_;
  GuitarBody body_;
  float cents_ = 0.0f;
  float attack_ramp_ = 0.0f;
  float attack_increment_ = 1.0f;
  float body_energy_ = 0.0f;
  float body_coefficient_;
  float level_ = 1.0f;
  float level_target_ = 1.0f;
  float level_step_ = 0.0f;
  fx::OnePoleSmoother32 gain_{};
  fx::OnePoleSmoother32 left_{};
  fx::OnePoleSmoother32 right_{};
  fx::OnePoleSmoother32 body_mix_{};
  FretPosition position_ = FretPosition::None;
  std::uint8_t fret_ = 0;
  bool held_ = false;
  std::uint8_t key_ = 0;
  bool sounding_ = false;
  bool released_ = false;
  bool pedal_down_ = false;
  bool note_off_pending_ = false;
};

}  // namespace corvina::synth
