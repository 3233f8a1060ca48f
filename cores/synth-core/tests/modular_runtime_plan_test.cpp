// Storage plans and recipes, resource assembly with its exact reservations,
// shared bundles for twins, grain windows, comb entries, parameter lookup and
// the legacy stereo history.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "filter/fir.hpp"
#include "modular_runtime_fixture.hpp"
#include "wavetable_bank_fixture.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/runtime/node_rows.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"

namespace corvina::synth {
namespace {

using test::node_of;
using test::program_of;

// Four nodes whose indices differ from their ids: oscillator 5 at index 0, filter 3 at 1, comb 7
// at 2, output 9 at 3. Tests below use literal indices, such as rows[1] for the filter and
// combs[2] for the comb, and literal ids in the parameter lookup, so reordering the nodes or
// changing an id means changing those too.
ModularProgram small_program() {
  CompiledNode comb = node_of(NodeKind::comb_resonator(20, CombResonatorMode::Feedback), 7);
  comb.stochastic_identity = 11;
  CompiledNode filter = node_of(NodeKind::plain(NodeKindTag::Filter), 3);
  // At a 48 kHz output rate the admitted value is 20000, which the assembly test reads back from
  // row 1.
  filter.values.binary32[0] = 50000.0f;  // clamped on admission
  ModularProgram program = program_of({node_of(NodeKind::oscillator(OscillatorWaveform::Saw), 5), filter, comb,
                                       node_of(NodeKind::plain(NodeKindTag::Output), 9)});
  program.output_cells = 12;
  program.input_cells = 9;
  return program;
}

// Covers the shapes a plan refuses and the inputs it bends into range. Too many nodes or a value
// list of the wrong length gives InvalidShape as an error, whereas an odd polyphony or rate is
// replaced by a usable one and planning goes on.
TEST(ModularStoragePlan, LimitsRatesAndVoiceCounts) {
  std::vector<CompiledNode> many(128, node_of(NodeKind::plain(NodeKindTag::Constant)));
  EXPECT_TRUE(StoragePlan::build(program_of(many), 1, 48000.0f).has_value());
  EXPECT_TRUE(StorageRecipe::build(program_of(many), 1, false, 48000.0f).has_value());
  // 128 nodes are accepted just above, so this 129th is the first one over the limit.
  many.push_back(many.front());
  EXPECT_EQ(StoragePlan::build(program_of(many), 1, 48000.0f).error(), dsp::StorageLayoutError::InvalidShape);

  CompiledNode short_node = node_of(NodeKind::plain(NodeKindTag::Filter));
  // One value fewer than the node kind calls for is enough to make the shape invalid.
  short_node.values.binary32.pop_back();
  EXPECT_EQ(StoragePlan::build(program_of({short_node}), 1, 48000.0f).error(), dsp::StorageLayoutError::InvalidShape);

  const ModularProgram program = small_program();
  // Polyphony is held to 1..64, so 0 plans one voice and 200 plans 64. The rate is rounded to
  // whole hertz (44100.4 becomes 44100) and held to 8000..384000, and NaN, which no range
  // comparison can catch, falls back to 48000.
  const struct {
    std::uint64_t polyphony;
    float rate;
    std::uint64_t voices;
    float planned_rate;
  } cases[] = {{0, 44100.4f, 1, 44100.0f},
               {200, std::numeric_limits<float>::quiet_NaN(), 64, 48000.0f},
               {8, 500.0f, 8, 8000.0f},
               {64, 1e9f, 64, 384000.0f}};
  for (const auto& c : cases) {
    const auto plan = StoragePlan::build(program, c.polyphony, c.rate);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->voice_count, c.voices);
    EXPECT_EQ(plan->output_rate, c.planned_rate);
  }
  const auto one = *StoragePlan::build(program, 1, 48000.0f);
  const auto four = *StoragePlan::build(program, 4, 48000.0f);
  // Going from one voice to four adds three per-voice shares plus whatever the bank itself grows
  // by. Comparing the difference cancels the costs that don't depend on the voice count.
  EXPECT_EQ(four.voice_set.bytes - one.voice_set.bytes, 3 * one.per_voice.bytes + (four.bank.total.bytes - one.bank.total.bytes));
  // The comb's length is the rate divided by its lowest frequency plus 4 extra: 48000 / 20 + 4 =
  // 2404.
  EXPECT_EQ(one.voice_layout.nodes[2]->descriptor.size, 2404u);  // the comb at 48 kHz and 20 Hz
}

// Checks three properties of the seed made from a voice number and a node's stochastic identity:
// its lowest bit is set, so it is never zero; voices 0 and 1 differ for one identity; and voice 0
// with identity 0 gives a fixed constant. A change to that constant would alter what existing
// seeds produce.
TEST(ModularStoragePlan, SeedsAreOddAndDifferBetweenVoices) {
  std::set<std::uint32_t> seen;
  for (std::uint32_t identity : {0u, 1u, 11u, 0xffffffffu}) {
    for (std::uint32_t voice = 0; voice < 64; ++voice) {
      const std::uint32_t seed = storage_plan::node_seed(voice, identity);
      EXPECT_EQ(seed & 1u, 1u);
      seen.insert(seed);
    }
    EXPECT_NE(storage_plan::node_seed(0, identity), storage_plan::node_seed(1, identity));
  }
  EXPECT_EQ(storage_plan::node_seed(0, 0), 0x9E3779B9u);
  // Four identities times 64 voices put 256 seeds in the set, so this allows at most five
  // collisions rather than demanding that every seed be unique.
  EXPECT_GT(seen.size(), 250u);
}

// Staging can be asked for by the caller or forced by a node. Either way the mutable part becomes
// two copies of the voice storage plus one staged record, which is where the single extra
// allocation comes from.
TEST(ModularStoragePlan, StagingAndTheMutablePart) {
  ModularProgram program = small_program();
  const auto plain = *StorageRecipe::build(program, 4, false, 48000.0f);
  const auto staged = *StorageRecipe::build(program, 4, true, 48000.0f);
  // The plan's flag reports only staging forced by the program. The caller's request shows up in
  // the recipe's mutable part instead.
  EXPECT_FALSE(plain.plan.forced_staging);
  EXPECT_EQ(plain.mutable_part, plain.plan.voice);
  EXPECT_EQ(staged.mutable_part.bytes, 2 * plain.plan.voice.bytes + host_records::staged_record_bytes());
  EXPECT_EQ(staged.mutable_part.allocations, 2 * plain.plan.voice.allocations + 1);
  EXPECT_EQ(plain.grand_total.bytes, plain.mutable_part.bytes + plain.resource_size.bytes);
  EXPECT_EQ(plain.resource_size, dsp::EmptyBacking::reserved_layout);  // the identity backing only

  // The decimator need on one node is enough to force staging for the whole program. Both passes
  // of the loop expect the same doubled size, so asking for staging that is already forced must
  // not double it a second time.
  program.nodes[1].resource_need = ResourceNeed::KernelsAndDecimator;
  for (const bool asked : {false, true}) {
    const auto plan = *StoragePlan::build(program, 4, 48000.0f);
    const auto recipe = *StorageRecipe::build(program, 4, asked, 48000.0f);
    EXPECT_TRUE(plan.forced_staging);
    EXPECT_EQ(plan.planned.bytes, 2 * plan.voice.bytes + host_records::staged_record_bytes());
    EXPECT_EQ(plan.planned.allocations, 2 * plan.voice.allocations + 1);
    EXPECT_EQ(recipe.mutable_part, plan.planned);
  }
}

// Compares the planned return length with the heap blocks the stage really takes. Each of the two
// kernels holds 79 floats, 79 * 4 = 316 bytes, and the record bytes make up the third block.
TEST(ModularStoragePlan, LegacyReturnStageCountsWhatItAllocates) {
  const auto plan = *StoragePlan::build(small_program(), 1, 48000.0f);
  // Started after the plan is built, so that the plan's own vectors stay out of the count.
  testing::AudioPathCounter counter;
  // The voice holds the stage itself; its history and the two kernels are
  // blocks of their own.
  const GraphReturn stage = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, nullptr);
  EXPECT_EQ(plan.voice_layout.return_length, 79u);
  EXPECT_EQ(counter.counts().allocations, 3u);
  EXPECT_EQ(counter.counts().allocated_bytes, GraphReturn::kLegacyRecordBytes + 2 * 316);
}

