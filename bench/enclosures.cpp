// Certified periodic enclosures, per call: one affine moment cell (full,
// partial, midpoint, packed flag), a batch of cells side by side (per
// piece), one sin_cos_enclosure and one periodic
// Taylor batch. The band-limited oscillators spend these per sample, so each
// reports `of_sample_48k`: the call's time over one sample period at 48 kHz.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/affine_moments/batch.hpp"
#include "dsp/periodic/affine_moments/cell.hpp"
#include "dsp/periodic/taylor/batch.hpp"
#include "dsp/spectral_proof/trig.hpp"

namespace dsp = corvina::dsp;

namespace {

constexpr double kSamplePeriod = 1.0 / 48000.0;

// Google Benchmark divides the counter by the elapsed time and then inverts it, so the result is
// time / (iterations * sample period). A call of 2.08 us against the 20.83 us period reads as 0.1.
// It needs the final iteration count, so call it after the timing loop.
void report_fraction(benchmark::State& state) {
  state.counters["of_sample_48k"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamplePeriod,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

dsp::CellPolynomial cell() { return {{0.3, -0.8, 0.5, 0.2, -0.4, 0.1, 0.05, -0.02}}; }

// Argument 0 selects the full segment and 1 the partial one, which is why the flag is inverted
// here while the argument is named "partial".
void BM_AffineMomentCell(benchmark::State& state) {
  const bool full = state.range(0) == 0;
  const bool packed = state.range(1) != 0;
  // The packed cases are reported as skipped on a processor without AVX2, before the tables are
  // built.
  if (packed && !dsp::cpu_has_avx2()) {
    state.SkipWithError("no AVX2 on this host");
    return;
  }
  const dsp::AffineMomentTables tables = dsp::AffineMomentTables::build();
  const dsp::CellPolynomial p = cell();
  // The cases share their first two intervals and differ in the last two: 0 and 1 for full, 0.1
  // and 0.8 for partial.
  const dsp::AffineSegment seg = full ? dsp::AffineSegment{{0.2, 0.2000001}, {0.4, 0.4000001}, {0, 0}, {1, 1}}
                                      : dsp::AffineSegment{{0.2, 0.2000001}, {0.4, 0.4000001}, {0.1, 0.1}, {0.8, 0.8}};
  for (auto _ : state) benchmark::DoNotOptimize(dsp::AffineMomentCell::integrate(tables, p, packed, seg));
  report_fraction(state);
}
BENCHMARK(BM_AffineMomentCell)->ArgNames({"partial", "packed"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// 64 pieces of one cell side by side, per piece; lane path 0, 1 or 2.
void BM_AffineMomentBatch(benchmark::State& state) {
  const bool full = state.range(0) == 0;
  const auto path = static_cast<std::uint8_t>(state.range(1));
  // lane_path gives the highest path for this host's features, so a larger number is skipped and a
  // smaller one still runs.
  if (path > dsp::AffineMomentBatch::lane_path(dsp::cpu_features())) {
    state.SkipWithError("the lanes are not on this host");
    return;
  }
  const dsp::AffineMomentTables tables = dsp::AffineMomentTables::build();
  const dsp::CellPolynomial p = cell();
  std::vector<dsp::AffinePiece> pieces(64);
  // The pieces start 0.001 apart, from 0.2 to 0.263, so the batch does not hold 64 copies of one
  // segment. Each is built from the address of the same p, which has to outlive the loop below.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const double x = 0.2 + 0.001 * static_cast<double>(i);
    pieces[i] = {&p, full ? dsp::AffineSegment{{x, x + 1e-7}, {x + 0.2, x + 0.2000001}, {0, 0}, {1, 1}}
                          : dsp::AffineSegment{{x, x + 1e-7}, {x + 0.2, x + 0.2000001}, {0.1, 0.1}, {0.8, 0.8}}};
  }
  std::vector<dsp::AffineMoments> out(pieces.size());
  for (auto _ : state) {
    dsp::AffineMomentBatch::integrate_packed(path, tables, pieces, out);
    benchmark::DoNotOptimize(out.data());
  }
  // One iteration handles 64 pieces, so the items rate counts pieces, not batch calls.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pieces.size()));
}
BENCHMARK(BM_AffineMomentBatch)
    ->ArgNames({"partial", "lanes"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}});

void BM_AffineMomentMidpoint(benchmark::State& state) {
  const dsp::CellPolynomial p = cell();
  const dsp::AffineSegment seg{{0.2, 0.2000001}, {0.4, 0.4000001}, {0.1, 0.1}, {0.8, 0.8}};
  dsp::AffineMoments out;
  // The same out is written by each call, and passing it to DoNotOptimize keeps the compiler from
  // dropping the work.
  for (auto _ : state) {
    dsp::AffineMomentCell::integrate_midpoint(out, p, {2.5, 10.0}, seg);
    benchmark::DoNotOptimize(out);
  }
  report_fraction(state);
}
BENCHMARK(BM_AffineMomentMidpoint);

void BM_SinCosEnclosure(benchmark::State& state) {
  double x = 0.123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp::spectral_proof::sin_cos_enclosure(x, x));
    // Moving the argument gives each call a new point, so the work cannot be folded into one
    // constant result.
    x += 0.0001;
  }
  report_fraction(state);
}
BENCHMARK(BM_SinCosEnclosure);

// One channel of 16 harmonics, the common oscillator case.
void BM_PeriodicTaylorBatch(benchmark::State& state) {
  const std::size_t harmonics = 16;
  std::vector<dsp::HarmonicAmplitude> amps;
  std::vector<dsp::HarmonicFactors> factors(harmonics);
  for (std::size_t k = 1; k <= harmonics; ++k) {
    amps.push_back({0.5 / k, 0.1 / k});
    const dsp::Interval kw = dsp::Interval::point(0.01 * k);
    const dsp::Interval kw2 = dsp::Interval::mul(kw, kw);
    factors[k - 1][0] = kw;
    // Multiplying by kw^2 / (j(j+1)) takes the Taylor term kw^(j-1)/(j-1)! to kw^(j+1)/(j+1)!, two
    // orders on. For k = 2, kw is 0.02, so entry 1 is 0.0004 / 2 = 0.0002 and entry 2 is 0.0004 /
    // 6, about 0.000067.
    for (std::size_t j = 1; j < 24; ++j)
      factors[k - 1][j] = dsp::Interval::div(kw2, dsp::Interval::point(static_cast<double>(j * (j + 1))));
  }
  dsp::PeriodicTaylorSource source;
  source.amplitudes = amps;
  source.factors = factors;
  source.order_bounds.fill(10.0);
  source.slope_lo = source.slope_hi = 9.0;
  dsp::PeriodicTaylorBatch out;
  double x = 0.25;
  for (auto _ : state) {
    dsp::PeriodicTaylor::prepare_c(out, source, x, x + 1e-9);
    benchmark::DoNotOptimize(out);
    // The 1e-9 wide interval moves on by 0.0001 per call, so successive calls never overlap.
    x += 0.0001;
  }
  report_fraction(state);
}
BENCHMARK(BM_PeriodicTaylorBatch);

}  // namespace

BENCHMARK_MAIN();
