// The whole-voice checkpoint copy: a twin continues exactly as its source,
// voices of other programs are left alone, and every shape difference dies.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/persist.hpp"
#include "synth/modular/nodes/voice_checkpoint.hpp"

namespace corvina::synth {
namespace {

// Builds a row the way a plan would, with each parameter at its catalogue default. The values must
// follow catalogue order, and the counts are taken from the same catalogue so that they agree with
// the list.
NodeStorageRow row_of(const NodeKind& kind, NodeVariant variant, std::uint8_t s1, std::uint8_t s2, std::uint32_t seed) {
  NodePlanRecord p;
  p.laws = NodeStorageLaws{kind, PhaseSourceLaw::LegacyPoint, 0, 0, 0};
  p.parameter_count = static_cast<std::uint32_t>(kind.parameter_catalog().size());
  p.mirror_count = p.parameter_count;
  p.runtime_kind = variant;
  p.setting1 = s1;
  p.setting2 = s2;
  std::vector<ParameterValue> values;
  for (const ParameterSpec& spec : kind.parameter_catalog()) values.push_back(ParameterValue::f32(spec.default_value));
  return persist::build_node_storage(CompiledNodeView{p.laws, 0, false}, seed, values, {}, p, 48000.0f);
}

// Owns one complete voice, while the checkpoint view only points into it, so a Voice must outlive
// its views. Members are initialised in declaration order: ring has to come before transport and
// adsr before envelope, because each later member is built from the earlier one.
struct Voice {
  std::vector<NodeStorageRow> rows;
  std::vector<float> signals = std::vector<float>(4, 0.0f), work = std::vector<float>(2, 0.0f);
  std::unique_ptr<WideCarrier> carrier =
      WideCarrier::make(CarrierLayoutProgram{true, 3, 1, 2, false, 0, 3, 0, 0}, {3, 1, false}, 48000.0f);
  std::vector<double> ring = std::vector<double>(8, 0.0);
  VoiceTransportCells transport{ring};
  GlideState glide{};
  std::array<std::byte, 16> scalars{};
  GraphReturn graph_return = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, nullptr);
  std::array<float, 4> adsr{5.0f, 150.0f, 0.7f, 250.0f};
  VoiceEnvelope envelope = VoiceEnvelope::make(adsr, true, 48000.0f);
  PerformanceSignals performance = PerformanceSignals::make(48000.0f);