// A macro value of the wrong precision is a broken program, not a recoverable error: building the
// recipe aborts instead of returning a layout error. The parentheses are escaped because the
// expected text is matched as a regular expression.
TEST(ModularStoragePlanDeathTest, MacroPrecision) {
  ModularProgram program = small_program();
  program.macro_selections = {{0, ParameterValue::f64(0.5)}};
  EXPECT_DEATH((void)StorageRecipe::build(program, 1, false, 48000.0f),
               "assertion failed: matches!\\(value, MappingValue::Binary32\\(_\\)\\)");
}

// ---------------------------------------------------------------- assembly

TEST(ModularAssembly, BudgetHoldsExactlyTheRecipeWhileResourcesLive) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  const SharedProgram program = SharedProgram::make(small_program(), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*program, 4, false, 48000.0f);
  // The whole grand total is reserved in one step before anything is built. Assembly then only
  // divides this reservation and asks the budget for nothing more.
  auto total = budget.reserve(recipe.grand_total.bytes, recipe.grand_total.allocations);
  ASSERT_TRUE(total.has_value());
  // Optional, so that the test can drop the resources at a chosen point below and watch the budget
  // drain.
  std::optional<AssembledResources> owner;
  {
    // The inner scope ends the counting before the checks that follow, and the reservation is made
    // before it starts, so the numbers cover the assembly alone.
    testing::AudioPathCounter counter;
    owner.emplace(assemble_resources(program, recipe, std::move(*total)));
    // Everything built here was counted: both matrices, the per-node vectors
    // and the identity backing's block.
    const std::uint64_t bytes = recipe.plan.matrices.bytes + recipe.plan.resource_vectors.bytes +
                                dsp::EmptyBacking::reserved_layout.bytes;
    const std::uint64_t allocations =
        recipe.plan.matrices.allocations + recipe.plan.resource_vectors.allocations + 1;
    EXPECT_EQ(counter.counts().allocated_bytes, bytes);
    EXPECT_EQ(counter.counts().allocations, allocations);
  }
  // Assembly splits the reservation. The part for mutable voice storage stays in the owner, while
  // the resource part moves to the backings, so the budget's total is unchanged by the split.
  EXPECT_EQ(owner->reservation->size(), recipe.mutable_part);
  EXPECT_EQ(budget.reserved(), recipe.grand_total);
  EXPECT_EQ(owner->bundle.identity.budget_identity(), budget.identity());
  // One reference is the local handle and the other is kept by the assembled resources. The count
  // falls back to 1 at the end once the owner is gone, even though the twin was still alive in
  // between.
  EXPECT_EQ(program.strong_count(), 2u);
  EXPECT_EQ(owner->admitted.rows[1].binary32[0], 20000.0f);
  // The comb's entry holds a present flag, the rate, the capacity of 2404 samples, its size in
  // bytes (2404 * 8 = 19232) and the lowest frequency of 20 Hz. Entries are kept per node index,
  // so a node that is no comb still has one, with present at 0.
  EXPECT_EQ(owner->bundle.combs[2], (CombEntry{1, 48000.0, 2404, 19232, 20}));
  EXPECT_EQ(owner->bundle.combs[0].present, 0);

  // The layout given here has to match the bundle's node count of four, otherwise cloning aborts,
  // as the mismatch test below shows. The twin shares the identity block by raising its count and
  // has an equal set of comb entries.
  std::optional<ResourceBundle> twin = ResourceBundle::clone_shared(owner->bundle, {4, 4, 0});
  EXPECT_EQ(owner->bundle.identity.strong_count(), 2u);
  EXPECT_EQ(twin->identity.block(), owner->bundle.identity.block());
  EXPECT_EQ(twin->combs, owner->bundle.combs);
  owner.reset();
  EXPECT_EQ(budget.reserved(), dsp::EmptyBacking::reserved_layout);  // the twin still holds the identity
  twin.reset();
  EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
  EXPECT_EQ(program.strong_count(), 1u);
}

