// A span of graph steps keeps each slot as one column of steps, holds in
// range only the columns some node of the span reads, and carries the fact
// that a column holds one value: into the gather (a sum of such columns is
// worked out once) and into the control update (a modulation whose sources
// hold one value, with its bases at rest, updates once for the span). The
// bits must stay those of the frame-by-frame law while envelopes settle,
// smoothers move under a modulation, and sources settle inside a span.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "synth/modular/nodes/note_start.hpp"
#include "synth/modular/runtime/span_hold.hpp"

namespace corvina::synth {
namespace {

using test::bits;
using test::nodes_of;
using test::wire;

ParameterKey key(NodeId node, const char* name) { return ParameterKey{node, *parameter_id_from_name(name)}; }

PatchModulation modulation(NodeId from, ParameterKey target, float scale) {
  return PatchModulation{{from, 0}, target, ParameterValue::f32(scale), ParameterValue::f32(0.0f)};
}

// performance 1 → saw 2 and pulse 3 (on its frequency default) → mixer 4 →
// filter 5 → vca 8 → output 9. Envelope 6 drives the vca through an offset
// cable and, summed with the velocity, the mixer's fourth input; envelope 7
// modulates the cutoff alone and the mixer's four gains through one shared
// offset. Math 10 scales the gate far out of range; only slew 11, which
// runs step by step, reads it, through a cable small enough that a column
// not held in range would show, and its output reaches the mixer.
PatchDocument sustained(OversamplingFactor quality, bool right_cabled) {
  PatchDocument d = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                              {2, NodeKind::oscillator(OscillatorWaveform::Saw)},
                              {3, NodeKind::oscillator(OscillatorWaveform::Pulse)},
                              {4, NodeKind::plain(NodeKindTag::Mixer)},
                              {5, NodeKind::plain(NodeKindTag::Filter)},
                              {6, NodeKind::plain(NodeKindTag::Envelope)},
                              {7, NodeKind::plain(NodeKindTag::Envelope)},
                              {8, NodeKind::plain(NodeKindTag::Vca)},
                              {9, NodeKind::plain(NodeKindTag::Output)},
                              {10, NodeKind::with_mode(NodeKindTag::Math, 2)},
                              {11, NodeKind::plain(NodeKindTag::Slew)}},
                             9);
  d.cables = {wire(1, 0, 2, 0),           wire(2, 0, 4, 0, 0.5f),        wire(3, 0, 4, 1, 0.3f),
              wire(11, 0, 4, 2, 0.01f),   wire(6, 0, 4, 3, 0.2f),        wire(1, 3, 4, 3, 0.1f, 0.02f),
              wire(4, 0, 5, 0),           wire(5, 0, 8, 0),              wire(6, 0, 8, 1, 0.9f, 0.05f),
              wire(8, 0, 9, 0),           wire(1, 2, 10, 0, 1e6f, 1e6f), wire(1, 2, 10, 1, 16.0f),
              wire(10, 0, 11, 0, 1e-6f)};
  if (right_cabled) d.cables.push_back(wire(5, 0, 9, 1, 0.25f));
  d.modulations = {modulation(7, key(5, "cutoff"), 3000.0f)};
  for (const char* gain : {"gain1", "gain2", "gain3", "gain4"})
    d.modulations.push_back(modulation(7, key(4, gain), -0.25f));
  d.voice.envelope = AdsrSettings{2.0f, 30.0f, 0.7f, 20.0f};
  d.quality = quality;
  return d;
}

// Everything a later span or a later step reads, and what the update of the
// controls leaves: each row's controls, saved bases and applied flag.
struct Snapshot {
  std::vector<std::uint32_t> left, right, signals, scratch, controls, bases;
  std::vector<bool> applied;
  std::uint32_t fade = 0;
  bool sounding = false;
  bool operator==(const Snapshot&) const = default;
};

// The first part and index where two snapshots differ.
std::string first_difference(const Snapshot& a, const Snapshot& b) {
  const auto at = [](const char* part, const auto& x, const auto& y) -> std::string {
    if (x == y) return {};
    std::size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    return std::string(part) + " at " + std::to_string(i) + " of " + std::to_string(x.size());
  };
  for (const std::string& d : {at("left", a.left, b.left), at("right", a.right, b.right),
                               at("signals", a.signals, b.signals), at("scratch", a.scratch, b.scratch),
                               at("controls", a.controls, b.controls), at("bases", a.bases, b.bases),
                               at("applied", a.applied, b.applied)})
    if (!d.empty()) return d;
  return "fade or sounding";
}

