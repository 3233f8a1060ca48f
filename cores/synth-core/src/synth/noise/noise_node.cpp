/*
 * Shapes white noise to a chosen slope in dB per octave. A chain of pole-zero sections has its
 * poles spread evenly in log frequency, and the ratio of zero to pole sets the slope. Each
 * rendered frame resolves controls and inputs, retunes the spectrum, draws one white sample and
 * runs it through the chain. Retuning with unchanged parameters stops at a comparison, so
 * coefficients are redesigned only when a parameter moves. NoiseNode::make tunes the spectrum and
 * seeds the generator through reset, so rendering can follow at once.
 */
#include "synth/noise/noise_node.hpp"

#include <cmath>
#include <numbers>

#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"
#include "sync/saturating.hpp"

namespace corvina::synth {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kDbPerOctave = -6.020599913279624;  // −20·log10(2)
constexpr double K1 = 0.16827744039039283, K2 = 0.07598850481752528, K3 = 0.8317225596096072,
                 K4 = 0.26062022079755076, K5 = 1.1846317159800255;

// The finiteness test comes first: a NaN fails both comparisons below and would pass through
// unclamped.
double sanitize_rate(double rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0;
  return rate < 8000.0 ? 8000.0 : (rate > 1536000.0 ? 1536000.0 : rate);
}

float min_f(float a, float b) noexcept { return b < a ? b : a; }
float max_f(float a, float b) noexcept { return b > a ? b : a; }

struct FrequencyTerms {
  double m, t, r, q, u;
};

// The roots stay real and the divisor nonzero for any positive f: r is at least 0.63, so r²
// exceeds 0.40 while t / 4 is below 0.066. No tangent is taken, so f may lie above half the rate,
// as the upper poles can.
inline FrequencyTerms terms_of(double f, double rate) noexcept {
  const double x = rate / (kPi * f);
  const double m = x * x;
  const double t = K4 - K3 * m;
  const double o = std::sqrt(K1 * m + K2);
  const double r = (1.0 + o) / 2.0;
  const double big_r = (std::sqrt(r * r - t / 4.0) + r) / 2.0;
  return {m, t, big_r, (1.0 - o) / 2.0, t / (16.0 * big_r)};
}

// The denominator comes from the cached pole terms, the numerator from fresh terms at v times the
// pole frequency. Dividing by pt.r normalises the leading feedback coefficient to 1.
inline void design_one(const PoleTerms& pt, double pole_hz, double v, double c, double rate,
                       PhysicalSection& s) noexcept {
  const FrequencyTerms z = terms_of(v * pole_hz, rate);
  const double tp = K4 - K3 * pt.m;
  const double a = std::sqrt((c * c * tp + c * (pt.m - K5) + 1.0) / (c * c * z.t + c * (z.m - K5) + 1.0));
  s.a1 = pt.q / pt.r;
  s.a2 = pt.u / pt.r;
  // Zero and pole coincide, as at slope 0 where v is exactly 1. Numerator and denominator are then
  // identical and the section is transparent.
  if (pt.m == z.m) {
    s.b0 = 1.0;
    s.b1 = s.a1;
    s.b2 = s.a2;
  } else {
    s.b0 = a * z.r / pt.r;
    s.b1 = a * z.q / pt.r;
    s.b2 = a * z.u / pt.r;
  }
}

// The fixed-length inner loop lets the compiler map W sections onto vector lanes; the second loop
// takes the remainder. Six sections at W = 4 are four in lanes and two singly.
template <std::size_t W>
inline void design_wide(const PoleTerms* poles, const double* pole_hz, std::size_t n, double v, double c, double rate,
                        PhysicalSection* out) noexcept {
  std::size_t i = 0;
  for (; i + W <= n; i += W)
    for (std::size_t k = 0; k < W; ++k) design_one(poles[i + k], pole_hz[i + k], v, c, rate, out[i + k]);
  for (; i < n; ++i) design_one(poles[i], pole_hz[i], v, c, rate, out[i]);
}

void design_scalar(const PoleTerms* p, const double* hz, std::size_t n, double v, double c, double rate,
                   PhysicalSection* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) design_one(p[i], hz[i], v, c, rate, out[i]);
}
// Compiled for AVX whatever the build's baseline, so it may run only after the CPU check in
// choose_noise_kernel. The same holds for the AVX-512 variant.
__attribute__((target("avx"))) void design_avx(const PoleTerms* p, const double* hz, std::size_t n, double v,
                                               double c, double rate, PhysicalSection* out) noexcept {
  design_wide<4>(p, hz, n, v, c, rate, out);
}
__attribute__((target("avx512f"))) void design_avx512(const PoleTerms* p, const double* hz, std::size_t n, double v,
                                                      double c, double rate, PhysicalSection* out) noexcept {
  design_wide<8>(p, hz, n, v, c, rate, out);
}
}  // namespace

