// The point-sampled wavetable node: its phase, read phase and frame position
// through the row builder and the frame dispatcher, and its build stops.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/persist.hpp"
#include "wavetable_bank_fixture.hpp"

namespace corvina::synth {
namespace {

// Two frames of 64 samples (a sine, then a saw) at one level.
WavetableBankHandle small_bank() {
  std::vector<float> saw(64);
  // The ramp runs from -1 at i = 0 through 0 at i = 32 to 0.96875 at i = 63, so +1 itself is not
  // stored.
  for (int i = 0; i < 64; ++i) saw[i] = i / 32.0f - 1.0f;
  return test::sine_then(std::move(saw), 8);
}

// The law goes into the plan twice, as a typed value in laws and as a byte in setting1, and both
// must name the same law. The parameter count comes from the kind's own catalogue, so the plan
// follows that table if it grows.
NodePlanRecord wavetable_plan(PhaseSourceLaw law) {
  const NodeKind kind = NodeKind::wavetable(0);
  NodePlanRecord p;
  p.laws = NodeStorageLaws{kind, law, 0, 0, 0};
  p.parameter_count = static_cast<std::uint32_t>(kind.parameter_catalog().size());
  p.mirror_count = p.parameter_count;
  p.runtime_kind = NodeVariant::WavetableSource;
  p.setting1 = static_cast<std::uint8_t>(law);
  return p;
}

// Values go in slot order: level is slot 3, position slot 4, start slot 5 and index slot 7. The
// other four slots hold fixed values, so a reordered catalogue must be matched here.
std::vector<ParameterValue> controls(float level, float position, float start, float index) {
  std::vector<ParameterValue> v;
  for (const float x : {1.0f, 0.0f, 0.0f, level, position, start, 0.0f, index}) v.push_back(ParameterValue::f32(x));
  return v;
}

NodeStorageRow wavetable_row(const WavetableBankHandle& bank, std::vector<ParameterValue> values) {
  const NodePlanRecord plan = wavetable_plan(PhaseSourceLaw::LegacyPoint);
  NodeBuildResources resources;
  resources.wavetable_bank = &bank;
  return persist::build_node_storage(CompiledNodeView{plan.laws, 0, false}, 1, values, resources, plan, 48000.0f);
}

// The enumerator doubles as the index of the state alternative, so the order of NodeVariant and of
// the alternatives must agree. The reference points into the row and lasts only as long as it
// does.
const WavetableNode& node_of(const NodeStorageRow& row) {
  return std::get<static_cast<std::size_t>(NodeVariant::WavetableSource)>(row.node.state);
}

// Input 0 carries the frequency, input 3 the modulator and input 4 the position offset. Each call
// also advances the phase kept in the row, so the order and number of calls matter to the tests.
double frame(NodeStorageRow& row, double hz, double modulator, double position_offset) {
  const double in[5] = {hz, 0.0, 0.0, modulator, position_offset};
  double out[1];
  float s_in[5], s_out[1];
  EXPECT_TRUE(render_frame(row, in, false, {}, 48000.0f, false, out, s_in, s_out, nullptr, false));
  return out[0];
}

TEST(ModularWavetableNode, ReadsTheBankAtTheOldPhaseAndPosition) {
  const WavetableBankHandle bank = small_bank();
  struct Case {
    const char* name;
    float start, index, position;
    double hz, modulator, offset;
  };
  // In the third case 0.785398 radians times index 2, divided by two pi, moves the read by a
  // quarter period. In the fourth, 0.25 + 0.5 reads at position 0.75.
  const Case cases[] = {
      {"plain", 0.25f, 1.0f, 0.0f, 480.0, 0.0, 0.0},
      {"start wraps", 1.25f, 1.0f, 0.0f, 480.0, 0.0, 0.0},
      {"modulator in radians", 0.0f, 2.0f, 0.0f, 480.0, 0.785398, 0.0},
      {"position sums its offset", 0.1f, 1.0f, 0.25f, 960.0, 0.0, 0.5},
      {"negative frequency", 0.0f, 1.0f, 1.0f, -480.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    NodeStorageRow row = wavetable_row(bank, controls(0.5f, c.position, c.start, c.index));
    double phase = std::fmod(static_cast<double>(c.start), 1.0);
    EXPECT_EQ(node_of(row).phase(), phase) << c.name;
    for (int n = 0; n < 3; ++n) {
      // The modulator shifts only the read phase and is not added to the running phase. It is
      // narrowed to float first and then scaled in double; the comparisons are exact, so the order
      // of conversions counts.
      const double read = phase + static_cast<double>(c.index) * static_cast<double>(static_cast<float>(c.modulator)) /
                                      6.283185307179586;
      const float expected =
          WavetableBank::read_band_limited(*bank.get(), read, c.position + static_cast<float>(c.offset),
                                           static_cast<float>(c.hz), 48000.0f) *
          0.5f;
      EXPECT_EQ(frame(row, c.hz, c.modulator, c.offset), static_cast<double>(expected)) << c.name << " " << n;
      // The frame reads first and steps afterwards, so the model advances only now. At 480 Hz the
      // step is 0.01 of a period. With three frames per case no phase reaches 1, so only the
      // negative case needs a wrap: 0 - 0.01 becomes 0.99.
      phase += static_cast<double>(static_cast<float>(c.hz)) / 48000.0;
      if (phase < 0.0) phase += 1.0;
      EXPECT_EQ(node_of(row).phase(), phase) << c.name;
    }
  }
}

TEST(ModularWavetableNode, FrequencyClampAndWraps) {
  const WavetableBankHandle bank = small_bank();
  // 30 kHz is limited to 0.45 × 48 kHz: each step is 0.45 of a period.
  NodeStorageRow fast = wavetable_row(bank, controls(1.0f, 0.0f, 0.0f, 1.0f));
  frame(fast, 30000.0, 0.0, 0.0);
  EXPECT_EQ(node_of(fast).phase(), static_cast<double>(0.45f * 48000.0f) / 48000.0);
  // A step that lands exactly on 1 wraps to 0; a step back from 0 lands
  // just below 1.
  NodeStorageRow exact = wavetable_row(bank, controls(1.0f, 0.0f, 0.5f, 1.0f));
  frame(exact, 12000.0, 0.0, 0.0);  // a quarter period per step
  frame(exact, 12000.0, 0.0, 0.0);
  EXPECT_EQ(node_of(exact).phase(), 0.0);
  NodeStorageRow back = wavetable_row(bank, controls(1.0f, 0.0f, 0.0f, 1.0f));
  frame(back, -480.0, 0.0, 0.0);
  EXPECT_EQ(node_of(back).phase(), 1.0 - 0.01);
  // A frame allocates nothing.
  testing::AudioPathCounter counter;
  // The counter starts after the row is built, so only this frame is measured. It reads at phase
  // 0.99, where the sine is not zero, which gives the last check a meaning.
  const double y = frame(back, -480.0, 0.0, 0.0);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_NE(y, 0.0);
}

TEST(ModularWavetableNodeDeathTest, BuildStops) {
  const WavetableBankHandle bank = small_bank();
  const auto build = [&](PhaseSourceLaw law, const WavetableBankHandle* b) {
    const NodePlanRecord plan = wavetable_plan(law);
    NodeBuildResources resources;
    resources.wavetable_bank = b;
    (void)persist::build_node_storage(CompiledNodeView{plan.laws, 0, false}, 1, controls(1, 0, 0, 1), resources,
                                      plan, 48000.0f);
  };
  EXPECT_DEATH(build(PhaseSourceLaw::LegacyPoint, nullptr), "prepared wavetable bank");
  // An empty handle behind a valid pointer must stop the build with the same message as a null
  // pointer.
  const WavetableBankHandle absent;
  EXPECT_DEATH(build(PhaseSourceLaw::LegacyPoint, &absent), "prepared wavetable bank");
  // A usable bank is passed here, so the law alone causes the stop.
  EXPECT_DEATH(build(PhaseSourceLaw::Reconstructed20, &bank), "compiler restricts Reconstructed20 to FM");
  // Moment20 builds from its prepared items, not from the bank.
  EXPECT_DEATH(build(PhaseSourceLaw::Moment20, &bank), "prepared source reconstruction");
}

}  // namespace
}  // namespace corvina::synth