// A reconstructed FM source needs the kernel tables and their companion; a
// Moment20 wavetable also needs the decimator tables (and forces staging).
ModularProgram reconstruction_program(bool moment) {
  // The nodes land at index 0 (FM), 1 (output) and, when asked for, 2 (wavetable). No wavetable
  // bank is added to the program, which is enough here because its test plans and assembles but
  // builds no node rows.
  CompiledNode fm = node_of(NodeKind::plain(NodeKindTag::FmOperator), 4);
  fm.source_law = PhaseSourceLaw::Reconstructed20;
  fm.resource_need = ResourceNeed::Kernels;
  std::vector<CompiledNode> nodes{fm, node_of(NodeKind::plain(NodeKindTag::Output), 9)};
  if (moment) {
    CompiledNode table = node_of(NodeKind::wavetable(0), 6);
    table.source_law = PhaseSourceLaw::Moment20;
    table.resource_need = ResourceNeed::KernelsAndDecimator;
    table.asset_index = 0;
    nodes.push_back(table);
  }
  return program_of(std::move(nodes));
}

// Runs the same check with and without the decimator tables: the recipe's resource size, the bytes
// really allocated and the budget's reserved amount must all agree, and the shared backings must
// be given back only when the last bundle goes.
TEST(ModularAssembly, KernelAndDecimatorBackingsArePaidExactly) {
  struct Case {
    bool moment;
    dsp::StorageSize backings;
  };
  // The kernel tables and their companion, two blocks with 39448 bytes between them. The decimator
  // tables add a third block of 1576 bytes.
  const dsp::StorageSize kernels{38592 + 856, 2};
  for (const Case& c : {Case{false, kernels}, Case{true, {kernels.bytes + 1576, 3}}}) {
    const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
    const SharedProgram program = SharedProgram::make(reconstruction_program(c.moment), std::nullopt);
    const StorageRecipe recipe = *StorageRecipe::build(*program, 2, false, 48000.0f);
    // The extra 32 bytes and one allocation are the identity backing, which is present in both
    // cases. That makes 39480 bytes in 3 blocks without the decimator and 41056 bytes in 4 blocks
    // with it.
    EXPECT_EQ(recipe.resource_size, (dsp::StorageSize{32 + c.backings.bytes, 1 + c.backings.allocations}));
    EXPECT_EQ(recipe.plan.forced_staging, c.moment);
    std::optional<AssembledResources> owner;
    {
      auto total = budget.reserve(recipe.grand_total.bytes, recipe.grand_total.allocations);
      ASSERT_TRUE(total.has_value());
      testing::AudioPathCounter counter;
      owner.emplace(assemble_resources(program, recipe, std::move(*total)));
      const dsp::StorageSize made{recipe.plan.matrices.bytes + recipe.plan.resource_vectors.bytes + 32 +
                                      c.backings.bytes,
                                  recipe.plan.matrices.allocations + recipe.plan.resource_vectors.allocations + 1 +
                                      c.backings.allocations};
      // The companion's design reads the 79-tap lowpass through one
      // temporary vector, freed before the assembly returns.
      const testing::AudioPathCounts counts = counter.counts();
      // Allocations less frees leaves the blocks still alive, which must be exactly the planned
      // ones. The two lines after it count gross, so there the temporary vector appears as one
      // more allocation and its own bytes.
      EXPECT_EQ(counts.allocations - counts.frees, made.allocations);
      EXPECT_EQ(counts.allocated_bytes, made.bytes + filter::lowpass_kernel_shape().second);
      EXPECT_EQ(counts.allocations, made.allocations + 1) << c.moment;
    }
    const ResourceBundle& bundle = owner->bundle;
    ASSERT_TRUE(bundle.kernel_tables && bundle.kernel_companion);
    EXPECT_EQ(bundle.decimator_tables.has_value(), c.moment);
    EXPECT_EQ(bundle.kernel_tables->budget_identity(), budget.identity());
    EXPECT_EQ(bundle.kernel_tables->payload().sine_table[0].c0, 0.0);
    EXPECT_EQ(budget.reserved(), recipe.grand_total);

    // A twin holds the owner's backings, so they outlive the owner.
    std::optional<ResourceBundle> twin = ResourceBundle::clone_shared(bundle, {3u - !c.moment, 3u - !c.moment, 0});
    EXPECT_EQ(twin->kernel_tables->block(), bundle.kernel_tables->block());
    EXPECT_EQ(bundle.kernel_companion->strong_count(), 2u);
    owner.reset();
    // Dropping the owner returns the mutable part at once, while the identity and the shared
    // tables stay paid for as long as the twin holds them.
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{32 + c.backings.bytes, 1 + c.backings.allocations}));
    twin.reset();
    EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
  }
}