// The limit keeps every frequency at or below 0.45 of the rate, where the tangents in the bilinear
// law stay finite: 19845 Hz at a 44100 Hz rate. Non-finite arguments take a default, so the result
// holds no NaN.
NoiseSpectrumParameters NoiseSpectrumParameters::sanitized(float slope, float start, float end, float unity,
                                                           double rate) noexcept {
  const float limit = min_f(0.45f * static_cast<float>(rate), 20000.0f);
  NoiseSpectrumParameters p;
  p.slope = std::isfinite(slope) ? max_f(-6.0f, min_f(6.0f, slope)) : -3.0103f;
  const float lo = std::isfinite(start) ? min_f(limit, max_f(1.0f, start)) : min_f(limit, 20.0f);
  const float hi = std::isfinite(end) ? min_f(limit, max_f(1.0f, end)) : min_f(limit, 20000.0f);
  // A reversed range is swapped, not refused.
  p.f_lo = lo < hi ? lo : hi;
  p.f_hi = lo > hi ? lo : hi;
  p.f_unity = std::isfinite(unity) ? min_f(limit, max_f(1.0f, unity)) : min_f(limit, 1000.0f);
  return p;
}

NoiseKernel choose_noise_kernel(std::size_t sections) noexcept {
  const auto& cpu = dsp::cpu_features();
  if (sections < 4) return NoiseKernel::Scalar;
  if (sections >= 8 && cpu.avx512f) return NoiseKernel::Wide8;
  return cpu.avx ? NoiseKernel::Wide4 : NoiseKernel::Scalar;
}

void design_physical_sections(NoiseKernel kernel, const PoleTerms* poles, const double* pole_hz, std::size_t n,
                              double v, double c, double rate, PhysicalSection* out) noexcept {
  switch (kernel) {
    case NoiseKernel::Scalar: design_scalar(poles, pole_hz, n, v, c, rate, out); break;
    case NoiseKernel::Wide4: design_avx(poles, pole_hz, n, v, c, rate, out); break;
    case NoiseKernel::Wide8: design_avx512(poles, pole_hz, n, v, c, rate, out); break;
  }
}

// The count is held to at least 1 because place_poles divides by it, and to the capacity of the
// section arrays.
NoiseSpectrum::NoiseSpectrum(NoiseLaw law, std::size_t sections, double rate) noexcept
    : law_(law),
      n_(sections == 0 ? 1 : (sections > kNoiseSections ? kNoiseSections : sections)),
      rate_(sanitize_rate(rate)) {
  kernel_ = law == NoiseLaw::Physical ? choose_noise_kernel(n_) : NoiseKernel::Scalar;
}

