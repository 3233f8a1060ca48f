// The musical clock and envelope nodes through the row builder and the frame
// dispatcher, and the timing history's ring and input gathering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_node_row_fixture.hpp"
#include "synth/modular/runtime/timing_history.hpp"

namespace corvina::synth {
namespace {

using row_fixture::RowSpec;

// Controls 0, 1 and 2 are the cycles per beat, the phase offset in cycles and the gate duty. Both
// integer fields of the spec stay 0 here.
NodeStorageRow clock_row(float cycles, float offset, float duty) {
  return row_fixture::build(RowSpec{NodeKind::plain(NodeKindTag::MusicalClock), NodeVariant::MusicalClock, 0, 0,
                                    {{0, cycles}, {1, offset}, {2, duty}}});
}

// Runs one frame and returns the six outputs in port order: phase, gate, sine, cosine, beats per
// second, running. The context only points at the transport, so `t` must live until the frame call
// returns.
std::vector<double> clock_frame(NodeStorageRow& row, const ModularTransport& t) {
  FrameContext context;
  context.transport = &t;
  return row_fixture::frame(row, {}, 6, context);
}

TEST(ModularMusicalClock, PhaseGateTempoAndRunning) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float cycles, offset, duty;
    std::uint64_t frames;
    double beat, tempo;
    bool running;
    double phase, gate, running_out;
  };
  // At 48000 frames per second and 120 beats per minute a beat lasts 24000 frames. The expected
  // phase is the fractional part of (beat + frames / 24000) × cycles + offset, so 6000 frames with
  // offset 0.5 give 0.75. The gate is high while the phase is below the duty, hence 0 at phase 0.5
  // with duty 0.5. A stopped transport still reports its phase but forces the gate low, even at
  // duty 1.
  const Case cases[] = {
      {"one beat", 1, 0, 0.5f, 24000, 0, 120, true, 0.0, 1, 1},
      {"half a beat", 1, 0, 0.5f, 12000, 0, 120, true, 0.5, 0, 1},
      {"quarter", 1, 0, 0.5f, 6000, 0, 120, true, 0.25, 1, 1},
      {"two per quarter", 2, 0, 0.5f, 6000, 0, 120, true, 0.5, 0, 1},
      {"m = 0 is 1/64", 0, 0, 0.5f, 24000 * 16, 0, 120, true, 0.25, 1, 1},
      {"m NaN is 1", kNaN, 0, 0.5f, 6000, 0, 120, true, 0.25, 1, 1},
      {"offset", 1, 0.5f, 0.5f, 6000, 0, 120, true, 0.75, 0, 1},
      {"beat origin", 1, 0, 0.5f, 0, 3.25, 120, true, 0.25, 1, 1},
      {"duty 0 never opens", 1, 0, 0.0f, 0, 0, 120, true, 0.0, 0, 1},
      {"duty 1 stays open", 1, 0, 1.0f, 23999, 0, 120, true, 23999.0 / 24000.0, 1, 1},
      {"stopped", 1, 0, 1.0f, 6000, 0, 120, false, 0.25, 0, 0},
  };
  for (const Case& c : cases) {
    NodeStorageRow row = clock_row(c.cycles, c.offset, c.duty);
    const ModularTransport t{c.frames, c.beat, c.tempo, 48000.0, c.running};
    const std::vector<double> out = clock_frame(row, t);
    EXPECT_NEAR(out[0], c.phase, 1e-7) << c.name;
    EXPECT_EQ(out[1], c.gate) << c.name;
    // 120 beats per minute / 60 = 2, including in the rows where cycles is 2, 0 or NaN.
    EXPECT_EQ(out[4], 2.0) << c.name;  // beats per second whatever m
    EXPECT_EQ(out[5], c.running_out) << c.name;
  }
}

