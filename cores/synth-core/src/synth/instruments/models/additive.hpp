#pragma once
// Up to 32 sine partials: a stretched harmonic series shaped by a spectral
// tilt and an even-partial balance, normalised to a constant sum, higher
// partials dying away faster. The glass-piano patch plays through it.
#include <array>
#include <cstdint>

#include "synth/envelope/model_envelope.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/sine_kernels.hpp"
#include "synth/instruments/models/voice_fade.hpp"

namespace corvina::synth {

inline constexpr std::size_t kMaxPartials = 32;

struct AdditiveSettings {
  static constexpr SettingsKind kKind = SettingsKind::Additive;

  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float tilt = -9.0f;            // dB per octave of partial number
  float even_balance = 0.0f;
  float inharmonicity = 0.0006f;
  float partial_damping = 0.5f;
  float gain = 1.0f;
  std::uint8_t partials = 1;     // 1..32

  AdditiveSettings sanitized() const noexcept;

  // The "glass-piano" patch: twelve stretched partials under a decay to silence.
  static constexpr AdditiveSettings glass_piano() noexcept {
    return {1.0f, 3000.0f, 0.0f, 1500.0f, -4.0f, 0.3f, 0.008f, 0.85f, 1.0f, 12};
  }
};
static_assert(std::is_trivially_copyable_v<AdditiveSettings>);

class AdditiveVoice {
 public:
  // Control thread; may allocate.
  AdditiveVoice(const AdditiveSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept { return !envelope_.idle(); }
  bool released() const noexcept { return envelope_.in_release(); }
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept { envelope_.release(); }
  void begin_fade() noexcept { fade_.begin(); }
  void reset() noexcept;
  void apply_settings(const AdditiveSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;

  // Control thread. Every path renders the same bits; false (and no change)
  // when this host cannot run it.
  bool use_kernel_path(KernelPath path) noexcept;
  KernelPath kernel_path() const noexcept { return kernel_path_; }

  const ModelEnvelope& envelope() const noexcept { return envelope_; }
  const std::array<float, kMaxPartials>& amplitudes() const noexcept { return amplitude_; }
  const std::array<float, kMaxPartials>& increments() const noexcept { return increment_; }
  const std::array<float, kMaxPartials>& partial_levels() const noexcept { return partial_level_; }
  const std::array<float, kMaxPartials>& phases() const noexcept { return phase_; }
  // Whether a sound a restart replaced is still crossfading out.
  bool crossfading() const noexcept { return restart_.fade.active() || residue_.active(); }

 private:
  static constexpr std::size_t kRenderSpan = 256;

  // The partials a restart replaced, played on at their own frequencies and
  // levels while the new ones rise: over 3 ms the old sound keeps the
  // restart fade's weight and the new one the rest, so no partial level
  // jumps back to 1. A restart within that crossfade renders the rest of it
  // into the residue and hands on the new sound at the weight it had.
  struct Restart {
    std::array<float, kMaxPartials> phase{};
    std::array<float, kMaxPartials> increment{};
    std::array<float, kMaxPartials> amplitude{};
    std::array<float, kMaxPartials> level{};
    std::array<float, kMaxPartials> decay{};
    std::size_t partial_count = 0;
    float gain = 0.0f;  // the old sound's envelope and voice gain at the restart
    RestartFade fade{};
  };

  void prepare_spectrum() noexcept;
  // Hands the sounding partials to the crossfade.
  void begin_crossfade() noexcept;
  // Adds the crossfade into `s` for the first n frames, weighting `s` (the
  // new sound, already scaled) by 1 - the old sound's weight; then what the
  // residue still plays.
  void mix_crossfade(float* s, std::size_t n) noexcept;
  // The old sound's share of up to n frames, each weighted, added into
  // out[i]; returns the frames the crossfade lasted.
  std::size_t add_old_sound(float* out, std::size_t n, bool mix_new) noexcept;
  void configure_envelope() noexcept;
  // Renders up to `frames` ≤ kRenderSpan frames; returns how many sounded.
  std::size_t render_span(float* left, float* right, std::size_t frames) noexcept;

  ModelEnvelope envelope_{};
  AdditiveSettings settings_{};
  std::array<float, kMaxPartials> phase_{};
  std::array<float, kMaxPartials> increment_{};
  std::array<float, kMaxPartials> amplitude_{};
  std::array<float, kMaxPartials> partial_level_{};
  std::array<float, kMaxPartials> partial_decay_{};
  std::size_t partial_count_ = 0;
  float rate_;
  float note_ = 60.0f;
  float voice_gain_ = 0.0f;
  VoiceFade fade_{};
  KernelPath kernel_path_;
  Restart restart_{};
  FadeResidue residue_;
};

class AdditiveInstrument final : public ModelFrame<AdditiveVoice, AdditiveSettings> {
 public:
  // Control thread; may allocate.
  AdditiveInstrument(std::uint64_t polyphony, const AdditiveSettings& settings, float rate)
      : ModelFrame(polyphony, settings, rate) {}
};

}  // namespace corvina::synth
