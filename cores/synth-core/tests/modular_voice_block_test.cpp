// Rendering spans of graph steps node by node must give the bits of the
// frame-by-frame law: the same output frames, the same last frame before a
// voice falls silent, the same signals and fade afterwards, for patches that
// run node by node and for those that cannot (feedback through a unit
// delay), binary32 and binary64, at every oversampling factor, with the events of a
// played note landing between blocks of uneven lengths.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"
#include "synth/modular/nodes/note_start.hpp"

namespace corvina::synth {
namespace {

using test::bits;
using test::mono;
using test::nodes_of;
using test::wide;
using test::wire;

PatchNode* node(PatchDocument& d, NodeId id) { return test::node_with_id(d, id); }

// performance 1 → saws 2 and 3 → mixer 4 → filter 5 → vca 8 → output 9;
// envelope 6 drives the vca (scaled and offset), envelope 7 modulates the
// cutoff; the output's right input sums the filter and the vca.
PatchDocument two_saws(OversamplingFactor quality) {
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
  d.cables = {wire(1, 0, 2, 0),       wire(1, 0, 3, 0, 1.004f),     wire(2, 0, 4, 0, 0.5f), wire(3, 0, 4, 1, 0.5f),
              wire(4, 0, 5, 0),       wire(5, 0, 8, 0),             wire(6, 0, 8, 1, 0.9f, 0.05f),
              wire(8, 0, 9, 0),       wire(5, 0, 9, 1, 0.25f),      wire(8, 0, 9, 1, 0.5f, -0.01f)};
  d.modulations = {PatchModulation{{7, 0}, ParameterKey{5, *parameter_id_from_name("cutoff")},
                                   ParameterValue::f32(3000.0f), ParameterValue::f32(0.0f)}};
  d.voice.envelope = AdsrSettings{2.0f, 30.0f, 0.6f, 20.0f};
  d.quality = quality;
  return d;
}

// The two saws with stages short enough that the voice envelope and both
// envelope nodes settle in their sustains within the script's notes.
PatchDocument short_stages(PatchDocument d) {
  d.voice.envelope = AdsrSettings{0.5f, 1.0f, 0.6f, 4.0f};
  for (const NodeId id : {6, 7}) {
    PatchNode* n = test::node_with_id(d, id);
    for (const auto& [name, value] : {std::pair{"attack", 0.5f}, {"decay", 1.0f}, {"sustain", 0.5f}, {"release", 3.0f}})
      n->parameters.binary32.push_back({*parameter_id_from_name(name), value});
  }
  return d;
}

// The voice envelope and the envelope nodes on the binary64 law.
PatchDocument wide_envelopes(PatchDocument d) {
  d.voice_envelope_law = EnvelopeLawSelection::Accurate;
  for (const NodeId id : {6, 7}) test::node_with_id(d, id)->envelope_law = EnvelopeLawSelection::Accurate;
  return d;
}

// performance 1 → sine 2 → mixer 3 → output 5, and the mixer's output back
// into its second input through unit delay 4.
PatchDocument delay_loop(OversamplingFactor quality) {
  PatchDocument d = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                              {2, NodeKind::oscillator(OscillatorWaveform::Sine)},
                              {3, NodeKind::plain(NodeKindTag::Mixer)},
                              {4, NodeKind::plain(NodeKindTag::UnitDelay)},
                              {5, NodeKind::plain(NodeKindTag::Output)}},
                             5);
  d.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0), wire(3, 0, 4, 0), wire(4, 0, 3, 1, 0.7f), wire(3, 0, 5, 0)};
  d.voice.envelope = AdsrSettings{1.0f, 10.0f, 0.5f, 15.0f};
  d.quality = quality;
  return d;
}

// performance 1 → FM operator 2 on the reconstructed law → output 3: the
// return keeps the voice sounding for its tail after the envelope ends.
PatchDocument reconstructed_fm(OversamplingFactor quality) {
  PatchDocument d = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                              {2, NodeKind::plain(NodeKindTag::FmOperator)},
                              {3, NodeKind::plain(NodeKindTag::Output)}},
                             3);
  d.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0), wire(2, 0, 3, 1)};
  node(d, 2)->phase_source_law = PhaseSourceLaw::Reconstructed20;
  d.voice.envelope = AdsrSettings{1.0f, 1.0f, 1.0f, 5.0f};
  d.quality = quality;
  return d;
}

