// Whole moment20 samples against a binary128 re-implementation of the chain
// after the integrator: the degree-7 spline prefilter, the 28-sub-sample
// delay, four halfband stages and the final lowpass. Three streams run through
// it beside the source: binary128 moments of the exact waveform (constant
// controls, where they have a closed form per harmonic), the centres and the
// radii of the integrator's own moment enclosures (any controls; the radii
// with the taps' magnitudes give the exact interval-arithmetic width), and the
// binary64 midpoints the point decimation sees.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/built_table_fixture.hpp"
#include "support/moment_reference.hpp"
#include "support/quad_gauss.hpp"
#include "support/reconstruction_fixture.hpp"
#include "support/spur_fixture.hpp"
#include "support/wave_table_fixture.hpp"
#include "synth/phase_reconstruction/integration/phase_mixture_integrator.hpp"
#include "synth/phase_reconstruction/source/moment_source.hpp"

namespace corvina::synth {
namespace {

using testfix::Harmonics;
using testfix::kSampleRate;
using testfix::Quad;

using testfix::Complex;
using testfix::QuadChain;
using testfix::QuadMoments;
using testfix::TrueMoments;
using testfix::turns;

// Moments of a steady sample of a hand-built table: with phase S + (j + t) d
// on sub-interval j, harmonic k contributes 2 Re(C_k e^(2 pi i k (S + j d))
// I_k,m) with I_k,m = integral over [0, 1] of e^(2 pi i k t d) B_m(t), which
// depends on d only.
class SteadyMoments {
 public:
  SteadyMoments(const testfix::WaveTable& table, double position) {
    const std::size_t n = table.frames.size();
    std::vector<Quad> w(n, 0);
    if (n == 1) {
      w[0] = 1;
    } else {
      const Quad t = static_cast<Quad>(position) * (n - 1);
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(t), n - 2);
      w[k] = 1 - (t - k);
      w[k + 1] = t - k;
    }
    for (std::size_t f = 0; f < n; ++f)
      for (std::size_t k = 0; k < table.frames[f].size(); ++k) {
        if (coefficients_.size() <= k) coefficients_.resize(k + 1);
        coefficients_[k] = coefficients_[k] + Complex{table.frames[f][k].cosine, table.frames[f][k].sine}.scaled(w[f]);
      }
  }

  QuadMoments of(const PhaseTrajectory& t) {
    const Quad d = static_cast<Quad>(t.increment) / 32;
    if (d != step_) prepare(d);
    const MomentTrajectoryEntry& e = t.entries[9];
    QuadMoments out{};
    for (int j = 0; j < 32; ++j) {
      const Complex base = turns(static_cast<Quad>(e.phase) + j * d);
      Complex power{1, 0};
      for (std::size_t k = 0; k < coefficients_.size(); ++k, power = power * base) {
        const Complex c = coefficients_[k] * power;
        for (int m = 0; m < 8; ++m) out[j][m] += 2 * (c * integrals_[k][m]).re * static_cast<Quad>(e.amplitude);
      }
    }
    return out;
  }

 private:
  void prepare(Quad d) {
    static const testfix::GaussLegendre64 gl;
    step_ = d;
    integrals_.assign(coefficients_.size(), {});
    for (std::size_t k = 0; k < coefficients_.size(); ++k)
      for (int m = 0; m < 8; ++m)
        for (int i = 0; i < 64; ++i) {
          const Quad t = (gl.x[i] + 1) / 2;
          integrals_[k][m] = integrals_[k][m] + turns(k * t * d).scaled(gl.w[i] / 2 * testfix::bernstein(m, t));
        }
  }

