#include "filter/ladder.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace corvina::filter {

namespace {

constexpr double kLimit = 1e6;
constexpr double kWideTolerance = 1.4210854715202004e-14;  // 2^-46
constexpr int kMaxNewtonSteps = 16;
constexpr int kLineSearchTrials = 9;  // steps 1, 1/2, ..., 1/256
// Just inside the edge k·(1 − c)⁴ = 4 past which the loop gain of large
// signals exceeds one.
constexpr double kStableLoopGain = 4.0 * (1.0 - 1e-3);

template <typename F>
F finite_or(F v, F fallback) noexcept {
  return std::isfinite(v) ? v : fallback;
}
template <typename F>
F clamp(F v, F lo, F hi) noexcept {
  return v < lo ? lo : (v > hi ? hi : v);
}
double limited(double v) noexcept { return clamp(v, -kLimit, kLimit); }
double output(double v) noexcept { return std::isfinite(v) ? limited(v) : 0.0; }
void count(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Sanitised parameters in the caller's precision.
template <typename F>
std::array<F, 5> sanitise(F cutoff, F resonance, F drive, F saturation, F compensation, double rate) noexcept {
  const F top = static_cast<F>(0.45 * rate);
  return {clamp(finite_or(cutoff, F(1200)), F(20), top), clamp(finite_or(resonance, F(0.2)), F(0), F(1.25)),
          clamp(finite_or(drive, F(0)), F(-24), F(36)), clamp(finite_or(saturation, F(1)), F(0), F(1)),
          clamp(finite_or(compensation, F(0)), F(0), F(1))};
}

template <typename F>
void apply(LadderFilter& f, const std::array<F, 5>& p, std::uint8_t tag) noexcept {
  const bool switched = f.applied.tag != tag;
  const auto& old = f.applied.values;
  auto differs = [&](int i) { return static_cast<double>(p[static_cast<std::size_t>(i)]) != old[static_cast<std::size_t>(i)]; };
  if (switched || differs(0)) f.g = std::tan(std::numbers::pi * static_cast<double>(p[0]) / f.rate);
  if (switched || differs(1) || differs(2) || differs(4)) {
    f.k = 4.0 * static_cast<double>(p[1]);
    f.input_gain = (f.k * static_cast<double>(p[4]) + 1.0) * std::pow(10.0, static_cast<double>(p[2]) / 20.0);
  }
  f.applied.tag = tag;
  for (std::size_t i = 0; i < 5; ++i) f.applied.values[i] = static_cast<double>(p[i]);
}

// ---- the stage law ----

struct Law {
  double c;
  // 1 − tanh²v as 4e^(−2|v|) / (1 + e^(−2|v|))², exact in the tails.
  double slope_wide(double v) const noexcept {
    const double e = std::exp(-2.0 * std::fabs(v));
    return c * (4.0 * e / ((1.0 + e) * (1.0 + e))) + (1.0 - c);
  }
  // T(a) − T(b) with the tanh difference formed without cancellation when
  // a and b share a sign.
  double difference_wide(double a, double b) const noexcept {
    double th;
    if ((a >= 0.0) == (b >= 0.0) && a != b) {
      const double sign = a >= 0.0 ? 1.0 : -1.0;
      const double ma = std::fabs(a), mb = std::fabs(b);
      const double h = ma > mb ? ma : mb;
      const double o = ma > mb ? mb : ma;
      const double eo = std::exp(-2.0 * o), eh = std::exp(-2.0 * h);
      double d = -2.0 * eo * std::expm1(-2.0 * (h - o)) / ((1.0 + eh) * (1.0 + eo));  // tanh(h) − tanh(o) ≥ 0
      if (ma < mb) d = -d;
      th = sign * d;
    } else {
      th = std::tanh(a) - std::tanh(b);
    }
    return c * th + (1.0 - c) * (a - b);
  }
};

struct Solve {
  const LadderFilter& f;
  Law law;
  double d;
  double kk;  // the feedback the solver uses

  double input(const std::array<double, 4>& y) const noexcept { return d - kk * y[3]; }

  // One evaluation at a point: the residuals F_i, tanh of u and y1..y4 (the
  // direction reuses them) and the residual measure of the operation set.
  struct Eval {
    std::array<double, 4> r{};
    std::array<double, 5> th{};
    double measure = 0.0;
  };

  Eval evaluate(const std::array<double, 4>& y, bool wide) const noexcept {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    Eval e;
    std::array<double, 5> v{input(y), y[0], y[1], y[2], y[3]};
    std::array<double, 5> t{};
    for (std::size_t i = 0; i < 5; ++i) {
      e.th[i] = std::tanh(v[i]);
      t[i] = law.c * e.th[i] + (1.0 - law.c) * v[i];
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!wide) {
        e.r[i] = y[i] - f.state[i] - f.g * (t[i] - t[i + 1]);
        const double a = std::fabs(e.r[i]);
        if (!std::isfinite(a)) e.measure = kInf;
        if (a > e.measure) e.measure = a;
        continue;
      }
      // Each |F_i| over the magnitudes of its own terms (y_i, s_i,
      // g·T(y_{i−1}), g·T(y_i)); 0/0 counts 0, x/0 infinite, a non-finite
      // term infinite.
      e.r[i] = std::fma(-f.g, law.difference_wide(v[i], v[i + 1]), y[i] - f.state[i]);
      const double terms = std::fabs(y[i]) + std::fabs(f.state[i]) + std::fabs(f.g * t[i]) + std::fabs(f.g * t[i + 1]);
      double q;
      if (!std::isfinite(e.r[i]) || !std::isfinite(terms)) {
        q = kInf;
      } else if (terms == 0.0) {
        q = e.r[i] == 0.0 ? 0.0 : kInf;
      } else {
        q = std::fabs(e.r[i]) / terms;
      }
      if (q > e.measure) e.measure = q;
    }
    return e;
  }

  // One Newton direction: the lower-bidiagonal Jacobian with the corner
  // g·k·T'(u) in the first row, eliminated from y1 to y4, corner last.
  std::array<double, 4> direction(const std::array<double, 4>& y, const Eval& e, bool wide) const noexcept {
    const std::array<double, 5> v{input(y), y[0], y[1], y[2], y[3]};
    std::array<double, 5> slope{};
    for (std::size_t i = 0; i < 5; ++i) {
      slope[i] = wide ? law.slope_wide(v[i]) : law.c * (1.0 - e.th[i] * e.th[i]) + (1.0 - law.c);
    }
    const double corner = f.g * kk * slope[0];
    // δ_i = p_i + q_i·δ4; row i > 0 carries −g·T'(y_{i−1}) below the diagonal.
    std::array<double, 4> p{}, q{};
    double diag = 1.0 + f.g * slope[1];
    p[0] = -e.r[0] / diag;
    q[0] = -corner / diag;
    for (std::size_t i = 1; i < 4; ++i) {
      diag = 1.0 + f.g * slope[i + 1];
      const double below = f.g * slope[i];
      p[i] = (-e.r[i] + below * p[i - 1]) / diag;
      q[i] = (below * q[i - 1]) / diag;
    }
    const double d4 = p[3] / (1.0 - q[3]);
    return {p[0] + q[0] * d4, p[1] + q[1] * d4, p[2] + q[2] * d4, d4};
  }
};

// Runs the solve from f.stage; returns the final iterate.
std::array<double, 4> newton(LadderFilter& f, const Solve& s, bool wide) noexcept {
  std::array<double, 4> y = f.stage;
  double smax = 0.0;
  for (double v : f.state) smax = std::fmax(smax, std::fabs(v));
  const double tolerance = wide ? kWideTolerance : (smax + 1.0) * 1e-10;
  Solve::Eval current = s.evaluate(y, wide);
  int steps = 0;
  while (steps < kMaxNewtonSteps && !(current.measure <= tolerance)) {
    const std::array<double, 4> delta = s.direction(y, current, wide);
    double lambda = 1.0;
    std::array<double, 4> trial{};
    Solve::Eval at;
    for (int t = 0; t < kLineSearchTrials; ++t) {
      for (std::size_t i = 0; i < 4; ++i) trial[i] = y[i] + lambda * delta[i];
      at = s.evaluate(trial, wide);
      if (at.measure < current.measure) break;
      lambda *= 0.5;
    }
    y = trial;
    current = at;
    ++steps;
  }
  f.last_iterations = static_cast<std::uint8_t>(steps);
  f.last_residual = std::isfinite(current.measure) ? current.measure : std::numeric_limits<double>::infinity();
  // The measure at the final point, binary64 scaled or binary32 plain.
  if (!std::isfinite(current.measure) || current.measure > tolerance) count(f.unconverged_solves);
  return y;
}

// The linear ladder in closed form, G = g/(1 + g), S_i = s_i/(1 + g).
std::array<double, 4> closed_form(LadderFilter& f, double d, double kk) noexcept {
  const double G = f.g / (1.0 + f.g);
  std::array<double, 4> S{};
  for (std::size_t i = 0; i < 4; ++i) S[i] = f.state[i] / (1.0 + f.g);
  const double sigma = ((S[0] * G + S[1]) * G + S[2]) * G + S[3];
  const double G4 = G * G * G * G;
  const double u = (d - kk * sigma) / (1.0 + kk * G4);
  std::array<double, 4> y{};
  y[0] = G * u + S[0];
  y[1] = G * y[0] + S[1];
  y[2] = G * y[1] + S[2];
  y[3] = G * y[2] + S[3];
  f.last_iterations = 0;
  f.last_residual = 0.0;
  return y;
}

template <typename F>
LadderOutputs<F> run(LadderFilter& f, double x, bool wide) noexcept {
  if (!std::isfinite(x)) x = 0.0;
  x = limited(x);
  const double d = x * f.input_gain;
  const double c = f.applied.values[3];
  const double kk = ladder_stable_feedback(f.k, c);
  const std::array<double, 4> y = c == 0.0 ? closed_form(f, d, kk) : newton(f, Solve{f, Law{c}, d, kk}, wide);
  for (std::size_t i = 0; i < 4; ++i) {
    const double n = 2.0 * y[i] - f.state[i];
    if (!std::isfinite(y[i]) || !std::isfinite(n) || std::fabs(n) > kLimit || std::fabs(y[i]) > kLimit) {
      count(f.guarded_stages);
    }
    double stage = std::isfinite(y[i]) ? limited(y[i]) : 0.0;
    double state = std::isfinite(n) ? limited(n) : 0.0;
    if (!wide) {
      if (std::fabs(stage) < 1e-30) stage = 0.0;
      if (std::fabs(n) < 1e-30) state = 0.0;
    }
    f.stage[i] = stage;
    f.state[i] = state;
  }
  const auto& s = f.stage;
  const double u = d - kk * s[3];
  const std::array<double, 10> raw{s[0],
                                   s[1],
                                   s[2],
                                   s[3],
                                   u - s[0],
                                   u - 2.0 * s[0] + s[1],
                                   u - 3.0 * s[0] + 3.0 * s[1] - s[2],
                                   u - 4.0 * s[0] + 6.0 * s[1] - 4.0 * s[2] + s[3],
                                   2.0 * (s[0] - s[1]),
                                   4.0 * (s[1] - 2.0 * s[2] + s[3])};
  LadderOutputs<F> out{};
  for (std::size_t i = 0; i < 10; ++i) out[i] = static_cast<F>(output(raw[i]));
  return out;
}

template <typename F>
F slope_weight(const LadderOutputs<F>& out, std::uint8_t response, F slope) noexcept {
  const std::size_t base = response == 1 ? 4 : 0;
  if (!std::isfinite(slope)) slope = F(24);
  slope = clamp(slope, F(6), F(24));
  const F s = slope / F(6) - F(1);
  const std::size_t i = static_cast<std::size_t>(std::floor(s));
  const std::size_t j = i < 2 ? i : 2;
  return out[base + i] + (out[base + j + 1] - out[base + i]) * (s - static_cast<F>(i));
}

}  // namespace