void set(PatchDocument& d, NodeId id, const char* name, float value) {
  node(d, id)->parameters.binary32.push_back({*parameter_id_from_name(name), value});
}

// The other node kinds and port forms of a span: pulse 2 on its frequency
// default and triangle 3 → math nodes 5 (multiply by constant 4 through a
// cable so steep its sum is held at 1e6, the scaled product held at 1e6)
// and 6 (clamp of two steep cables) → curved vca 7 on the envelope 10 →
// bandpass filter 8 → output 9.
PatchDocument kinds(OversamplingFactor quality) {
  PatchDocument d = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                              {2, NodeKind::oscillator(OscillatorWaveform::Pulse)},
                              {3, NodeKind::oscillator(OscillatorWaveform::Triangle)},
                              {4, NodeKind::plain(NodeKindTag::Constant)},
                              {5, NodeKind::with_mode(NodeKindTag::Math, 2)},
                              {6, NodeKind::with_mode(NodeKindTag::Math, 6)},
                              {7, NodeKind::plain(NodeKindTag::Vca)},
                              {8, NodeKind::with_mode(NodeKindTag::Filter, 1)},
                              {9, NodeKind::plain(NodeKindTag::Output)},
                              {10, NodeKind::plain(NodeKindTag::Envelope)}},
                             9);
  d.cables = {wire(1, 0, 3, 0, 0.5f),     wire(2, 0, 5, 0, 1e6f, 1e6f),     wire(4, 0, 5, 1),
              wire(2, 0, 6, 0, 1e6f, 1e6f), wire(3, 0, 6, 0, -1e6f, 1e6f),    wire(5, 0, 6, 1, 1e-6f),
              wire(6, 0, 7, 0),           wire(10, 0, 7, 1),                  wire(7, 0, 8, 0),
              wire(8, 0, 9, 0),           wire(5, 0, 9, 1, 1e-6f),            wire(3, 0, 9, 1, 0.5f)};
  set(d, 2, "pulse_width", 0.3f);
  set(d, 4, "value", 2.0f);
  set(d, 5, "scale", 16.0f);
  set(d, 7, "curve", 3.0f);
  d.voice.envelope = AdsrSettings{1.0f, 20.0f, 0.7f, 25.0f};
  d.quality = quality;
  return d;
}

// Binary64 parameters and precise controls: the double-double input sum.
PatchDocument precise(PatchDocument d) {
  d.parameter_precision = GraphPrecision::Binary64;
  d.control_precision = ControlPrecision::Precise;
  return d;
}

// What a render leaves that a later one reads: the buffers (frames past the
// last sounding one keep their fill), signals, fade, sounding.
struct Snapshot {
  std::vector<std::uint32_t> left, right, signals, scratch;
  std::uint32_t fade = 0;
  bool sounding = false;
  std::vector<std::uint64_t> wide;  // a binary64 carrier's signals
  bool operator==(const Snapshot&) const = default;
};

// One block: `frames` rendered into buffers pre-filled with 0.25.
Snapshot render_block(ModularVoice& voice, std::size_t frames, bool reference) {
  std::vector<float> left(frames, 0.25f), right(frames, 0.25f);
  corvina::testing::AudioPathCounter counter;
  if (reference) voice.render_reference(left, right);
  else voice.render(left, right);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  Snapshot s{bits(left), bits(right), bits(voice.graph().signals),
             bits(voice.graph().input_scratch), std::bit_cast<std::uint32_t>(voice.fade_level()),
             voice.sounding(), {}};
  if (WideCarrier* carrier = voice.wide()) {
    for (const double x : carrier->signals()) s.wide.push_back(std::bit_cast<std::uint64_t>(x));
    for (const double x : carrier->seconds()) s.wide.push_back(std::bit_cast<std::uint64_t>(x));
  }
  return s;
}

// The first frame not written, or the block length.
std::size_t silent_from(const Snapshot& s) {
  std::size_t i = s.left.size();
  while (i > 0 && s.left[i - 1] == std::bit_cast<std::uint32_t>(0.25f) && s.right[i - 1] == s.left[i - 1]) --i;
  return i;
}

// A played note between blocks of uneven lengths: strike, a moved
// parameter target, a retrigger, a release run out to silence, a second note
// faded out to silence.
using Event = std::function<void(ModularVoice&)>;
struct Step {
  Event event;
  std::size_t frames;
};