// Assembly also works with no reservation at all: the backings then carry a null budget identity
// and the owner has no reservation to shrink.
TEST(ModularAssembly, WithoutABudgetNothingIsReserved) {
  const SharedProgram program = SharedProgram::make(small_program(), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*program, 1, false, 96000.0f);
  const AssembledResources built = assemble_resources(program, recipe, std::nullopt);
  EXPECT_FALSE(built.reservation.has_value());
  EXPECT_EQ(built.bundle.identity.budget_identity(), nullptr);
  // The capacity follows the rate in the recipe: 96000 / 20 + 4 = 4804.
  EXPECT_EQ(built.bundle.combs[2].capacity, 4804u);
}

// A reservation that differs from the recipe aborts in either direction. Each death statement runs
// in a child process, so what it reserves never reaches this process's budget and the cases can't
// disturb one another.
TEST(ModularAssemblyDeathTest, MismatchedReservationsAreFatal) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  const SharedProgram program = SharedProgram::make(small_program(), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*program, 1, false, 48000.0f);
  // 100 bytes can't cover the mutable part, so the very first split fails.
  EXPECT_DEATH(assemble_resources(program, recipe, *budget.reserve(100, 1)), "planned mutable instrument split");
  // Eight bytes too many let the split succeed, but the remainder no longer equals the resource
  // plan. A surplus counts as an accounting error just as a shortage does.
  EXPECT_DEATH(assemble_resources(program, recipe,
                                  *budget.reserve(recipe.grand_total.bytes + 8, recipe.grand_total.allocations)),
               "remaining reservation equals the resource plan");
  const AssembledResources plain = assemble_resources(program, recipe, std::nullopt);
  // The second count is 3 although the bundle was built for four nodes.
  EXPECT_DEATH(ResourceBundle::clone_shared(plain.bundle, {4, 3, 0}), "shared resource layout");
}

// Checks the accepted ends of the comb's range and the values just past them. Rates from 8000 up
// to four times 384000 build, giving 404 and 76804 samples at 20 Hz, while 7999 and infinity
// abort. A lowest frequency of 19 Hz aborts as well, at a rate that is otherwise fine.
TEST(ModularCombEntriesDeathTest, RatesAndFrequencies) {
  const ModularProgram comb = program_of({node_of(NodeKind::comb_resonator(20, CombResonatorMode::Feedback))});
  for (const float rate : {8000.0f, 384000.0f * 4, 44100.0f * 2}) {
    const auto entries = CombEntries::build(1, comb, rate);
    EXPECT_EQ(entries[0].capacity, static_cast<std::uint64_t>(std::ceil(rate / 20.0)) + 4);
  }
  EXPECT_DEATH(CombEntries::build(1, comb, 7999.0f), "prepared comb construction and bounded internal sample rate");
  EXPECT_DEATH(CombEntries::build(1, comb, std::numeric_limits<float>::infinity()), "bounded internal sample rate");
  const ModularProgram slow = program_of({node_of(NodeKind::comb_resonator(19, CombResonatorMode::Feedback))});
  EXPECT_DEATH(CombEntries::build(1, slow, 48000.0f), "bounded internal sample rate");
}

