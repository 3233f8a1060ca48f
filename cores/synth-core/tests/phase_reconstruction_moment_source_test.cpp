// The phase mixture integrator and the moment20 sample proposal over
// hand-built geometries: refusals of the integrator, the carrier path and its
// counters end to end, the preconditions of the wavetable source, and the
// rule that a failed proposal changes nothing.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/built_table_fixture.hpp"
#include "support/reconstruction_fixture.hpp"
#include "support/spur_fixture.hpp"
#include "support/wave_table_fixture.hpp"
#include "synth/phase_reconstruction/integration/phase_mixture_integrator.hpp"
#include "synth/phase_reconstruction/source/moment_source.hpp"

namespace corvina::synth {
namespace {

using testfix::Harmonics;
using testfix::kSampleRate;
using testfix::WaveTable;

// A trajectory of constant frequency, amplitude 1 and a table position that stays put. The first
// field of a node grows by frequency / kSampleRate per node and is 0.25 at node 9, so node 0 lies
// nine increments below 0.25.
PhaseTrajectory steady(double frequency, double position = 0.0) {
  PhaseTrajectory t;
  t.uniform = 1;
  t.increment = frequency / kSampleRate;
  for (std::size_t i = 0; i < kTrajectoryNodes; ++i)
    t.entries[i] = {0.25 + (static_cast<double>(i) - 9.0) * t.increment, 0.0, 1.0, position, frequency};
  return t;
}

// True when the integrator refuses its input as InvalidTrajectory on interval 0 over [0, 1], with
// zero work both in the error and in the caller's record. The junk count put in beforehand shows
// that a refusal clears the record too. The outcome stays in out, and e points into it.
bool dirty_then_integrate(const WaveTable& table, const PhaseTrajectory& t, PhaseMixtureOutcome& out) {
  PhaseMixtureWork work;
  work.candidate_panels = 77;  // every call starts from zero
  out = PhaseMixtureIntegrator::integrate({}, t, table.bound, work);
  const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
  return e != nullptr && e->failure == PhaseMixtureFailure::InvalidTrajectory && e->interval_index == 0 &&
         e->begin == 0.0 && e->end == 1.0 && e->work == PhaseMixtureWork{} && work == PhaseMixtureWork{};
}

TEST(PhaseMixtureIntegrator, RefusesBadTrajectoriesAndFrameRecords) {
  {
    WaveTable table({testfix::sine_wave()});
    PhaseTrajectory t = steady(1000.0);
    // One NaN in a single node is enough to refuse the whole trajectory.
    t.entries[4].amplitude = NAN;
    PhaseMixtureOutcome out;
    EXPECT_TRUE(dirty_then_integrate(table, t, out));
  }
  struct Case {
    const char* name;
    double bound5;
    double scale;
    bool accepted;
  };
  // The edges of the record check. 1e-310 is positive but below the smallest normal double, about
  // 2.2e-308, and is refused like 0 and infinity. A bound of -0.0 passes where -1.0 doesn't,
  // because it is not less than zero.
  const std::vector<Case> cases = {
      {"scale 0", 1.0, 0.0, false},          {"subnormal scale", 1.0, 1e-310, false},
      {"infinite scale", 1.0, INFINITY, false}, {"negative bound", -1.0, 1.0, false},
      {"NaN bound", NAN, 1.0, false},         {"bound -0", -0.0, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveTable table({testfix::sine_wave()});
    // The record is changed in place after the table is built, and the integrator meets the change
    // through table.bound. Each case builds its own table, so no bad record reaches the next one.
    FrameRecord& r = table.geometry->levels[0].frames[0];
    r.bounds[5] = c.bound5;
    r.scale = c.scale;
    // The record check alone and the whole integrator have to agree on each case.
    EXPECT_EQ(check_frame_record(r), c.accepted);
    PhaseMixtureOutcome out;
    if (!c.accepted) {
      EXPECT_TRUE(dirty_then_integrate(table, steady(1000.0), out));
    } else {
      PhaseMixtureWork work;
      out = PhaseMixtureIntegrator::integrate({}, steady(1000.0), table.bound, work);
      EXPECT_TRUE(std::holds_alternative<SampleMoments>(out));
    }
  }
}

TEST(PhaseMixtureIntegrator, PathsAndCounters) {
  WaveTable table({testfix::sine_wave(), testfix::square_ish()});
  {
    PhaseMixtureWork work;
    const PhaseMixtureOutcome out = PhaseMixtureIntegrator::integrate({}, steady(5000.0, 0.25), table.bound, work);
    ASSERT_TRUE(std::holds_alternative<SampleMoments>(out));
    // A constant table position goes to the carrier, even in a table of two frames: one attempt
    // and exactly 32 panels.
    EXPECT_EQ(work.affine_attempts, 1u);
    EXPECT_EQ(work.candidate_panels, 32u);
  }
  {
    // A moving table position is not for the carrier: the completion takes it
    // (its values are checked over built tables in the completion's tests).
    PhaseTrajectory t = steady(5000.0, 0.25);
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i) t.entries[i].table_position = 0.2 + 0.01 * i;
    PhaseMixtureWork work;
    const PhaseMixtureOutcome out = PhaseMixtureIntegrator::integrate({}, t, table.bound, work);
    ASSERT_TRUE(std::holds_alternative<SampleMoments>(out));
    // The carrier isn't tried at all here, rather than tried and given up, so its counter stays 0.
    EXPECT_EQ(work.affine_attempts, 0u);
    EXPECT_GE(work.candidate_panels, 32u);
  }
  {
    PhaseMixtureBudget budget;
    // With no panels allowed the carrier is still entered before the budget runs out. The error
    // therefore carries one attempt, and names the first interval, still undivided at [0, 1].
    budget.candidate_panel_budget = 0;
    PhaseMixtureWork work;
    const PhaseMixtureOutcome out = PhaseMixtureIntegrator::integrate(budget, steady(5000.0, 0.25), table.bound, work);
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure, PhaseMixtureFailure::WorkBudgetExceeded);
    EXPECT_EQ(e->interval_index, 0u);
    EXPECT_EQ(e->begin, 0.0);
    EXPECT_EQ(e->end, 1.0);
    EXPECT_EQ(e->work.affine_attempts, 1u);
  }
}

// A source state together with the call order a sample needs: check the preconditions, propose,
// then commit. It is built with an alignment history, which state_bytes relies on.
struct Source {
  MomentSourceState state;
  explicit Source(double phase = 0.0)
      : state(ReconstructedOscillator::with_tables(testfix::handle_at(SimdLevel::Scalar),
                                                   PrefilterKernelHandle(new_prefilter_kernel(std::nullopt)), true,
                                                   static_cast<float>(kSampleRate), phase)) {}

