/*
 * Filters stereo frames through one second-order section whose coefficients are derived from
 * frequency, gain and quality. Values are sanitised against the stored rate first, then compute
 * turns them into normalised coefficients shared by both channels. Each channel has its own
 * history, which survives a parameter change.
 */
#include "fx/graph/equalizer.hpp"

#include <cmath>
#include <numbers>

#include "fx/flush.hpp"

namespace corvina::fx {
namespace {

struct Sanitised {
  double frequency, gain, q;
};

// Limits are 20 Hz to 0.45 of the rate, ±24 dB and a quality of 0.1 to 24; at 48000 Hz a request
// for 30000 becomes 21600. Staying below half the rate keeps the sine in compute positive, and
// with it alpha.
Sanitised sanitise(double f, double g, double q, double rate) noexcept {
  if (!std::isfinite(f)) f = 1000.0;
  if (!std::isfinite(g)) g = 0.0;
  f = std::fmin(0.45 * rate, std::fmax(20.0, f));
  g = std::fmin(24.0, std::fmax(-24.0, g));
  if (!std::isfinite(q)) q = 0.707;
  q = std::fmin(24.0, std::fmax(0.1, q));
  return {f, g, q};
}

double run(EqSection::State& s, const EqSection& c, double x) noexcept {
  const double y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
  // The older sample must move before the newer one is overwritten. Only the stored feedback
  // passes through flush_tiny; the caller gets y itself.
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = flush_tiny(y);
  return y;
}

}  // namespace

EqSection::EqSection(double f, double g, double qv, EqBandKind kind, float sample_rate) noexcept {
  double r = std::isfinite(sample_rate) ? static_cast<double>(sample_rate) : 48000.0;
  // The rate must be set before sanitise, whose upper frequency limit depends on it.
  rate = std::fmin(384000.0, std::fmax(8000.0, r));
  const Sanitised s = sanitise(f, g, qv, rate);
  frequency = s.frequency;
  gain = s.gain;
  q = s.q;
  shape = kind;
  compute();
}

void EqSection::apply_parameters(double f, double g, double qv, EqBandKind kind) noexcept {
  const Sanitised s = sanitise(f, g, qv, rate);
  // Sanitised values are compared, so going from 30 to 40 dB changes nothing: both are 24.
  if (s.frequency == frequency && s.gain == gain && s.q == q && kind == shape) return;
  frequency = s.frequency;
  gain = s.gain;
  q = s.q;
  shape = kind;
  compute();
}

void EqSection::compute() noexcept {
  // Half the gain in dB goes into A because the peak shape applies it twice, multiplying above and
  // dividing below. At 0 dB A is 1 and the peak passes the signal unchanged.
  const double A = std::pow(10.0, gain / 40.0);
  const double w0 = 2.0 * std::numbers::pi * frequency / rate;
  const double cs = std::cos(w0);
  const double sn = std::sin(w0);
  const double alpha = sn / (2.0 * q);
  const double sa = 2.0 * std::sqrt(A) * alpha;
  double nb0, nb1, nb2, na0, na1, na2;
  switch (shape) {
    case EqBandKind::peak:
      nb0 = 1.0 + alpha * A, nb1 = -2.0 * cs, nb2 = 1.0 - alpha * A;
      na0 = 1.0 + alpha / A, na1 = -2.0 * cs, na2 = 1.0 - alpha / A;
      break;
    case EqBandKind::low_shelf:
      nb0 = A * ((A + 1) - (A - 1) * cs + sa), nb1 = 2 * A * ((A - 1) - (A + 1) * cs),
      nb2 = A * ((A + 1) - (A - 1) * cs - sa);
      na0 = (A + 1) + (A - 1) * cs + sa, na1 = -2 * ((A - 1) + (A + 1) * cs), na2 = (A + 1) + (A - 1) * cs - sa;
      break;
    case EqBandKind::high_shelf:
      nb0 = A * ((A + 1) + (A - 1) * cs + sa), nb1 = -2 * A * ((A - 1) + (A + 1) * cs),
      nb2 = A * ((A + 1) + (A - 1) * cs - sa);
      na0 = (A + 1) - (A - 1) * cs + sa, na1 = 2 * ((A - 1) - (A + 1) * cs), na2 = (A + 1) - (A - 1) * cs - sa;
      break;
    case EqBandKind::lowpass:
      nb0 = (1 - cs) / 2, nb1 = 1 - cs, nb2 = (1 - cs) / 2;
      na0 = 1 + alpha, na1 = -2 * cs, na2 = 1 - alpha;
      break;
    case EqBandKind::highpass:
    default:
      nb0 = (1 + cs) / 2, nb1 = -(1 + cs), nb2 = (1 + cs) / 2;
      na0 = 1 + alpha, na1 = -2 * cs, na2 = 1 - alpha;
      break;
  }
  // Dividing by na0 makes the leading feedback coefficient 1, which is why run never multiplies by
  // it.
  b0 = nb0 / na0;
  b1 = nb1 / na0;
  b2 = nb2 / na0;
  a1 = na1 / na0;
  a2 = na2 / na0;
}

void EqSection::process(float& l, float& r) noexcept {
  l = static_cast<float>(run(left, *this, l));
  r = static_cast<float>(run(right, *this, r));
}

}  // namespace corvina::fx
