// Prepared sources from a patch's assets: wavetable banks band-limited into
// levels and their mixture geometries, spectral banks, their refusals, and
// compiled wavetable and spectral morph nodes that play their banks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"
#include "synth/modular/nodes/wavetable_node.hpp"
#include "synth/modular/runtime/node_rows.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// 0.25 + sin(x) + 0.5·sin(20x) over `length` samples.
std::vector<float> offset_pair(std::size_t length) {
  std::vector<float> frame(length);
  for (std::size_t n = 0; n < length; ++n) {
    // x covers one period without repeating its end point, so both sines complete whole cycles
    // within the frame and the mean of the samples is 0.25 up to rounding.
    const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length);
    frame[n] = static_cast<float>(0.25 + std::sin(x) + 0.5 * std::sin(20.0 * x));
  }
  return frame;
}

// A ramp from -1 up to 1 - 2/length. It stops one step short of 1, so its mean is not 0 but
// -1/length: for 64 samples they sum to 63 - 64 = -1.
std::vector<float> saw(std::size_t length) {
  std::vector<float> frame(length);
  for (std::size_t n = 0; n < length; ++n) frame[n] = 2.0f * static_cast<float>(n) / static_cast<float>(length) - 1.0f;
  return frame;
}

TEST(ModularCompilerWavetables, BanksHalveTheirHarmonicsPerLevelAndKeepTheMean) {
  const WavetableAsset asset{7, {offset_pair(64), saw(64)}};
  auto bank = build_wavetable_bank(asset);
  ASSERT_TRUE(bank.has_value()) << bank.error().message;
  // A frame of 64 samples holds 64/2 - 1 = 31 harmonics below its Nyquist bin. Each further level
  // halves that and rounds down, until one harmonic is left.
  const std::vector<std::uint64_t> counts = {31, 15, 7, 3, 1};
  ASSERT_EQ(bank->levels.size(), counts.size());
  for (std::size_t v = 0; v < counts.size(); ++v) {
    SCOPED_TRACE(v);
    const WavetableLevel& level = bank->levels[v];
    EXPECT_EQ(level.harmonics, counts[v]);
    ASSERT_EQ(level.frames.size(), 2u);
    for (const std::vector<float>& frame : level.frames) {
      ASSERT_EQ(frame.size(), 64u);
      auto spectrum = frame_spectrum(frame, 31);
      ASSERT_TRUE(spectrum.has_value());
      // harmonics[k] is harmonic k + 1, so starting at counts[v] begins with the first one the
      // level must have dropped: at level 1, index 15 is harmonic 16. At level 0 the list ends
      // there and the loop does nothing.
      for (std::size_t k = counts[v]; k < spectrum->harmonics.size(); ++k)
        EXPECT_NEAR(std::hypot(spectrum->harmonics[k].cosine, spectrum->harmonics[k].sine), 0.0, 1e-6) << k + 1;
    }
    // Harmonic 20 fits level 0 only; the mean stays at every level.
    const std::vector<float> expected = v == 0 ? offset_pair(64) : [] {
      // From level 1 on, at most 15 harmonics are left, so what remains of the frame is its mean
      // and the fundamental.
      std::vector<float> f(64);
      for (std::size_t n = 0; n < 64; ++n) f[n] = static_cast<float>(0.25 + std::sin(2.0 * std::numbers::pi * n / 64.0));
      return f;
    }();
    for (std::size_t n = 0; n < 64; ++n) EXPECT_NEAR(level.frames[0][n], expected[n], 2e-6) << n;
  }
  // The sampled saw's mean, -1/64, stays at the last level.
  double sum = 0.0;
  // The last level holds the mean and one harmonic. A full cycle of that harmonic sums to 0, so
  // averaging the samples leaves the mean alone.
  for (float x : bank->levels.back().frames[1]) sum += x;
  EXPECT_NEAR(sum / 64.0, -1.0 / 64.0, 1e-6);
}