TEST(ModularMusicalClock, QuadratureTakesThePhaseAsRadiansAndTheCacheRefills) {
  NodeStorageRow row = clock_row(1, 0, 0.5f);
  const ModularTransport quarter{6000, 0.0, 120.0, 48000.0, true};
  FrameContext context;
  context.transport = &quarter;
  double out[6];
  {
    // The counter watches only the frame call, which writes into a caller-owned array. The helper
    // above returns a vector, whose allocation would be counted too.
    corvina::testing::AudioPathCounter counter;
    row_fixture::frame_into(row, {}, out, context);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // The phase 0.25 goes into sin directly, not as 2π × 0.25, which would give 1. The result is
  // rounded to float and widened again, so the expected value takes the same casts to compare
  // exactly.
  EXPECT_EQ(out[2], static_cast<double>(static_cast<float>(std::sin(0.25))));
  EXPECT_NEAR(out[2], 0.2474, 1e-4);
  EXPECT_EQ(out[3], static_cast<double>(static_cast<float>(std::cos(0.25))));
  // This is a reference into the row, so the check after the second frame sees the refilled cache.
  const auto& node = std::get<MusicalClockNode>(row.node.state);
  EXPECT_EQ(node.cache_valid, 1u);
  // A new beat position refills the cached origin.
  const ModularTransport moved{6000, 0.5, 120.0, 48000.0, true};
  // 6000 frames are 0.25 beats, added to the new origin 0.5.
  EXPECT_NEAR(clock_frame(row, moved)[0], 0.75, 1e-12);
  EXPECT_EQ(node.cached_origin, 0.5);
}

TEST(ModularMusicalClockDeathTest, NeedsATransport) {
  NodeStorageRow row = clock_row(1, 0, 0.5f);
  // The frame runs without the context that carries the transport pointer, and the node must stop
  // instead of reading a missing clock.
  EXPECT_DEATH(row_fixture::frame(row, {}, 6), "compiled transport");
}

// Control 0 is the attack and control 4 the output level. The flag picks the arithmetic form when
// the row is built, and the tests below rely on it staying fixed.
NodeStorageRow envelope_row(bool binary64, float attack, float level) {
  return row_fixture::build(RowSpec{NodeKind::plain(NodeKindTag::Envelope), NodeVariant::Envelope,
                                    static_cast<std::uint8_t>(binary64 ? 1 : 0), 0, {{0, attack}, {4, level}}});
}

TEST(ModularEnvelopeNode, GateEdgesDriveTheVoiceEnvelope) {
  // Both arithmetic forms must walk through the same stages. The steps share one row, so their
  // order matters: idle, attack, past attack, release.
  for (const bool binary64 : {false, true}) {
    NodeStorageRow row = envelope_row(binary64, 0.5f, 2.0f);
    auto& node = std::get<EnvelopeNode>(row.node.state);
    EXPECT_EQ(node.envelope.binary64(), binary64);
    // Releasing an idle envelope leaves it idle; 0.4999 is low.
    EXPECT_EQ(row_fixture::frame(row, {0.4999}, 1)[0], 0.0);
    EXPECT_EQ(node.envelope.stage(), EnvelopeStage::Idle);
    // Exactly 0.5 already counts as high, so the gate threshold is inclusive.
    const double high[1] = {0.5};
    double first = 0.0;
    {
      corvina::testing::AudioPathCounter counter;
      row_fixture::frame_into(row, high, std::span<double>(&first, 1));
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_GT(first, 0.0);
    // The envelope level is narrowed to float before the output level 2 multiplies it.
    EXPECT_EQ(first, 2.0 * static_cast<float>(node.envelope.level()));  // times "Output level"
    // The gate stays high, so these frames retrigger nothing and simply outlast the short attack.
    for (int i = 0; i < 100; ++i) row_fixture::frame(row, {1.0}, 1);
    EXPECT_NE(node.envelope.stage(), EnvelopeStage::Attack) << binary64;
    row_fixture::frame(row, {0.0}, 1);
    EXPECT_EQ(node.envelope.stage(), EnvelopeStage::Release);
  }
}

TEST(ModularEnvelopeNode, ControlsAreReadOnlyWhenTheRowIsModulated) {
  NodeStorageRow row = envelope_row(true, 5.0f, 1.0f);
  auto& node = std::get<EnvelopeNode>(row.node.state);
  // The attack coefficient lives in the wide form, so the row has to be built with binary64 true
  // or std::get would throw.
  const double attack = std::get<VoiceEnvelope::Wide>(node.envelope.form()).law.attack;
  // Writing the control row alone must not reach the law: the next frame still runs with the
  // coefficient prepared for 5.
  row.controls32[0] = 100.0f;
  row_fixture::frame(row, {1.0}, 1);
  EXPECT_EQ(std::get<VoiceEnvelope::Wide>(node.envelope.form()).law.attack, attack);
  // With an overlay the adapter compares and re-prepares.
  node.update_controls(row.controls32);
  // A longer attack gives a smaller coefficient, so going from 5 to 100 lowers it.
  EXPECT_LT(std::get<VoiceEnvelope::Wide>(node.envelope.form()).law.attack, attack);
  EXPECT_EQ(node.cached[0], 100.0f);
}

TEST(ModularEnvelopeNode, TwinCopyAndLawMismatch) {
  NodeStorageRow a = envelope_row(false, 5.0f, 1.0f), b = envelope_row(false, 5.0f, 1.0f);
  // Only `a` is advanced, so the two rows differ until the copy. If the copy missed any state that
  // shapes the output, the 50 paired frames would drift apart.
  for (int i = 0; i < 50; ++i) row_fixture::frame(a, {1.0}, 1);
  state_copy::copy_node_row(b, a);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(row_fixture::frame(a, {1.0}, 1), row_fixture::frame(b, {1.0}, 1));
  NodeStorageRow wide = envelope_row(true, 5.0f, 1.0f);
  // The destination comes first. A binary64 row cannot take the state of a binary32 one, and the
  // copy stops instead of converting.
  EXPECT_DEATH(state_copy::copy_node_row(wide, a),
               "internal error: entered unreachable code: checkpoint envelope law is bound by its Program");
}

TEST(ModularTimingHistory, GathersCablesHistoryAndVoiceSignals) {
  // Eight cells hold two rings of four frames, at bases 0 and 4. The mask is 4 − 1 = 3, so a delay
  // of 1 at position 0 reads slot (0 − 1) & 3 = 3.
  TimingHistory h = TimingHistory::make(8, 4, 8, 4);
  EXPECT_EQ(h.mask, 3u);
  // Run at base 4: the cell at base + mask holds the value of one frame ago
  // when the position is 0.
  h.cells[4 + 3] = 9.0f;
  h.cells[0 + 2] = 5.0f;  // gate history at base 0, two frames ago
  const float current[] = {1.0f, 3.0f, 2e6f, std::numeric_limits<float>::quiet_NaN()};
  // A cable names its source, delay, history base, gain and offset. Delay 0 reads the current
  // frame: 1 × 0.5 + 3 × 2 = 6.5.
  const TimedCable two[] = {{0, 0, 0, 0.5f, 0.0f}, {1, 0, 0, 2.0f, 0.0f}};
  const TimedCable huge[] = {{2, 0, 0, 1.0f, 0.0f}};
  const TimedCable nan[] = {{3, 0, 0, 1.0f, 0.0f}};
  // Delay 1 reads the ring at base 4 instead of the current value: 9 × 1 + 0.5 = 9.5.
  const TimedCable delayed[] = {{0, 1, 4, 1.0f, 0.5f}};
  const std::span<const TimedCable> lists[] = {two, huge, nan, delayed, {}, {}, {}, {}, {}};
  // Inputs and cable lists run in parallel, and the first field is the number of cables. The last
  // input aliases input 0 and repeats its 6.5, so the aliased input has to be gathered earlier.
  const TimedInput inputs[] = {{2}, {1}, {1}, {1}, {0, TimedSource::Frequency}, {0, TimedSource::Gate},
                               {0, TimedSource::Gate, 0, 2}, {0, TimedSource::One}, {0, TimedSource::Alias, 0}};
  float out[9] = {};
  corvina::testing::AudioPathCounter counter;
  timing_history::gather_inputs(h, inputs, 9, lists, {true, 0}, current, {261.5f, 1.0f}, out);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // The sum 2e6 is limited to 1e6 and NaN becomes 0. The delayed gate reads 5 from history, while
  // the undelayed one takes the voice's current 1.
  const float want[] = {6.5f, 1e6f, 0.0f, 9.5f, 261.5f, 1.0f, 5.0f, 1.0f, 6.5f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << i;
  // The position wraps once per step.
  for (int i = 0; i < 4; ++i) h.advance();
  EXPECT_EQ(h.position, 0u);
  h.record(4, 1.5f);
  h.advance();
  // The value was written at position 0, and after the advance a delay of 1 points back to it.
  // Reading before the advance would look at slot 3 instead.
  EXPECT_EQ(h.read(4, 1), 1.5f);
}

TEST(ModularTimingHistoryDeathTest, LayoutAndBindingStops) {
  // The third argument, 9 cells, disagrees with the first, 8. The next line does the same for the
  // frame counts 4 and 8.
  EXPECT_DEATH(TimingHistory::make(8, 4, 9, 4), "timing history cells");
  EXPECT_DEATH(TimingHistory::make(8, 4, 8, 8), "timing history frames");
  TimingHistory h = TimingHistory::make(4, 4, 4, 4);
  // A gate input with a delay needs a bound gate history, and the empty binding passed below
  // provides none.
  const TimedInput gate[] = {{0, TimedSource::Gate, 0, 1}};
  const std::span<const TimedCable> lists[] = {{}};
  float out[1];
  EXPECT_DEATH(timing_history::gather_inputs(h, gate, 1, lists, {}, {}, {}, out), "compiler bound gate history");
}

}  // namespace
}  // namespace corvina::synth
