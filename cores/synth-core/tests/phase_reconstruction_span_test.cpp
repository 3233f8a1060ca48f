// The span forms of the point decimator and the reconstructed FM source
// against their per-sample forms: the same bits sample for sample on every
// form the host runs, and the same state left behind (rings, mirrored slots,
// positions, phase and history), from any ring position and over spans of
// every length, batched or not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/reconstruction_fixture.hpp"
#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/source/reconstructed_oscillator.hpp"

namespace corvina::synth {
namespace {

using testfix::bits;
using Block = PointDecimator::Block32;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
bool same_bytes(const T& a, const T& b) {
  // Comparing bytes tells -0 from +0 and lets a NaN equal a NaN with the same bits, which == would
  // not. T has to hold its data directly, with no pointers or padding, or the result means
  // nothing.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Positions are compared as well as contents, since two rings could hold the same samples at
// different rotations. The arrays are compared whole, so slots that no output has read yet count
// too.
void expect_same_rings(const PointDecimator& a, const PointDecimator& b) {
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(a.stages[s].position, b.stages[s].position) << "stage " << s;
    EXPECT_TRUE(same_bytes(a.stages[s].even, b.stages[s].even)) << "stage " << s << " even ring";
    EXPECT_TRUE(same_bytes(a.stages[s].odd, b.stages[s].odd)) << "stage " << s << " odd ring";
  }
  EXPECT_EQ(a.final_position, b.final_position);
  EXPECT_TRUE(same_bytes(a.final_ring, b.final_ring));
}

// Span lengths that cross batch boundaries in every way, then whole spans.
std::vector<std::size_t> every_length() {
  std::vector<std::size_t> lengths;
  // Taken in order, span n starts at step n(n - 1) / 2, so span 10 starts at step 45. Lengths and
  // starting offsets thus vary together, over 2080 steps in total.
  for (std::size_t n = 1; n <= 64; ++n) lengths.push_back(n);
  return lengths;
}

struct DecimatorCase {
  std::string name;
  // The value depends on nothing but the sample and lane, so a block can be built again and a
  // failure reproduced from its trace.
  std::function<double(std::size_t sample, std::size_t lane)> value;
};

std::vector<DecimatorCase> decimator_cases() {
  return {
      {"swept sine", [](std::size_t t, std::size_t k) {
         // The lanes of successive samples form one running index x, and the phase 1e-5 x^2
         // advances by about 2e-5 x radians per lane. At the largest index used below, 8159, that
         // is about 0.16.
         const double x = static_cast<double>(32 * t + k);
         return std::sin(1e-5 * x * x);
       }},
      {"noise within the amplitude bound", [](std::size_t t, std::size_t k) {
         // A generator seeded from the index keeps the noise a pure function of position; one
         // shared generator would make it depend on the order of calls.
         std::mt19937_64 r(32 * t + k);
         return std::uniform_real_distribution<double>(-4.0, 4.0)(r);
       }},
      // Non-finite values enter the rings as 0; -0 keeps its sign.
      {"non-finite and signed-zero lanes", [](std::size_t t, std::size_t k) {
         const std::size_t i = 32 * t + k;
         // Where several divisors match, the first test wins, so index 0 is a NaN. The divisors
         // are odd and the block has 32 lanes, so the bad values move across the lanes: within 37
         // samples each lane has received a NaN.
         if (i % 37 == 0) return kNaN;
         if (i % 41 == 0) return kInf;
         if (i % 43 == 0) return -kInf;
         if (i % 7 == 0) return -0.0;
         return std::cos(0.01 * static_cast<double>(i));
       }},
      // Sums that overflow inside a stage hand non-finite values to the next.
      {"values whose sums overflow", [](std::size_t t, std::size_t k) {
         const std::size_t i = 32 * t + k;
         // Each value is finite, so a check for non-finite input lets it pass, yet the sum of two
         // maxima is already infinite. Index 15 matches both divisors and takes the maximum.
         return i % 5 == 0 ? std::numeric_limits<double>::max() : (i % 3 == 0 ? -1.5e308 : 0.25);
       }},
  };
}

TEST(PointDecimatorSpan, GivesThePerSampleBitsAndRingsFromEveryPosition) {
  // Per-sample pushes first move every ring to another position: stage 4
  // and the final ring through all their wrap points.
  const std::size_t leads[] = {0, 1, 2, 3, 5, 8, 13, 31, 100, 127};
  // Each pattern is run without a reset between its spans, so a span starts where the previous one
  // left the rings. The last pattern takes nine single steps before a span of 64.
  const std::vector<std::vector<std::size_t>> patterns = {
      {64, 64}, {8, 8, 8, 1, 7, 9, 16, 17}, {3, 5, 11, 13, 15, 2, 24, 40}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 64}};
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level)) continue;
    const auto k = testfix::kernels_at(level);
    for (const DecimatorCase& c : decimator_cases()) {
      for (std::size_t lead : leads) {
        for (const auto& lengths : patterns) {
          SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(level) << ", " << c.name << ", lead "
                                            << lead << ", pattern of " << lengths.size() << " spans");
          // make_unique value-initialises both decimators, so they start from equal state.
          auto per_sample = std::make_unique<PointDecimator>();
          auto spans = std::make_unique<PointDecimator>();
          std::size_t t = 0;
          const auto block = [&](std::size_t sample) {
            Block x;
            for (std::size_t i = 0; i < 32; ++i) x[i] = c.value(sample, i);
            return x;
          };
          for (; t < lead; ++t) {
            const Block x = block(t);
            PointDecimator::push32(*per_sample, *k, x);
            // The lead-in uses the per-sample form on both decimators, so a later difference comes
            // from the span form. Lead 0 tests the span on fresh rings.
            PointDecimator::push32(*spans, *k, x);
          }
          for (std::size_t n : lengths) {
            std::vector<Block> x(n);
            std::vector<double> expected(n), got(n);
            for (std::size_t i = 0; i < n; ++i) {
              x[i] = block(t + i);
              // Reference and span input come from the same stored block, and the per-sample
              // decimator advances along with the spans.
              expected[i] = PointDecimator::push32(*per_sample, *k, x[i]);
            }
            PointDecimator::push32_span(*spans, *k, x.data(), n, got.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits(expected[i])) << "sample " << t + i;
            t += n;
          }
          // Equal outputs alone would miss a wrong slot that is read later, so the state left
          // behind is compared too.
          expect_same_rings(*spans, *per_sample);
        }
      }
    }
  }
}