// The levels of the longest frames against their definition: the frame's
// mean plus 2·Re(c_k e^(2πi·kn/L)) over the level's harmonics, with c_k the
// frame's discrete Fourier coefficients summed directly.
TEST(ModularCompilerWavetables, LongFramesMatchTheirDirectResynthesis) {
  // The fixed seed gives the same noise frame on every run. Noise has energy in all harmonics, so
  // one that is lost or misplaced shows up in the samples.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> frame(4096);
  for (float& x : frame) x = u(rng);
  auto bank = build_wavetable_bank(WavetableAsset{1, {frame}});
  ASSERT_TRUE(bank.has_value());
  // 4096/2 - 1 = 2047 harmonics, halved down to 1: 2047, 1023, 511, 255, 127, 63, 31, 15, 7, 3, 1.
  ASSERT_EQ(bank->levels.size(), 11u);
  // One spectrum with all 2047 harmonics serves every level checked below, because a level uses a
  // prefix of the list.
  const auto spectrum = frame_spectrum(frame, 2047);
  ASSERT_TRUE(spectrum.has_value());
  long double total = 0.0L;
  for (float x : frame) total += x;
  const long double mean = total / 4096.0L;
  // The first, a middle and the last level, with 2047, 127 and 1 harmonics. Summing directly costs
  // one step per harmonic for each sample, which is why a few levels and samples stand for the
  // rest.
  for (std::size_t v : {0u, 4u, 10u}) {
    const WavetableLevel& level = bank->levels[v];
    for (std::size_t n : {0u, 1u, 1000u, 2048u, 4095u}) {
      long double sum = mean;
      for (std::uint64_t k = 1; k <= level.harmonics; ++k) {
        // The product k * n is reduced as an integer before it becomes an angle, which keeps the
        // angle within one turn and its cosine accurate. For k = 2047 and n = 4095 the remainder
        // is 2049.
        const long double angle = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>((k * n) % 4096) / 4096.0L;
        const HarmonicCoefficients& c = spectrum->harmonics[k - 1];
        // The real part of (cosine + i·sine) times e^(i·angle). The factor 2 accounts for the
        // mirrored negative frequency, whose contribution is the complex conjugate.
        sum += 2.0L * (c.cosine * std::cos(angle) - c.sine * std::sin(angle));
      }
      EXPECT_NEAR(level.frames[0][n], static_cast<double>(sum), 2e-6) << "level " << v << " sample " << n;
    }
  }
}

TEST(ModularCompilerWavetables, BanksRefuseFramesTheyCannotBandLimit) {
  // One refusal: the frames of wavetable 3 and the full message they must produce.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;
    std::string message;
  };
  std::vector<float> nan_frame(8, 0.0f);
  nan_frame[5] = std::nanf("");
  // Each row breaks one rule and keeps the others, so its message can't come from a different
  // check. 2 and 8192 are powers of two that fail on range alone, and the 257 frames have the
  // permitted length of 4. Frame and sample numbers in the messages count from 0.
  const std::vector<Case> cases = {
      {"no frames", {}, "wavetable 3 has no frames"},
      {"too short", {std::vector<float>(2)}, "wavetable 3 frame 0 has 2 samples; a frame holds a power of two from 4 to 4096"},
      {"empty", {std::vector<float>()}, "wavetable 3 frame 0 has 0 samples; a frame holds a power of two from 4 to 4096"},
      {"not a power of two", {std::vector<float>(48)},
       "wavetable 3 frame 0 has 48 samples; a frame holds a power of two from 4 to 4096"},
      {"too long", {std::vector<float>(8192)},
       "wavetable 3 frame 0 has 8192 samples; a frame holds a power of two from 4 to 4096"},
      {"lengths differ", {std::vector<float>(8), std::vector<float>(8), std::vector<float>(16)},
       "wavetable 3 frame 2 has 16 samples and frame 0 has 8"},
      {"not finite", {std::vector<float>(8), nan_frame}, "wavetable 3 frame 1 sample 5 is not finite"},
      {"too many frames", std::vector<std::vector<float>>(257, std::vector<float>(4)),
       "wavetable 3 has 257 frames; a wavetable holds at most 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bank = build_wavetable_bank(WavetableAsset{3, c.frames});
    ASSERT_FALSE(bank.has_value());
    EXPECT_EQ(bank.error().message, c.message);
  }
}