// `under`: what the outputs hold before the voice adds to them.
Snapshot render_block(ModularVoice& voice, std::size_t frames, bool reference, float under = 0.25f) {
  std::vector<float> left(frames, under), right(frames, under);
  corvina::testing::AudioPathCounter counter;
  if (reference) voice.render_reference(left, right);
  else voice.render(left, right);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  Snapshot s{bits(left), bits(right), bits(voice.graph().signals), bits(voice.graph().input_scratch), {}, {}, {},
             std::bit_cast<std::uint32_t>(voice.fade_level()), voice.sounding()};
  for (const NodeStorageRow& row : voice.graph().nodes) {
    const std::vector<std::uint32_t> c = bits(row.controls32);
    s.controls.insert(s.controls.end(), c.begin(), c.end());
    if (!row.overlay) continue;
    const std::vector<std::uint32_t> b = bits(row.overlay->saved_bases());
    s.bases.insert(s.bases.end(), b.begin(), b.end());
    s.applied.push_back(row.overlay->applied());
  }
  return s;
}

// Moves the first parameter of every modulated row with a smoother, so the
// modulation runs over moving bases until the smoother settles.
void move_modulated_targets(ModularVoice& v, float factor) {
  for (std::size_t n = 0; n < v.graph().nodes.size(); ++n) {
    const NodeStorageRow& row = v.graph().nodes[n];
    if (!row.overlay || row.smoothers.count() == 0) continue;
    v.set_parameter_target(n, 0, ParameterValue::f32(factor * static_cast<float>(smoother_target(row, 0))));
  }
}

struct Step {
  std::function<void(ModularVoice&)> event;
  std::size_t frames;
};

// Uneven blocks (spans whose length is not a multiple of four), sustains
// long enough for both envelopes to settle, targets moved while settled,
// unread performance figures moving,
// a release that settles at silence, a second note faded out.
std::vector<Step> script() {
  const auto none = [](ModularVoice&) {};
  return {
      {[](ModularVoice& v) { v.start(48, 0.0f, 0.8f); }, 1},
      {none, 37},
      {none, 4000},
      {none, 4001},
      {[](ModularVoice& v) { move_modulated_targets(v, 0.5f); }, 333},
      {none, 6000},
      {[](ModularVoice& v) { move_modulated_targets(v, 1.5f); }, 63},
      {none, 6000},
      // Expression lanes that glide within spans, though no node reads them.
      {[](ModularVoice& v) { v.set_control_quad({2.0f, 0.5f, 0.7f, 0.3f}); }, 700},
      {[](ModularVoice& v) { v.start(55, 30.0f, 0.4f); }, 1111},
      {none, 3000},
      {[](ModularVoice& v) { v.release(); }, 129},
      {none, 3000},
      {[](ModularVoice& v) { v.start(60, -20.0f, 1.0f); }, 5000},
      {[](ModularVoice& v) { v.begin_fade(); }, 61},
      {none, 400},
  };
}

TEST(ModularGraphSpanColumns, SettledAndMovingColumnsKeepTheFrameByFrameBits) {
  using OF = OversamplingFactor;
  const std::vector<std::pair<std::string, PatchDocument>> cases = {
      {"x1", sustained(OF::X1, true)},
      {"x2", sustained(OF::X2, true)},
      {"right output copied from the left x1", sustained(OF::X1, false)},
      {"right output copied from the left x4", sustained(OF::X4, false)},
  };
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    const auto built = test::build_voices(document, 2);
    ASSERT_TRUE(built);
    ModularVoice spans = built->voice(0), frames = built->voice(0);
    ASSERT_TRUE(spans.graph().block.eligible);
    for (const Step& step : script()) {
      step.event(spans);
      step.event(frames);
      const Snapshot a = render_block(spans, step.frames, false);
      const Snapshot b = render_block(frames, step.frames, true);
      ASSERT_EQ(a, b) << "block of " << step.frames << ": " << first_difference(a, b);
    }
    EXPECT_FALSE(spans.sounding());
  }
}