struct SourceCase {
  std::string name;
  std::function<MomentSampleControls(std::size_t t)> controls;
};

std::vector<SourceCase> source_cases() {
  return {
      {"steady pitch under a moving modulator",
       [](std::size_t t) {
         return MomentSampleControls{2.0 * std::sin(0.05 * static_cast<double>(t)), 440.0f, 1.0f, 0.0f};
       }},
      {"pitch moving every step",
       [](std::size_t t) {
         // The frequency climbs by 37 Hz a step from 200 to 11263 and changes sign every 45 steps,
         // so no two neighbouring steps share an increment and the phase runs both ways.
         const float f = 200.0f + 37.0f * static_cast<float>(t % 300);
         return MomentSampleControls{0.5 * std::cos(0.013 * static_cast<double>(t)), t % 90 < 45 ? f : -f, 0.7f, 0.0f};
       }},
      {"pitch stepping between steady runs",
       [](std::size_t t) {
         return MomentSampleControls{0.0, (t / 23) % 2 == 0 ? 1000.0f : 1500.0f, 1.0f, 0.0f};
       }},
      {"modulation and amplitude held for runs between moves",
       [](std::size_t t) {
         // Each channel constant over some windows and not others, starting
         // at different steps, under a pitch that steps too.
         const double pm = (t / 31) % 2 == 0 ? 1.5 : std::sin(0.07 * static_cast<double>(t));
         const float amplitude = (t / 26) % 2 == 0 ? 0.5f : 0.5f + 0.01f * static_cast<float>(t % 26);
         return MomentSampleControls{pm, (t / 57) % 2 == 0 ? 660.0f : 495.0f, amplitude, 0.0f};
       }},
      {"modulation and amplitude at and past their bounds",
       [](std::size_t t) {
         // The modulation changes each step and the amplitude every six, so 36 steps cover all
         // pairs. Values past a bound, such as 1e12 or an amplitude of 5, must be clamped alike in
         // both forms.
         const double pm[] = {6.4e7, -6.4e7, 1e12, -1e12, 0.0, 3.0e7};
         const float amplitude[] = {4.0f, 5.0f, 0.0f, -1.0f, 1.0f, 2.5f};
         return MomentSampleControls{pm[t % 6], 880.0f, amplitude[(t / 6) % 6], 0.0f};
       }},
      {"frequency at and past the 0.45 x rate bound",
       [](std::size_t t) {
         // At a rate of 48000 the bound is 21600. The list has it with both signs, values past it
         // on either side, zero, and 21599 just inside, each held for five steps.
         const float f[] = {21600.0f, -21600.0f, 30000.0f, -1e9f, 0.0f, 21599.0f};
         return MomentSampleControls{std::sin(0.3 * static_cast<double>(t)), f[(t / 5) % 6], 1.0f, 0.0f};
       }},
      {"non-finite controls",
       [](std::size_t t) {
         MomentSampleControls c{std::sin(0.1 * static_cast<double>(t)), 523.25f, 1.0f, 0.0f};
         // The different periods let the faults fall alone or together. When both frequency tests
         // match, as at t = 135, the later one wins and the value is minus infinity.
         if (t % 11 == 3) c.frequency_hz = std::numeric_limits<float>::quiet_NaN();
         if (t % 13 == 5) c.frequency_hz = -std::numeric_limits<float>::infinity();
         if (t % 7 == 2) c.phase_modulation = t % 2 == 0 ? kNaN : kInf;
         if (t % 17 == 9) c.amplitude = std::numeric_limits<float>::infinity();
         if (t % 19 == 4) c.table_position = std::numeric_limits<float>::quiet_NaN();
         return c;
       }},
  };
}