// ---------------------------------------------------------------- grain windows

TEST(ModularGrainWindow, ShapesAndEnds) {
  const std::uint64_t length = 101;
  const float sigma = 0.5f;
  // The height of a Gaussian of width 0.5 at the window's edge, exp(-2) or about 0.135. An
  // unadjusted bell would begin near there instead of at 0. With the edge height taken off and the
  // rest scaled back to a peak of 1, index 1 comes to about 0.013, which the bound of 0.02 tells
  // apart from the raw 0.147.
  const double f = std::exp(-0.5 / (0.5 * 0.5));
  const auto gauss = GrainWindow::values(length, length, GrainWindowKind::Gaussian, sigma, 0.5f, f);
  EXPECT_EQ(gauss.front(), 0.0);
  EXPECT_EQ(gauss.back(), 0.0);
  EXPECT_EQ(gauss[50], 1.0);
  EXPECT_LT(gauss[1], 0.02);  // rises from 0 at the ends
  const auto hann = GrainWindow::values(length, length, GrainWindowKind::Hann, 1.0f, 0.3f, 0.0);
  // A Tukey window whose taper takes up the whole length has no flat part left, so it must
  // coincide with the Hann window, including the shifted peak.
  const auto tukey = GrainWindow::values(length, length, GrainWindowKind::Tukey, 1.0f, 0.3f, 0.0);
  for (std::size_t i = 0; i < length; ++i) EXPECT_NEAR(tukey[i], hann[i], 1e-15) << i;
  // The peak position is a fraction of the last index: 0.3 * 100 = 30.
  EXPECT_NEAR(hann[30], 1.0, 1e-12);  // the warped peak (0.3f is not 0.3)
  // With a taper of 0.05 only about 2.5 samples at each end slope, so everything from 5 to 95 is
  // exactly 1. Index 1 still lies on the slope and the two end points are 0.
  const auto narrow = GrainWindow::values(length, length, GrainWindowKind::Tukey, 0.05f, 0.5f, 0.0);
  for (std::size_t i = 5; i <= 95; ++i) EXPECT_EQ(narrow[i], 1.0) << i;
  EXPECT_LT(narrow[1], 1.0);
  EXPECT_EQ(narrow[0], 0.0);
  EXPECT_EQ(narrow[100], 0.0);
  // The first argument caps how many values are returned and the second sets the length the shape
  // is computed for. A capped window is therefore the start of the full one, not a whole triangle
  // squeezed into 40 values.
  const auto capped = GrainWindow::values(40, length, GrainWindowKind::Triangle, 1.0f, 0.5f, 0.0);
  ASSERT_EQ(capped.size(), 40u);
  const auto full = GrainWindow::values(length, length, GrainWindowKind::Triangle, 1.0f, 0.5f, 0.0);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(capped[i], full[i]);
}

// ---------------------------------------------------------------- shared pieces

TEST(ModularLegacyStereoHistory, SignedZerosPartTheChannels) {
  // The history stays fresh while both channels have received identical samples. The first read
  // gives it the same block twice, the second differs only in the sign of one zero. An ordinary
  // float comparison calls those equal and would miss the split.
  LegacyStereoHistory history = LegacyStereoHistory::make(OversamplingFactor::X4);
  const float positive[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const float negative[4] = {-0.0f, 0.0f, 0.0f, 0.0f};
  (void)history.read(positive, positive, 1.0f);
  EXPECT_TRUE(history.fresh);
  (void)history.read(positive, negative, 1.0f);
  EXPECT_FALSE(history.fresh);  // +0 and -0 differ bit for bit
}

TEST(ModularSharedPieces, ParameterReferencesAndAuthoredCopies) {
  const ModularProgram program = small_program();
  // Packs a reference as the lookup expects it: the node id in the low 32 bits, the parameter kind
  // from bit 32 and its index from bit 40. The widening casts come before the shifts, since
  // shifting a narrower type that far would be undefined.
  const auto pack = [](NodeId node, ParameterId id) {
    return std::uint64_t{node} | (std::uint64_t{id.kind} << 32) | (std::uint64_t{id.index} << 40);
  };
  const ParameterId resonance{16, 0};
  // The result pairs the node's index in the program with the slot in its value list, so node id 3
  // comes back as index 1.
  EXPECT_EQ(program.resolve_parameter(pack(3, resonance)), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(program.resolve_parameter(pack(4, resonance)), std::nullopt);       // no such node
  EXPECT_EQ(program.resolve_parameter(pack(9, resonance)), std::nullopt);       // the output has no resonance
  EXPECT_EQ(program.resolve_parameter(pack(5, ParameterId{4, 0})), (std::pair<std::uint32_t, std::uint32_t>{0, 4}));

  // The flag marks the values as 64-bit. A checked copy needs both the flag and the count to match
  // the planned layout, and the two death checks below break one of them at a time.
  const AuthoredParameters source{true, {ParameterValue::f64(0.25), ParameterValue::f64(-1.0)}};
  const AuthoredParameters copy = AuthoredParameters::copy_checked({true, 2}, source);
  EXPECT_EQ(copy.values[1].binary64, -1.0);
  EXPECT_DEATH(AuthoredParameters::copy_checked({false, 2}, source), "authored parameter domain must match planned layout");
  EXPECT_DEATH(AuthoredParameters::copy_checked({true, 3}, source), "authored parameter layout must match its source");
}

}  // namespace
}  // namespace corvina::synth