  std::vector<Complex> coefficients_;
  std::vector<std::array<Complex, 8>> integrals_;
  Quad step_ = -1;
};

struct Sample {
  SampleMoments moments;
  PhaseTrajectory trajectory;
  MomentSampleSuccess result;
};

// A source with alignment at 48 kHz, and the integrator run a second time on
// the same trajectory for the moments the proposal does not return.
struct Source {
  MomentSourceState state;
  std::unique_ptr<MomentSampleProposal> proposal = std::make_unique<MomentSampleProposal>();
  PhaseMixtureBudget budget{};  // the scalar paths unless a test asks for the processor's

  Source()
      : state(ReconstructedOscillator::with_tables(testfix::handle_at(SimdLevel::Scalar),
                                                   PrefilterKernelHandle(new_prefilter_kernel(std::nullopt)), true,
                                                   static_cast<float>(kSampleRate), 0.0)) {}

  const ReconstructionKernels& kernels() const { return state.oscillator.kernels(); }

  ::testing::AssertionResult render(const MomentSampleControls& c, const RateBoundGeometry& g, Sample& out) {
    PhaseHistoryBlock block = state.oscillator.history_block();
    const double increment = ReconstructedOscillator::advance32(block, state.oscillator.rate(), c);
    out.trajectory = ReconstructedOscillator::moment_trajectory(block, increment);
    PhaseMixtureWork work;
    const PhaseMixtureOutcome integrated = PhaseMixtureIntegrator::integrate(budget, out.trajectory, g, work);
    const auto* moments = std::get_if<SampleMoments>(&integrated);
    if (moments == nullptr) return ::testing::AssertionFailure() << "integration failed";
    out.moments = *moments;
    MomentSourceState::propose_sample(state, c, budget, g, *proposal);
    if (const auto* f = std::get_if<MomentSampleFailure>(&proposal->result))
      return ::testing::AssertionFailure() << debug_form(*f);
    out.result = std::get<MomentSampleSuccess>(proposal->result);
    MomentSourceState::commit(state, out.result);
    return ::testing::AssertionSuccess();
  }
};

// The three streams of the integrator's moments through the binary128 chain.
struct EnclosureChains {
  QuadChain centre, radius, midpoint;
  explicit EnclosureChains(const ReconstructionKernels& k) : centre(k, false), radius(k, true), midpoint(k, false) {}

