// The modular instrument as far as it is built without its voices: the two
// building paths with their single reservation, the cold twin over the
// owner's exact resources, staged storage at build and by admission, and the
// state copy between twins.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "corvina_testing/audio_path_counter.hpp"
#include "filter/fir.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace corvina::synth {
namespace {

using test::node_of;
using test::program_of;

// `forced`: a Moment20 wavetable needs the decimator tables, which forces
// staging.
ModularProgram instrument_program(bool forced) {
  CompiledNode comb = node_of(NodeKind::comb_resonator(20, CombResonatorMode::Feedback), 7);
  std::vector<CompiledNode> nodes{node_of(NodeKind::oscillator(OscillatorWaveform::Saw), 5), comb,
                                  node_of(NodeKind::plain(NodeKindTag::MusicalClock), 8),
                                  node_of(NodeKind::plain(NodeKindTag::Output), 9)};
  if (forced) {
    CompiledNode table = node_of(NodeKind::wavetable(0), 6);
    table.source_law = PhaseSourceLaw::Moment20;
    table.resource_need = ResourceNeed::KernelsAndDecimator;
    table.asset_index = 0;
    nodes.push_back(table);
  }
  ModularProgram program = program_of(std::move(nodes));
  program.output_cells = 8;
  program.input_cells = 6;
  program.document.voice.envelope.attack_ms = 12.0f;
  program.document.voice.gain = 9.0f;
  program.envelope = program.document.voice.sanitized();  // the gain at 4
  return program;
}

// What building one pool of voices over an instrument's rows and resources
// allocates, as the instrument builds its own.
testing::AudioPathCounts voice_set_counts(const ModularInstrument& instrument, const StorageRecipe& recipe) {
  testing::AudioPathCounter counter;
  std::vector<ModularVoice> voices;
  voices.reserve(recipe.plan.voice_count);
  for (std::uint64_t i = 0; i < recipe.plan.voice_count; ++i)
    voices.push_back(ModularVoice::make(instrument.program_handle().clone(), i, instrument.effective_values(),
                                        instrument.resources(), recipe, 48000.0f));
  const VoicePool<ModularVoice> pool(VoiceStoragePlan{recipe.plan.voice_count}, std::move(voices), false);
  return counter.counts();
}

TEST(ModularInstrument, PoolHoldsExactlyTheRecipeWhileInstrumentAndTwinLive) {
  struct Case {
    bool staged;
    bool forced;
  };
  // A program that forces staging (a Moment20 wavetable) has no voices in
  // this build; its plan is covered by the storage plan tests.
  for (const Case c : {Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "staged " << c.staged << " forced " << c.forced);
    const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
    const SharedProgram program = SharedProgram::make(instrument_program(c.forced), std::nullopt);
    const StorageRecipe recipe = *StorageRecipe::build(*program, 3, c.staged, 48000.0f);
    const bool staged = c.staged || c.forced;
    std::optional<ModularInstrument> instrument;
    testing::AudioPathCounts counts;
    {
      // The assembly alone: the recipe's planning makes short-lived views.
      auto total = budget.reserve(recipe.grand_total.bytes, recipe.grand_total.allocations);
      ASSERT_TRUE(total.has_value());
      testing::AudioPathCounter counter;
      instrument.emplace(ModularInstrument::assemble_resources(program, recipe, c.staged, std::move(*total)));
      counts = counter.counts();
    }
    // Everything the recipe counts is made; the voice sets (the owner's, and
    // the twin's when staged) are measured apart, since the voices size their
    // own arrays. The decimator tables' program also builds the kernel
    // companion, whose design reads one temporary kernel vector.
    const testing::AudioPathCounts voice_set = voice_set_counts(*instrument, recipe);
    const std::uint64_t voice_sets = staged ? 2 : 1;
    const std::uint64_t scratch = c.forced ? 1 : 0;
    EXPECT_EQ(counts.allocations - counts.frees - voice_sets * (voice_set.allocations - voice_set.frees),
              recipe.grand_total.allocations - voice_sets * recipe.plan.voice_set.allocations);
    EXPECT_EQ(counts.allocations - voice_sets * voice_set.allocations,
              recipe.grand_total.allocations - voice_sets * recipe.plan.voice_set.allocations + scratch);
    EXPECT_EQ(counts.allocated_bytes - voice_sets * voice_set.allocated_bytes,
              recipe.grand_total.bytes - voice_sets * recipe.plan.voice_set.bytes +
                  scratch * filter::lowpass_kernel_shape().second);
    EXPECT_EQ(instrument->reservation()->size(), recipe.mutable_part);
    EXPECT_FALSE(instrument->staged_reservation().has_value());
    EXPECT_EQ(budget.reserved(), recipe.grand_total);
    ASSERT_EQ(instrument->staged() != nullptr, staged);
    if (staged) {
      const ModularInstrument& twin = instrument->staged()->twin;
      EXPECT_EQ(twin.resources().identity.block(), instrument->resources().identity.block());
      EXPECT_FALSE(twin.reservation().has_value());
      // The test's, the instrument's and the twin's handles, and one per voice.
      EXPECT_EQ(program.strong_count(), 3u + 2 * 3);
    } else {
      EXPECT_EQ(program.strong_count(), 2u + 3);
    }
    instrument.reset();
    EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
    EXPECT_EQ(program.strong_count(), 1u);

    // The budgeted path reserves the same grand total in one request.
    auto built = ModularInstrument::build_in_pool(program.clone(), 3, budget, c.staged, 48000.0f);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->reservation()->size(), recipe.mutable_part);
    EXPECT_EQ(budget.reserved(), recipe.grand_total);
  }
}