namespace corvina::synth {
namespace {

// The node rows of one voice allocate exactly what the plan counted for them
// (the row array plus every node's requirement).
TEST(ModularNodeRows, OneVoiceAllocatesExactlyItsPlannedNodeStorage) {
  // Both parameter precisions are run because the width of the stored values changes what each row
  // allocates, and the plan has to follow in both.
  for (const GraphPrecision parameters : {GraphPrecision::LegacyF32, GraphPrecision::Binary64}) {
    const Precision p = parameters == GraphPrecision::Binary64 ? Precision::Binary64 : Precision::Binary32;
    ModularProgram program = program_of(
        {node_of(NodeKind::oscillator(OscillatorWaveform::Saw), 5, p),
         node_of(NodeKind::comb_resonator(30, CombResonatorMode::Feedback), 7, p),
         node_of(NodeKind::plain(NodeKindTag::Wavefolder), 2, p),
         node_of(NodeKind::unison(OscillatorWaveform::Pulse, 9), 4, p),
         node_of(NodeKind::with_mode(NodeKindTag::Lfo, 0), 8, p)},
        parameters);
    if (parameters == GraphPrecision::Binary64) program.control_precision = ControlPrecision::Precise;
    // The wavefolder is modulated: three targets over two shared expressions
    // (so the overlay keeps offset slots); the lfo's plan is empty.
    ModulationPlan plan;
    // Each target names a parameter slot and then an expression index. Targets 0 and 2 share
    // expression 0, so three targets need only two offset slots, while the saved base values below
    // number three, one per target.
    plan.targets = {{0, 0}, {1, 1}, {2, 0}};
    plan.expressions = {ModulationExpression::single({ParameterValue::f32(0.5f), ParameterValue::f32(0.0f), 0}),
                        ModulationExpression::single({ParameterValue::f32(1.0f), ParameterValue::f32(0.25f), 1})};
    program.nodes[2].modulation = plan;
    program.nodes[4].modulation = ModulationPlan{};
    const SharedProgram shared = SharedProgram::make(std::move(program), std::nullopt);
    const StorageRecipe recipe = *StorageRecipe::build(*shared, 2, false, 48000.0f);
    const AssembledResources resources = assemble_resources(shared, recipe, std::nullopt);
    const VoiceStorageLayout& layout = recipe.plan.voice_layout;
    // Begins with the single block for the row array, then adds each node's own total. Built
    // before the counter starts so that the sum itself can't disturb the count.
    dsp::StorageSize planned{layout.node_row_bytes, 1};
    for (std::size_t i = 0; i < shared->nodes.size(); ++i) {
      planned.bytes += layout.nodes[i]->total_bytes;
      planned.allocations += layout.nodes[i]->total_allocations;
    }
    testing::AudioPathCounter counter;
    std::vector<NodeStorageRow> rows =
        build_node_rows(*shared, 1, resources.bundle.internal_rate, resources.effective, resources.bundle, layout);
    EXPECT_EQ(counter.counts().allocated_bytes, planned.bytes) << static_cast<int>(parameters);
    EXPECT_EQ(counter.counts().allocations, planned.allocations);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].node.variant(), NodeVariant::CombResonator);
    EXPECT_GT(layout.nodes[2]->modulation.allocations, 0u);
    ASSERT_NE(rows[2].overlay, nullptr);
    EXPECT_EQ(rows[2].overlay->slot_count(), 2u);
    // Only 64-bit parameters need base values saved at the wider precision.
    EXPECT_EQ(rows[2].overlay->has_wide_bases(), parameters == GraphPrecision::Binary64);
    // An empty modulation plan gives no overlay, just like the oscillator at index 0, which has no
    // plan at all.
    EXPECT_EQ(rows[4].overlay, nullptr);
    EXPECT_EQ(rows[0].overlay, nullptr);

    // A checkpoint copy carries the overlay's state with the row.
    std::vector<NodeStorageRow> twin =
        build_node_rows(*shared, 2, resources.bundle.internal_rate, resources.effective, resources.bundle, layout);
    // Applies modulation to the original row only, then copies it. The twin must report itself
    // applied and hold the same three bases, or it would later treat modulated values as the
    // authored ones.
    if (parameters == GraphPrecision::LegacyF32) {
      const float signals[2] = {1.0f, 2.0f};
      rows[2].overlay->apply(rows[2].controls32, *shared->nodes[2].modulation, signals);
      ASSERT_TRUE(rows[2].overlay->applied());
      state_copy::copy_node_row(twin[2], rows[2]);
      EXPECT_TRUE(twin[2].overlay->applied());
      ASSERT_EQ(twin[2].overlay->saved_bases().size(), 3u);
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(twin[2].overlay->saved_bases()[k], rows[2].overlay->saved_bases()[k]);
    }
  }
}