  // One checked sample, committed on success.
  std::variant<MomentSampleSuccess, MomentSampleFailure> render(const MomentSampleControls& c, const RateBoundGeometry& g,
                                                                const PhaseMixtureBudget& budget = {}) {
    // A refusal returns before a proposal exists, so neither the proposal nor the commit runs
    // against a geometry that doesn't fit the state.
    if (auto refused = moment_preconditions(state, g)) return *refused;
    auto proposal = std::make_unique<MomentSampleProposal>();
    MomentSourceState::propose_sample(state, c, budget, g, *proposal);
    // The state moves on only here. After a failure the commit is skipped, so the same sample can
    // be tried again, as AFailedProposalChangesNothing does.
    if (auto* s = std::get_if<MomentSampleSuccess>(&proposal->result)) MomentSourceState::commit(state, *s);
    // Returned by value, because the proposal dies with this call; callers keep pointers into
    // their own copy.
    return proposal->result;
  }
};

// The bytes of everything a sample may advance.
std::vector<unsigned char> state_bytes(const MomentSourceState& s) {
  // Raw bytes rather than values, so two states match only bit for bit: 0.0 and -0.0 differ, and a
  // NaN equals itself.
  std::vector<unsigned char> out;
  // Copies the bytes of the object itself. A pointer would add its address instead of what it
  // points to, so such members have to be dereferenced before they are passed in.
  auto put = [&](const auto& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  };
  const PhaseHistoryBlock h = s.oscillator.history_block();
  // The fields go in one at a time, which keeps padding between them out of the comparison.
  put(h.phase);
  put(h.history);
  put(h.primed);
  put(s.oscillator.decimator());
  put(s.prefilter.state);
  put(s.prefilter_history);
  put(*s.bound_decimator);
  // Needs a state built with an alignment history; one built without it must not be passed to this
  // function.
  put(*s.alignment);
  return out;
}

struct EndToEndCase {
  const char* name;
  std::vector<Harmonics> frames;
  float position;
};

// With constant controls the carrier takes each sample from the first one on, at the fixed cost of
// 32 panels.
TEST(MomentSource, ConstantControlsStayInsideTheirEnclosures) {
  const std::vector<EndToEndCase> cases = {
      {"sine", {testfix::sine_wave()}, 0.0f},
      {"saw64", {testfix::saw_wave(64)}, 0.0f},
      {"morph", {testfix::sine_wave(), testfix::square_ish()}, 0.4f},
  };
  for (const EndToEndCase& c : cases) {
    const WaveTable table(c.frames);
    for (float frequency : {1000.0f, 5000.0f, 10000.0f}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      // A new source per frequency, starting at phase 0, so a run doesn't depend on the ones
      // before it.
      Source source;
      double widest = 0.0;
      double peak = 0.0;
      for (int n = 0; n < 160; ++n) {
        const auto r = source.render({0.0, frequency, 1.0f, c.position}, table.bound);
        const auto* s = std::get_if<MomentSampleSuccess>(&r);
        // The text after << is evaluated only when the assertion fails. On a success std::get
        // would throw, as the variant then holds no failure.
        ASSERT_NE(s, nullptr) << n << ": " << debug_form(std::get<MomentSampleFailure>(r));
        ASSERT_LE(s->lower, s->value);
        ASSERT_LE(s->value, s->upper);
        EXPECT_EQ(s->work.affine_attempts, 1u);
        EXPECT_EQ(s->work.candidate_panels, 32u);
        EXPECT_TRUE(s->alignment_updated);
        // The first 100 samples let the histories and filters fill. Width and peak are taken over
        // the last 60, n = 100 to 159.
        if (n >= 100) {
          widest = std::max(widest, 0.5 * (s->upper - s->lower));
          peak = std::max(peak, std::fabs(s->value));
        }
      }
      // A silent output could have a narrow enclosure too, so the peak has to show a signal before
      // the width means anything.
      EXPECT_GT(peak, 0.1);
      EXPECT_LT(widest, 1e-4);
      // Goes into the test report under a name such as saw64_5000_half_width; it checks nothing.
      RecordProperty(std::string(c.name) + "_" + std::to_string(static_cast<int>(frequency)) + "_half_width",
                     testfix::short_figure(widest));
    }
  }
}

// Built tables with a moving table position: the carrier declines (once the
// history moves), the completion takes every sample.
TEST(MomentSource, MovingControlsTakeTheCompletionAndStayInsideTheirEnclosures) {
  std::vector<testfix::BuiltTable> tables;
  tables.emplace_back("sine", std::vector<testfix::Frame>{testfix::sine_frame()}, 1);
  tables.emplace_back("morph", std::vector<testfix::Frame>{testfix::sine_frame(), testfix::saw_frame(8)}, 8);
  for (const testfix::BuiltTable& table : tables) {
    for (float frequency : {1000.0f, 5000.0f, 10000.0f}) {
      SCOPED_TRACE(std::string(table.name) + " at " + std::to_string(frequency));
      Source source;
      double widest = 0.0;
      double peak = 0.0;
      for (int n = 0; n < 140; ++n) {
        // Rises by 0.005 per sample, from 0.1 at n = 0 to 0.795 at n = 139.
        const float position = 0.1f + 0.005f * static_cast<float>(n);
        const auto r = source.render({0.0, frequency, 1.0f, position}, table.bound);
        const auto* s = std::get_if<MomentSampleSuccess>(&r);
        ASSERT_NE(s, nullptr) << n << ": " << debug_form(std::get<MomentSampleFailure>(r));
        ASSERT_LE(s->lower, s->value);
        ASSERT_LE(s->value, s->upper);
        // At n = 0 there is no earlier position to differ from, so the carrier still takes the
        // sample. From n = 1 the positions differ and the carrier isn't tried, even for the table
        // with a single frame.
        EXPECT_EQ(s->work.affine_attempts, n == 0 ? 1u : 0u);
        EXPECT_GE(s->work.candidate_panels, 32u);
        if (n >= 100) {
          widest = std::max(widest, 0.5 * (s->upper - s->lower));
          peak = std::max(peak, std::fabs(s->value));
        }
      }
      EXPECT_GT(peak, 0.1);
      EXPECT_LT(widest, 1e-4);
      RecordProperty(std::string(table.name) + "_moving_" + std::to_string(static_cast<int>(frequency)) +
                         "_half_width",
                     testfix::short_figure(widest));
    }
  }
}

// A sine on an exact DFT bin: periodic over 2048 samples at 48 kHz. The
// cells are read on the processor's own path, as a patch reads them (the
// packed one where it has AVX2).
TEST(MomentSource, SineSpursStayBelowMinus90Decibels) {
  const WaveTable table({testfix::sine_wave()});
  PhaseMixtureBudget budget;
  budget.avx2 = dsp::cpu_features().avx2;
  for (std::size_t bin : {43u, 213u, 427u}) {
    // Exact in float: bin 43 gives 1007.8125 Hz, 213 gives 4992.1875 Hz and 427 gives 10007.8125
    // Hz. A rounded frequency would not close its period in 2048 samples and would leak into other
    // bins.
    const float frequency = static_cast<float>(bin) * 48000.0f / 2048.0f;
    SCOPED_TRACE(frequency);
    Source source;
    std::vector<double> out;
    // 200 samples to settle, then 2048 kept, which hold a whole number of cycles.
    for (int n = 0; n < 200 + 2048; ++n) {
      const auto r = source.render({0.0, frequency, 1.0f, 0.0f}, table.bound, budget);
      const auto* s = std::get_if<MomentSampleSuccess>(&r);
      ASSERT_NE(s, nullptr);
      if (n >= 200) out.push_back(s->value);
    }
    const double db = testfix::largest_spur_db(out, bin, {bin});
    EXPECT_LT(db, -90.0);
    RecordProperty("spur_db_" + std::to_string(bin), testfix::short_figure(db));
  }
}

TEST(MomentSource, ProposalsAndCommitsNeitherAllocateNorLock) {
  const WaveTable table({testfix::saw_wave(8), testfix::square_ish()});
  Source source;
  auto proposal = std::make_unique<MomentSampleProposal>();
  const PhaseMixtureBudget budget;
  // One proposal before counting starts, so that work done just on a first call isn't counted. It
  // is not committed, so the loop begins from the state as built.
  MomentSourceState::propose_sample(source.state, {0.0, 3000.0f, 1.0f, 0.5f}, budget, table.bound, *proposal);
  // Counting starts after the table, the source and the proposal have been allocated.
  testing::AudioPathCounter counter;
  for (int n = 0; n < 20; ++n) {
    ASSERT_FALSE(moment_preconditions(source.state, table.bound));
    MomentSourceState::propose_sample(source.state, {0.0, 3000.0f, 1.0f, 0.5f}, budget, table.bound, *proposal);
    const auto* s = std::get_if<MomentSampleSuccess>(&proposal->result);
    ASSERT_NE(s, nullptr);
    MomentSourceState::commit(source.state, *s);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// A proposal still holding another source's success (one with an alignment
// history, at another phase) gives the same success as a fresh proposal.
TEST(MomentSource, AReusedProposalGivesTheFreshResult) {
  const WaveTable table({testfix::saw_wave(8)});
  auto source_of = [](bool alignment, double phase) {
    return ReconstructedOscillator::with_tables(testfix::handle_at(SimdLevel::Scalar),
                                                PrefilterKernelHandle(new_prefilter_kernel(std::nullopt)), alignment,
                                                static_cast<float>(kSampleRate), phase);
  };
  // Without an alignment history, leftovers from the other source could stay in the proposal's
  // alignment fields; with one, they have to be overwritten. Both cases must end up equal to the
  // fresh proposal.
  for (const bool alignment : {false, true}) {
    SCOPED_TRACE(alignment);
    MomentSourceState other = source_of(true, 0.3), source = source_of(alignment, 0.0);
    const MomentSampleControls controls{0.0, 2000.0f, 1.0f, 0.0f};
    auto reused = std::make_unique<MomentSampleProposal>(), fresh = std::make_unique<MomentSampleProposal>();
    for (int n = 0; n < 3; ++n) {
      MomentSourceState::propose_sample(other, {0.0, 5000.0f, 1.0f, 0.0f}, {}, table.bound, *reused);
      const auto* o = std::get_if<MomentSampleSuccess>(&reused->result);
      ASSERT_NE(o, nullptr);
      ASSERT_TRUE(o->alignment_updated);
      MomentSourceState::commit(other, *o);
    }
    // Neither of these two proposals is committed, so both start from the same state of source.
    MomentSourceState::propose_sample(source, controls, {}, table.bound, *reused);
    MomentSourceState::propose_sample(source, controls, {}, table.bound, *fresh);
    const auto* r = std::get_if<MomentSampleSuccess>(&reused->result);
    const auto* f = std::get_if<MomentSampleSuccess>(&fresh->result);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(f, nullptr);
    // Compares bytes, so signed zeros count as different. Both arguments must have the same type,
    // as the size is taken from the first.
    auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    EXPECT_EQ(r->alignment_updated, f->alignment_updated);
    EXPECT_TRUE(same(r->alignment, f->alignment));
    EXPECT_TRUE(same(r->history.phase, f->history.phase) && same(r->history.history, f->history.history) &&
                r->history.primed == f->history.primed);
    EXPECT_TRUE(same(r->prefilter.enclosures, f->prefilter.enclosures) && same(r->prefilter.values, f->prefilter.values));
    EXPECT_TRUE(same(r->prefilter.state, f->prefilter.state) && same(r->prefilter.history, f->prefilter.history));
    EXPECT_TRUE(same(r->point, f->point));
    EXPECT_TRUE(same(r->bound_step, f->bound_step));
    EXPECT_TRUE(same(r->value, f->value) && same(r->lower, f->lower) && same(r->upper, f->upper) &&
                same(r->radius, f->radius) && same(r->hull, f->hull));
    EXPECT_EQ(r->work, f->work);
  }
}

TEST(MomentSource, PreconditionsReportTheirCodes) {
  const WaveTable table({testfix::sine_wave()});
  Source source;
  const std::vector<unsigned char> before = state_bytes(source.state);

  const unsigned int csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8000);  // flush to zero
  const auto ftz = source.render({0.0, 1000.0f, 1.0f, 0.0f}, table.bound);
  // Restored before the first assertion: a fatal one returns from the test and would leave flush
  // to zero on for the tests that follow.
  _mm_setcsr(csr);
  ASSERT_TRUE(std::holds_alternative<MomentSampleFailure>(ftz));
  EXPECT_EQ(std::get<MomentSampleFailure>(ftz).code, 9);
  EXPECT_EQ(debug_form(std::get<MomentSampleFailure>(ftz)), "UnsupportedArithmetic");

  // The same geometry bound to 44100 * 32 = 1411200, while the source, built at 48000, expects
  // 48000 * 32 = 1536000. Doubles hold both numbers exactly, so the checks below can ask for
  // equality.
  RateBoundGeometry other = *MixtureGeometry::bind_rate({table.geometry, 44100.0 * 32.0, 1, sizeof(RateBinding)}, {});
  const auto mismatch = source.render({0.0, 1000.0f, 1.0f, 0.0f}, other);
  ASSERT_TRUE(std::holds_alternative<MomentSampleFailure>(mismatch));
  const MomentSampleFailure& f = std::get<MomentSampleFailure>(mismatch);
  EXPECT_EQ(f.code, 10);
  EXPECT_EQ(f.expected, 1536000.0);
  EXPECT_EQ(f.actual, 1411200.0);
  EXPECT_EQ(debug_form(f), "LookupRateMismatch { expected: 1536000.0, actual: 1411200.0 }");
  // Compared after both refusals, so neither of them may touch the state.
  EXPECT_EQ(state_bytes(source.state), before);
}

// Constant controls fail in the carrier, a moving position (over a built
// table) in the completion: either way the state stays as it was, and the
// output matches a source that never failed.
TEST(MomentSource, AFailedProposalChangesNothing) {
  const WaveTable saw({testfix::saw_wave(16)});
  const testfix::BuiltTable morph("morph", {testfix::sine_frame(), testfix::saw_frame(8)}, 8);
  const struct {
    const char* name;
    const RateBoundGeometry* table;
    float position_step;
    std::uint32_t affine_attempts;
  } cases[] = {{"constant", &saw.bound, 0.0f, 1}, {"moving position", &morph.bound, 0.01f, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PhaseMixtureBudget starved;
    starved.candidate_panel_budget = 0;
    // The first source renders each sample once; the second gets a failing try before every third
    // sample. The two must not drift apart.
    Source once, twice;
    for (int n = 0; n < 40; ++n) {
      const float position = k.position_step == 0.0f ? 0.0f : 0.2f + k.position_step * static_cast<float>(n);
      const MomentSampleControls c{0.5, 2000.0f, 0.9f, position};
      // The starved tries fall on n = 1, 4, ..., 37. Starting at 1 matters for the moving case: at
      // n = 0 the carrier would still be tried, and the expected count of 0 attempts would not
      // hold.
      if (n % 3 == 1) {
        const std::vector<unsigned char> before = state_bytes(twice.state);
        const auto r = twice.render(c, *k.table, starved);
        const auto* f = std::get_if<MomentSampleFailure>(&r);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->code, 3);
        EXPECT_EQ(f->integration.failure, PhaseMixtureFailure::WorkBudgetExceeded);
        EXPECT_EQ(f->integration.interval_index, 0u);
        EXPECT_EQ(f->integration.begin, 0.0);
        EXPECT_EQ(f->integration.end, 1.0);
        EXPECT_EQ(f->integration.work.affine_attempts, k.affine_attempts);
        EXPECT_EQ(state_bytes(twice.state), before);
      }
      const auto a = once.render(c, *k.table);
      const auto b = twice.render(c, *k.table);
      const auto* sa = std::get_if<MomentSampleSuccess>(&a);
      const auto* sb = std::get_if<MomentSampleSuccess>(&b);
      ASSERT_TRUE(sa != nullptr && sb != nullptr);
      EXPECT_EQ(testfix::bits(sa->value), testfix::bits(sb->value));
      EXPECT_EQ(testfix::bits(sa->lower), testfix::bits(sb->lower));
      // The whole states are compared after each commit, so a difference shows on the sample that
      // caused it and not later, when it reaches the output.
      EXPECT_EQ(state_bytes(once.state), state_bytes(twice.state));
    }
  }
}

}  // namespace
}  // namespace corvina::synth