// The column rule with the verdict on one value: the held values are those
// of the one-value rule, and "one value" means the same bits on every step
// once held (values held to the same bound count as one; −0 and 0 do not).
TEST(ModularGraphSpanColumns, HeldColumnsTellWhetherTheyHoldOneValue) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto repeated = [](float x, std::size_t n) { return std::vector<float>(n, x); };
  const auto with = [](std::vector<float> v, std::size_t at, float x) {
    v[at] = x;
    return v;
  };
  constexpr float kSubnormal = 0x1p-140f;
  struct Case {
    std::string name;
    std::vector<float> column;
    bool one_value;
    bool negative_zero;  // some held value is −0
  };
  const std::vector<Case> cases = {
      {"empty", {}, true, false},
      {"one step", {2.5f}, true, false},
      {"a whole span", repeated(0.7f, 64), true, false},
      {"a span with a tail", repeated(-3.0f, 39), true, false},
      {"the last step differs in the tail", with(repeated(0.7f, 39), 38, 0.70000005f), false, false},
      {"the last step differs in the body", with(repeated(0.7f, 64), 63, 0.6f), false, false},
      {"the first step differs", with(repeated(0.7f, 12), 0, 0.6f), false, false},
      {"-0 among 0", with(repeated(0.0f, 9), 5, -0.0f), false, true},
      {"-0 in the body", with(repeated(0.5f, 64), 17, -0.0f), false, true},
      {"-0 in the tail", with(repeated(0.5f, 63), 62, -0.0f), false, true},
      {"-0 on every step", repeated(-0.0f, 64), true, true},
      {"-0 beside a value beyond the bound", with(with(repeated(1.0f, 20), 3, -0.0f), 11, -4e6f), false, true},
      {"subnormals stay as they are", with(repeated(kSubnormal, 64), 40, -kSubnormal), false, false},
      {"NaN and inf held to 0 among 0", with(with(repeated(0.0f, 10), 2, kNaN), 9, -kInf), true, false},
      {"NaN held to 0 among -0", with(repeated(-0.0f, 16), 8, -kNaN), false, true},
      {"the bound itself is within", with(repeated(1e6f, 16), 5, -1e6f), false, false},
      {"just beyond the bound", with(repeated(0.0f, 16), 9, std::nextafter(1e6f, 2e6f)), false, false},
      {"beyond the bound among the bound", with(with(repeated(1e6f, 7), 0, 3e6f), 6, 5e6f), true, false},
      {"held to opposite bounds", with(repeated(-2e6f, 8), 4, 2e6f), false, false},
  };
  // The four-lane test and, where the host has it, the eight-lane one.
  std::vector<std::uint8_t> paths = {0};
  if (dsp::cpu_has_avx2() == 1) paths.push_back(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> column = c.column, each = c.column;
    corvina::testing::AudioPathCounter counter;
    const bool one = graph_step::hold_in_range_uniform(column);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    sanitize_outputs_f32(each);
    EXPECT_EQ(bits(column), bits(each));
    EXPECT_EQ(one, c.one_value);
    for (const std::uint8_t path : paths) {
      SCOPED_TRACE(path == 1 ? "eight lanes" : "four lanes");
      std::vector<float> marked = c.column;
      const graph_step::HeldColumn held = graph_step::hold_in_range_marked(marked, path);
      EXPECT_EQ(bits(marked), bits(each));
      EXPECT_EQ(held.one_value, c.one_value);
      EXPECT_EQ(held.negative_zero, c.negative_zero);
    }
  }
}

