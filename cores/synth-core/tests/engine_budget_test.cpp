#include <gtest/gtest.h>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/test_instrument.hpp"
#include "synth/engine/work_budget.hpp"

namespace corvina::synth {
namespace {

using testing_support::Op;
using testing_support::TestInstrument;

WorkModel graph_samples(std::uint64_t n) {
  WorkModel m;
  m.counters[0] = n;
  return m;
}

TEST(BudgetedInstrument, VoiceLimitCountsOtherTracks) {
  const struct {
    const char* name;
    std::uint64_t reserved;
    std::uint8_t key;
    float velocity;
    bool reuse;
    bool reaches;
    std::uint32_t refused;
  } cases[] = {
      {"127 elsewhere, 1 here, limit 128: refused", 127, 70, 0.5f, true, false, 1},
      {"126 elsewhere: admitted", 126, 70, 0.5f, true, true, 0},
      {"restart of a sounding key: admitted", 127, 60, 0.5f, true, true, 0},
      {"restart without voice reuse: refused", 127, 60, 0.5f, false, false, 1},
      {"velocity zero past the limit: reaches as note-off", 500, 60, 0.0f, true, true, 0},
  };
  for (const auto& c : cases) {
    TestInstrument inner(48000.0f, {.retrigger_reuses_voice = c.reuse});
    inner.note_on(60, 0.0f, 0.5f);
    inner.clear_calls();
    BudgetedInstrument wrapper(BudgetView{}, inner, c.reserved, 128);
    corvina::testing::AudioPathCounter counter;
    wrapper.note_on(c.key, 0.0f, c.velocity);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(inner.count(Op::NoteOn), c.reaches ? 1u : 0u) << c.name;
    EXPECT_EQ(wrapper.refused(), c.refused) << c.name;
    EXPECT_EQ(wrapper.refused_by_work(), 0u) << c.name;
  }
}

TEST(BudgetedInstrument, WorkBudgetAdmitsExactlyTheLimit) {
  // Three voices of 10 graph samples fit a limit of 30; the fourth does not.
  WorkBudget budget;
  budget.limits[0] = 30;
  TestInstrument inner(48000.0f);
  BudgetView view{budget, WorkModel{}, graph_samples(10), std::nullopt};
  std::uint32_t refused = 0, by_work = 0;
  for (std::uint8_t key = 60; key < 64; ++key) {
    BudgetedInstrument wrapper(view, inner, 0, 128);
    wrapper.note_on(key, 0.0f, 0.5f);
    refused += wrapper.refused();
    by_work += wrapper.refused_by_work();
  }
  EXPECT_EQ(inner.active_voice_count(), 3u);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(by_work, 1u);

  // Work of the other tracks counts against the same limit.
  TestInstrument other(48000.0f);
  BudgetedInstrument crowded(BudgetView{budget, graph_samples(25), graph_samples(10), std::nullopt}, other, 0, 128);
  crowded.note_on(60, 0.0f, 0.5f);
  EXPECT_EQ(other.active_voice_count(), 0u);
  EXPECT_EQ(crowded.refused_by_work(), 1u);
}

TEST(WorkBudget, CheckReportsTheFirstDimensionOverItsLimit) {
  WorkBudget budget;
  budget.limits[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 10;
  budget.limits[static_cast<std::size_t>(WorkDimension::NoiseSteps)] = 1;
  WorkModel proposed;
  proposed.counters[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 10;
  EXPECT_FALSE(budget.check(proposed).has_value());  // equal passes
  proposed.counters[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 12;
  proposed.counters[static_cast<std::size_t>(WorkDimension::NoiseSteps)] = 2;
  const auto violation = budget.check(proposed);
  ASSERT_TRUE(violation.has_value());
  EXPECT_EQ(violation->dimension, WorkDimension::SvfSteps);
  EXPECT_EQ(violation->debug(), "GraphWorkViolation { dimension: SvfSteps, limit: 10, proposed: 12 }");
  WorkBudgetError error{WorkBudgetError::Kind::Violation, *violation, 0};
  EXPECT_EQ(error.text(),
            "current graph work already exceeds the proposed budget: "
            "GraphWorkViolation { dimension: SvfSteps, limit: 10, proposed: 12 }");
}

TEST(WorkModel, ScalingAndSumsSaturate) {
  const auto big = scaled(graph_samples(std::uint64_t{1} << 63), 2);
  EXPECT_EQ(big.counters[0], UINT64_MAX);
  WorkModel total = graph_samples(UINT64_MAX - 1);
  add_saturating(total, graph_samples(5));
  EXPECT_EQ(total.counters[0], UINT64_MAX);
  EXPECT_EQ(scaled(graph_samples(7), 3).counters[0], 21u);
}

TEST(BudgetedInstrument, IdentifiedNoteStarts) {
  TestInstrument inner(48000.0f, {.independent_notes = true});
  const IdentifiedNote note{{}, 5, 0.0f, 0.5f, 60};
  {
    BudgetedInstrument wrapper(BudgetView{}, inner, 0, 8);
    EXPECT_TRUE(wrapper.note_event(InstrumentNoteEvent::note_on(note)));
  }
  {
    // Already held: dropped without counting.
    BudgetedInstrument wrapper(BudgetView{}, inner, 100, 8);
    EXPECT_FALSE(wrapper.note_event(InstrumentNoteEvent::note_on(note)));
    EXPECT_EQ(wrapper.refused(), 0u);
    // A new identity past the limit: refused and counted.
    EXPECT_FALSE(wrapper.note_event(InstrumentNoteEvent::note_on({{}, 6, 0.0f, 0.5f, 61})));
    EXPECT_EQ(wrapper.refused(), 1u);
    // Releases pass unchecked.
    EXPECT_TRUE(wrapper.note_event(InstrumentNoteEvent::note_off(5)));
  }
  TestInstrument plain(48000.0f);
  BudgetedInstrument wrapper(BudgetView{}, plain, 0, 8);
  EXPECT_FALSE(wrapper.note_event(InstrumentNoteEvent::note_on(note)));
  EXPECT_EQ(plain.count(Op::NoteEvent), 0u);  // not offered to an instrument without identified notes
}

TEST(BudgetedInstrument, AnswersDefaultsForStagingAndObservation) {
  TestInstrument inner(48000.0f);
  BudgetedInstrument wrapper(BudgetView{}, inner, 0, 8);
  EXPECT_EQ(wrapper.staged_block_host(), nullptr);
  EXPECT_FALSE(wrapper.prepare_staged_storage());
  EXPECT_EQ(wrapper.observe(ObservationRequest{}).error().text(), "instrument does not support modular probes");
  wrapper.set_transport(Transport{});
  EXPECT_EQ(inner.count(Op::SetTransport), 0u);
  wrapper.note_off(3);
  wrapper.release_all();
  EXPECT_EQ(inner.count(Op::NoteOff), 1u);
  EXPECT_EQ(inner.count(Op::ReleaseAll), 1u);
}

}  // namespace
}  // namespace corvina::synth