float target_of(const ModularVoice& v, std::size_t row) {
  return static_cast<float>(smoother_target(v.graph().nodes[row], 0));
}

// The last row with a smoother (the filter's in the saw patches).
std::optional<std::size_t> smoothed_row(const ModularVoice& v) {
  std::optional<std::size_t> row;
  for (std::size_t n = 0; n < v.graph().nodes.size(); ++n)
    if (v.graph().nodes[n].smoothers.count() > 0) row = n;
  return row;
}

std::vector<Step> script(std::optional<std::size_t> row) {
  const auto none = [](ModularVoice&) {};
  return {
      {[](ModularVoice& v) { v.start(48, 0.0f, 0.8f); }, 1},
      {none, 37},
      {none, 64},
      {[row](ModularVoice& v) {
         if (row) v.set_parameter_target(*row, 0, ParameterValue::f32(0.5f * target_of(v, *row)));
       },
       100},
      {none, 3},
      {[](ModularVoice& v) { v.start(55, 30.0f, 0.4f); }, 256},
      {[](ModularVoice& v) { v.release(); }, 129},
      {none, 4000},
      {none, 64},
      {[](ModularVoice& v) { v.start(60, -20.0f, 1.0f); }, 500},
      {[](ModularVoice& v) { v.begin_fade(); }, 61},
      {none, 333},
      {none, 17},
  };
}

struct Case {
  std::string name;
  PatchDocument document;
  bool node_by_node;  // whether the voice renders spans node by node
};

TEST(ModularVoiceBlock, SpansRenderTheBitsOfTheFrameByFrameLaw) {
  using OF = OversamplingFactor;
  const std::vector<Case> cases = {
      {"two saws x1", two_saws(OF::X1), true},
      {"two saws x2", two_saws(OF::X2), true},
      {"two saws x4", two_saws(OF::X4), true},
      {"sine", test::sine_patch(0.5f), true},
      {"two saws settling x1", short_stages(two_saws(OF::X1)), true},
      {"two saws settling x2", short_stages(two_saws(OF::X2)), true},
      {"two saws settling, binary64 envelopes", wide_envelopes(short_stages(two_saws(OF::X1))), true},
      {"two saws, binary64 envelopes", wide_envelopes(two_saws(OF::X1)), true},
      {"other kinds and held values x1", kinds(OF::X1), true},
      {"other kinds and held values x2", kinds(OF::X2), true},
      {"monophonic glide two saws x2", mono(two_saws(OF::X2)), true},
      {"reconstructed fm x1", reconstructed_fm(OF::X1), true},
      {"reconstructed fm x2", reconstructed_fm(OF::X2), true},
      {"unit delay loop x1", delay_loop(OF::X1), false},
      {"unit delay loop x4", delay_loop(OF::X4), false},
      {"binary64 two saws x1", wide(two_saws(OF::X1)), true},
      {"binary64 two saws x2", wide(two_saws(OF::X2)), true},
      {"binary64 two saws x4", wide(two_saws(OF::X4)), true},
      {"binary64 monophonic glide two saws", mono(wide(two_saws(OF::X1))), true},
      {"binary64 unit delay loop x2", wide(delay_loop(OF::X2)), false},
      {"binary64 precise controls and parameters", precise(wide(two_saws(OF::X1))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = test::build_voices(c.document, 2);
    ASSERT_TRUE(built);
    ModularVoice spans = built->voice(0), frames = built->voice(0);
    EXPECT_EQ(spans.graph().block.eligible, c.node_by_node);
    if (c.document.play_mode.monophonic && !spans.wide()) {
      EXPECT_NE(spans.mono_glide(), nullptr);
    }
    if (c.document.control_precision == ControlPrecision::Precise) {
      EXPECT_EQ(spans.program().summation_law, 1);
    }
    std::size_t silences = 0;
    for (const Step& step : script(smoothed_row(spans))) {
      step.event(spans);
      step.event(frames);
      const Snapshot a = render_block(spans, step.frames, false);
      const Snapshot b = render_block(frames, step.frames, true);
      ASSERT_EQ(a, b) << "block of " << step.frames << ": silent from " << silent_from(a) << " and "
                      << silent_from(b);
      if (silent_from(a) < step.frames) ++silences;
    }
    // The release and the fade both end the note inside a block.
    EXPECT_GE(silences, 2u);
  }
}

}  // namespace
}  // namespace corvina::synth
