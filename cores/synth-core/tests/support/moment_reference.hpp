#pragma once
// Binary128 references of whole "moment20" samples: the chain after the
// integrator (the degree-7 spline prefilter, the 28-sub-sample delay, four
// halfband stages and the final lowpass) for one linear stream of moments,
// and the true moments of a sample's trajectory over a built table.
#include <quadmath.h>

#include <array>
#include <vector>

#include "support/built_table_fixture.hpp"
#include "support/quad_gauss.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

namespace corvina::synth::testfix {

using QuadBlock = std::array<Quad, 8>;
using QuadMoments = std::array<QuadBlock, 32>;

// One linear stream through prefilter, delay and decimation, every input
// kept (indices before the first sample read as zero). With `absolute` every
// tap counts by its magnitude.
class QuadChain {
 public:
  QuadChain(const ReconstructionKernels& k, bool absolute) {
    const PrefilterNumerators n = prefilter_numerators();
    for (int r = 0; r < 8; ++r)
      for (int j = 0; j < 8; ++j) spline_[r][j] = static_cast<Quad>(n[r][j]) / 5040;
    auto tap = [&](double c) { return static_cast<Quad>(absolute ? std::fabs(c) : c); };
    for (int j = 0; j < 16; ++j) halfband_[j] = tap(k.halfband_taps[j]);
    for (int f = 0; f < 64; ++f) lowpass_[f] = tap(k.lowpass_taps[f]);
    lowpass_[64] = tap(k.lowpass_centre);
  }

  Quad push(const QuadMoments& moments) {
    for (const QuadBlock& b : moments) {
      blocks_.push_back(b);
      const long g = static_cast<long>(blocks_.size()) - 1;
      Quad y = 0;
      for (long r = 0; r < 8 && r <= g; ++r) {
        const QuadBlock& older = blocks_[static_cast<std::size_t>(g - r)];
        for (int j = 0; j < 8; ++j) y += spline_[r][j] * older[j];
      }
      subsamples_.push_back(y);
    }
    // The delay: the block decimated now ends 4 sub-samples into this sample.
    std::vector<Quad>* in = &stages_[0];
    const long first = static_cast<long>(in->size());
    for (long i = first; i < first + 32; ++i) in->push_back(at(subsamples_, i - 28));
    for (int s = 0; s < 4; ++s) {
      const std::vector<Quad>& x = stages_[s];
      std::vector<Quad>& y = s < 3 ? stages_[s + 1] : final_;
      const long outputs = static_cast<long>(x.size()) / 2;
      for (long m = static_cast<long>(y.size()); m < outputs; ++m) {
        Quad acc = 0.5 * at(x, 2 * m - 31);
        for (long j = 0; j < 16; ++j) acc += halfband_[j] * (at(x, 2 * m - 62 + 2 * j) + at(x, 2 * m - 2 * j));
        y.push_back(acc);
      }
    }
    const long newest = static_cast<long>(final_.size()) - 1;
    Quad z = lowpass_[64] * at(final_, newest - 64);
    for (long f = 0; f < 64; ++f) z += lowpass_[f] * (at(final_, newest - f) + at(final_, newest - 128 + f));
    return z;
  }

 private:
  template <typename T>
  static T at(const std::vector<T>& v, long i) {
    return i < 0 ? T{} : v[static_cast<std::size_t>(i)];
  }

  std::array<std::array<Quad, 8>, 8> spline_{};
  std::array<Quad, 16> halfband_{};
  std::array<Quad, 65> lowpass_{};
  std::vector<QuadBlock> blocks_;
  std::vector<Quad> subsamples_;
  std::array<std::vector<Quad>, 4> stages_;
  std::vector<Quad> final_;
};

struct Complex {
  Quad re = 0, im = 0;
  Complex operator*(const Complex& o) const { return {re * o.re - im * o.im, re * o.im + im * o.re}; }
  Complex operator+(const Complex& o) const { return {re + o.re, im + o.im}; }
  Complex scaled(Quad s) const { return {re * s, im * s}; }
};

inline Complex turns(Quad phase) { return {cosq(2 * testfix::qpi() * phase), sinq(2 * testfix::qpi() * phase)}; }

// The true moments of one sample, independent of the integrator: its
// controls are the 20-node Lagrange interpolants of the trajectory (the
// phase a line when the trajectory is uniform), evaluated in barycentric
// form in binary128, the table is its harmonics crossfaded between frames,
// and each of the 32 sub-intervals is integrated against the Bernstein basis
// by 64-point Gauss-Legendre quadrature.
class TrueMoments {
 public:
  explicit TrueMoments(const BuiltTable& table) : frames_(table.frames) {
    // Equispaced nodes i - 9: weights (-1)^i C(19, i), up to a common factor.
    Quad c = 1;
    for (int i = 0; i < 20; ++i) {
      weights_[i] = (i % 2 ? -c : c);
      c = c * (19 - i) / (i + 1);
    }
    for (int k = 0; k < 64; ++k)
      for (int m = 0; m < 8; ++m) basis_[k][m] = gl_.w[k] / 2 * bernstein(m, (gl_.x[k] + 1) / 2);
  }

