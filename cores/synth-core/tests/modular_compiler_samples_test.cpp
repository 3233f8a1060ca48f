// Prepared samples from a patch's sample assets: the asset's frames as a
// prepared sample with its levels, the refusals of assets that cannot be
// played, and compiled sample-player and granular patches whose voices
// build their rows and render their samples without allocating or locking.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"
#include "support/modular_voice_fixture.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

// Equal to the rate of the stereo_sine assets, so a key at the root frequency reads one sample
// frame per output frame.
constexpr float kRate = 48000.0f;
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// `frames` stereo frames at 48 kHz: a `hz` sine on the left, the same at
// half level on the right, interleaved.
SampleAsset stereo_sine(std::uint32_t id, std::size_t frames, double hz) {
  SampleAsset asset = test::sample(id);
  asset.channels = 2;
  asset.sample_rate = 48000;
  // 440 Hz is key 69, which makes that key the unshifted one in the pitch test.
  asset.root_frequency = 440.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0);
    asset.pcm.push_back(static_cast<float>(x));
    asset.pcm.push_back(static_cast<float>(0.5 * x));
  }
  return asset;
}

TEST(ModularCompilerSamples, AssetsBecomePreparedSamplesWithLevels) {
  SampleAsset mono = test::sample(4);
  // Four mono frames, two of them not finite. Both must become 0 instead of being refused, and the
  // neighbours must keep their values.
  mono.pcm = {0.5f, NAN, -0.25f, INFINITY};
  mono.sample_rate = 22050;
  mono.root_frequency = 261.5f;
  mono.edge = SampleEdge::Periodic;
  auto entry = build_sample_entry(mono);
  ASSERT_TRUE(entry) << entry.error().message;
  const PreparedSample& base = *entry->levels->base;
  EXPECT_EQ(std::vector<float>(base.left().begin(), base.left().end()), (std::vector<float>{0.5f, 0.0f, -0.25f, 0.0f}));
  // A mono asset fills both sides, so the right channel equals the left.
  EXPECT_EQ(std::vector<float>(base.right().begin(), base.right().end()), (std::vector<float>{0.5f, 0.0f, -0.25f, 0.0f}));
  EXPECT_EQ(base.sample_rate(), 22050u);
  EXPECT_EQ(entry->root_frequency, 261.5);
  EXPECT_EQ(entry->levels->edge, SampleEdge::Periodic);
  EXPECT_TRUE(entry->levels->reduced.empty());  // too short to reduce
  // Compares addresses, not contents: the entry must use the shared kernel table and not a copy of
  // it.
  EXPECT_EQ(entry->levels->kernels.table.data(), dsp::windowed_sinc_kernels().table.data());

  SampleAsset stereo = stereo_sine(5, 1000, 1000.0);
  // The first frame gets two unrelated values, so swapped or mixed channels would show; the plain
  // sine starts at 0 on both sides.
  stereo.pcm[0] = 0.125f;
  stereo.pcm[1] = -0.75f;
  auto pair = build_sample_entry(stereo);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->levels->base->left()[0], 0.125f);
  EXPECT_EQ(pair->levels->base->right()[0], -0.75f);
  EXPECT_EQ(pair->levels->base->frame_count(), 1000u);
  // 1000 frames are enough for three reduced levels, where the four frames above gave none.
  EXPECT_EQ(pair->levels->reduced.size(), 3u);
}

