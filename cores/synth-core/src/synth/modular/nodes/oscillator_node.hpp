#pragma once
// The oscillator and LFO nodes. An oscillator runs one of four laws fixed at
// build: the legacy binary32 oscillator, or the accurate phase with binary32
// or binary64 tuning and binary32 or binary64 samples.
// Inputs: 0 base Hz, 1 semitones, 2 Hz offset, 3 pulse-width offset.
// Controls: 0 ratio, 1 transpose, 2 fine tune, 3 level, 4 pulse width,
// 5 note start phase, 6 restart on note.
#include <cstdint>
#include <span>

#include "dsp/numerics/cpu_features.hpp"
#include "synth/accurate_phase.hpp"
#include "synth/instruments/models/bandlimited_oscillator.hpp"
#include "synth/modular/nodes/node_span.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {

enum class OscillatorLaw : std::uint8_t { Legacy = 0, Accurate = 1, AccurateWideTuning = 2, Binary64 = 3 };

// Any thread; no alloc. The legacy saw's phase before each of `steps`
// steps of p ← p + increment (less 1 from 1 on), from `phase`; returns the
// phase after the last. The steady span's form of the one-step recurrence.
float legacy_saw_phases(float phase, float increment, float* phases, std::size_t steps) noexcept;

class OscillatorNode {
 public:
  // Control thread; no alloc. Laws 0 to 2 (and law 3 from a binary32 start).
  static OscillatorNode make(Waveform waveform, OscillatorLaw law, float rate, float start_phase) noexcept;
  // Law 3 with a binary64 start phase.
  static OscillatorNode make_wide(Waveform waveform, float rate, double start_phase) noexcept;

  // Audio thread; no alloc, no lock. One frame in a binary32 graph (every
  // law): output 0 before sanitising.
  float frame_f32(std::span<const float> inputs, std::span<const float> controls) noexcept;
  // The same for every step of a span: output column 0 before sanitising.
  void render_span(const NodeSpan& span) noexcept;
  // Binary64 entries (laws 2 and 3 only).
  double frame_f64(std::span<const double> inputs, std::span<const double> controls) noexcept;
  double frame_f64(std::span<const double> inputs, std::span<const float> controls) noexcept;
  // Note start / voice reset: the phase goes to the note start phase.
  void set_start_phase(double start) noexcept;

  OscillatorLaw law() const noexcept { return law_; }
  bool has_wide_entry() const noexcept { return law_ == OscillatorLaw::AccurateWideTuning || law_ == OscillatorLaw::Binary64; }
  const AccuratePhase& accurate() const noexcept { return accurate_; }
  AccuratePhase& accurate() noexcept { return accurate_; }
  const BandlimitedOscillator& legacy() const noexcept { return legacy_; }
  TuningCache32& cache32() noexcept { return cache32_; }
  TuningCache64& cache64() noexcept { return cache64_; }
  // The legacy saw's span lanes: 1 AVX2, 0 the baseline (the host's at
  // build; tests set each path the host supports).
  std::uint8_t vector_path() const noexcept { return vector_path_; }
  void set_vector_path(std::uint8_t path) noexcept { vector_path_ = path; }

 private:
  OscillatorNode(OscillatorLaw law, float rate) noexcept
      : law_(law), vector_path_(dsp::vector_path_byte()), accurate_(rate) {}
  template <bool SteadyControls>
  void span_law(const NodeSpan& span) noexcept;
  template <class C>
  double wide_frame(std::span<const double> inputs, std::span<const C> controls) noexcept;

  OscillatorLaw law_;
  std::uint8_t vector_path_ = 0;
  TuningCache32 cache32_;
  TuningCache64 cache64_;
  BandlimitedOscillator legacy_;
  AccuratePhase accurate_;
};

class LfoNode {
 public:
  // Control thread; no alloc. rate at least 8000 (8000 when not finite).
  static LfoNode make(LfoShape shape, bool accurate, float rate) noexcept;
  // Audio thread; no alloc, no lock. The shape at this sample (−1..1) for the
  // "Rate" control, then the phase moves.
  float sample(float rate_control) noexcept;
  void restart() noexcept;
  static constexpr std::uint8_t kLegacyMode = 2;
  std::uint8_t mode() const noexcept { return mode_; }

 private:
  std::uint8_t mode_ = kLegacyMode;
  std::uint8_t shape_ = 0;
  float rate_ = 48000.0f;
  float phase_ = 0.0f;
  float increment_ = 0.0f;
  PhaseRecord accurate_{0.0, 0.0, 48000.0};
  float rate_hz_ = 1.0f;
};

}  // namespace corvina::synth