// How the two sources start: fresh (priming inside the first span), restarted
// after running, or a checkpoint copy of a running source.
enum class Start { Fresh, Restarted, Copied };

// The phase is compared by its bits and the history by its bytes, so a rounding difference that
// has not yet reached an output is found as well.
void expect_same_source(const ReconstructedOscillator& a, const ReconstructedOscillator& b) {
  EXPECT_EQ(bits(a.phase()), bits(b.phase()));
  EXPECT_EQ(a.primed(), b.primed());
  EXPECT_TRUE(same_bytes(a.history(), b.history()));
  expect_same_rings(a.decimator(), b.decimator());
}

TEST(ReconstructedOscillatorSpan, RendersTheSampleFormStepForStep) {
  const std::vector<std::size_t> lengths = every_length();
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level, true)) continue;
    const KernelTablesHandle k = testfix::handle_at(level);
    for (const SourceCase& c : source_cases()) {
      for (Start start : {Start::Fresh, Start::Restarted, Start::Copied}) {
        SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(level) << ", " << c.name << ", start "
                                          << static_cast<int>(start));
        ReconstructedOscillator per_sample = ReconstructedOscillator::make(k, 48000.0f, 0.125);
        ReconstructedOscillator spans = ReconstructedOscillator::make(k, 48000.0f, 0.125);
        if (start != Start::Fresh) {
          ReconstructedOscillator running = ReconstructedOscillator::make(k, 48000.0f, 0.6);
          // The donor source runs 77 steps on controls from 1000 onwards, so the copied history
          // and rings are in use and differ from what the first spans feed in.
          for (std::size_t t = 0; t < 77; ++t) running.render_sample32(c.controls(1000 + t));
          per_sample.copy_state_from(running);
          spans.copy_state_from(running);
          // Restarting after the copy means that restart has to clear a used state. Like the fresh
          // case, this one primes again in the first span, which is a single step long.
          if (start == Start::Restarted) {
            per_sample.restart(0.3);
            spans.restart(0.3);
          }
        }
        std::size_t t = 0;
        for (std::size_t n : lengths) {
          std::vector<MomentSampleControls> controls(n);
          std::vector<double> expected(n), got(n);
          for (std::size_t i = 0; i < n; ++i) {
            controls[i] = c.controls(t + i);
            expected[i] = per_sample.render_sample32(controls[i]);
          }
          {
            // The counter lives around the span call alone, since the vectors of the loop allocate
            // outside it.
            testing::AudioPathCounter counter;
            spans.render_span32(controls.data(), n, got.data());
            ASSERT_TRUE(counter.clean()) << counter.describe();
          }
          for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits(expected[i])) << "step " << t + i;
          t += n;
        }
        // Runs after all 64 spans, so the state compared is the one left after 2080 steps.
        expect_same_source(spans, per_sample);
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