// Copying a row needs both sides to agree on whether they have an overlay. The two programs are
// alike except for the modulation plan, so that difference alone triggers the abort.
TEST(ModularNodeRowsDeathTest, CheckpointOfDifferentModulationShapes) {
  ModularProgram program = program_of({node_of(NodeKind::plain(NodeKindTag::Wavefolder))});
  const SharedProgram plain = SharedProgram::make(program_of({node_of(NodeKind::plain(NodeKindTag::Wavefolder))}),
                                                  std::nullopt);
  ModulationPlan plan;
  plan.targets = {{0, 0}};
  plan.expressions = {ModulationExpression::single({ParameterValue::f32(1.0f), ParameterValue::f32(0.0f), 0})};
  program.nodes[0].modulation = plan;
  const SharedProgram modulated = SharedProgram::make(std::move(program), std::nullopt);
  std::vector<std::vector<NodeStorageRow>> rows;
  for (const SharedProgram* p : {&plain, &modulated}) {
    const StorageRecipe recipe = *StorageRecipe::build(**p, 1, false, 48000.0f);
    const AssembledResources resources = assemble_resources(*p, recipe, std::nullopt);
    rows.push_back(build_node_rows(**p, 0, 48000.0f, resources.effective, resources.bundle, recipe.plan.voice_layout));
  }
  EXPECT_DEATH(state_copy::copy_node_row(rows[0][0], rows[1][0]),
               "internal error: entered unreachable code: checkpoint construction shape");
}

TEST(ModularNodeRowsDeathTest, MissingRequirement) {
  const SharedProgram shared =
      SharedProgram::make(program_of({node_of(NodeKind::plain(NodeKindTag::Wavefolder))}), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*shared, 1, false, 48000.0f);
  const AssembledResources resources = assemble_resources(shared, recipe, std::nullopt);
  // The recipe is const, so its layout is copied before one node's requirement is removed. The
  // builder must abort on the empty entry rather than make up a size.
  VoiceStorageLayout layout = recipe.plan.voice_layout;
  layout.nodes[0].reset();
  EXPECT_DEATH(build_node_rows(*shared, 0, 48000.0f, resources.effective, resources.bundle, layout),
               "compiled node storage row");
}

// ---- runtime-built rows against the nodes' own builders ----------------------

// The rows one voice of `program` gets from the runtime.
std::vector<NodeStorageRow> runtime_rows(ModularProgram program) {
  // The program handle, recipe and resources are locals that end with this call. Callers render
  // with the returned rows afterwards, so rows have to keep hold of whatever tables they use.
  const SharedProgram shared = SharedProgram::make(std::move(program), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*shared, 1, false, 48000.0f);
  const AssembledResources resources = assemble_resources(shared, recipe, std::nullopt);
  return build_node_rows(*shared, 0, resources.bundle.internal_rate, resources.effective, resources.bundle,
                         recipe.plan.voice_layout);
}

// Uses the enumerator's number as the alternative's index in the state variant, so the order of
// the enum and of the variant's types must agree. std::get throws if the row holds another
// alternative.
template <NodeVariant V>
auto& runtime_state(NodeStorageRow& row) {
  return std::get<static_cast<std::size_t>(V)>(row.node.state);
}

