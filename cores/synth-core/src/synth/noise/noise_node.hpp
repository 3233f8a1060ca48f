#pragma once
// Shaped noise: xoshiro256++ white noise through up to 32 first-order
// (bilinear) or second-order (physical) sections whose poles and zeros
// alternate on a log-frequency grid, so the magnitude follows a slope in
// dB per octave over a range, with unity gain at a chosen frequency.
// Inputs: 0 restart gate, 1 slope offset, 2..4 range start / end / unity
// offsets (semitones), 5 gain. Outputs: 0 shaped, 1 before level and offset,
// 2 white. Audio thread for render/process; no alloc, no lock.
#include <cstdint>
#include <span>

#include "synth/noise/generators.hpp"

namespace corvina::synth {

enum class NoiseLaw : std::uint8_t { Bilinear = 0, Physical = 1 };
inline constexpr std::size_t kNoiseSections = 32;

struct NoiseSpectrumParameters {
  float slope = -3.0103f;
  float f_lo = 20.0f;
  float f_hi = 20000.0f;
  float f_unity = 1000.0f;
  friend bool operator==(const NoiseSpectrumParameters&, const NoiseSpectrumParameters&) = default;
  // Sanitised against min(0.45 × rate, 20000).
  static NoiseSpectrumParameters sanitized(float slope, float start, float end, float unity, double rate) noexcept;
};

struct BilinearSection {
  double b0 = 1.0, b1 = 0.0, a1 = 0.0, state = 0.0;
};
struct PhysicalSection {
  double a1 = 0.0, a2 = 0.0, state1 = 0.0, state2 = 0.0, b0 = 1.0, b1 = 0.0, b2 = 0.0;
};
// R, Q, U and m of a pole frequency, kept while the poles stay.
struct PoleTerms {
  double r = 1.0, q = 0.0, u = 0.0, m = 0.0;
};

// Which form of the physical section design runs: 0 scalar, 4 or 8 sections
// per step.
enum class NoiseKernel : std::uint8_t { Scalar = 0, Wide4 = 4, Wide8 = 8 };
NoiseKernel choose_noise_kernel(std::size_t sections) noexcept;
// The physical section design (zero terms, normaliser, coefficients) for n
// sections. Exposed so every form can be compared; `kernel` must be one the
// processor supports.
void design_physical_sections(NoiseKernel kernel, const PoleTerms* poles, const double* pole_hz, std::size_t n,
                              double v, double c, double rate, PhysicalSection* out) noexcept;

class NoiseSpectrum {
 public:
  NoiseSpectrum(NoiseLaw law, std::size_t sections, double rate) noexcept;
  void retune(float slope, float start, float end, float unity) noexcept;
  float process(float white) noexcept;
  void clear() noexcept;
  // Checkpoint copy; the laws must match.
  void copy_state(const NoiseSpectrum& source) noexcept;

  NoiseLaw law() const noexcept { return law_; }
  std::size_t sections() const noexcept { return n_; }
  double rate() const noexcept { return rate_; }
  const NoiseSpectrumParameters& parameters() const noexcept { return params_; }
  NoiseKernel kernel() const noexcept { return kernel_; }
  const PhysicalSection& physical(std::size_t i) const noexcept { return physical_[i]; }
  const BilinearSection& bilinear(std::size_t i) const noexcept { return bilinear_[i]; }
  double pole(std::size_t i) const noexcept { return poles_[i]; }
  double log_step() const noexcept { return log_step_; }

 private:
  void place_poles() noexcept;
  NoiseLaw law_;
  NoiseKernel kernel_;
  std::size_t n_;
  double rate_;
  bool tuned_ = false;
  NoiseSpectrumParameters params_{};
  double log_step_ = 0.0;
  double poles_[kNoiseSections] = {};
  PoleTerms pole_terms_[kNoiseSections] = {};
  BilinearSection bilinear_[kNoiseSections] = {};
  PhysicalSection physical_[kNoiseSections] = {};
};

struct ResolvedNoiseControls {
  float slope, start, end, unity;
};
namespace noise_adapter {
ResolvedNoiseControls resolve_controls(std::span<const float> controls, std::span<const float> inputs) noexcept;
}

class NoiseNode {
 public:
  // Control thread; no alloc. sections 0 acts as 1, above 32 as 32.
  static NoiseNode make(std::uint8_t sections, std::uint32_t identity, std::span<const float> controls, NoiseLaw law,
                        double rate) noexcept;
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void reseed(float seed_control) noexcept;
  // Voice reset: controls resolved with zero inputs, retune, reseed, gate low.
  void reset(std::span<const float> controls) noexcept;
  // Note start with "Restart history on note".
  void restart(std::span<const float> controls) noexcept;
  const NoiseSpectrum& spectrum() const noexcept { return spectrum_; }
  const Xoshiro256PlusPlus& generator() const noexcept { return generator_; }

 private:
  NoiseNode(NoiseLaw law, std::size_t sections, double rate) noexcept : spectrum_(law, sections, rate) {}
  Xoshiro256PlusPlus generator_;
  NoiseSpectrum spectrum_;
  std::uint32_t identity_ = 0;
  bool gate_ = false;
};

}  // namespace corvina::synth