// The range is widened before it is divided, by 16 at each end for the bilinear law and 32 for the
// physical one, so equal limits still give a positive step. Poles sit at the centres of n equal
// log steps: 20 Hz to 20 kHz becomes 0.625 Hz to 640 kHz in the physical law.
void NoiseSpectrum::place_poles() noexcept {
  const double n = static_cast<double>(n_);
  double first;
  if (law_ == NoiseLaw::Bilinear) {
    const double k = 2.0 * rate_;
    const double w_lo = k * std::tan(kPi * params_.f_lo / rate_);
    const double w_hi = k * std::tan(kPi * params_.f_hi / rate_);
    log_step_ = std::log(w_hi * 16.0 / (w_lo / 16.0)) / n;
    first = (w_lo / 16.0) * std::exp(log_step_ / 2.0);
  } else {
    const double f_lo = params_.f_lo, f_hi = params_.f_hi;
    log_step_ = std::log(f_hi * 32.0 / (f_lo * 0.03125)) / n;
    first = f_lo * 0.03125 * std::exp(log_step_ / 2.0);
  }
  const double grow = std::exp(log_step_);
  poles_[0] = first;
  for (std::size_t i = 1; i < n_; ++i) poles_[i] = poles_[i - 1] * grow;
  if (law_ == NoiseLaw::Physical)
    for (std::size_t i = 0; i < n_; ++i) {
      const FrequencyTerms t = terms_of(poles_[i], rate_);
      pole_terms_[i] = {t.r, t.q, t.u, t.m};
    }
}

void NoiseSpectrum::retune(float slope, float start, float end, float unity) noexcept {
  const NoiseSpectrumParameters next = NoiseSpectrumParameters::sanitized(slope, start, end, unity, rate_);
  if (tuned_ && next == params_) return;
  // Must be worked out before params_ is overwritten. Poles depend only on the range, so a change
  // of slope or unity frequency keeps them and redoes just the zeros and gains.
  const bool range_moved = !tuned_ || next.f_lo != params_.f_lo || next.f_hi != params_.f_hi;
  params_ = next;
  tuned_ = true;
  if (range_moved) place_poles();
  // At −3.0103 dB per octave the exponent is half a log step, which puts each zero midway between
  // its pole and the next.
  const double v = std::exp(static_cast<double>(params_.slope) / kDbPerOctave * log_step_);
  if (law_ == NoiseLaw::Bilinear) {
    const double k = 2.0 * rate_;
    const double wu = k * std::tan(kPi * params_.f_unity / rate_);
    for (std::size_t i = 0; i < n_; ++i) {
      const double p = poles_[i];
      const double z = v * p;
      // Inverts the section's magnitude at the unity frequency, so each section, and thus the
      // whole chain, has gain 1 there.
      const double g = std::sqrt((wu * wu + p * p) / (wu * wu + z * z));
      BilinearSection& s = bilinear_[i];
      s.b0 = g * (z + k) / (p + k);
      s.b1 = g * (z - k) / (p + k);
      s.a1 = (p - k) / (p + k);
    }
  } else {
    sync::ensure(n_ <= kNoiseSections, "noise retuning count exceeds capacity");
    const double sn = std::sin(kPi * params_.f_unity / rate_);
    design_physical_sections(kernel_, pole_terms_, poles_, n_, v, sn * sn, rate_, physical_);
  }
}

void NoiseSpectrum::clear() noexcept {
  for (auto& s : bilinear_) s.state = 0.0;
  for (auto& s : physical_) s.state1 = s.state2 = 0.0;
}

// The sections run in series, each output feeding the next. State is updated from the section's
// new output, so y must be computed first.
float NoiseSpectrum::process(float white) noexcept {
  double x = std::isfinite(white) ? white : 0.0;
  x = x < -1e6 ? -1e6 : (x > 1e6 ? 1e6 : x);
  if (law_ == NoiseLaw::Bilinear) {
    for (std::size_t i = 0; i < n_; ++i) {
      BilinearSection& s = bilinear_[i];
      const double y = s.b0 * x + s.state;
      s.state = s.b1 * x - s.a1 * y;
      x = y;
    }
  } else {
    for (std::size_t i = 0; i < n_; ++i) {
      PhysicalSection& s = physical_[i];
      const double y = s.b0 * x + s.state1;
      s.state1 = s.b1 * x - s.a1 * y + s.state2;
      s.state2 = s.b2 * x - s.a2 * y;
      x = y;
    }
  }
  // A non-finite value would circulate in the feedback state forever; clearing it costs one silent
  // sample and lets the next one start afresh.
  if (!std::isfinite(x)) {
    clear();
    return 0.0f;
  }
  return static_cast<float>(x < -1e6 ? -1e6 : (x > 1e6 ? 1e6 : x));
}