// Two wavetables; node 1 reads the second.
PatchDocument wavetable_patch() {
  // The node names its wavetable by asset id, 9, which is second in the list. An index taken from
  // the id or from the first entry would pick the wrong bank. The two wavetables also differ in
  // frame length, so their banks have different numbers of levels.
  PatchDocument document = nodes_of({{1, NodeKind::wavetable(9)}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0)};
  document.wavetables = {WavetableAsset{4, {std::vector<float>(16, 0.0f)}}, WavetableAsset{9, {offset_pair(64), saw(64)}}};
  return test::admitted(document);
}

TEST(ModularCompilerWavetables, ACompiledWavetableNodePlaysItsBank) {
  auto program = compile_patch(wavetable_patch());
  ASSERT_TRUE(program.has_value()) << program.error().message;
  ASSERT_EQ(program->resources.wavetable_banks.size(), 2u);
  // The position of asset 9 in the wavetable list, not its id.
  ASSERT_EQ(program->nodes[0].asset_index, std::optional<std::uint64_t>{1});
  EXPECT_EQ(program->resources.wavetable_banks[0].get()->levels.size(), 3u);  // 7, 3, 1 harmonics
  const auto recipe = StorageRecipe::build(*program, 2, false, 48000.0f);
  ASSERT_TRUE(recipe.has_value()) << dsp::text(recipe.error());

  std::vector<float> controls;
  // The reference node below gets the same control values as the compiled node, in the same order.
  // They have to be read out before the program is moved into the SharedProgram.
  for (std::size_t j = 0; j < program->nodes[0].values.size(); ++j)
    controls.push_back(program->nodes[0].values.at(j).binary32);
  const WavetableBankHandle& bank = program->resources.wavetable_banks[1];
  const SharedProgram shared = SharedProgram::make(std::move(*program), std::nullopt);
  const AssembledResources assembled = assemble_resources(shared, *recipe, std::nullopt);
  const float rate = assembled.bundle.internal_rate;
  // One row per node in id order: rows[0] is the wavetable node and rows[1] the output node.
  std::vector<NodeStorageRow> rows =
      build_node_rows(*shared, 0, rate, assembled.effective, assembled.bundle, recipe->plan.voice_layout);
  ASSERT_EQ(rows.size(), 2u);
  // A node built by hand on the same bank, at the same rate and under the LegacyPoint law. It
  // shows what the compiled node should play without going through the compiler or the storage
  // rows.
  WavetableNode reference = WavetableNode::make(PhaseSourceLaw::LegacyPoint, &bank, rate, controls.at(5));

  // Input 0 is the frequency in Hz. The compiled row takes binary64 inputs and the reference takes
  // binary32, so `narrow` holds the same values converted to float.
  const std::vector<double> inputs = {440.0, 0.0, 0.0, 0.0, 0.3};
  const std::vector<float> narrow(inputs.begin(), inputs.end());
  std::vector<double> outputs(1);
  std::vector<float> input_scratch(inputs.size()), output_scratch(1);
  double peak = 0.0;
  for (int n = 0; n < 256; ++n) {
    const FrameResult result = render_frame(rows[0], inputs, true, FrameContext{}, rate, false, outputs, input_scratch,
                                            output_scratch, nullptr, false);
    ASSERT_TRUE(result.has_value());
    const float expected = reference.render_sample(narrow, controls);
    // Exact equality, not a tolerance: both nodes must do the same arithmetic. Both also advance
    // by one sample per turn of this loop, so a difference in their state shows up in later
    // samples.
    EXPECT_EQ(static_cast<float>(outputs[0]), expected) << n;
    peak = std::max(peak, std::abs(outputs[0]));
  }
  // Two silent nodes would agree on every sample, so the comparison above needs proof that there
  // was a signal.
  EXPECT_GT(peak, 0.3);
}

