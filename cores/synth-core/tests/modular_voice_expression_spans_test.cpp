// A span of graph steps takes its performance inputs lane by lane, its
// gains with settled smoothers held and its return in one call: the bits
// must stay those of the frame-by-frame law while the expression lanes, the
// expression layers, the tuning offset and the voice's level and velocity
// amount move and settle between blocks, with every performance output
// reaching the sound (cables and a cutoff modulation).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"

namespace corvina::synth {
namespace {

using test::bits;
using test::mono;
using test::nodes_of;
using test::wide;
using test::wire;

// performance 1 → saws 2 and 3 → mixer 4 (with the bend) → filter 5 → vca 8
// → output 9. The vca's level sums envelope 6 and the modulation lane; the
// cutoff follows envelope 7 and the pressure lane; the right output adds
// the timbre lane.
PatchDocument expressive(OversamplingFactor quality) {
  PatchDocument d = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                              {2, NodeKind::oscillator(OscillatorWaveform::Saw)},
                              {3, NodeKind::oscillator(OscillatorWaveform::Saw)},
                              {4, NodeKind::plain(NodeKindTag::Mixer)},
                              {5, NodeKind::plain(NodeKindTag::Filter)},
                              {6, NodeKind::plain(NodeKindTag::Envelope)},
                              {7, NodeKind::plain(NodeKindTag::Envelope)},
                              {8, NodeKind::plain(NodeKindTag::Vca)},
                              {9, NodeKind::plain(NodeKindTag::Output)}},
                             9);
  d.cables = {wire(1, 0, 2, 0),    wire(1, 0, 3, 0, 1.004f), wire(2, 0, 4, 0, 0.5f), wire(3, 0, 4, 1, 0.5f),
              wire(1, 6, 4, 2, 0.01f), wire(4, 0, 5, 0),     wire(5, 0, 8, 0),       wire(6, 0, 8, 1, 0.7f),
              wire(1, 5, 8, 1, 0.3f),  wire(8, 0, 9, 0),     wire(8, 0, 9, 1),       wire(1, 7, 9, 1, 0.05f)};
  const ParameterKey cutoff{5, *parameter_id_from_name("cutoff")};
  d.modulations = {PatchModulation{{7, 0}, cutoff, ParameterValue::f32(2000.0f), ParameterValue::f32(0.0f)},
                   PatchModulation{{1, 4}, cutoff, ParameterValue::f32(1500.0f), ParameterValue::f32(0.0f)}};
  d.voice.envelope = AdsrSettings{2.0f, 30.0f, 0.6f, 20.0f};
  d.quality = quality;
  return d;
}

// Modulation wide enough to hold the cutoff at either end of its range.
PatchDocument clamped(PatchDocument d) {
  d.modulations[0].scale = ParameterValue::f32(-60000.0f);
  d.modulations[1].scale = ParameterValue::f32(40000.0f);
  return d;
}

// The controls too: a node may hold a parameter within its range itself,
// so a modulated value can differ without a different sound.
struct Snapshot {
  std::vector<std::uint32_t> left, right, signals, controls;
  std::vector<std::uint64_t> wide;
  std::uint32_t fade = 0;
  bool sounding = false, tuning_active = false;
  bool operator==(const Snapshot&) const = default;
};

Snapshot render_block(ModularVoice& voice, std::size_t frames, bool reference) {
  std::vector<float> left(frames, -0.5f), right(frames, -0.5f);
  corvina::testing::AudioPathCounter counter;
  if (reference) voice.render_reference(left, right);
  else voice.render(left, right);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  Snapshot s{bits(left), bits(right), bits(voice.graph().signals), {}, {},
             std::bit_cast<std::uint32_t>(voice.fade_level()), voice.sounding(), voice.tuning_offset_active()};
  for (const NodeStorageRow& row : voice.graph().nodes) {
    const std::vector<std::uint32_t> c = bits(row.controls32);
    s.controls.insert(s.controls.end(), c.begin(), c.end());
  }
  if (WideCarrier* carrier = voice.wide())
    for (const double x : carrier->signals()) s.wide.push_back(std::bit_cast<std::uint64_t>(x));
  return s;
}