// performance 1 → saw 2; vca 3 plays the gate negated with a −0 offset
// (−1 while held, −0 from the release on, mid-span); vca 4 the saw at a
// scale that leaves subnormals; mixer 5 four times the negated gate held
// to −1e6, its sum beyond the bound held to −1e6 beside −0; mixer 6 four
// times the saw at 1e6, held to ±1e6 on most steps. The output 9 reads them as each case wires it:
// a column read as it is must give what its gathered copy gives (1 · x + 0
// turns −0 into 0). The outputs start at −0, so a −0 the voice adds shows.
PatchDocument edge_columns(std::vector<PatchCable> into_output, bool gain_modulated) {
  PatchDocument d = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                              {2, NodeKind::oscillator(OscillatorWaveform::Saw)},
                              {3, NodeKind::plain(NodeKindTag::Vca)},
                              {4, NodeKind::plain(NodeKindTag::Vca)},
                              {5, NodeKind::plain(NodeKindTag::Mixer)},
                              {6, NodeKind::plain(NodeKindTag::Mixer)},
                              {9, NodeKind::plain(NodeKindTag::Output)}},
                             9);
  d.cables = {wire(1, 0, 2, 0), wire(1, 2, 3, 0, -1.0f, -0.0f), wire(2, 0, 4, 0, 0x1p-126f)};
  for (std::uint8_t p = 0; p < 4; ++p) {
    d.cables.push_back(wire(1, 2, 5, p, -1e6f, -0.0f));
    d.cables.push_back(wire(2, 0, 6, p, 1e6f));
  }
  d.cables.insert(d.cables.end(), into_output.begin(), into_output.end());
  if (gain_modulated) d.modulations = {modulation(3, key(9, "gain"), 0.5f)};
  d.voice.envelope = AdsrSettings{2.0f, 30.0f, 0.7f, 400.0f};
  return d;
}

TEST(ModularGraphSpanColumns, ColumnsReadAsTheyAreKeepTheGatheredCopysBits) {
  struct Case {
    std::string name;
    std::vector<PatchCable> into_output;
    bool gain_modulated = false;
  };
  const std::vector<Case> cases = {
      {"-0 at unit scale, and with a -0 offset", {wire(3, 0, 9, 0), wire(3, 0, 9, 1, 1.0f, -0.0f)}},
      {"-0 at unit scale on both ports", {wire(3, 0, 9, 0), wire(3, 0, 9, 1)}},
      {"-0 halved and negated", {wire(3, 0, 9, 0, 0.5f), wire(3, 0, 9, 1, -1.0f)}},
      {"subnormals at unit scale and halved", {wire(4, 0, 9, 0), wire(4, 0, 9, 1, 0.5f)}},
      {"held beyond the bound, -0 beside it", {wire(5, 0, 9, 0), wire(5, 0, 9, 1, -1.0f, -0.0f)}},
      {"held beyond the bound, scaled beyond it again", {wire(5, 0, 9, 0, 4.0f), wire(5, 0, 9, 1, 1.0f, 0.5f)}},
      {"a moving column held at the bounds, scaled", {wire(6, 0, 9, 0, 4.0f), wire(6, 0, 9, 1, -0.5f)}},
      {"a moving column held at the bounds, as it is", {wire(6, 0, 9, 0), wire(6, 0, 9, 1, -1.0f, -0.0f)}},
      {"two sources on one port", {wire(3, 0, 9, 0), wire(4, 0, 9, 0), wire(5, 0, 9, 1), wire(3, 0, 9, 1)}},
      {"the right port unconnected", {wire(3, 0, 9, 0)}},
      {"the saw at unit scale and offset", {wire(2, 0, 9, 0), wire(2, 0, 9, 1, 1.0f, 0.25f)}},
      {"-0 at unit scale into a modulated gain", {wire(3, 0, 9, 0), wire(4, 0, 9, 1)}, true},
  };
  const auto none = [](ModularVoice&) {};
  const std::vector<Step> steps = {
      {[](ModularVoice& v) { v.start(57, 0.0f, 0.9f); }, 100},
      {none, 250},
      {[](ModularVoice& v) { v.release(); }, 37},
      {none, 300},
      {[](ModularVoice& v) { v.start(64, 0.0f, 0.5f); }, 130},
      {[](ModularVoice& v) { v.release(); }, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = test::build_voices(edge_columns(c.into_output, c.gain_modulated), 2);
    ASSERT_TRUE(built);
    ModularVoice spans = built->voice(0), frames = built->voice(0);
    ASSERT_TRUE(spans.graph().block.eligible);
    for (const Step& step : steps) {
      step.event(spans);
      step.event(frames);
      const Snapshot a = render_block(spans, step.frames, false, -0.0f);
      const Snapshot b = render_block(frames, step.frames, true, -0.0f);
      ASSERT_EQ(a, b) << "block of " << step.frames << ": " << first_difference(a, b);
    }
  }
}

}  // namespace
}  // namespace corvina::synth