// Nodes 1 and 3 integrate the second wavetable; the first has no reader
// under that law.
TEST(ModularCompilerWavetables, Moment20SlotsCarryAGeometryThatTheHostBinds) {
  PatchDocument document = wavetable_patch();
  // nodes_of is used to make a single node, which is then taken out of the temporary document.
  // Node 3 feeds the second output port and reads the same wavetable as node 1, so two readers
  // share one geometry.
  document.nodes.push_back(nodes_of({{3, NodeKind::wavetable(9)}}).nodes[0]);
  document.cables.push_back(wire(3, 0, 2, 1));
  // The law changes after wavetable_patch has already admitted the document, which is why the
  // edited document is admitted again below.
  for (PatchNode& node : document.nodes)
    if (node.kind.tag == NodeKindTag::Wavetable) node.phase_source_law = PhaseSourceLaw::Moment20;
  const PatchDocument admitted = test::admitted(document);
  // compile_records and build_prepared_sources are called one after the other instead of through
  // compile_patch. The checks below read the program after both have succeeded.
  auto program = compile_records(admitted);
  ASSERT_TRUE(program.has_value()) << program.error().message;
  auto sources = build_prepared_sources(admitted, *program);
  ASSERT_TRUE(sources.has_value()) << sources.error().message;

  ASSERT_EQ(program->template_count, 2u);
  const auto& geometries = program->resources.wavetable_geometries;
  ASSERT_EQ(geometries.size(), 2u);
  // Geometries line up with the wavetable list by index. The entry of a wavetable that no node
  // integrates is null, and it keeps its place so that index 1 still means asset 9.
  EXPECT_EQ(geometries[0], nullptr);
  ASSERT_NE(geometries[1], nullptr);
  const WavetableBank& bank = *program->resources.wavetable_banks[1].get();
  ASSERT_EQ(geometries[1]->levels.size(), bank.levels.size());
  // A geometry mirrors its bank level by level, here five levels for frames of 64 samples, and
  // each level covers both frames of the wavetable.
  for (std::size_t v = 0; v < bank.levels.size(); ++v) {
    EXPECT_EQ(geometries[1]->levels[v].harmonics, bank.levels[v].harmonics);
    EXPECT_EQ(geometries[1]->levels[v].frame_count, 2u);
  }

  const auto recipe = StorageRecipe::build(*program, 2, false, 48000.0f);
  ASSERT_TRUE(recipe.has_value()) << dsp::text(recipe.error());
  const WavetablePlanRecord& unused = recipe->resources.wavetables[0];
  const WavetablePlanRecord& read = recipe->resources.wavetables[1];
  EXPECT_FALSE(unused.present);
  ASSERT_TRUE(read.present);
  ASSERT_TRUE(read.template_ref.has_value());
  // Compares pointers: the plan has to refer to the program's own geometry, not to an equal copy.
  EXPECT_EQ(read.template_ref->geometry, geometries[1]);
  // `frames` in this record equals the number of levels, 5, and not the wavetable's two frames.
  EXPECT_EQ(read.frames, bank.levels.size());
  // The rate the geometry is bound to is the output rate times the oversampling factor times 32.
  // An output rate of 48000 with a factor of 1 gives 1536000. The same value must come back as the
  // rate of the bound geometry at the end.
  const double key = static_cast<double>(recipe->plan.output_rate) * program->oversampling_factor() * 32.0;
  EXPECT_EQ(read.key, key);

  // Starts empty and is handed to the binding call. Being declared before `slots`, it is destroyed
  // after them.
  std::optional<dsp::SynthesisReservation> reservation;
  // The span stops after template_count records, so there is one slot per wavetable of the
  // program, including the one without a geometry.
  const std::vector<TemplateSlot> slots = bind_wavetable_geometries(
      std::span<const WavetablePlanRecord>(recipe->resources.wavetables.data(), program->template_count), reservation);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].tag, TemplateTag::Absent);
  ASSERT_EQ(slots[1].tag, TemplateTag::Present);
  const RateBoundGeometry& bound = slots[1].backing->payload();
  EXPECT_EQ(bound.geometry, geometries[1]);
  EXPECT_EQ(bound.bindings.size(), bank.levels.size());
  EXPECT_EQ(bound.rate, key);
}

