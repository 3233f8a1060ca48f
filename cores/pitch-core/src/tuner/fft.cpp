/*
 * Turns a block of samples into a named pitch in stages: level and band checks first, then one
 * transform, a peak search, refinement and naming. Each stage can give up with no result, and the
 * cheap checks come before the transform. The bounds set on the bin range are what later allow
 * reading both neighbours of the peak.
 */
#include "tuner/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "hann/magnitudes.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"

namespace corvina::pitch {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr const char* kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// A plain cast of a NaN or out-of-range double to an integer is undefined, so the conversion
// saturates.
std::uint64_t saturating_count(double value) { return sync::sat_cast<std::uint64_t>(value); }

double bin_power(float magnitude) { return static_cast<double>(magnitude * magnitude); }

}  // namespace

std::pair<std::string, double> note_for_frequency(double f) {
  const std::int32_t m = sync::sat_cast<std::int32_t>(std::round(12.0 * std::log2(f / 440.0) + 69.0));
  const std::int64_t wide = m;
  // Remainder and division are adjusted to round down for negative notes: -1 gives class 11 and
  // octave -((1 + 11) / 12) - 1 = -2, so B-2.
  const std::int64_t pitch_class = ((wide % 12) + 12) % 12;
  const std::int64_t octave = (wide >= 0 ? wide / 12 : -((-wide + 11) / 12)) - 1;
  std::string note = kNoteNames[pitch_class];
  note += std::to_string(octave);
  const double reference = 440.0 * std::exp2((static_cast<double>(m) - 69.0) / 12.0);
  return {std::move(note), 1200.0 * std::log2(f / reference)};
}

std::optional<PitchEstimate> estimate_pitch(std::span<const float> samples, std::uint32_t sample_rate,
                                            const PitchConfig& config) {
  if (samples.empty()) return std::nullopt;
  double energy = 0.0;
  for (float s : samples) energy += static_cast<double>(s) * static_cast<double>(s);
  if (sample_rate == 0) return std::nullopt;
  const double rms = std::min(std::sqrt(energy / static_cast<double>(samples.size())), 1.0);
  if (config.min_rms > rms) return std::nullopt;

  const double rate = static_cast<double>(sample_rate);
  // The floor of 1 Hz keeps the division for the needed sample count away from zero.
  const double lo_hz = sync::max_num(config.min_frequency_hz, 1.0);
  const double nyquist = 0.5 * rate;
  const double hi_hz = std::isnan(config.max_frequency_hz) ? nyquist : std::min(nyquist, config.max_frequency_hz);
  if (lo_hz >= hi_hz) return std::nullopt;

  // Two periods of the lowest frequency must fit: 50 Hz at 48 kHz needs 1920 samples.
  const std::uint64_t needed = std::max<std::uint64_t>(saturating_count(std::ceil(2.0 * rate / lo_hz)), 512);
  if (samples.size() < needed) return std::nullopt;

  const std::size_t w = std::min<std::size_t>(samples.size(), 4096);
  const auto window = samples.subspan(samples.size() - w);
  const std::size_t p = std::bit_ceil(w);
  // Padding stops at four times the window: a full 4096 window with fft_size 65536 gives 16384, or
  // 2.93 Hz per bin at 48 kHz.
  const std::size_t n = std::bit_ceil(std::min(std::max<std::size_t>(config.fft_size, 2048), 4 * p));

  const std::vector<float> spectrum = fft::hann_magnitudes(window, n);
  const std::size_t l = spectrum.size();
  const double delta = rate / static_cast<double>(n);
  const std::uint64_t first = std::max<std::uint64_t>(saturating_count(std::ceil(lo_hz / delta)), 1);
  const std::uint64_t top = saturating_count(std::floor(hi_hz / delta));
  // Stopping at l - 2, with first at least 1, keeps peak_bin - 1 and peak_bin + 1 inside the
  // spectrum.
  const std::uint64_t last = std::min<std::uint64_t>(l < 2 ? 0 : l - 2, top);
  if (last <= first) return std::nullopt;

  double total = 0.0;
  double peak = 0.0;
  std::size_t peak_bin = 0;
  for (std::uint64_t k = first; k <= last; ++k) {
    const double power = bin_power(spectrum[k]);
    total += power;
    // The strict comparison keeps the lowest bin on a tie and leaves peak_bin at 0 when no bin has
    // power.
    if (power > peak) peak_bin = k;
    peak = sync::max_num(peak, power);
  }
  if (peak_bin == 0 || peak <= kEpsilon || total <= kEpsilon) return std::nullopt;

  const double below = bin_power(spectrum[peak_bin - 1]);
  const double above = bin_power(spectrum[peak_bin + 1]);
  const double d = (below - (peak + peak)) + above;
  double offset = 0.0;
  // Powers 1, 4, 3 give d = -4 and an offset of 0.25, towards the stronger neighbour. A nearly
  // flat top skips the division.
  if (std::fabs(d) > kEpsilon) offset = std::clamp(((below - above) * 0.5) / d, -0.5, 0.5);
  const double frequency = delta * (static_cast<double>(peak_bin) + offset);
  if (frequency < lo_hz || frequency > hi_hz) return std::nullopt;

  const double mean = std::max(total / static_cast<double>(last - first + 1), kEpsilon);
  // A peak equal to the band's mean scores 0, and one 21 times the mean scores 1.
  const double confidence = std::clamp((peak / mean - 1.0) / 20.0, 0.0, 1.0);
  if (config.min_confidence > confidence) return std::nullopt;

  auto [note, cents] = note_for_frequency(frequency);
  return PitchEstimate{std::move(note), frequency, cents, confidence, rms};
}

}  // namespace corvina::pitch