double ladder_stable_feedback(double k, double saturation) noexcept {
  const double linear = 1.0 - saturation;
  const double l4 = linear * linear * linear * linear;
  const double edge = l4 > 0.0 ? kStableLoopGain / l4 : std::numeric_limits<double>::infinity();
  return k < edge ? k : edge;
}

LadderFilter LadderFilter::make(float rate) noexcept {
  LadderFilter f;
  const float r = std::isfinite(rate) ? clamp(rate, 8000.0f, 1536000.0f) : 48000.0f;
  f.rate = static_cast<double>(r);
  f.applied = LadderParameters{0, {1200.0, static_cast<double>(0.2f), 0.0, 1.0, 0.0}};
  f.g = std::tan(std::numbers::pi * std::fmin(1200.0, 0.45 * f.rate) / f.rate);
  f.k = 4.0 * static_cast<double>(0.2f);
  f.input_gain = 1.0;
  return f;
}

void LadderFilter32::update(LadderFilter& f, float cutoff_hz, float resonance, float drive_db, float saturation,
                            float compensation) noexcept {
  apply(f, sanitise<float>(cutoff_hz, resonance, drive_db, saturation, compensation, f.rate), 0);
}

void LadderFilter64::update(LadderFilter& f, double cutoff_hz, double resonance, double drive_db, double saturation,
                            double compensation) noexcept {
  apply(f, sanitise<double>(cutoff_hz, resonance, drive_db, saturation, compensation, f.rate), 1);
}

LadderOutputs<float> LadderFilter32::process(LadderFilter& f, float x) noexcept {
  return run<float>(f, static_cast<double>(x), false);
}

LadderOutputs<double> LadderFilter64::process(LadderFilter& f, double x) noexcept { return run<double>(f, x, true); }

namespace ladder_response {
float slope_weight32(const LadderOutputs<float>& outputs, std::uint8_t response, float slope_db) noexcept {
  return slope_weight(outputs, response, slope_db);
}
double slope_weight64(const LadderOutputs<double>& outputs, std::uint8_t response, double slope_db) noexcept {
  return slope_weight(outputs, response, slope_db);
}
}  // namespace ladder_response

}  // namespace corvina::filter