TEST(ModularCompilerWavetables, LegacyPointSlotsHoldNoGeometryAndAPatchAtMostSixteen) {
  auto program = compile_patch(wavetable_patch());
  ASSERT_TRUE(program.has_value()) << program.error().message;
  // template_count follows the number of wavetables, not the number of geometries: it is 2
  // although both geometries are null.
  EXPECT_EQ(program->template_count, 2u);
  EXPECT_EQ(program->resources.wavetable_geometries,
            (std::vector<std::shared_ptr<const MixtureGeometry>>{nullptr, nullptr}));

  PatchDocument crowded = wavetable_patch();
  // Ids 10 to 24 add 15 wavetables to the two already there, one more than the limit. The refusal
  // comes from admit(), before anything is compiled.
  for (std::uint32_t id = 10; id < 25; ++id) crowded.wavetables.push_back(WavetableAsset{id, {std::vector<float>(4)}});
  const auto refused = crowded.admit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "patch has 17 wavetables; a patch holds at most 16");
}

TEST(ModularCompilerSpectra, BanksHoldEachPartialBothWays) {
  // Each partial is given as ratio, magnitude and phase, with the phase in turns. The bank must
  // keep these three and add a = magnitude · cos(2π · phase) and b = magnitude · sin(2π · phase).
  const SpectrumAsset asset{5, {{SpectrumPartial{1.0f, 0.5f, 0.25f}, SpectrumPartial{2.0f, 0.25f, 0.0f}},
                                {SpectrumPartial{3.0f, 1.0f, 0.5f}}}};
  auto bank = build_spectral_bank(asset);
  ASSERT_TRUE(bank.has_value()) << bank.error().message;
  ASSERT_EQ(bank->frames.size(), 2u);
  ASSERT_EQ(bank->frames[0].size(), 2u);
  ASSERT_EQ(bank->frames[1].size(), 1u);
  const SpectralEntry& quarter = bank->frames[0][0];
  // A quarter turn with magnitude 0.5 gives a = 0 and b = 0.5. The zero is compared with a
  // tolerance because π/2 has no exact binary value, so its cosine comes out tiny but not 0.
  EXPECT_NEAR(quarter.a, 0.0, 1e-16);
  EXPECT_DOUBLE_EQ(quarter.b, 0.5);
  EXPECT_EQ(quarter.ratio, 1.0f);
  EXPECT_EQ(quarter.magnitude, 0.5f);
  EXPECT_EQ(quarter.phase, 0.25f);
  EXPECT_DOUBLE_EQ(bank->frames[0][1].a, 0.25);
  // Phase 0.5 is half a turn: cos(π) = -1 with magnitude 1, and b is 0 up to rounding.
  EXPECT_DOUBLE_EQ(bank->frames[1][0].a, -1.0);
  EXPECT_NEAR(bank->frames[1][0].b, 0.0, 1e-15);
}

// Spectral morph node 1 plays two partials of spectrum 5.
PatchDocument spectral_patch(std::vector<std::vector<SpectrumPartial>> frames) {
  PatchDocument document = nodes_of({{1, NodeKind::spectral_morph(2, 5, SpectralInterpolation::Polar)}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0)};
  document.spectra = {SpectrumAsset{5, std::move(frames)}};
  return test::admitted(document);
}

