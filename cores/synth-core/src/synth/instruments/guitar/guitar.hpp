#pragma once
// The acoustic guitar: a string loop per voice struck by a noise burst under
// a short smoothstep attack, feeding a small body (three resonances between
// a high-pass and a low-pass), with its own release time, a noise seed per
// voice and a panned output. The settings record and the body are shared
// with the guitar-string model.
#include <array>
#include <cstdint>

#include "filter/svf.hpp"
#include "fx/smoother.hpp"
#include "synth/generation/string_loop.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/voice_fade.hpp"

namespace corvina::synth {

inline constexpr std::uint32_t kGuitarDefaultSeed = 1730458497;

struct GuitarSettings {
  static constexpr SettingsKind kKind = SettingsKind::Guitar;

  float decay_seconds = 4.2f;   // 0.05..20
  float damping = 0.3f;         // 0..1
  float brightness = 0.72f;     // 0..1
  float pick_position = 0.18f;  // 0.02..0.48
  float attack_ms = 0.6f;       // 0.1..8
  float release_ms = 110.0f;    // 20..500
  float body_mix = 0.65f;       // 0..1
  float body_size = 1.0f;       // 0.7..1.4
  float pan = 0.0f;             // −1..1
  float gain = 0.75f;           // 0..4
  std::uint32_t seed = 0;       // 0 → 1730458497

  GuitarSettings sanitized() const noexcept;
};
static_assert(std::is_trivially_copyable_v<GuitarSettings>);

// ((index + 1) × 2654435769 mod 2³²) XOR seed; 0 becomes 795749149.
std::uint32_t guitar_voice_seed(std::uint32_t index, std::uint32_t seed) noexcept;
// sqrt(1 ∓ pan): the left and right levels of a pan position.
float guitar_left_level(float pan) noexcept;
float guitar_right_level(float pan) noexcept;
// Decay times in seconds: non-finite 2.5, clamped 0.05..20.
float guitar_decay_time(float seconds) noexcept;
// 1 − exp(−1 / (0.02 · rate)): the 20 ms body energy follower.
float guitar_energy_coefficient(float rate) noexcept;

class GuitarBody {
  typedef float Lanes __attribute__((vector_size(16)));

 public:
  // The body's per-sample state and coefficients as plain values, so that a
  // block runs in registers; taken by `run`, handed back by `keep`.
  struct Run {
    // The three resonances tick side by side, one per lane (the fourth
    // stays 0), each as filter::svf_tick does.
    Lanes a1, a2, a3, ic1, ic2;
    filter::Svf32 low_cut, high_cut;

    // audio thread; no alloc, no lock.
    [[gnu::always_inline]] float process(float x, float body_mix) noexcept {
      const Lanes d = x - ic2;
      const Lanes band = a1 * ic1 + a2 * d;
      const Lanes low = ic2 + a2 * ic1 + a3 * d;
      ic1 = 2.0f * band - ic1;
      ic2 = 2.0f * low - ic2;
      // The weighted bands are added in order.
      const float bands = 0.0f + kWeights[0] * band[0] + kWeights[1] * band[1] + kWeights[2] * band[2];
      const float y = body_mix * bands + 0.72f * x;
      return high_cut.tick(low_cut.tick(y).high).low;
    }
  };

  // The body mix's weight on each resonance's band-pass output.
  static constexpr float kWeights[3] = {0.54f / 6.5f, 0.3f / 8.5f, 0.18f / 7.0f};

  // Control thread.
  GuitarBody(float rate, float body_size) noexcept;

  // audio thread; no alloc, no lock.
  float process(float x, float body_mix) noexcept {
    Run r = run();
    const float y = r.process(x, body_mix);
    keep(r);
    return y;
  }
  Run run() const noexcept;
  void keep(const Run& r) noexcept;
  void retune_resonances(float body_size) noexcept;
  void reset() noexcept;

  // The five filters: the three resonances, the high-pass, the low-pass.
  std::array<filter::Svf32, 5> filters() const noexcept;

 private:
  void load_lanes() noexcept;

  // The resonances' coefficients are kept here; their integrators run in
  // the lanes below.
  std::array<filter::Svf32, 5> filters_;
  Lanes a1_{}, a2_{}, a3_{}, ic1_{}, ic2_{};
};

// Frames the string models render in one pass of the loop, then one of the
// body: two short chains per frame overlap better than one long one.
inline constexpr std::size_t kGuitarPassFrames = 64;

// The loop's taps for m ≤ kGuitarPassFrames frames under the attack ramp:
// per frame r = ramp, ramp = min(r + increment, 1), and taps[i] =
// shape(loop step, r) while the loop energy is above `floor`, else 0.
// Returns the first frame after which the loop energy is at most `floor`
// (m when none is). shape(x, 1) must be x.
template <typename Shape>
[[gnu::always_inline]] inline std::size_t string_taps(StringLoopRun& loop, float& ramp, float increment, float floor,
                                                      float* taps, std::size_t m, Shape shape) noexcept {
  std::size_t i = 0;
  if (ramp == 1.0f) {
    // A finished ramp stays at 1, where the shape passes its input.
    for (; i < m && loop.energy > floor; ++i) taps[i] = loop.step();
  } else {
    for (; i < m && loop.energy > floor; ++i) {
      const float r = ramp;
      ramp = std::min(r + increment, 1.0f);
      taps[i] = shape(loop.step(), r);
    }
  }
  const std::size_t quiet = loop.energy <= floor ? (i == 0 ? 0 : i - 1) : m;
  for (; i < m; ++i) {
    ramp = std::min(ramp + increment, 1.0f);
    taps[i] = 0.0f;
  }
  return quiet;
}

class GuitarVoice {
 public:
  static constexpr float kEnergyFloor = 1e-9f;
  static constexpr float kBodyFloor = 1e-10f;

  // Control thread; allocates the loop.
  GuitarVoice(std::uint32_t index, const GuitarSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept { return sounding_; }
  bool released() const noexcept { return sounding_ && released_; }
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept;
  void begin_fade() noexcept { fade_.begin(); }
  void reset() noexcept { clear(); }
  void apply_settings(const GuitarSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;

  const StringLoop& loop() const noexcept { return loop_; }
  const GuitarBody& body() const noexcept { return body_; }
  float attack_ramp() const noexcept { return attack_ramp_; }
  float attack_increment() const noexcept { return attack_increment_; }

 private:
  void clear() noexcept;

  StringLoop loop_;
  GuitarBody body_;
  GuitarSettings settings_;
  std::uint32_t index_;
  float rate_;
  float body_energy_ = 0.0f;
  float body_coefficient_;
  float attack_ramp_ = 0.0f;
  float attack_increment_;
  VoiceFade fade_{};
  bool struck_ = false;
  std::uint8_t key_ = 0;
  bool released_ = false;
  bool sounding_ = false;
};

class GuitarInstrument final : public ModelFrame<GuitarVoice, GuitarSettings> {
 public:
  // Control thread; may allocate.
  GuitarInstrument(std::uint64_t polyphony, const GuitarSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  void apply_settings(const InstrumentSettings& message) override;
  void render(std::span<float> left, std::span<float> right) override;
  void reset() override;

  const fx::OnePoleSmoother32& left_level() const noexcept { return left_; }
  const fx::OnePoleSmoother32& right_level() const noexcept { return right_; }

 private:
  fx::OnePoleSmoother32 left_{};
  fx::OnePoleSmoother32 right_{};
};

}  // namespace corvina::synth
