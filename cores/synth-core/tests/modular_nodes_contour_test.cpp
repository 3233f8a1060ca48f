// The contour envelope node through the row builder and the frame
// dispatcher: gate edges, zero-length stages, release lengths, control
// changes, note start and the twin copy.
#include <gtest/gtest.h>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_node_row_fixture.hpp"
#include "synth/modular/nodes/contour_adapter.hpp"

namespace corvina::synth {
namespace {

using row_fixture::RowSpec;

// Delay, attack, hold, decay, sustain, release, three curvatures, reset, level.
NodeStorageRow contour_row(std::vector<std::pair<std::size_t, float>> overrides) {
  // Overrides are slot and value pairs laid over the catalogue defaults; a slot past the catalogue
  // makes at() throw.
  return row_fixture::build(
      RowSpec{NodeKind::plain(NodeKindTag::ContourEnvelope), NodeVariant::ContourEnvelope, 0, 0, std::move(overrides)});
}

// The reference points into the row, so it must not outlive it, and it shows the state after the
// latest step.
const ContourEnvelope& envelope_of(const NodeStorageRow& row) { return std::get<ContourEnvelope>(row.node.state); }

double step(NodeStorageRow& row, double gate, bool changed = false) {
  return row_fixture::frame(row, {gate}, 1, {}, changed)[0];
}

TEST(ModularContourNode, ZeroLengthStagesReachSustainInOneStep) {
  NodeStorageRow row = contour_row({{1, 0}, {3, 0}, {4, 0.4f}, {10, 2.0f}});
  EXPECT_EQ(step(row, 0.0), 0.0);
  EXPECT_EQ(step(row, 1.0), 2.0 * static_cast<double>(0.4f));
  EXPECT_EQ(envelope_of(row).stage(), ContourStage::Sustain);
}

TEST(ModularContourNode, GateEdgesAndReleaseLengths) {
  struct Case {
    const char* name;
    float delay_ms, release_ms;
    std::uint64_t release_length;
    ContourStage after_fall;
  };
  // At 48 kHz, 30000 ms gives 30000 * 48 = 1440000 samples. The 10 ms delay lasts 480 samples, so
  // a single step leaves the envelope still inside it.
  const Case cases[] = {
      {"release 0 ms", 0, 0, 0, ContourStage::Release},
      {"release 30 s", 0, 30000, 1440000, ContourStage::Release},
      {"fall during a delay from 0", 10, 250, 0, ContourStage::Idle},
  };
  for (const Case& c : cases) {
    NodeStorageRow row = contour_row({{0, c.delay_ms}, {1, 1}, {5, c.release_ms}});
    step(row, 1.0);
    if (c.delay_ms == 0) {
      // With a 1 ms attack of 48 samples, eleven steps in all put the gate's fall mid-attack,
      // where there is a level to release from.
      for (int i = 0; i < 10; ++i) step(row, 1.0);
      EXPECT_GT(envelope_of(row).level(), 0.0) << c.name;
    }
    // The delay case uses 0.4999 to check that a gate just under one half already counts as low.
    const double gate_low = c.after_fall == ContourStage::Idle ? 0.4999 : 0.0;
    {
      // Caller-owned arrays are needed here: step() builds vectors, and the counter would see
      // their allocations.
      const double in[1] = {gate_low};
      double out[1];
      corvina::testing::AudioPathCounter counter;
      row_fixture::frame_into(row, in, out);
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    // A fall at level 0 has nothing to release, so the envelope goes straight to Idle despite its
    // 250 ms release.
    if (c.after_fall == ContourStage::Idle) {
      EXPECT_EQ(envelope_of(row).stage(), ContourStage::Idle) << c.name;
      EXPECT_EQ(envelope_of(row).level(), 0.0) << c.name;
      continue;
    }
    if (c.release_length == 0) {
      // Armed with N = 1 and no length: the step that armed it ends it.
      EXPECT_EQ(envelope_of(row).stage(), ContourStage::Idle) << c.name;
    } else {
      EXPECT_EQ(envelope_of(row).stage(), ContourStage::Release) << c.name;
      EXPECT_EQ(envelope_of(row).length(), c.release_length) << c.name;
    }
  }
}

TEST(ModularContourNode, RetriggerKeepsOrResetsTheLevel) {
  for (const float reset : {0.0f, 1.0f}) {
    NodeStorageRow row = contour_row({{1, 2}, {9, reset}});
    // The 2 ms attack takes 96 samples, so 200 steps carry the envelope past its peak before the
    // gate drops for one step.
    for (int i = 0; i < 200; ++i) step(row, 1.0);
    step(row, 0.0);
    const double before = envelope_of(row).level();
    ASSERT_GT(before, 0.1);
    step(row, 1.0);
    // The first attack step starts from where the level was.
    if (reset == 0.0f) EXPECT_GT(envelope_of(row).level(), before);
    else EXPECT_LT(envelope_of(row).level(), before / 10);
  }
}

TEST(ModularContourNode, ControlsChangeOnlyWhenFlagged) {
  NodeStorageRow row = contour_row({{1, 100}});
  step(row, 1.0);
  // Writing the row alone has no effect on the envelope until a frame passes the changed flag;
  // then the running attack takes its new length, 10 ms * 48 = 480 samples.
  row.controls32[1] = 10.0f;  // a shorter attack
  step(row, 1.0, false);
  EXPECT_EQ(envelope_of(row).controls().attack_ms, 100.0f);
  step(row, 1.0, true);
  EXPECT_EQ(envelope_of(row).controls().attack_ms, 10.0f);
  EXPECT_EQ(envelope_of(row).length(), 480u);
}

TEST(ModularContourNode, NoteStartGatesOnceAndTwinsCopy) {
  NodeStorageRow row = contour_row({{0, 1}, {9, 1}});
  auto& envelope = std::get<ContourEnvelope>(row.node.state);
  // Starting the note also records the gate as high, so the first high frame is not taken as a
  // rising edge.
  contour_adapter::start_note(envelope, row.controls32);
  EXPECT_EQ(envelope.stage(), ContourStage::Delay);
  EXPECT_TRUE(envelope.previous_gate);
  for (int i = 0; i < 48; ++i) step(row, 1.0);  // a held gate does not restart the delay
  EXPECT_EQ(envelope.stage(), ContourStage::Attack);
  NodeStorageRow twin = contour_row({{0, 1}, {9, 1}});
  state_copy::copy_node_row(twin, row);
  // The gate is high for 200 frames and low for 100, so the exact comparison covers both the
  // attack and the release after the copy.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(step(twin, i < 200), step(row, i < 200)) << i;
}

TEST(ModularContourNodeDeathTest, ShortParameterRows) {
  ContourEnvelope e = ContourEnvelope::make(48000.0f, {});
  // Nine values fall short of the envelope's own slots 0 to 9; ten satisfy those but lack the
  // level in slot 10, hence the two messages.
  const float ten[10] = {};
  EXPECT_DEATH(contour_adapter::render(e, std::span<const float>(ten, 9), false, 0.0f), "contour envelope parameters");
  EXPECT_DEATH(contour_adapter::render(e, ten, false, 0.0f), "contour level parameter");
}

}  // namespace
}  // namespace corvina::synth