  // Interval arithmetic on the moment enclosures, exact, lies inside the
  // certified enclosure and is at most rounding narrower than it; the point
  // value is the midpoints' chain output up to binary64 rounding.
  ::testing::AssertionResult check(const Sample& s) {
    QuadMoments c{}, r{}, m{};
    for (int j = 0; j < 32; ++j)
      for (int k = 0; k < 8; ++k) {
        const Interval e = s.moments.intervals[j].enclosures[k];
        c[j][k] = (static_cast<Quad>(e.lo) + e.hi) / 2;
        r[j][k] = (static_cast<Quad>(e.hi) - e.lo) / 2;
        m[j][k] = s.moments.intervals[j].midpoints[k];
      }
    const Quad qc = centre.push(c), qr = radius.push(r), qm = midpoint.push(m);
    const MomentSampleSuccess& o = s.result;
    if (!(o.lower <= qc - qr && qc + qr <= o.upper))
      return ::testing::AssertionFailure() << "[" << o.lower << ", " << o.upper << "] misses [" << double(qc - qr)
                                           << ", " << double(qc + qr) << "]";
    if ((o.upper - o.lower) - 2 * qr > 1e-11)
      return ::testing::AssertionFailure() << "width " << o.upper - o.lower << " against " << double(2 * qr);
    if (fabsq(o.value - qm) > 1e-12)
      return ::testing::AssertionFailure() << "value " << o.value << " against " << double(qm);
    return ::testing::AssertionSuccess();
  }
};

struct SteadyCase {
  const char* name;
  std::vector<Harmonics> frames;
  float position;
  int samples;
};

TEST(MomentSourceEndToEnd, SteadySamplesHoldTheBinary128Reference) {
  const std::vector<SteadyCase> cases = {
      {"sine", {testfix::sine_wave()}, 0.0f, 100},
      {"saw64", {testfix::saw_wave(64)}, 0.0f, 90},
      {"morph", {testfix::sine_wave(), testfix::square_ish()}, 0.4f, 100},
  };
  for (const SteadyCase& c : cases) {
    const testfix::WaveTable table(c.frames);
    for (float frequency : {1000.0f, 5000.0f, 10000.0f}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      Source source;
      SteadyMoments reference(table, c.position);
      QuadChain exact(source.kernels(), false);
      EnclosureChains chains(source.kernels());
      Sample s;
      double widest = 0.0;
      Quad farthest = 0;
      for (int n = 0; n < c.samples; ++n) {
        ASSERT_TRUE(source.render({0.0, frequency, 1.0f, c.position}, table.bound, s)) << n;
        ASSERT_EQ(s.trajectory.uniform, 1u) << n;
        ASSERT_TRUE(chains.check(s)) << n;
        const Quad q = exact.push(reference.of(s.trajectory));
        ASSERT_TRUE(s.result.lower <= q && q <= s.result.upper)
            << n << ": " << double(q) << " outside [" << s.result.lower << ", " << s.result.upper << "]";
        farthest = fmaxq(farthest, fabsq(s.result.value - q));
        if (n >= 70) widest = std::max(widest, 0.5 * (s.result.upper - s.result.lower));
      }
      EXPECT_GT(widest, 0.0);
      EXPECT_LT(widest, 1e-4);
      RecordProperty(std::string(c.name) + "_" + std::to_string(static_cast<int>(frequency)) + "_half_width",
                     testfix::short_figure(widest));
      RecordProperty(std::string(c.name) + "_" + std::to_string(static_cast<int>(frequency)) + "_error",
                     testfix::short_figure(static_cast<double>(farthest)));
    }
  }
}

struct ModulatedCase {
  const char* name;
  std::vector<testfix::Frame> frames;
  std::uint64_t harmonics;
  float vibrato;  // Hz of frequency swing
  float sweep;    // table position per sample
  float tremolo;  // amplitude swing
};

TEST(MomentSourceEndToEnd, ModulatedSamplesHoldTheIntervalChainOfTheirMoments) {
  const std::vector<ModulatedCase> cases = {
      {"sine vibrato", {testfix::sine_frame()}, 1, 40.0f, 0.0f, 0.3f},
      {"morph both", {testfix::sine_frame(), testfix::saw_frame(8)}, 8, 25.0f, 0.003f, 0.2f},
      {"saw64 vibrato", {testfix::saw_frame(64)}, 64, 40.0f, 0.0f, 0.3f},
  };
  for (const ModulatedCase& c : cases) {
    const testfix::BuiltTable table(c.name, c.frames, c.harmonics);
    for (float frequency : {1000.0f, 5000.0f, 10000.0f}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      Source source;
      EnclosureChains chains(source.kernels());
      Sample s;
      double widest = 0.0;
      std::uint64_t completions = 0;
      for (int n = 0; n < 90; ++n) {
        const float wobble = std::sin(0.05f * static_cast<float>(n));
        const MomentSampleControls controls{0.0, frequency + c.vibrato * wobble, 0.7f + c.tremolo * wobble,
                                            0.1f + c.sweep * static_cast<float>(n)};
        ASSERT_TRUE(source.render(controls, table.bound, s)) << n;
        ASSERT_TRUE(chains.check(s)) << n;
        ASSERT_LE(s.result.lower, s.result.value);
        ASSERT_LE(s.result.value, s.result.upper);
        if (s.result.work.affine_attempts == 0) ++completions;
        if (n >= 70) widest = std::max(widest, 0.5 * (s.result.upper - s.result.lower));
      }
      if (c.sweep != 0.0f) {
        EXPECT_GE(completions, 80u);
      }
      EXPECT_LT(widest, 1e-4);
      RecordProperty(std::string(c.name) + "_" + std::to_string(static_cast<int>(frequency)) + "_half_width",
                     testfix::short_figure(widest));
    }
  }
}

// Vibrato, tremolo and a table sweep: every moment enclosure holds the true
// moment of the sample's trajectory, and the true moments through the
// binary128 chain land inside every sample's certified output enclosure.
TEST(MomentSourceEndToEnd, ModulatedSamplesHoldTheTrueIntegral) {
  const std::vector<ModulatedCase> cases = {
      {"sine vibrato", {testfix::sine_frame()}, 1, 40.0f, 0.0f, 0.3f},
      {"morph sweep", {testfix::sine_frame(), testfix::saw_frame(8)}, 8, 25.0f, 0.003f, 0.2f},
  };
  for (const ModulatedCase& c : cases) {
    const testfix::BuiltTable table(c.name, c.frames, c.harmonics);
    const TrueMoments truth(table);
    for (float frequency : {1000.0f, 10000.0f}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      Source source;
      QuadChain exact(source.kernels(), false);
      Sample s;
      bool moved = false;
      for (int n = 0; n < 60; ++n) {
        const float wobble = std::sin(0.05f * static_cast<float>(n));
        const MomentSampleControls controls{0.0, frequency + c.vibrato * wobble, 0.7f + c.tremolo * wobble,
                                            0.1f + c.sweep * static_cast<float>(n)};
        ASSERT_TRUE(source.render(controls, table.bound, s)) << n;
        moved |= s.trajectory.uniform == 0;
        const QuadMoments q = truth.of(s.trajectory);
        for (int j = 0; j < 32; ++j)
          for (int m = 0; m < 8; ++m) {
            const Interval e = s.moments.intervals[j].enclosures[m];
            ASSERT_TRUE(testfix::contains(e, q[j][m]))
                << n << " " << j << " " << m << ": " << double(q[j][m]) << " outside [" << e.lo << ", " << e.hi
                << "]";
          }
        const Quad out = exact.push(q);
        ASSERT_TRUE(s.result.lower <= out && out <= s.result.upper)
            << n << ": " << double(out) << " outside [" << s.result.lower << ", " << s.result.upper << "]";
      }
      EXPECT_TRUE(moved) << "the vibrato bends the phase";
    }
  }
}

// A mixed frame with harmonics 1 and 3 on exact DFT bins (2048 samples at
// 48 kHz). At 10 kHz the third harmonic lies above Nyquist: whatever of it
// folds back (to bin 767) counts as a spur, as does anything else off the
// harmonics below Nyquist and DC. The cells are read on the processor's own
// path, as a patch reads them (the packed one where it has AVX2; the tests
// above hold the scalar path's samples against binary128).
TEST(MomentSourceEndToEnd, HarmonicsAboveNyquistFoldBackBelowMinus90Decibels) {
  const testfix::WaveTable table({testfix::sine_wave(), testfix::square_ish()});
  for (std::size_t bin : {213u, 427u}) {
    const float frequency = static_cast<float>(bin) * 48000.0f / 2048.0f;
    SCOPED_TRACE(frequency);
    std::vector<std::size_t> harmonics{0};
    for (std::size_t k = 1; k <= 3 && k * bin < 1024; ++k) harmonics.push_back(k * bin);
    Source source;
    source.budget.avx2 = dsp::cpu_features().avx2;
    Sample s;
    std::vector<double> out;
    for (int n = 0; n < 100 + 2048; ++n) {
      ASSERT_TRUE(source.render({0.0, frequency, 1.0f, 0.4f}, table.bound, s)) << n;
      if (n >= 100) out.push_back(s.result.value);
    }
    const double db = testfix::largest_spur_db(out, bin, harmonics);
    EXPECT_LT(db, -90.0);
    RecordProperty("spur_db_" + std::to_string(bin), testfix::short_figure(db));
  }
}

}  // namespace
}  // namespace corvina::synth