// Plays node 1 of a compiled patch with its gate held and returns the largest absolute output. The
// ASSERT macros need a function that returns void, so failures are recorded with EXPECT and the
// function leaves early with -1, which neither satisfies a check for sound nor equals the 0 of a
// silent bank.
double spectral_peak(const PatchDocument& document) {
  auto program = compile_patch(document);
  EXPECT_TRUE(program.has_value()) << program.error().message;
  if (!program) return -1.0;
  EXPECT_EQ(program->resources.spectral_banks.size(), 1u);
  const auto recipe = StorageRecipe::build(*program, 2, false, 48000.0f);
  EXPECT_TRUE(recipe.has_value());
  if (!recipe) return -1.0;
  const SharedProgram shared = SharedProgram::make(std::move(*program), std::nullopt);
  const AssembledResources assembled = assemble_resources(shared, *recipe, std::nullopt);
  const float rate = assembled.bundle.internal_rate;
  std::vector<NodeStorageRow> rows =
      build_node_rows(*shared, 0, rate, assembled.effective, assembled.bundle, recipe->plan.voice_layout);
  // One value per input of the spectral morph node: input 0 is the frequency and input 4 the gate,
  // the two inputs that don't fall back to Zero when unconnected.
  const std::vector<double> inputs = {220.0, 0.0, 0.0, 0.0, 1.0, 0.0};  // gate held
  std::vector<double> outputs(1);
  std::vector<float> input_scratch(inputs.size()), output_scratch(1);
  double peak = 0.0;
  for (int n = 0; n < 4800; ++n) {
    const FrameResult result = render_frame(rows[0], inputs, true, FrameContext{}, rate, false, outputs, input_scratch,
                                            output_scratch, nullptr, false);
    EXPECT_TRUE(result.has_value());
    // The peak is taken over all 4800 frames because single samples, the first included, may be
    // near 0 even when the node sounds.
    peak = std::max(peak, std::abs(outputs[0]));
  }
  return peak;
}

TEST(ModularCompilerSpectra, ACompiledSpectralMorphNodePlaysItsBank) {
  const std::vector<SpectrumPartial> loud = {SpectrumPartial{1.0f, 0.5f, 0.0f}, SpectrumPartial{2.0f, 0.25f, 0.0f}};
  // The same ratios with magnitude 0. The silent bank must give exactly 0, which ties the sound of
  // the loud patch to the contents of its bank.
  const std::vector<SpectrumPartial> silent = {SpectrumPartial{1.0f, 0.0f, 0.0f}, SpectrumPartial{2.0f, 0.0f, 0.0f}};
  EXPECT_GT(spectral_peak(spectral_patch({loud, loud})), 0.05);
  EXPECT_EQ(spectral_peak(spectral_patch({silent, silent})), 0.0);
}

TEST(ModularCompilerSpectra, RefusalsNameTheSpectrum) {
  struct Case {
    const char* name;
    std::vector<std::vector<SpectrumPartial>> frames;
    std::string message;
  };
  const SpectrumPartial one{1.0f, 0.5f, 0.0f};
  // In the last two rows frame 0 is valid and frame 1 is at fault, so the number in the message
  // shows that every frame is looked at. The last row is a mismatch between node and asset:
  // spectral_patch asks for two partials, and frame 1 has one.
  const std::vector<Case> cases = {
      {"no frames", {}, "spectrum 5 has no frames"},
      {"not finite", {{one, one}, {one, SpectrumPartial{1.0f, std::numeric_limits<float>::infinity(), 0.0f}}},
       "spectrum 5 frame 1 partial 1 is not finite"},
      {"fewer partials than the node plays", {{one, one}, {one}}, "spectrum 5 frame 1 holds 1 of the 2 partials node 1 plays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = compile_patch(spectral_patch(c.frames));
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().message, c.message);
  }
}

}  // namespace
}  // namespace corvina::synth