struct Step {
  std::function<void(ModularVoice&)> event;
  std::size_t frames;
};

// Lanes, layers, tuning and level move between blocks, some of them long
// enough to settle inside a span; the note then ends by release and by fade.
std::vector<Step> script() {
  const auto none = [](ModularVoice&) {};
  EnvelopeSettings envelope;
  envelope.attack_ms = 2.0f;
  envelope.decay_ms = 30.0f;
  envelope.sustain = 0.6f;
  envelope.release_ms = 20.0f;
  envelope.velocity_amount = 0.3f;
  envelope.voice_gain = 0.9f;
  return {
      {[](ModularVoice& v) { v.start(48, 0.0f, 0.8f); }, 1},
      {[](ModularVoice& v) { v.set_control_quad({2.0f, 0.5f, 0.7f, 0.3f}); }, 37},
      {none, 700},
      {[envelope](ModularVoice& v) { v.apply_envelope(envelope); }, 129},
      {none, 3000},
      {[](ModularVoice& v) { v.set_tuning_offset(0.5); }, 200},
      {[](ModularVoice& v) { v.start_smoothed_expression({1.0f, 0.2f, 0.1f, 0.9f}); }, 64},
      {[](ModularVoice& v) { v.glide_smoothed_expression({-3.0f, 0.9f, 0.4f, 0.0f}); }, 100},
      {[](ModularVoice& v) { v.set_direct_expression({0.5f, 0.3f, 0.3f, 0.3f}); }, 77},
      {[](ModularVoice& v) { v.set_tuning_offset(0.0); }, 3000},
      {[](ModularVoice& v) { v.start_note(60, ExpressionQuad{-1.0f, 0.6f, 0.2f, 0.5f}, 20.0f, 0.5f); }, 64},
      {[](ModularVoice& v) { v.set_control_quad({0.0f, 0.0f, 0.0f, 0.0f}); }, 513},
      {[](ModularVoice& v) { v.release(); }, 5000},
      {[](ModularVoice& v) { v.start(50, 0.0f, 1.0f); }, 10},
      {[](ModularVoice& v) { v.begin_fade(); }, 400},
  };
}

TEST(ModularVoiceExpressionSpans, MovingAndSettlingInputsKeepTheFrameByFrameBits) {
  using OF = OversamplingFactor;
  const std::vector<std::pair<std::string, PatchDocument>> cases = {
      {"x1", expressive(OF::X1)},
      {"x2", expressive(OF::X2)},
      {"cutoff held at its limits x1", clamped(expressive(OF::X1))},
      {"monophonic glide x1", mono(expressive(OF::X1))},
      {"binary64 x1", wide(expressive(OF::X1))},
      {"binary64 monophonic glide x2", mono(wide(expressive(OF::X2)))},
      {"binary64 cutoff held at its limits x1", clamped(wide(expressive(OF::X1)))},
  };
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    const auto built = test::build_voices(document, 2);
    ASSERT_TRUE(built);
    ModularVoice spans = built->voice(0), frames = built->voice(0);
    ASSERT_TRUE(spans.graph().block.eligible);
    bool tuned = false;
    for (const Step& step : script()) {
      step.event(spans);
      step.event(frames);
      const Snapshot a = render_block(spans, step.frames, false);
      const Snapshot b = render_block(frames, step.frames, true);
      ASSERT_EQ(a, b) << "block of " << step.frames;
      tuned |= a.tuning_active;
    }
    // The offset took the slow pitch path; the note from silence let go of it.
    EXPECT_TRUE(tuned);
    EXPECT_FALSE(spans.tuning_offset_active());
    EXPECT_FALSE(spans.sounding());
  }
}

}  // namespace
}  // namespace corvina::synth