  QuadMoments of(const PhaseTrajectory& t) const {
    const std::array<Line, 4> lines = {line(t, &MomentTrajectoryEntry::phase), line(t, &MomentTrajectoryEntry::phase_modulation),
                                       line(t, &MomentTrajectoryEntry::amplitude),
                                       line(t, &MomentTrajectoryEntry::table_position)};
    QuadMoments out{};
    for (int j = 0; j < 32; ++j)
      for (int k = 0; k < 64; ++k) {
        const Quad f = integrand(t, lines, (j + (gl_.x[k] + 1) / 2) / 32);
        for (int m = 0; m < 8; ++m) out[j][m] += f * basis_[k][m];
      }
    return out;
  }

 private:
  // A channel whose 20 node values lie on a line (a constant, or a linear
  // ramp of exactly representable steps) is its own interpolant; the line
  // is evaluated directly.
  struct Line {
    bool linear = false;
    Quad at9 = 0, slope = 0;
  };

  template <typename Member>
  static Line line(const PhaseTrajectory& t, Member member) {
    Line l{true, static_cast<Quad>(t.entries[9].*member),
           static_cast<Quad>(t.entries[10].*member) - static_cast<Quad>(t.entries[9].*member)};
    for (int i = 0; i < 20; ++i) l.linear = l.linear && static_cast<Quad>(t.entries[i].*member) == l.at9 + (i - 9) * l.slope;
    return l;
  }

  // Amplitude times the mixed table along the trajectory at step time u.
  Quad integrand(const PhaseTrajectory& t, const std::array<Line, 4>& lines, Quad u) const {
    std::array<Quad, 20> b{};
    Quad total = 0;
    bool weighed = false;
    auto channel = [&](auto member, const Line& l) {
      if (l.linear) return l.at9 + u * l.slope;
      if (!weighed) {
        for (int i = 0; i < 20; ++i) {
          b[i] = weights_[i] / (u - (i - 9));
          total += b[i];
        }
        weighed = true;
      }
      Quad sum = 0;
      for (int i = 0; i < 20; ++i) sum += b[i] * static_cast<Quad>(t.entries[i].*member);
      return sum / total;
    };
    const Quad phase = t.uniform ? static_cast<Quad>(t.entries[9].phase) + u * static_cast<Quad>(t.increment)
                                 : channel(&MomentTrajectoryEntry::phase, lines[0]);
    const Quad modulation = channel(&MomentTrajectoryEntry::phase_modulation, lines[1]) / (2 * qpi());
    return channel(&MomentTrajectoryEntry::amplitude, lines[2]) *
           table(phase + modulation, channel(&MomentTrajectoryEntry::table_position, lines[3]));
  }

  // Frames by their harmonics (harmonic 1 first), crossfaded linearly.
  Quad table(Quad phase, Quad position) const {
    const Complex turn = turns(phase);
    auto wave = [&](const Frame& h) {
      Quad sum = 0;
      Complex power = turn;
      for (const HarmonicCoefficients& c : h) {
        sum += 2 * (c.cosine * power.re - c.sine * power.im);
        power = power * turn;
      }
      return sum;
    };
    const std::size_t n = frames_.size();
    if (n == 1) return wave(frames_[0]);
    const Quad x = position * (n - 1);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(x), n - 2);
    return (1 - (x - k)) * wave(frames_[k]) + (x - k) * wave(frames_[k + 1]);
  }

  const std::vector<Frame>& frames_;
  GaussLegendre64 gl_;
  std::array<Quad, 20> weights_{};
  std::array<std::array<Quad, 8>, 64> basis_{};
};

}  // namespace corvina::synth::testfix