TEST(ModularInstrument, RefusalsAndRecipeErrorsAreReturned) {
  const SharedProgram program = SharedProgram::make(instrument_program(false), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*program, 1, false, 48000.0f);
  const dsp::SynthesisMemoryBudget small({recipe.grand_total.bytes - 1, 1u << 20});
  const auto refused = ModularInstrument::build_in_pool(program.clone(), 1, small, false, 48000.0f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().is_layout());
  EXPECT_EQ(small.reserved(), dsp::StorageSize{});

  std::vector<CompiledNode> nodes(129, node_of(NodeKind::plain(NodeKindTag::Output)));
  const SharedProgram wide = SharedProgram::make(program_of(std::move(nodes)), std::nullopt);
  const auto shape = ModularInstrument::build_in_pool(wide.clone(), 1, small, false, 48000.0f);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error(), (dsp::SynthesisStorageError{dsp::StorageLayoutError::InvalidShape}));
  EXPECT_EQ(wide.strong_count(), 1u);  // the handle passed in is given back
  EXPECT_DEATH((void)ModularInstrument::build(wide.clone(), 1, 48000.0f),
               "validated modular graph has an addressable storage recipe");
}

TEST(ModularInstrument, AssemblySetsTheStartingState) {
  struct Case {
    float rate;
    double transport_rate;
  };
  for (const Case c : {Case{44100.4f, 44100.0}, Case{std::numeric_limits<float>::quiet_NaN(), 48000.0},
                       Case{500.0f, 8000.0}}) {
    ModularProgram p = instrument_program(false);
    p.macro_precision = GraphPrecision::Binary64;
    p.macro_selections = {{2, ParameterValue::f64(0.25)}};
    p.document.tuning_controls.reference_hz = 432.0;
    const ModularInstrument instrument =
        ModularInstrument::build(SharedProgram::make(std::move(p), std::nullopt), 2, c.rate);
    EXPECT_EQ(instrument.transport(), (ModularTransport{0, 0.0, 120.0, c.transport_rate, true}));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(instrument.sample_rate()), std::bit_cast<std::uint32_t>(c.rate));
    EXPECT_TRUE(instrument.has_musical_clock());
    EXPECT_EQ(instrument.macros().precision, Precision::Binary64);
    EXPECT_EQ(instrument.macros().values[2].wide(), 0.25);
    EXPECT_EQ(instrument.envelope_settings().attack_ms, 12.0f);
    EXPECT_EQ(instrument.envelope_settings().voice_gain, 4.0f);
    EXPECT_EQ(instrument.tuning(), (SampleTuning{1, 432.0, 0.0f, 0.0f}));
    EXPECT_EQ(instrument.controls(), ControlQuad{});
    EXPECT_EQ(instrument.voice_count(), 2u);
    EXPECT_EQ(instrument.resources().internal_rate, static_cast<float>(c.transport_rate));
  }
}