  // The seed reaches the rows, so voices with different seeds start from different node state. A
  // row_count of 1 leaves out the noise row and gives a shorter voice with the same remaining
  // shape.
  explicit Voice(std::uint32_t seed, std::size_t row_count = 2) {
    rows.push_back(row_of(NodeKind::with_mode(NodeKindTag::Lfo, 0), NodeVariant::Lfo, 0, 1, seed));
    if (row_count > 1) rows.push_back(row_of(NodeKind::plain(NodeKindTag::Noise), NodeVariant::WhiteNoise, 0, 0, seed));
  }
  VoiceCheckpointView view(const void* program = &kProgram) {
    return VoiceCheckpointView{program,     &kResources,  48000.0f,      48000.0f,    rows,
                               signals,     work,         carrier.get(), &transport,  &glide,
                               scalars,     &graph_return, &envelope,    &performance};
  }
  // Program and resources are identified by address, not by value. Being static, these two are
  // shared by all voices, which makes their views compatible by default.
  static inline const int kProgram = 0, kResources = 0;
};

// One step of everything the voice holds; the outputs go into `trace`.
void step(Voice& v, int i, std::vector<std::uint64_t>& trace) {
  const double in[1] = {0.0};
  double out[1];
  float s_in[2], s_out[2];
  for (NodeStorageRow& row : v.rows) {
    // Neither row takes an input, so an empty span is passed. A failed assertion leaves step early
    // and makes the trace shorter, which a later comparison would also notice.
    ASSERT_TRUE(render_frame(row, std::span<const double>(in, 0), false, {}, 48000.0f, false, out, s_in, s_out,
                             nullptr, false));
    // Traces store bit patterns, not numbers, so even a different sign of zero or NaN payload
    // counts as a difference.
    trace.push_back(std::bit_cast<std::uint64_t>(out[0]));
  }
  // The left channel is fed by the last row's output, so a mistake in the copied row state also
  // spreads into the graph return. The right channel depends on i, so two voices can be compared
  // only at the same step number.
  const float left[2] = {static_cast<float>(out[0]), 0.25f}, right[2] = {0.5f, static_cast<float>(i % 7) * 0.1f};
  const std::array<float, 2> frame = v.graph_return.render(left, right, 1.0f, 0.5f);
  trace.push_back(std::bit_cast<std::uint32_t>(frame[0]));
  trace.push_back(std::bit_cast<std::uint32_t>(frame[1]));
  trace.push_back(std::bit_cast<std::uint64_t>(v.envelope.next_level_wide()));
  trace.push_back(std::bit_cast<std::uint64_t>(SlewNode::step(v.glide, 1.0, false, false, false).value));
}

TEST(VoiceCheckpoint, TwinContinuesExactlyAsItsSource) {
  // Different seeds make the twin unlike its source beforehand, so equal traces at the end must
  // come from the copy.
  Voice source(11), twin(99);
  source.envelope.set_stage(EnvelopeStage::Attack);
  glide_law::set_times(source.glide, {24.0f, 36.0f, 0.0f});
  std::vector<std::uint64_t> trace_a, trace_b;
  // Running 300 steps first brings the oscillator, noise, envelope and glide to states that a
  // newly built voice would not have.
  for (int i = 0; i < 300; ++i) step(source, i, trace_a);
  source.signals = {1, 2, 3, 4};
  source.work = {5, 6};
  // The stepping function never touches the fields set from here on, so each gets a recognisable
  // value that is checked directly after the copy.
  source.carrier->signals()[2] = 0.75;
  source.carrier->node_words()[1] = 3;
  source.ring[5] = -1.5;
  source.transport.cursor = 5;
  source.transport.gate_cursor = 2;
  source.scalars[3] = std::byte{42};
  source.performance.set_expression({0.1f, 0.2f, 0.3f, 0.4f}, true);

  VoiceCheckpointView to = twin.view();
  const VoiceCheckpointView from = source.view();
  {
    testing::AudioPathCounter counter;
    // False means the state was copied; true means the target was left alone. The inner block
    // limits the allocation count to this one call.
    EXPECT_FALSE(state_copy::copy_voice_state(to, from));
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(twin.signals, source.signals);
  EXPECT_EQ(twin.work, source.work);
  EXPECT_EQ(twin.carrier->signals()[2], 0.75);
  EXPECT_EQ(twin.carrier->node_words()[1], 3u);
  EXPECT_EQ(twin.ring, source.ring);
  EXPECT_EQ(twin.transport.cursor, 5u);
  EXPECT_EQ(twin.transport.gate_cursor, 2u);
  EXPECT_EQ(twin.scalars, source.scalars);
  EXPECT_EQ(twin.performance.expression_active, source.performance.expression_active);
  EXPECT_EQ(twin.performance.authored, source.performance.authored);
  // Dropping the first 300 steps lines up the traces, as the twin has none of them. Both then
  // cover steps 300 to 1299 with six words a step. This also checks the glide, envelope and graph
  // return, which are not compared field by field.
  trace_a.clear();
  for (int i = 300; i < 1300; ++i) {
    step(source, i, trace_a);
    step(twin, i, trace_b);
  }
  EXPECT_EQ(trace_a, trace_b);
}

TEST(VoiceCheckpoint, OtherProgramsResourcesAndRatesAreNotCopied) {
  Voice source(11);
  source.signals = {1, 2, 3, 4};
  // It holds the same 0 as the shared program and resources but sits at another address, so a
  // comparison by value would wrongly accept it.
  const int other = 0;
  for (int c = 0; c < 4; ++c) {
    Voice twin(99);
    VoiceCheckpointView to = twin.view();
    if (c == 0) to.program = &other;
    if (c == 1) to.resources = &other;
    if (c == 2) to.sample_rate = 96000.0f;
    if (c == 3) to.output_rate = 44100.0f;
    // Each round changes a single field of the view. The signals must still be zero afterwards,
    // which shows that the refusal came before anything was written.
    EXPECT_TRUE(state_copy::copy_voice_state(to, source.view())) << c;
    EXPECT_EQ(twin.signals, std::vector<float>(4, 0.0f)) << c;
  }
}

TEST(VoiceCheckpoint, FewerRowsCopyTheCommonOnesAndTheVoiceState) {
  Voice source(11), twin(99, 1);
  std::vector<std::uint64_t> trace;
  for (int i = 0; i < 50; ++i) step(source, i, trace);
  source.signals = {1, 2, 3, 4};
  VoiceCheckpointView to = twin.view();
  // A missing row is no shape error: the first row and the voice-wide state are still copied, and
  // the source's second row is passed over.
  EXPECT_FALSE(state_copy::copy_voice_state(to, source.view()));
  EXPECT_EQ(twin.rows[0].controls32, source.rows[0].controls32);
  EXPECT_EQ(twin.signals, source.signals);
  // The common row continues as the source's.
  double a[1], b[1];
  float s_in[1], s_out[1];
  for (int i = 0; i < 20; ++i) {
    render_frame(source.rows[0], {}, false, {}, 48000.0f, false, a, s_in, s_out, nullptr, false);
    render_frame(twin.rows[0], {}, false, {}, 48000.0f, false, b, s_in, s_out, nullptr, false);
    EXPECT_EQ(a[0], b[0]) << i;
  }
  // Guards the comparison above, since two silent rows would also agree with each other.
  EXPECT_NE(a[0], 0.0);
}

TEST(VoiceCheckpointDeathTest, ShapeDifferences) {
  struct Case {
    // A plain function pointer accepts only lambdas without captures, which is why the replacement
    // envelope below has static storage.
    void (*mutate)(VoiceCheckpointView&);
    const char* text;
  };
  static std::array<float, 4> adsr{5.0f, 150.0f, 0.7f, 250.0f};
  // Made with the opposite flag to the envelope inside Voice but otherwise equal settings, so only
  // the envelope law differs.
  static VoiceEnvelope narrow = VoiceEnvelope::make(adsr, false, 48000.0f);
  const Case cases[] = {
      {[](VoiceCheckpointView& v) { v.carrier = nullptr; },
       "internal error: entered unreachable code: same program binds graph signal domain"},
      {[](VoiceCheckpointView& v) { v.transport = nullptr; },
       "internal error: entered unreachable code: same program and resources bind transport shape"},
      {[](VoiceCheckpointView& v) { v.glide = nullptr; },
       "internal error: entered unreachable code: same program binds play mode"},
      {[](VoiceCheckpointView& v) { v.graph_return = nullptr; },
       "internal error: entered unreachable code: same program and resources bind return law"},
      {[](VoiceCheckpointView& v) { v.envelope = &narrow; },
       "internal error: entered unreachable code: checkpoint envelope law is bound by its Program"},
      {[](VoiceCheckpointView& v) { v.signals32 = v.signals32.first(3); }, "checkpoint signal slots"},
      {[](VoiceCheckpointView& v) { v.scalars = v.scalars.first(8); }, "checkpoint voice scalars"},
  };
  // Each case gets new voices and spoils one part of the target view. The message then names the
  // check that stopped the copy, so a death for some other reason does not pass.
  for (const Case& c : cases) {
    Voice source(11), twin(99);
    VoiceCheckpointView to = twin.view();
    c.mutate(to);
    EXPECT_DEATH((void)state_copy::copy_voice_state(to, source.view()), c.text);
  }
}

}  // namespace
}  // namespace corvina::synth