// Stricter than == for zeros, since +0 and -0 count as different, and looser for NaN, since two
// identical NaN patterns count as equal.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(ModularNodeRows, SourcesGetTheAssembledKernelsAndTheProgramsBank) {
  CompiledNode fm = node_of(NodeKind::plain(NodeKindTag::FmOperator), 1);
  fm.source_law = PhaseSourceLaw::Reconstructed20;
  fm.resource_need = ResourceNeed::Kernels;
  fm.values.binary32[5] = 0.25f;  // note start phase
  CompiledNode table = node_of(NodeKind::wavetable(0), 2);
  table.asset_index = 0;
  table.values.binary32[4] = 0.4f;  // between the two frames
  table.values.binary32[5] = 0.125f;
  ModularProgram program = program_of({fm, table});
  program.resources.wavetable_banks.push_back(test::sine_and_square());
  // Cloned before the program is moved away, so the test can give the hand-made node the same bank
  // and check that the built row points to that very bank, not to a copy.
  const WavetableBankHandle bank_handle = program.resources.wavetable_banks[0].clone();
  const WavetableBank* bank = bank_handle.get();
  std::vector<NodeStorageRow> rows = runtime_rows(std::move(program));
  ASSERT_EQ(rows.size(), 2u);

  // A separate set of tables, picked for this machine's CPU features. Matching output then shows
  // that the assembled tables hold the same values, not merely that both nodes share one block.
  const KernelTablesHandle kernels = plain_kernel_tables(kernel_paths(dsp::cpu_features()));
  FmOperatorNode fm_made = FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &kernels, 48000.0f, 0.25f);
  WavetableNode table_made = WavetableNode::make(PhaseSourceLaw::LegacyPoint, &bank_handle, 48000.0f, 0.125f);
  FmOperatorNode& fm_built = runtime_state<NodeVariant::FmOperatorSource>(rows[0]);
  WavetableNode& table_built = runtime_state<NodeVariant::WavetableSource>(rows[1]);
  EXPECT_EQ(table_built.bank(), bank);
  EXPECT_EQ(fm_built.phase(), fm_made.phase());

  // The sounding flag guards against an empty success, since two silent nodes would match bit for
  // bit as well. It needs at least one step where both sources give a nonzero sample.
  bool identical = true, sounding = false;
  for (int i = 0; i < 2000; ++i) {
    const float pitch = 220.0f + 0.25f * static_cast<float>(i);
    const float modulator = static_cast<float>(std::sin(0.05 * i));
    const float inputs[5] = {pitch, 0.0f, 0.0f, modulator, 0.0f};
    // Rendering advances each node's state, so every node is called exactly once per step, outside
    // the && below. Inside it, a first mismatch would skip calls and let the pairs drift apart.
    const float a = fm_built.render_sample(inputs, fm.values.binary32);
    const float b = fm_made.render_sample(inputs, fm.values.binary32);
    const float c = table_built.render_sample(inputs, table.values.binary32);
    const float d = table_made.render_sample(inputs, table.values.binary32);
    identical &= same_bits(a, b) && same_bits(c, d);
    sounding |= a != 0.0f && c != 0.0f;
  }
  EXPECT_TRUE(identical);
  EXPECT_TRUE(sounding);
}

TEST(ModularNodeRowsDeathTest, WavetableWithoutItsBank) {
  CompiledNode table = node_of(NodeKind::wavetable(0), 2);
  table.asset_index = 1;  // the program holds only bank 0
  ModularProgram program = program_of({table});
  program.resources.wavetable_banks.push_back(test::sine_and_square());
  EXPECT_DEATH(runtime_rows(std::move(program)), "prepared wavetable bank");
}

// A multi-wave oscillator under both sync filter laws, its external trigger
// (input 8) cabled or not: the runtime's row renders as the node's own
// builder does with the same law and the same cabled ports.
TEST(ModularNodeRows, MultiWaveRowsKeepTheirFilterLawAndCables) {
  const NodeKind multi = NodeKind::plain(NodeKindTag::MultiWaveOscillator);
  // Declared outside the loops because the node builder receives it as a span, which doesn't own
  // the list.
  const std::vector<std::uint32_t> trigger{8};
  std::vector<std::vector<float>> outputs;
  for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
    for (const bool cabled : {false, true}) {
      CompiledNode node = node_of(multi, 4);
      node.first_setting = static_cast<std::uint8_t>(law);
      node.values.binary32[11] = 1.0f;  // hard sync
      ModularProgram program = program_of({node_of(NodeKind::plain(NodeKindTag::Constant), 3), node});
      if (cabled) program.document.cables.push_back(PatchCable{{3, 0}, {4, 8}});
      // Goes to the same port number but to a different node id. Present in every run, it would
      // make the uncabled cases fail if ports were gathered without checking the node.
      program.document.cables.push_back(PatchCable{{3, 0}, {9, 8}});  // another node's input
      std::vector<NodeStorageRow> rows = runtime_rows(std::move(program));
      MultiWaveOscillatorNode& built = runtime_state<NodeVariant::MultiWaveOscillator>(rows[1]);
      EXPECT_EQ(built.law(), law);
      MultiWaveOscillatorNode made = MultiWaveOscillatorNode::make(
          law, node.values.binary32, 48000.0f, cabled ? std::span<const std::uint32_t>(trigger) : std::span<const std::uint32_t>());
      std::vector<float> rendered;
      bool identical = true;
      float in[12] = {}, out_built[11], out_made[11];
      for (int i = 0; i < 1500; ++i) {
        in[0] = 110.0f + 0.5f * static_cast<float>(i);
        // A three-sample pulse every 97 samples, 16 of them over the 1500 steps, so the trigger
        // rises many times at changing pitches. The uncabled runs get the same pulses.
        in[8] = (i % 97) < 3 ? 1.0f : 0.0f;
        in[9] = 0.3f;  // the external trigger's phase
        built.render(in, node.values.binary32, out_built);
        made.render(in, node.values.binary32, out_made);
        for (int k = 0; k < 11; ++k) identical &= same_bits(out_built[k], out_made[k]);
        rendered.insert(rendered.end(), out_built, out_built + 11);
      }
      EXPECT_TRUE(identical) << static_cast<int>(law) << " cabled " << cabled;
      outputs.push_back(std::move(rendered));
    }
  }
  // Both the law and the cable change what the node renders.
  EXPECT_NE(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0], outputs[2]);
  EXPECT_NE(outputs[1], outputs[3]);
}

}  // namespace
}  // namespace corvina::synth