TEST(ModularInstrument, AdmittedStagedStorageIsPaidByItsOwnReservation) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  const SharedProgram program = SharedProgram::make(instrument_program(false), std::nullopt);
  const StorageRecipe recipe = *StorageRecipe::build(*program, 2, false, 48000.0f);
  ModularInstrument instrument = *ModularInstrument::build_in_pool(program.clone(), 2, budget, false, 48000.0f);
  ASSERT_EQ(instrument.staged(), nullptr);
  EXPECT_EQ(instrument.admit_staged_storage(), std::nullopt);
  ASSERT_NE(instrument.staged(), nullptr);
  EXPECT_EQ(instrument.staged_reservation()->size(), recipe.plan.staged);
  EXPECT_EQ(instrument.staged_reservation()->budget_identity(), budget.identity());
  EXPECT_EQ(budget.reserved().bytes, recipe.grand_total.bytes + recipe.plan.staged.bytes);
  const StagedStorage* first = instrument.staged();
  EXPECT_EQ(instrument.admit_staged_storage(), std::nullopt);  // already there: nothing changes
  EXPECT_EQ(instrument.staged(), first);
  EXPECT_TRUE(first->silent);
  EXPECT_EQ(first->last_outcome.status, 2u);
  EXPECT_EQ(first->block_transport, instrument.transport());

  // A budget without room for the staged amount refuses and changes nothing.
  const dsp::SynthesisMemoryBudget tight({recipe.grand_total.bytes, 1u << 20});
  ModularInstrument held = *ModularInstrument::build_in_pool(program.clone(), 2, tight, false, 48000.0f);
  const auto error = held.admit_staged_storage();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->is_layout());
  EXPECT_EQ(held.staged(), nullptr);
  EXPECT_EQ(tight.reserved(), recipe.grand_total);

  // Without a budget the staged storage is unaccounted.
  ModularInstrument plain = ModularInstrument::build(program.clone(), 2, 48000.0f);
  EXPECT_EQ(plain.admit_staged_storage(), std::nullopt);
  EXPECT_NE(plain.staged(), nullptr);
  EXPECT_FALSE(plain.staged_reservation().has_value());
}

TEST(ModularInstrument, TwinsCopyStateOnlyOverTheOwnersResources) {
  const SharedProgram program = SharedProgram::make(instrument_program(false), std::nullopt);
  const ModularInstrument owner = ModularInstrument::build(program.clone(), 2, 48000.0f);
  const StorageRecipe recipe = *StorageRecipe::build(*program, 2, false, 48000.0f);
  ModularInstrument twin = ModularInstrument::cold_twin(owner, recipe);
  EXPECT_TRUE(ModularInstrument::copy_state_from(twin, owner));
  EXPECT_EQ(twin.parameter_values().rows.size(), owner.parameter_values().rows.size());
  EXPECT_NE(twin.parameter_values().rows[0].binary32.data(), owner.parameter_values().rows[0].binary32.data());
  EXPECT_EQ(twin.resources().identity.strong_count(), 2u + 2 * 2);  // both bundles and their voices

  // Another build of the same program has its own resources.
  ModularInstrument other = ModularInstrument::build(program.clone(), 2, 48000.0f);
  EXPECT_FALSE(ModularInstrument::copy_state_from(other, owner));
  // So has an instrument at another rate, or of another program.
  ModularInstrument faster = ModularInstrument::build(program.clone(), 2, 96000.0f);
  EXPECT_FALSE(ModularInstrument::copy_state_from(faster, owner));
  const SharedProgram again = SharedProgram::make(instrument_program(false), std::nullopt);
  ModularInstrument stranger = ModularInstrument::build(again.clone(), 2, 48000.0f);
  EXPECT_FALSE(ModularInstrument::copy_state_from(stranger, owner));

  const StorageRecipe short_recipe =
      *StorageRecipe::build(program_of({node_of(NodeKind::plain(NodeKindTag::Output))}), 2, false, 48000.0f);
  EXPECT_DEATH((void)ModularInstrument::cold_twin(owner, short_recipe), "admitted rows of the cold twin");
}

}  // namespace
}  // namespace corvina::synth
