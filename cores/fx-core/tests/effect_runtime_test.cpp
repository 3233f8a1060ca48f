/*
 * Tests the effect graph from description to sound. A graph goes through prepare, which checks it
 * and sizes its memory, then through instantiate, which consumes the prepared result and yields a
 * runtime that takes frames or blocks. The tests compare memory counts with the prepared
 * footprint, outputs with values worked out by hand, and block output with frame-by-frame output.
 * Later ones change parameters on a running graph and hand the state of an old runtime to its
 * replacement, where matching nodes, capacities and sample rates decide what carries over.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "effect_fixtures.hpp"
#include "fx/graph/runtime.hpp"

namespace corvina::fx {
namespace {

using namespace test;
using testing::AudioPathCounter;
constexpr float kRate = 48000.0f;

// For graphs that are expected to be accepted; tests of refusals call prepare themselves to read
// the error. The prepared result is moved into instantiate, so it serves for one runtime.
EffectRuntime build(const EffectGraph& g, float rate = kRate) {
  auto prepared = EffectRuntime::prepare(g, rate);
  EXPECT_TRUE(prepared) << prepared.error().text();
  return EffectRuntime::instantiate(std::move(*prepared));
}

// One node of every kind, in a line, so every processor is built.
EffectGraph every_kind() {
  EffectGraph g;
  // A node's id is its index in this array. Other tests rely on that, using 0 for the gain and 9
  // for the soft clipper, so new kinds belong at the end.
  const EffectNodeKind kinds[] = {
      EffectNodeKind::plain(EffectKind::gain),         EffectNodeKind::plain(EffectKind::mixer),
      EffectNodeKind::equalizer(EqBandKind::peak),     EffectNodeKind::equalizer(EqBandKind::highpass),
      EffectNodeKind::echo(250.0f),                    EffectNodeKind::plain(EffectKind::reverb),
      EffectNodeKind::plain(EffectKind::stereo_width), EffectNodeKind::plain(EffectKind::linked_bus_dynamics),
      EffectNodeKind::plain(EffectKind::compressor),   EffectNodeKind::soft_clipper(SoftClipMode::tanh),
      EffectNodeKind::plain(EffectKind::chorus),       EffectNodeKind::phaser(6),
  };
  // The input takes id 100 to stay clear of the ids 0 to 11 given to the kinds.
  g.nodes.push_back(input(100));
  std::uint32_t prev = 100;
  for (std::uint32_t i = 0; i < std::size(kinds); ++i) {
    g.nodes.push_back(node(i, kinds[i], {}, {{prev, 1.0}}));
    prev = i;
  }
  g.output = prev;
  return g;
}

TEST(EffectRuntimePrepare, FootprintEqualsWhatInstantiateAllocates) {
  EffectGraph plain;
  plain.nodes = {input(1), node(2, EffectNodeKind::plain(EffectKind::gain), {}, {{1, 1.0}}),
                 node(3, EffectNodeKind::plain(EffectKind::mixer), {}, {{2, 0.5}, {1, 0.5}})};
  plain.output = 3;
  for (const EffectGraph& g : {every_kind(), plain}) {
    for (float rate : {8000.0f, 44100.0f, 96000.0f}) {
      // Preparing twice checks that the footprint depends on nothing but the graph and the rate.
      // Only the first result is instantiated.
      auto first = EffectRuntime::prepare(g, rate);
      auto second = EffectRuntime::prepare(g, rate);
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->footprint, second->footprint);
      // Copied before the move below, since instantiate takes the contents of the prepared result.
      const dsp::StorageSize expected = first->footprint;
      testing::AudioPathCounts counts;
      {
        // The counter starts after prepare, so only what instantiate allocates is counted. The
        // counts are copied out while both the counter and the runtime are still alive.
        AudioPathCounter counter;
        EffectRuntime rt = EffectRuntime::instantiate(std::move(*first));
        counts = counter.counts();
      }
      EXPECT_EQ(counts.allocated_bytes, expected.bytes) << rate;
      EXPECT_EQ(counts.allocations, expected.allocations) << rate;
    }
  }
  // Input, gain and mixer only: the fixed parts and the slots, no history.
  const auto p = EffectRuntime::prepare(plain, kRate);
  EXPECT_EQ(p->history_bytes, 0u);
  EXPECT_EQ(p->footprint.allocations, 2u + 2u + 2u + 2u);  // order, lists, nodes+frames, two input lists, two slot lists
}

TEST(EffectRuntimePrepare, OwnsWhatItNeedsOnceTheDocumentIsGone) {
  // The graph lives on the heap so that it can be destroyed between prepare and instantiate. A
  // prepared result that still pointed into it would show up here.
  auto doc = std::make_unique<EffectGraph>(chain(EffectNodeKind::echo(100.0f)));
  auto prepared = EffectRuntime::prepare(*doc, kRate);
  doc.reset();
  EffectRuntime rt = EffectRuntime::instantiate(std::move(*prepared));
  ASSERT_NE(rt.node_by_id(2), nullptr);
  EXPECT_EQ(rt.node_by_id(2)->kind.kind, EffectKind::echo);
  // The absent Delay starts at the capacity-fitted default.
  EXPECT_EQ(rt.node_by_id(2)->slots[0].value, 100.0);
}

TEST(EffectRuntimePrepare, ResolvesValuesAndRefusesInOrder) {
  EffectGraph cyclic = chain(EffectNodeKind::plain(EffectKind::gain));
  // Node 2 now feeds itself. The rate of 7999 is invalid as well, and the expected error is the
  // cycle: the graph is checked before the sample rate. The next check uses the same rate with a
  // valid graph and gets the rate error.
  cyclic.nodes[1].inputs.push_back({2, 1.0});
  EXPECT_EQ(EffectRuntime::prepare(cyclic, 7999.0f).error().text(), "invalid effect graph: graph contains a cycle");
  EXPECT_EQ(EffectRuntime::prepare(chain(EffectNodeKind::plain(EffectKind::gain)), 7999.0f).error().kind,
            EffectGraphErrorKind::InvalidSampleRate);

  EffectRuntime eq = build(chain(EffectNodeKind::equalizer(EqBandKind::peak), {{P::frequency, 30000}}));
  // The requested 30000 is limited to 0.45 * 48000 = 21600 when the graph is prepared, so the
  // runtime never starts from the raw value.
  EXPECT_EQ(eq.node_by_id(2)->slots[0].value, 21600.0);
  EffectRuntime echo = build(chain(EffectNodeKind::echo(500.0f), {{P::feedback, 0.5}}));
  // A coefficient of 1 makes this slot reach its target in a single step. The reverb slot below
  // glides instead, with a time constant of 480 frames, or 10 ms at 48 kHz.
  EXPECT_EQ(echo.node_by_id(2)->slots[1].coefficient, 1.0);
  EffectRuntime reverb = build(chain(EffectNodeKind::plain(EffectKind::reverb)));
  EXPECT_EQ(reverb.node_by_id(2)->slots[2].coefficient, -std::expm1(-1.0 / 480.0));
  EffectRuntime chorus = build(chain(EffectNodeKind::plain(EffectKind::chorus), {{P::voices, 3}}));
  EXPECT_EQ(chorus.node_by_id(2)->slots[0].value, 3.0);
}

TEST(EffectRuntimeProcess, RoutesGainMixerAndWidth) {
  struct Case {
    const char* name;
    EffectGraph graph;
    float in_l, in_r, out_l, out_r;
  };
  // Two connections from the same input with gains 0.5 and -0.5 must both be kept and summed,
  // giving exactly 0. Merging or dropping one of them would leave a signal.
  EffectGraph cancel;
  cancel.nodes = {input(1), node(2, EffectNodeKind::plain(EffectKind::mixer), {}, {{1, 0.5}, {1, -0.5}})};
  cancel.output = 2;
  // A positive pan turns down only the left side: +0.5 gives 0.5 * 0.5 = 0.25 and leaves the right
  // alone. Width scales the difference between the channels: for (1, 0) the middle is 0.5 and the
  // half difference 0.5, so width 2 gives 0.5 + 1 and 0.5 - 1. In the last case NaN enters as 0
  // and 2e6 is limited to 1e6.
  const Case cases[] = {
      {"unity gain", chain(EffectNodeKind::plain(EffectKind::gain)), 0.25f, -0.5f, 0.25f, -0.5f},
      {"balance +0.5", chain(EffectNodeKind::plain(EffectKind::gain), {{P::pan, 0.5}}), 0.5f, 0.5f, 0.25f, 0.5f},
      {"balance -1", chain(EffectNodeKind::plain(EffectKind::gain), {{P::pan, -1}}), 0.5f, 0.5f, 0.5f, 0.0f},
      {"cancelling mixer", cancel, 0.7f, -0.3f, 0.0f, 0.0f},
      {"width 0", chain(EffectNodeKind::plain(EffectKind::stereo_width), {{P::width, 0}}), 1.0f, 0.0f, 0.5f, 0.5f},
      {"width 1", chain(EffectNodeKind::plain(EffectKind::stereo_width), {{P::width, 1}}), 0.75f, 0.25f, 0.75f, 0.25f},
      {"width 2", chain(EffectNodeKind::plain(EffectKind::stereo_width), {{P::width, 2}}), 1.0f, 0.0f, 1.5f, -0.5f},
      {"NaN enters as 0", chain(EffectNodeKind::plain(EffectKind::gain)), std::nanf(""), 2e6f, 0.0f, 1e6f},
  };
  for (const Case& c : cases) {
    EffectRuntime rt = build(c.graph);
    std::vector<float> l(64, c.in_l), r(64, c.in_r);
    // Created after the runtime and the buffers, so that their allocations do not count against
    // the processing.
    AudioPathCounter counter;
    ASSERT_TRUE(rt.process_block(l, r)) << c.name;
    EXPECT_TRUE(counter.clean()) << c.name << ": " << counter.describe();
    EXPECT_EQ(l.back(), c.out_l) << c.name;
    EXPECT_EQ(r.back(), c.out_r) << c.name;
    // The input was not zero up to the last frame, yet these nodes must report silence at once, as
    // they hold no tail that would go on sounding.
    EXPECT_TRUE(rt.is_silent()) << c.name;
  }
}

TEST(EffectRuntimeProcess, UnequalOrEmptyBlocks) {
  // The level of 2 would turn 0.5 into 1.0, so unchanged buffers prove that the lengths are
  // checked before a sample is written.
  EffectRuntime rt = build(chain(EffectNodeKind::plain(EffectKind::gain), {{P::level, 2}}));
  std::vector<float> l(64, 0.5f), r(63, 0.5f);
  const auto e = rt.process_block(l, r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "effect block has unequal stereo lengths");
  EXPECT_EQ(l, std::vector<float>(64, 0.5f));
  EXPECT_EQ(r, std::vector<float>(63, 0.5f));
  // Two empty blocks have equal lengths, so they count as success and not as an error.
  EXPECT_TRUE(rt.process_block({}, {}));
}

TEST(EffectRuntimeProcess, LevelGlidesAndSurvivesAReset) {
  EffectRuntime rt = build(chain(EffectNodeKind::plain(EffectKind::gain)));
  // The level glides from 1 towards 0 with a 10 ms time constant. The first step already acts on
  // the first frame: 1 - 0.00208116, about 0.9979.
  ASSERT_TRUE(rt.set_parameter(2, P::level, 0.0));
  const EffectFrame f = rt.process_frame(1.0f, 1.0f);
  EXPECT_NEAR(f.left, 1.0 - 0.00208116, 1e-7);
  // Reset leaves the glide where it was. The next frame continues to about 0.9958, below the first
  // result; a level put back to 1 would give about 0.9979 again, and one that jumped to its target
  // would give 0.
  rt.reset();
  const EffectFrame g = rt.process_frame(1.0f, 1.0f);
  EXPECT_LT(g.left, f.left);  // still gliding down, not restarted at 1
  EXPECT_GT(g.left, 0.99f);
}

// Blocks are processed node by node over stretches of frames; whatever the
// block lengths, the results are those of frame-by-frame processing, and a
// control set after the parameters have come to rest still takes effect.
TEST(EffectRuntimeProcess, BlocksGiveTheFrameByFrameBitsAndRestingNodesTakeControls) {
  // The mesh has two connections from the input into the echo, and a mixer that subtracts the
  // input from the echo's output. The order of nodes and the summing of several inputs are thus
  // tested along with the block handling.
  EffectGraph mesh;
  mesh.nodes = {input(1), node(2, EffectNodeKind::echo(30.0f), {}, {{1, 0.5}, {1, 0.25}}),
                node(3, EffectNodeKind::plain(EffectKind::mixer), {}, {{2, 0.5}, {1, -0.5}}),
                node(4, EffectNodeKind::plain(EffectKind::reverb), {}, {{3, 1.0}}),
                node(5, EffectNodeKind::plain(EffectKind::gain), {}, {{4, 1.0}})};
  mesh.output = 5;
  struct Case {
    const char* name;
    EffectGraph graph;
    std::uint32_t node;
    EffectParameterId parameter;
    double value;
  };
  const Case cases[] = {
      {"every kind, level", every_kind(), 0, P::level, 0.25},
      {"every kind, clipper drive", every_kind(), 9, P::drive_db, 12.0},
      {"mesh, echo feedback", mesh, 2, P::feedback, 0.9},
      {"mesh, output level", mesh, 5, P::level, 3.0},
  };
  // The lengths are used in turn, 204 frames per round, so that block edges keep falling at
  // different places in the signal.
  const std::size_t lengths[] = {1, 31, 32, 33, 100, 7};
  // The value depends only on the absolute frame and the channel, so both runtimes get the same
  // input however it is cut up. The -0.0f samples matter because the outputs are compared by bit
  // pattern.
  auto signal = [](std::size_t i, int channel) {
    if (i % 97 == 3) return -0.0f;
    return 0.4f * std::sin(0.01f * static_cast<float>(i) * static_cast<float>(channel + 1)) + (i == 5 ? 0.9f : 0.0f);
  };
  for (const Case& c : cases) {
    EffectRuntime frames = build(c.graph);
    EffectRuntime blocks = build(c.graph);
    EffectRuntime untouched = build(c.graph);
    std::size_t at = 0;
    bool differs = false;
    for (std::size_t k = 0; at < 3000; ++k) {
      // Holds for exactly one block. A block starts at 1492 with 33 frames, so the next starts at
      // 1525 with 100, and 1525 < 1600 lets the control through. The one after starts at 1625 with
      // 7 frames, and 1625 < 1507 fails. Both runtimes have then processed the same number of
      // frames, so the control lands on the same one. Changing the lengths calls for checking this
      // again.
      if (at >= 1500 && at < 1500 + lengths[k % std::size(lengths)]) {
        ASSERT_TRUE(frames.set_parameter(c.node, c.parameter, c.value)) << c.name;
        ASSERT_TRUE(blocks.set_parameter(c.node, c.parameter, c.value)) << c.name;
      }
      const std::size_t n = lengths[k % std::size(lengths)];
      std::vector<float> l(n), r(n), ul(n), ur(n);
      for (std::size_t i = 0; i < n; ++i) {
        l[i] = ul[i] = signal(at + i, 0);
        r[i] = ur[i] = signal(at + i, 1);
      }
      ASSERT_TRUE(blocks.process_block(l, r));
      // A third runtime gets the same blocks but never the control. Without it, a control ignored
      // by both of the others would pass as equal output.
      ASSERT_TRUE(untouched.process_block(ul, ur));
      for (std::size_t i = 0; i < n; ++i) {
        const EffectFrame f = frames.process_frame(signal(at + i, 0), signal(at + i, 1));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(f.left), std::bit_cast<std::uint32_t>(l[i])) << c.name << " " << at + i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(f.right), std::bit_cast<std::uint32_t>(r[i])) << c.name << " " << at + i;
        differs = differs || l[i] != ul[i] || r[i] != ur[i];
      }
      at += n;
    }
    EXPECT_TRUE(differs) << c.name << ": the control set at rest changed nothing";
  }
}

TEST(EffectRuntimeProcess, UnreachedNodesStillRunAndResetSilencesTails) {
  EffectGraph g;
  g.nodes = {input(1), node(2, EffectNodeKind::echo(20.0f), {}, {{1, 1.0}}),
             node(3, EffectNodeKind::plain(EffectKind::gain), {}, {{1, 1.0}})};
  // The output is the gain, and no path leads from the echo to it. The echo must be processed all
  // the same, and is_silent must take its tail into account.
  g.output = 3;
  EffectRuntime rt = build(g);
  rt.process_frame(1.0f, 1.0f);
  EXPECT_FALSE(rt.is_silent());  // the echo took the impulse although nothing reads it

  EffectRuntime plate = build(chain(EffectNodeKind::plain(EffectKind::reverb), {{P::mix, 1}, {P::predelay_ms, 0}}));
  for (int i = 0; i < 3000; ++i) plate.process_frame(i == 0 ? 1.0f : 0.0f, 0.0f);
  EXPECT_FALSE(plate.is_silent());
  plate.reset();
  EXPECT_TRUE(plate.is_silent());
  // Zeros go in for 3000 frames, long enough for anything left in the lines to come out. Both
  // channels must stay at exact zero, so reset has to clear the stored audio and not only the flag
  // behind is_silent.
  for (int i = 0; i < 3000; ++i) {
    const EffectFrame f = plate.process_frame(0.0f, 0.0f);
    ASSERT_EQ(f.left, 0.0f);
    ASSERT_EQ(f.right, 0.0f);
  }
}

TEST(EffectRuntimeControl, ResolvesAndSetsParameters) {
  EffectGraph g;
  g.nodes = {input(1), node(7, EffectNodeKind::plain(EffectKind::gain), {}, {{1, 1.0}}),
             node(8, EffectNodeKind::plain(EffectKind::chorus), {}, {{7, 1.0}}),
             node(9, EffectNodeKind::equalizer(EqBandKind::peak), {}, {{8, 1.0}})};
  g.output = 9;
  g.schema_version = 3;
  EffectRuntime rt = build(g);
  // A level of 9 is accepted but limited to 4, and it lands in the slot's target, from where the
  // glide takes over. NaN, an unknown node and a parameter that the node does not have are
  // refused.
  EXPECT_TRUE(rt.set_parameter(7, P::level, 9.0));
  EXPECT_EQ(rt.node_by_id(7)->slots[0].target, 4.0);
  EXPECT_FALSE(rt.set_parameter(7, P::level, std::nan("")));
  EXPECT_FALSE(rt.set_parameter(6, P::level, 1.0));
  EXPECT_FALSE(rt.set_parameter(7, P::q, 1.0));
  // Voices are rounded to the nearest whole number, with halves going up: 2.5 gives 3, and so does
  // 3.49. The frequency gets the same 21600 limit as in prepare.
  EXPECT_EQ(rt.resolve_parameter(8, P::voices, 2.5), 3.0);
  EXPECT_EQ(rt.resolve_parameter(8, P::voices, 3.49), 3.0);
  EXPECT_EQ(rt.resolve_parameter(9, P::frequency, 30000.0), 21600.0);
  EXPECT_FALSE(rt.resolve_parameter(9, P::frequency, std::nan("")).has_value());
}

TEST(EffectRuntimeControl, MatchesOnlyTheSameRouting) {
  const EffectGraph base = chain(EffectNodeKind::echo(300.0f), {{P::feedback, 0.2}});
  EffectRuntime rt = build(base);
  EXPECT_TRUE(rt.matches_controls(base));
  EffectGraph values = base;
  // Parameter values may differ, since they can be set on the running graph. The changes that
  // follow cannot, so each of them must break the match.
  values.nodes[1].parameters[P::feedback] = 0.9;
  EXPECT_TRUE(rt.matches_controls(values));
  EffectGraph gain = base;
  // The smallest possible step above 1.0: connection gains are compared exactly, without a
  // tolerance.
  gain.nodes[1].inputs[0].gain = std::nextafter(1.0, 2.0);
  EXPECT_FALSE(rt.matches_controls(gain));
  EffectGraph capacity = base;
  capacity.nodes[1].kind.maximum_delay_ms = 301.0f;
  EXPECT_FALSE(rt.matches_controls(capacity));
  EffectGraph schema = base;
  schema.schema_version = 2;
  EXPECT_FALSE(rt.matches_controls(schema));
  EffectGraph output = base;
  output.output = 1;
  EXPECT_FALSE(rt.matches_controls(output));
}

// An echo fed an impulse, then replaced; returns the replacement after `frames`.
struct Replaced {
  EffectRuntime fresh;
  bool adopted;
};

// Runs the old graph for an impulse and 100 frames of zeros at 48 kHz, then lets a new runtime
// adopt its state. The counter starts after both builds, so it covers the adoption alone. The old
// runtime is gone on return, so the new one must hold what it needs by itself.
Replaced replace_after_impulse(const EffectGraph& old_graph, const EffectGraph& new_graph, float new_rate = kRate) {
  EffectRuntime old_rt = build(old_graph);
  old_rt.process_frame(1.0f, 1.0f);
  for (int i = 0; i < 100; ++i) old_rt.process_frame(0.0f, 0.0f);
  EffectRuntime fresh = build(new_graph, new_rate);
  AudioPathCounter counter;
  const bool adopted = fresh.adopt_state_from(old_rt);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  return {std::move(fresh), adopted};
}

TEST(EffectRuntimeControl, ReplacementKeepsMatchingState) {
  EffectGraph g;
  g.nodes = {input(1), node(2, EffectNodeKind::echo(300.0f), {{P::delay_ms, 200}, {P::feedback, 0.2}, {P::mix, 1}},
                            {{1, 1.0}}),
             node(3, EffectNodeKind::plain(EffectKind::gain), {{P::level, 1}}, {{2, 1.0}})};
  g.output = 3;

  // Only the feedback (and the gain's level) changed: the tail continues.
  EffectGraph feedback = g;
  feedback.nodes[1].parameters[P::feedback] = 0.6;
  feedback.nodes[2].parameters[P::level] = 0.5;
  Replaced kept = replace_after_impulse(g, feedback);
  ASSERT_TRUE(kept.adopted);
  EXPECT_FALSE(kept.fresh.is_silent());
  float peak = 0.0f;
  // The repeat is due 9600 frames after the impulse, and 101 frames have passed, so it comes out
  // within this loop. By then the level has nearly reached 0.5, which puts the peak near 0.5 and
  // above the 0.4 asked for.
  for (int i = 0; i < 9600; ++i) peak = std::fmax(peak, std::fabs(kept.fresh.process_frame(0.0f, 0.0f).left));
  EXPECT_GT(peak, 0.4f);  // the 200 ms repeat came out of the adopted line
  const auto* level = kept.fresh.node_by_id(3);
  // Starting from 1, 9600 frames are 20 time constants of 10 ms, so the distance left is about 0.5
  // * exp(-20), roughly 1e-9 and well within the tolerance.
  EXPECT_LT(level->slots[0].current, 0.5 + 1e-6);  // glided from the old 1 towards 0.5

  // A changed capacity: the echo starts fresh, the gain still adopts.
  EffectGraph capacity = feedback;
  capacity.nodes[1].kind.maximum_delay_ms = 400.0f;
  Replaced lost = replace_after_impulse(g, capacity);
  // True although the echo was not taken over: one adopted node is enough. The gain's current
  // value of 1.0 is the old one, while its new setting is 0.5.
  ASSERT_TRUE(lost.adopted);
  EXPECT_TRUE(lost.fresh.is_silent());
  EXPECT_EQ(lost.fresh.node_by_id(3)->slots[0].current, 1.0);

  // Another rate: nothing is adopted.
  Replaced other = replace_after_impulse(g, feedback, 44100.0f);
  EXPECT_FALSE(other.adopted);
  EXPECT_TRUE(other.fresh.is_silent());
  EffectRuntime a = build(g), b = build(g, 44100.0f);
  EXPECT_FALSE(a.layout_compatible(b));
}

}  // namespace
}  // namespace corvina::fx