TEST(ModularCompilerSamples, RefusalsNameTheSample) {
  struct Case {
    const char* name;
    void (*edit)(SampleAsset&);
    const char* message;
  };
  // The order of the checks matters. The base asset holds 20 values, which is not a multiple of 3
  // either, yet the three-channel case must report the channel count. An empty asset is a whole
  // number of frames, so it passes that check and is refused later, when the sample is prepared.
  const Case cases[] = {
      {"three channels", [](SampleAsset& a) { a.channels = 3; }, "sample 9 has 3 channels; a sample has 1 or 2"},
      {"no channels", [](SampleAsset& a) { a.channels = 0; }, "sample 9 has 0 channels; a sample has 1 or 2"},
      {"half a frame", [](SampleAsset& a) { a.pcm.push_back(0.0f); },
       "sample 9 has 21 values, not a whole number of 2-channel frames"},
      {"no frames", [](SampleAsset& a) { a.pcm.clear(); },
       "sample 9 cannot be prepared: sample data has zero frames"},
      {"rate 0", [](SampleAsset& a) { a.sample_rate = 0; },
       "sample 9 cannot be prepared: sample data has zero sample rate"},
      {"root 0", [](SampleAsset& a) { a.root_frequency = 0.0f; },
       "sample 9 has a root frequency that is not a finite positive number"},
      {"root NaN", [](SampleAsset& a) { a.root_frequency = NAN; },
       "sample 9 has a root frequency that is not a finite positive number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten stereo frames are 20 values, so the one extra value in the half-frame case gives the 21
    // in its message.
    SampleAsset asset = stereo_sine(9, 10, 100.0);
    c.edit(asset);
    PatchDocument document = nodes_of({{1, NodeKind::sample_player(9)}, {2, kOut}}, 2);
    document.cables = {wire(1, 0, 2, 0), wire(1, 1, 2, 1)};
    document.samples = {asset};
    // Compiles the whole patch instead of calling build_sample_entry, to show that the refusal
    // reaches the caller of the compiler.
    auto program = compile_patch(document);
    ASSERT_FALSE(program.has_value());
    // The kind is the same for every case, so only the message tells them apart.
    EXPECT_EQ(program.error().kind, PatchAdmissionError::Kind::InvalidSampledSource);
    EXPECT_EQ(program.error().message, c.message);
  }
}

std::optional<test::BuiltPatch> build(const PatchDocument& document) { return test::build_patch(document, 2, kRate); }

double crossing_hz(const std::vector<float>& x) { return test::rising_crossing_hz(x, 2400, kRate); }

TEST(ModularCompilerSamples, ASamplePlayerPatchPlaysItsSampleAtTheKeysPitch) {
  // Sample player 1 (asset 3, a 1 kHz tone rooted at 440 Hz) into output 2:
  // its frequency and gate inputs take the voice's, so key 69 plays the
  // sample as recorded and key 81 an octave up.
  PatchDocument document = nodes_of({{1, NodeKind::sample_player(3)}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0), wire(1, 1, 2, 1)};
  // Sample 3 is placed second, so its index, 1, differs from its id and a mix-up between samples
  // would be caught.
  document.samples = {test::sample(8), stereo_sine(3, 48000, 1000.0)};
  // One silent frame is the least that sample 8 can have, since an asset without frames is
  // refused.
  document.samples[0].pcm = {0.0f};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  const auto built = build(document);
  ASSERT_TRUE(built);
  const ModularProgram& program = *built->program;
  ASSERT_EQ(program.resources.samples.size(), 2u);
  EXPECT_EQ(program.nodes[0].asset_index, std::optional<std::uint64_t>{1});
  // Twelve keys up doubles the rate, so 1000 Hz becomes 2000 Hz.
  for (const auto& [key, hz] : {std::pair{69, 1000.0}, std::pair{81, 2000.0}}) {
    SCOPED_TRACE(key);
    // A fresh voice for each key keeps the first note's state out of the second.
    ModularVoice voice = built->voice();
    const auto& player =
        std::get<static_cast<std::size_t>(NodeVariant::SamplePlayer)>(voice.graph().nodes[0].node.state);
    // Checks that the voice plays the very levels the program holds, found through index 1.
    EXPECT_EQ(player.playback.levels, program.resources.samples[1].levels);
    EXPECT_EQ(player.root_frequency, 440.0);
    voice.start(static_cast<std::uint8_t>(key), 0.0f, 1.0f);
    // The buffers are allocated before the counter exists, so that only the render is measured. At
    // key 81 the 12000 output frames read about 24000 of the sample's 48000, so the tone does not
    // run out.
    std::vector<float> left(12000), right(12000);
    testing::AudioPathCounter counter;
    voice.render(left, right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    // The tolerance is a thousandth of the pitch: 1 Hz at key 69 and 2 Hz at key 81.
    EXPECT_NEAR(crossing_hz(left), hz, hz * 1e-3);
    EXPECT_NEAR(crossing_hz(right), hz, hz * 1e-3);
    double peak = 0.0;
    // Guards against a near-silent render whose crossings happen to fit.
    for (const float v : left) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_GT(peak, 0.1);
  }
}

TEST(ModularCompilerSamples, PlanAndRowsDeriveOneWindowKeyThroughMacrosAndClamps) {
  // An authored duration above its 2000 ms ceiling is admitted as 2000
  // before macro 0 (at 1, depth -500) moves it: 1500 ms, 72000 frames.
  PatchDocument document = nodes_of({{1, NodeKind::granular(3, 4)}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0), wire(1, 1, 2, 1)};
  document.samples = {stereo_sine(3, 4800, 500.0)};
  const ParameterId duration{123, 0};
  document.nodes[0].parameters.binary32 = {{duration, 3000.0f}};
  // The order of clamp and macro decides the length: 2000 - 500 is 1500 ms, or 72000 frames at 48
  // per ms. Adding the macro to the raw 3000 first would give 2500, clamped to 2000 ms, or 96000
  // frames.
  document.macros = {PatchMacro{0, "", ParameterValue::f32(1.0f), {MacroRoute{{1, duration}, ParameterValue::f32(-500.0f)}}}};
  const auto built = build(document);
  ASSERT_TRUE(built);
  const auto* table = std::get_if<PinnedWindowTable>(&built->recipe.resources.pinned_windows[0]);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->key.length, 72000u);
  // The table holds fewer values than the window has frames, so the key's length must not be taken
  // for the table's size.
  EXPECT_EQ(table->values, 65536u);
  const ModularVoice voice = built->voice();
  const auto& granular = std::get<static_cast<std::size_t>(NodeVariant::Granular)>(voice.graph().nodes[0].node.state);
  ASSERT_TRUE(granular.cloud.cache.pinned.has_value());
  // The plan and the voice's rows each carry a key, and the two must agree for the voice to use
  // the table that was pinned for it.
  EXPECT_EQ(granular.cloud.cache.pinned->key, table->key);
}

TEST(ModularCompilerSamples, AGranularPatchPlaysGrainsThroughItsPinnedWindow) {
  // Granular 1 (four grains of 100 ms at 40 per second, a fixed Hann
  // window) into output 2: its rows get the plan's pinned table.
  PatchDocument document = nodes_of({{1, NodeKind::granular(3, 4)}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0), wire(1, 1, 2, 1)};
  document.samples = {stereo_sine(3, 24000, 500.0)};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  const auto built = build(document);
  ASSERT_TRUE(built);
  const auto* table = std::get_if<PinnedWindowTable>(&built->recipe.resources.pinned_windows[0]);
  ASSERT_NE(table, nullptr);
  // 100 ms at 48 frames per ms.
  EXPECT_EQ(table->key.length, 4800u);
  ASSERT_TRUE(built->assembled.bundle.grain_windows[0].has_value());

  ModularVoice voice = built->voice();
  // A reference into the voice's own graph, so the birth count read after the render is the live
  // one.
  const auto& granular = std::get<static_cast<std::size_t>(NodeVariant::Granular)>(voice.graph().nodes[0].node.state);
  ASSERT_TRUE(granular.cloud.cache.pinned.has_value());
  EXPECT_EQ(granular.cloud.cache.pinned->key, table->key);
  // One slot for each grain. A grain lasts 4800 frames and births are 1200 apart, so four overlap
  // at most.
  EXPECT_EQ(granular.cloud.slots.size(), 4u);
  voice.start(69, 0.0f, 1.0f);
  // 9600 frames is 200 ms, which holds births at 0, 1200 and so on up to 8400: eight in all.
  std::vector<float> left(9600), right(9600);
  testing::AudioPathCounter counter;
  voice.render(left, right);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(granular.cloud.stats.births, 8u);  // at once, then every 1200 frames
  double left_energy = 0.0, right_energy = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left_energy += static_cast<double>(left[i]) * left[i];
    right_energy += static_cast<double>(right[i]) * right[i];
  }
  // Also keeps the ratio below from dividing by zero or by near silence.
  EXPECT_GT(left_energy, 1.0);
  // The right side is recorded at half level, and energy goes with the square: 0.5 * 0.5 is 0.25.
  EXPECT_NEAR(right_energy / left_energy, 0.25, 1e-3);
}

}  // namespace
}  // namespace corvina::synth