// Copies parameters, poles and coefficients along with the filter state, so the copy continues
// without a retune.
void NoiseSpectrum::copy_state(const NoiseSpectrum& source) noexcept {
  sync::ensure(law_ == source.law_ && n_ == source.n_, "checkpoint construction law");
  *this = source;
}

ResolvedNoiseControls noise_adapter::resolve_controls(std::span<const float> controls,
                                                      std::span<const float> inputs) noexcept {
  sync::ensure(controls.size() >= 8 && inputs.size() >= 6,
               "internal error: entered unreachable code: noise port index");
  // Offsets are in semitones: +12 doubles the frequency, −12 halves it. The factor is bounded to
  // 2^±16; a NaN passes through and is replaced later by NoiseSpectrumParameters::sanitized.
  const auto factor = [](float e) noexcept {
    if (e > 192.0f) return 65536.0f;
    return std::exp2f((e < -192.0f ? -192.0f : e) / 12.0f);
  };
  return {controls[1] + inputs[1], controls[2] * factor(inputs[2]), controls[3] * factor(inputs[3]),
          controls[4] * factor(inputs[4])};
}

NoiseNode NoiseNode::make(std::uint8_t sections, std::uint32_t identity, std::span<const float> controls,
                          NoiseLaw law, double rate) noexcept {
  NoiseNode node(law, sections, rate);
  // Set before reset, which mixes the identity into the seed.
  node.identity_ = identity;
  node.reset(controls);
  return node;
}

// The identity fills the upper 32 bits, so nodes with equal seed controls still start from
// different generator states. Clearing the filter makes the shaped output repeat too, not just the
// white one.
void NoiseNode::reseed(float seed_control) noexcept {
  const std::uint64_t seed =
      (static_cast<std::uint64_t>(identity_) << 32) | sync::sat_cast<std::uint32_t>(seed_control);
  generator_ = Xoshiro256PlusPlus::seeded(seed);
  spectrum_.clear();
}

// Tunes to the controls alone: zero inputs add nothing to the slope and give frequency factors of
// 1.
void NoiseNode::reset(std::span<const float> controls) noexcept {
  const float zeros[6] = {};
  const ResolvedNoiseControls r = noise_adapter::resolve_controls(controls, zeros);
  spectrum_.retune(r.slope, r.start, r.end, r.unity);
  reseed(controls[5]);
  gate_ = false;
}

// Unlike reset, leaves the tuning as it is. With the gate forgotten, an input still high reseeds
// again on the next render.
void NoiseNode::restart(std::span<const float> controls) noexcept {
  reseed(controls[5]);
  gate_ = false;
}

// Renders one frame: the levelled and offset noise, the shaped noise before level, and the raw
// white sample.
void NoiseNode::render(std::span<const float> inputs, std::span<const float> controls,
                       std::span<float> outputs) noexcept {
  sync::ensure(outputs.size() >= 3, "internal error: entered unreachable code: noise port index");
  const ResolvedNoiseControls r = noise_adapter::resolve_controls(controls, inputs);
  spectrum_.retune(r.slope, r.start, r.end, r.unity);
  const bool high = inputs[0] >= 0.5f;
  // Only the rising edge reseeds; a held gate does not. This precedes the draw so that the edge's
  // own frame carries the first sample of the sequence.
  if (high && !gate_) reseed(controls[5]);
  gate_ = high;
  const float w = generator_.white();
  const float y = spectrum_.process(w);
  outputs[0] = (controls[0] * y) * inputs[5] + controls[7];
  outputs[1] = y;
  outputs[2] = w;
}

}  // namespace corvina::synth
