// The shared program handle, host error texts, parameter matrices, smoother
// storage and node storage requirements.
#include <gtest/gtest.h>

#include <functional>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/modular/host/host_errors.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/runtime/smoother_storage.hpp"
#include "synth/modular/storage/node_requirement.hpp"
#include "synth/modular/storage/parameter_rows.hpp"

namespace corvina::synth {

// Writes the strong count straight into the shared block, so a test can stand next to the count
// limit without making that many clones.
struct SharedProbe {
  template <class T>
  static void set_count(const Shared<T>& handle, std::uint64_t count) {
    // This store bypasses clone and release. Before the handles are destroyed the caller must put
    // back the number of live handles, or the last release will not be the one that reaches zero.
    handle.block_->strong_count.store(count);
  }
};

namespace {

using test::node_of;
using test::program_of;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Room for 2^30 bytes in 2^20 allocations, far more than these tests ask for, so they can
// dereference the result of reserve directly.
dsp::SynthesisMemoryBudget big_budget() { return dsp::SynthesisMemoryBudget({1u << 30, 1u << 20}); }

// ---------------------------------------------------------------- program handle

TEST(ModularProgramHandle, OnlyTheLastReleaseDestroysTheProgram) {
  // A counted handle that serves as a witness: its count is 2 while the program holds the clone
  // and drops to 1 once the program has been destroyed.
  const dsp::EmptyBacking source = dsp::EmptyBacking::new_empty(std::nullopt);
  ModularProgram program;
  program.resources.prepared_sources.push_back(source.clone());
  // The program is moved in, so the clone inside it changes owner without changing the source's
  // count.
  SharedProgram first = SharedProgram::make(std::move(program), std::nullopt);
  SharedProgram second = first.clone();
  EXPECT_EQ(first.strong_count(), 2u);
  EXPECT_EQ(source.strong_count(), 2u);
  second.release();
  EXPECT_EQ(first.strong_count(), 1u);
  EXPECT_EQ(source.strong_count(), 2u);  // nothing destroyed yet
  first.release();
  EXPECT_EQ(source.strong_count(), 1u);  // the program gave its handle back once
  first.release();                       // an empty handle releases nothing
  EXPECT_EQ(source.strong_count(), 1u);
}

// The block-free observer is a plain function pointer and can capture nothing, so the budget to
// read and the value read from it pass through these globals.
const dsp::SynthesisMemoryBudget* watched_budget = nullptr;
dsp::StorageSize reserved_at_block_free{};
void record_budget(const void*) { reserved_at_block_free = watched_budget->reserved(); }

// The contents hold 5000 bytes in 7 allocations and the block adds its own layout with one more,
// which makes 8. The observer samples the budget during release, when only the block's share may
// still be reserved, and the test reads it again afterwards, when nothing may be.
TEST(ModularProgramHandle, CreditsTheContentsBeforeTheBlockIsFreedAndTheBlockAfter) {
  const dsp::SynthesisMemoryBudget budget = big_budget();
  ModularProgram program;
  program.reservation = *budget.reserve(5000, 7);
  // The block's reservation has to match block_layout exactly; any other size is fatal, as the
  // death test below shows.
  SharedProgram handle = SharedProgram::make(std::move(program), *budget.reserve(
      SharedProgram::block_layout.bytes, SharedProgram::block_layout.allocations));
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{5000 + SharedProgram::block_layout.bytes, 8}));
  watched_budget = &budget;
  detail::block_free_observer = record_budget;
  handle.release();
  // Cleared while the budget is still alive. A block freed later would otherwise call
  // record_budget with a pointer to a budget that has gone out of scope.
  detail::block_free_observer = nullptr;
  EXPECT_EQ(reserved_at_block_free, SharedProgram::block_layout);  // contents already back
  EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
}

TEST(ModularProgramHandle, WithoutABudgetTheBlockIsTheOnlyAllocation) {
  // Built before the counter starts, so nothing the program allocates for itself is counted.
  ModularProgram program;
  testing::AudioPathCounter counter;
  {
    // The inner scope destroys both handles before the counts are read. The clone only raises the
    // count inside the block, so two handles still mean one allocation and one free.
    SharedProgram handle = SharedProgram::make(std::move(program), std::nullopt);
    SharedProgram twin = handle.clone();
    EXPECT_FALSE(handle->reservation.has_value());
  }
  EXPECT_EQ(counter.counts().allocations, 1u);
  EXPECT_EQ(counter.counts().allocated_bytes, SharedProgram::block_layout.bytes);
  EXPECT_EQ(counter.counts().frees, 1u);
}

// EXPECT_DEATH runs its statement in a child process, so the count in this process is still what
// set_count stored and the next step can build on it.
TEST(ModularProgramHandleDeathTest, FatalTexts) {
  SharedProgram handle = SharedProgram::make(ModularProgram{}, std::nullopt);
  SharedProbe::set_count(handle, dsp::detail::kMaxStrongCount);
  EXPECT_DEATH((void)handle.clone(), "shared strong-reference count overflow");
  SharedProbe::set_count(handle, dsp::detail::kMaxStrongCount - 1);
  SharedProgram last = handle.clone();  // reaching 2^63 - 1 is allowed
  // Two handles are alive here, handle and last. Setting the count to 2 lets their destructors
  // bring it to zero and free the block.
  SharedProbe::set_count(handle, 2);
  const dsp::SynthesisMemoryBudget budget = big_budget();
  // One allocation is the right number, but 8 bytes is not the size of the block, so the
  // reservation is rejected.
  EXPECT_DEATH(SharedProgram::make(ModularProgram{}, *budget.reserve(8, 1)),
               "shared block must consume its exact reserved layout");
}

TEST(ModularHostErrors, DebugForms) {
  // The initialiser gives limits, retained and required in that order, while the text prints
  // required first. Using different numbers in each pair shows a swapped field at once.
  const dsp::StorageLimitExceeded limit{{100, 2}, {40, 1}, {70, 3}};
  EXPECT_EQ(debug_form(dsp::SynthesisStorageError{limit}),
            "LimitExceeded { required: StorageSize { bytes: 70, allocations: 3 }, retained: StorageSize { bytes: 40, "
            "allocations: 1 }, limits: ResourceLimits { maximum_bytes: 100, maximum_allocations: 2 } }");
  EXPECT_EQ(debug_form(dsp::SynthesisStorageError{dsp::StorageLayoutError::CapacityOverflow}),
            "Layout(CapacityOverflow)");
  EXPECT_EQ(debug_form(WavetableId{7}), "WavetableId(7)");
  EXPECT_EQ(debug_form(Incompatible{}), "Incompatible");
  EXPECT_EQ(debug_text(GraphPrecision::LegacyF32), "LegacyF32");
  EXPECT_EQ(debug_text(GraphPrecision::Binary64), "Binary64");
}

// ---------------------------------------------------------------- parameter matrices

MatrixRows rows_for(const ModularProgram& program) {
  // Entries past the last node stay zeroed and so count as absent rows, which the matrix builder
  // refuses if it is asked for them.
  MatrixRows rows{};
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    const Precision p =
        program.parameter_precision == GraphPrecision::Binary64 ? Precision::Binary64 : Precision::Binary32;
    const std::uint64_t n = program.nodes[i].kind.parameter_catalog().size();
    // Presence, precision, value count and byte size. A filter has 3 parameters, so its row takes
    // 3 * 4 = 12 bytes in binary32 and 3 * 8 = 24 in binary64. The byte size must follow from the
    // count, because the allocation test relies on the two agreeing.
    rows[i] = {true, p, n, n * (p == Precision::Binary64 ? 8 : 4)};
  }
  return rows;
}

// Admission sanitises the values a node carries: one above its range is clamped to the limit and a
// NaN becomes the parameter's default. The allocation totals must then equal what the row plan
// promised.
TEST(ModularParameterMatrix, AdmittedRowsClampAndAllocateExactlyThePlannedTerms) {
  CompiledNode osc = node_of(NodeKind::oscillator(OscillatorWaveform::Saw), 1);
  osc.values.binary32[0] = 100.0f;                                        // ratio above 64
  osc.values.binary32[3] = std::numeric_limits<float>::quiet_NaN();      // level → default 1
  const ModularProgram program =
      program_of({osc, node_of(NodeKind::plain(NodeKindTag::Performance), 2),
                  node_of(NodeKind::plain(NodeKindTag::Filter), 3)});
  // The plan and the program are both complete before the counter starts, so the counter sees the
  // matrix alone.
  const MatrixRows rows = rows_for(program);
  testing::AudioPathCounter counter;
  const ParameterMatrix admitted = ParameterMatrix::admitted_rows(3, rows, program, 48000.0f);
  const auto counts = counter.counts();
  EXPECT_EQ(admitted.rows[0].binary32[0], 64.0f);
  EXPECT_EQ(admitted.rows[0].binary32[3], 1.0f);
  EXPECT_TRUE(admitted.rows[1].binary32.empty());
  // One row array, one allocation per non-empty row (the performance row is empty).
  EXPECT_EQ(counts.allocations, 3u);
  // Three row headers, then 7 oscillator values and 3 filter values of 4 bytes each: 28 + 12 = 40
  // bytes of values.
  EXPECT_EQ(counts.allocated_bytes, 3 * ParameterMatrix::kRowHeaderBytes + 7 * 4 + 3 * 4);
}

TEST(ModularParameterMatrix, Binary64RowsWidenAndEffectiveRowsAddTheMacros) {
  // The node keeps binary32 values although the program asks for binary64 parameters, so admission
  // has to widen each value.
  CompiledNode filter = node_of(NodeKind::plain(NodeKindTag::Filter), 4);  // binary32 values, binary64 rows
  ModularProgram program = program_of({filter}, GraphPrecision::Binary64);
  program.mapping_precision = GraphPrecision::Binary64;
  // Macro 2 drives parameter 0 of node 0 with a depth of 100. At a macro value of 0.5 this adds
  // 100 * 0.5 = 50.
  program.macros.push_back({2, {{ParameterValue::f64(100.0), 0, 0}}});
  program.finish();
  const MatrixRows rows = rows_for(program);
  const ParameterMatrix admitted = ParameterMatrix::admitted_rows(1, rows, program, 48000.0f);
  ASSERT_EQ(admitted.rows[0].precision, Precision::Binary64);
  // The expected value is the double nearest to nothing but 0.2f itself, about 0.20000000298, and
  // not the double 0.2.
  EXPECT_EQ(admitted.rows[0].binary64[1], static_cast<double>(0.2f));  // widened exactly
  MacroValues macros{Precision::Binary64, {}};
  // Every slot gets a binary64 zero first, so slot 2 alone contributes to the effective row.
  for (auto& v : macros.values) v = ParameterValue::f64(0.0);
  macros.values[2] = ParameterValue::f64(0.5);
  const ParameterMatrix effective = ParameterMatrix::effective_rows(1, rows, program, admitted, macros, 48000.0f);
  // The admitted value 1200 plus the macro's 50. Parameter 1 has no macro and must come through
  // unchanged, which the next check confirms.
  EXPECT_EQ(effective.rows[0].binary64[0], 1200.0 + 50.0);
  EXPECT_EQ(effective.rows[0].binary64[1], admitted.rows[0].binary64[1]);
  const ParameterMatrix copy = ParameterMatrix::copy_rows(1, rows, effective);
  EXPECT_EQ(copy.rows[0].binary64, effective.rows[0].binary64);
}

// Each case breaks one agreement between plan, program and values and leaves the others intact, so
// the matched text identifies the check that stopped it.
TEST(ModularParameterMatrixDeathTest, PlanMismatchesAreFatal) {
  const ModularProgram program = program_of({node_of(NodeKind::plain(NodeKindTag::Filter))});
  MatrixRows rows = rows_for(program);
  const ParameterMatrix admitted = ParameterMatrix::admitted_rows(1, rows, program, 48000.0f);
  // A zeroed plan has no row for node 0, although the program has that node.
  MatrixRows absent{};
  EXPECT_DEATH(ParameterMatrix::admitted_rows(1, absent, program, 48000.0f), "compiled matrix row");
  MatrixRows longer = rows;
  // The admitted filter row holds 3 values, so a plan for 4 cannot be copied from it.
  longer[0].count = 4;
  EXPECT_DEATH(ParameterMatrix::copy_rows(1, longer, admitted), "copied parameter row length");
  MatrixRows wide = rows;
  // The count still matches here and only the precision differs. Copying does not convert between
  // widths.
  wide[0].precision = Precision::Binary64;
  EXPECT_DEATH(ParameterMatrix::copy_rows(1, wide, admitted), "keeps its planned precision");
  CompiledNode short_node = node_of(NodeKind::plain(NodeKindTag::Filter));
  // Leaves 2 values where the catalogue, and so the plan in rows, has 3.
  short_node.values.binary32.pop_back();
  const ModularProgram short_values = program_of({short_node});
  EXPECT_DEATH(ParameterMatrix::admitted_rows(1, rows, short_values, 48000.0f), "parameter row");
  EXPECT_DEATH(parameter_values::collect_f32(4, admitted.rows[0]), "parameter values");
  // Binary64 values in a program whose parameters are binary32. Widening is accepted, as the test
  // above shows, but narrowing is fatal.
  ModularProgram narrow = program_of({node_of(NodeKind::plain(NodeKindTag::Filter), 1, Precision::Binary64)});
  EXPECT_DEATH(ParameterMatrix::admitted_rows(1, rows, narrow, 48000.0f), "binary32 values only");
  narrow.macro_selections.push_back({1, ParameterValue::f64(0.5)});
  EXPECT_DEATH(build_macro_values(narrow), "assertion failed: matches!\\(value, MappingValue::Binary32\\(_\\)\\)");
  // Replaces the selection with one of the accepted kind, so that the slot number 8 is what ends
  // the run and not the precision.
  narrow.macro_selections = {{8, ParameterValue::f32(0.5f)}};
  EXPECT_DEATH(build_macro_values(narrow), "macro slot");
}

TEST(ModularParameterMatrix, MacroValuesTakeTheLastSelectionOfASlot) {
  ModularProgram program;
  program.macro_precision = GraphPrecision::Binary64;
  // Both selections name slot 3 and the later one wins, so the result is 0.75. The first is
  // binary32, which a binary64 program accepts, and slots without a selection still come out as
  // binary64 values.
  program.macro_selections = {{3, ParameterValue::f32(0.25f)}, {3, ParameterValue::f64(0.75)}};
  const MacroValues values = build_macro_values(program);
  EXPECT_EQ(values.precision, Precision::Binary64);
  EXPECT_EQ(values.values[3].binary64, 0.75);
  EXPECT_TRUE(values.values[0].is_binary64());
}

TEST(ModularParameterSeeds, SeedFormsAndSegments) {
  // Range, default and then smoothing time in milliseconds. The first parameter has a time of 0
  // and so a coefficient of 1, while 5 ms at 48000 Hz is 240 samples and gives 1 - exp(-1/240).
  const ParameterSpec specs[] = {
      {"a", 0, 1, 0, 0.0f, {}, ParameterUnit::kPlain, 0},
      {"b", 0, 1, 0, 5.0f, {}, ParameterUnit::kPlain, 0},
      {"c", 0, 1, 0, 5.0f, {}, ParameterUnit::kPlain, 0},
      {"d", 0, 1, 0, 5.0f, {}, ParameterUnit::kPlain, 0},
  };
  // One ordinary value, then a NaN, a value above the binary32 maximum of about 3.4e38 and one
  // just below it. The scaled layout replaces the middle two with the default 0 and keeps the
  // others.
  const ParameterRow row{Precision::Binary64, {}, {0.5, kNaN, 1e39, 3e38}};
  const auto s32 = SmootherSeeds::binary32(4, row, specs, 48000.0f);
  const auto s64 = SmootherSeeds::binary64(4, row, specs, 48000.0f);
  const auto sdd = SmootherSeeds::scaled_double_double(4, row, specs, 48000.0f);
  EXPECT_EQ(s32[0].coefficient, 1.0f);
  EXPECT_EQ(s64[0].coefficient, 1.0);
  EXPECT_EQ(sdd[0].coefficient, 1.0);
  EXPECT_EQ(s32[1].coefficient, 1.0f - std::exp(-1.0f / 240.0f));
  EXPECT_EQ(sdd[1].target, 0.0);  // NaN
  EXPECT_EQ(sdd[2].target, 0.0);  // above the binary32 range
  EXPECT_EQ(sdd[3].target, 3e38);
  // The scaled layout stores its state multiplied by 2^512. Scaling by a power of two is exact
  // here, so the low word starts at zero.
  EXPECT_EQ(sdd[3].high, 3e38 * 0x1p512);
  EXPECT_EQ(sdd[3].low, 0.0);

  // Of 100 parameters the first 64 belong to the separate first word, which leaves 36 bits to set
  // in the one extra word.
  const std::vector<std::uint64_t> words = DirtyWords::all_set(1, 100);
  EXPECT_EQ(words, (std::vector<std::uint64_t>{(std::uint64_t{1} << 36) - 1}));

  // Ten leading controls, then three per segment: duration, level and curvature. Segment 0 starts
  // at index 10 and segment 1 at index 13.
  std::vector<float> controls(10 + 3 * 2, 0.0f);
  controls[10] = std::numeric_limits<float>::quiet_NaN();
  controls[12] = -20.0f;
  controls[13] = 90000.0f;
  controls[14] = 2e6f;
  const auto segments = mseg_node::collect_clamped_segments(2, controls);
  // The NaN duration becomes the default 100 and the curvature -20 stops at -8. In the next
  // segment 90000 stops at 60000 and 2e6 at 1e6.
  EXPECT_EQ(segments[0], (FunctionSegment<float>{100.0f, 0.0f, -8.0f}));
  EXPECT_EQ(segments[1], (FunctionSegment<float>{60000.0f, 1e6f, 0.0f}));
  // The same controls widened to binary64 go through the other collector and must give the same
  // first segment.
  ParameterRow wide{Precision::Binary64, {}, std::vector<double>(controls.begin(), controls.end())};
  const auto wide_segments = function_segments::collect_clamped(2, wide);
  EXPECT_EQ(wide_segments[0], (FunctionSegment<double>{100.0, 0.0, -8.0}));
}

// ---------------------------------------------------------------- smoother storage

struct SmootherFixture {
  // The order of these members matters: storage is built from specs and row, and dirty refers to
  // first and summary, so each must be declared after what it uses.
  std::vector<ParameterSpec> specs;
  ParameterRow row;
  SmootherStorage storage;
  std::vector<std::uint64_t> words;
  std::uint64_t first = 0, summary = 0;
  // Holds references to this object's own first and summary. A copy of the fixture would still
  // refer to the original's words, so fixtures are used in place.
  DirtySet dirty{first, {}, summary};

  // Only the binary32 layout gets a binary32 row; both other layouts start from binary64 values.
  // The first 64 parameters need no extra word, so n = 65 gives (65 + 63) / 64 - 1 = 1 word.
  SmootherFixture(SmootherLayout layout, std::size_t n, float smoothing_ms, double value)
      : specs(n, ParameterSpec{"p", -1e30f, 1e30f, 0, smoothing_ms, {}, ParameterUnit::kPlain, 0}),
        row(layout == SmootherLayout::Binary32
                ? ParameterRow{Precision::Binary32, std::vector<float>(n, static_cast<float>(value)), {}}
                : ParameterRow{Precision::Binary64, {}, std::vector<double>(n, value)}),
        storage(SmootherStorage::make(specs, row, layout, n, 48000.0f)),
        words(n > 64 ? (n + 63) / 64 - 1 : 0) {
    // A view of the vector's storage, so words must not be resized after this.
    dirty.words = words;
  }
  // set_target is given no DirtySet and cannot mark anything, so a test calls this as well. Index
  // 64 sets bit 0 of words[0] and also bit 0 of summary, and the two must agree because advance
  // finds the extra words through summary.
  void mark(std::size_t i) {
    if (i < 64) {
      first |= std::uint64_t{1} << i;
    } else {
      words[(i - 64) / 64] |= std::uint64_t{1} << ((i - 64) % 64);
      summary |= std::uint64_t{1} << ((i - 64) / 64);
    }
  }
};

TEST(ModularSmootherStorage, Binary32AtZeroMillisecondsLandsThenSettles) {
  SmootherFixture f(SmootherLayout::Binary32, 1, 0.0f, 3.0);
  std::vector<float> out(1);
  // Floats between 2^24 and 2^25 are 2 apart, so this target is representable but odd sums near it
  // are not.
  f.storage.set_target(0, ParameterValue::f32(32706506.0f));
  f.mark(0);
  f.storage.advance_f32(out, f.dirty);
  // 32706506 - 3 = 32706503 lies halfway between two floats and goes to the even one, 32706504.
  // Adding 3 gives 32706507, again halfway, which goes to 32706508.
  EXPECT_EQ(out[0], 32706508.0f);  // (target - 3) rounds, then + 3 rounds again
  EXPECT_EQ(f.dirty.first, 1u);
  f.storage.advance_f32(out, f.dirty);
  // The second step starts from 32706508, where the difference of -2 is exact, so it lands on the
  // target. The bit stays set until a further call finds nothing left to do.
  EXPECT_EQ(out[0], 32706506.0f);
  EXPECT_EQ(f.dirty.first, 1u);
  f.storage.advance_f32(out, f.dirty);
  EXPECT_EQ(f.dirty.first, 0u);
}

// With a start of 0 the step 0 + (0.3 - 0) * 1 is exact, so the first call reaches the target. The
// dirty bit still lasts one call longer.
TEST(ModularSmootherStorage, Binary64WithCoefficientOneJumpsAndSettlesNext) {
  SmootherFixture f(SmootherLayout::Binary64, 1, 0.0f, 0.0);
  std::vector<double> out(1);
  f.storage.set_target(0, ParameterValue::f64(0.3));
  f.mark(0);
  f.storage.advance_f64(out, f.dirty);
  EXPECT_EQ(out[0], 0.3);
  EXPECT_EQ(f.dirty.first, 1u);
  f.storage.advance_f64(out, f.dirty);
  EXPECT_EQ(f.dirty.first, 0u);
}

// Each smoother starts at 1.0, so a refused target shows as 1.0. The binary64 layout refuses only
// values that are not finite; the scaled layout also refuses those beyond the binary32 range,
// hence the two outcomes for 1e39.
TEST(ModularSmootherStorage, TargetsOutsideALayoutAreIgnored) {
  const struct {
    SmootherLayout layout;
    double value;
    double expected_target;
  } cases[] = {
      {SmootherLayout::Binary64, kInf, 1.0},  {SmootherLayout::Binary64, kNaN, 1.0},
      {SmootherLayout::Binary64, 1e39, 1e39}, {SmootherLayout::ScaledDoubleDouble, kInf, 1.0},
      {SmootherLayout::ScaledDoubleDouble, kNaN, 1.0}, {SmootherLayout::ScaledDoubleDouble, 1e39, 1.0},
      {SmootherLayout::ScaledDoubleDouble, -3e38, -3e38},
  };
  for (const auto& c : cases) {
    SmootherFixture f(c.layout, 1, 0.0f, 1.0);
    // set_target returns the value it was handed even when it ignores it as a target. NaN never
    // equals itself, so for NaN the comparison must come out false.
    EXPECT_EQ(f.storage.set_target(0, ParameterValue::f64(c.value)) == c.value, !std::isnan(c.value));
    const double target =
        c.layout == SmootherLayout::Binary64 ? f.storage.binary64()[0].target : f.storage.scaled()[0].target;
    EXPECT_EQ(target, c.expected_target) << c.value;
  }
  SmootherFixture f32(SmootherLayout::Binary32, 1, 0.0f, 1.0);
  f32.storage.set_target(0, ParameterValue::f32(std::numeric_limits<float>::infinity()));
  f32.storage.set_target(0, ParameterValue::f32(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(f32.storage.binary32()[0].target, 1.0f);
}

// Adds the two words and removes the 2^512 scale in binary128, leaving the rounding to binary64 to
// the final cast. Rounding to 53 bits first and again at the subnormal step could give a different
// result.
double exact_scaled_output(const ScaledSmoother& s) {
  const __float128 v = static_cast<__float128>(s.high) + static_cast<__float128>(s.low);
  return static_cast<double>(v * static_cast<__float128>(0x1p-512));
}

TEST(ModularSmootherStorage, ScaledLayoutRoundsSubnormalsCorrectlyAndEndsExactlyAtZero) {
  // Scaled by 2^512 the state starts near 1.3e-146, so it stays a normal number while the output
  // passes through the subnormal range.
  SmootherFixture f(SmootherLayout::ScaledDoubleDouble, 1, 0.02f, 1e-300);  // τ = 0.96 samples
  std::vector<double> out(1);
  f.storage.set_target(0, ParameterValue::f64(0.0));
  f.mark(0);
  int subnormal_outputs = 0;
  int steps = 0;
  // The step limit ends the loop even if the smoother never settles, and the check on the dirty
  // bit after the loop then reports it.
  for (; f.dirty.first != 0 && steps < 5000; ++steps) {
    f.storage.advance_f64(out, f.dirty);
    const ScaledSmoother& s = f.storage.scaled()[0];
    // Comparing bit patterns also distinguishes -0.0 from 0.0, which a comparison of values would
    // not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out[0]), std::bit_cast<std::uint64_t>(exact_scaled_output(s)))
        << "step " << steps;
    if (out[0] != 0.0 && std::fpclassify(out[0]) == FP_SUBNORMAL) ++subnormal_outputs;
  }
  EXPECT_EQ(f.dirty.first, 0u);
  // About 0.353 of the distance remains after each step, so the fall from 2.2e-308 to the smallest
  // subnormal takes some 34 steps, well over the 10 asked for.
  EXPECT_GT(subnormal_outputs, 10);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(f.storage.scaled()[0].high, 0.0);
  EXPECT_EQ(f.storage.scaled()[0].low, 0.0);
}

TEST(ModularSmootherStorage, ScaledLayoutReachesAnExactTarget) {
  // The state keeps converging below binary64 precision until it stops
  // changing; only then does it take the exact target.
  SmootherFixture f(SmootherLayout::ScaledDoubleDouble, 1, 0.5f, 0.1);
  std::vector<double> out(1);
  std::vector<float> mirror(1);
  f.storage.set_target(0, ParameterValue::f64(0.7));
  f.mark(0);
  int steps = 0;
  for (; f.dirty.first != 0 && steps < 1000000; ++steps) f.storage.advance_f64(out, f.dirty);
  EXPECT_LT(steps, 1000000);
  EXPECT_EQ(out[0], 0.7);
  // The stored state must be the scaled target itself, not merely a value that rounds to 0.7 on
  // output.
  EXPECT_EQ(f.storage.scaled()[0].high, 0.7 * 0x1p512);
  f.storage.set_target(0, ParameterValue::f64(-2.5));
  // Nothing is marked or advanced after the new target, so -2.5 can only come from the snap taking
  // the target directly.
  f.storage.snap_f32(mirror);
  EXPECT_EQ(mirror[0], -2.5f);
}

TEST(ModularSmootherStorage, SixtyFiveParametersUseOneSecondLevelWord) {
  SmootherFixture f(SmootherLayout::Binary64, 65, 0.0f, 0.0);
  ASSERT_EQ(f.words.size(), 1u);
  // Filled with -1 so that an output advance did not write can be told from one it wrote as 0.
  std::vector<double> out(65, -1.0);
  f.storage.set_target(64, ParameterValue::f64(2.0));
  f.mark(64);
  EXPECT_EQ(f.words[0], 1u);
  EXPECT_EQ(f.dirty.summary, 1u);
  // Covers both advance calls, the one that moves the value and the one that settles it and clears
  // both levels of bits. Neither may allocate.
  testing::AudioPathCounter counter;
  f.storage.advance_f64(out, f.dirty);
  EXPECT_EQ(out[64], 2.0);
  EXPECT_EQ(out[0], -1.0);  // clean smoothers are not visited
  f.storage.advance_f64(out, f.dirty);
  EXPECT_EQ(f.words[0], 0u);
  EXPECT_EQ(f.dirty.summary, 0u);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(ModularSmootherStorage, ConstructionAllocatesExactlyItsRequirement) {
  for (const SmootherLayout layout :
       {SmootherLayout::Binary32, SmootherLayout::Binary64, SmootherLayout::ScaledDoubleDouble}) {
    // The filter bank has 34 parameters, which is the count passed to make below.
    CompiledNode node = node_of(NodeKind::plain(NodeKindTag::FilterBank), 1,
                                layout == SmootherLayout::Binary32 ? Precision::Binary32 : Precision::Binary64);
    // Both wide layouts use binary64 parameters; this flag is what selects the scaled form over
    // the plain one.
    node.binary64_target = layout == SmootherLayout::ScaledDoubleDouble;
    const auto requirement = node_storage_requirement(node, layout != SmootherLayout::Binary32, 48000.0f);
    ASSERT_TRUE(requirement.has_value());
    ASSERT_EQ(requirement->parameters.smoother_layout, layout);
    // Copied before the counter starts, so the vectors of the row are not charged to the storage.
    ParameterRow row{node.values.precision, node.values.binary32, node.values.binary64};
    testing::AudioPathCounter counter;
    const SmootherStorage storage = SmootherStorage::make(node.kind.parameter_catalog(), row, layout, 34, 48000.0f);
    EXPECT_EQ(counter.counts().allocations, 1u);
    EXPECT_EQ(counter.counts().allocated_bytes, requirement->parameters.smoother_bytes);
  }
}

// Storages of every layout and one of a different length, so each kind of mismatch can be provoked
// separately.
TEST(ModularSmootherStorageDeathTest, FatalTexts) {
  SmootherFixture narrow(SmootherLayout::Binary32, 2, 0.0f, 0.0);
  SmootherFixture wide(SmootherLayout::Binary64, 2, 0.0f, 0.0);
  SmootherFixture scaled(SmootherLayout::ScaledDoubleDouble, 2, 0.0f, 0.0);
  SmootherFixture longer(SmootherLayout::Binary64, 3, 0.0f, 0.0);
  EXPECT_DEATH(narrow.storage.set_target(0, ParameterValue::f64(1.0)),
               "assertion failed: matches!\\(value, ParameterValue::Binary32\\(_\\)\\)");
  EXPECT_DEATH(SmootherStorage::copy_checkpoint(wide.storage, narrow.storage),
               "internal error: entered unreachable code: checkpoint construction precision");
  EXPECT_DEATH(SmootherStorage::copy_checkpoint(wide.storage, scaled.storage),
               "internal error: entered unreachable code: checkpoint target precision");
  EXPECT_DEATH(SmootherStorage::copy_checkpoint(wide.storage, longer.storage), "does not match destination");
  // Row and count both say 3 while the catalogue has only 2 entries.
  EXPECT_DEATH(SmootherStorage::make(narrow.specs, longer.row, SmootherLayout::Binary64, 3, 48000.0f),
               "complete smoother catalog");
  EXPECT_DEATH(wide.storage.set_target(2, ParameterValue::f64(1.0)), "smoother target");
  std::vector<double> out(2);
  std::uint64_t none = 0, one = 1;
  // The summary claims that extra word 0 has marks, but the set has no extra words.
  DirtySet stray{none, {}, one};
  EXPECT_DEATH(wide.storage.advance_f64(out, stray), "dirty summary");
  // The matching case: a copy between equal layouts and lengths returns, even when source and
  // destination are the same storage.
  SmootherStorage::copy_checkpoint(scaled.storage, scaled.storage);
}

// ---------------------------------------------------------------- node requirements

TEST(ModularNodeRequirement, RefusedShapes) {
  // Gives -1 when the node is accepted and otherwise the number of the error, so one integer
  // comparison covers both outcomes.
  const auto shape_of = [](CompiledNode node, float rate = 48000.0f) {
    const auto r = node_storage_requirement(node, false, rate);
    return r ? -1 : static_cast<int>(r.error());
  };
  // Sets an asset so that kinds which need one are judged by their shape alone. The case without a
  // sample further down calls node_of directly for that reason.
  const auto kind_node = [](NodeKind kind) {
    CompiledNode node = node_of(kind);
    node.asset_index = 0;
    return node;
  };
  const int invalid = 0;
  // A setting of 20 is accepted at 48000 Hz, as the next test shows, so the rate is what fails
  // here. At 48000 Hz 19 and 1001 are refused while 1000 still passes.
  EXPECT_EQ(shape_of(kind_node(NodeKind::comb_resonator(20, CombResonatorMode::Feedback)), 7999.0f), invalid);
  EXPECT_EQ(shape_of(kind_node(NodeKind::comb_resonator(19, CombResonatorMode::Feedback))), invalid);
  EXPECT_EQ(shape_of(kind_node(NodeKind::comb_resonator(1001, CombResonatorMode::Feedback))), invalid);
  EXPECT_EQ(shape_of(kind_node(NodeKind::comb_resonator(1000, CombResonatorMode::Feedback))), -1);
  const NodeKind refused[] = {
      NodeKind::unison(OscillatorWaveform::Saw, 0),    NodeKind::unison(OscillatorWaveform::Saw, 17),
      NodeKind::counted(NodeKindTag::Additive, 0),     NodeKind::counted(NodeKindTag::Additive, 65),
      NodeKind::spectral_morph(0, 0, {}),              NodeKind::spectral_morph(65, 0, {}),
      NodeKind::function_generator(65, {}),            NodeKind::granular(0, 65),
  };
  for (const NodeKind& kind : refused) EXPECT_EQ(shape_of(kind_node(kind)), invalid) << kind.type_name();
  CompiledNode wavetable = kind_node(NodeKind::wavetable(0));
  // Source laws depend on the kind: a wavetable takes Moment20 and an FM operator takes
  // Reconstructed20, both built further below, but not the other way round.
  wavetable.source_law = PhaseSourceLaw::Reconstructed20;
  EXPECT_EQ(shape_of(wavetable), invalid);
  CompiledNode fm = kind_node(NodeKind::plain(NodeKindTag::FmOperator));
  fm.source_law = PhaseSourceLaw::Moment20;
  EXPECT_EQ(shape_of(fm), invalid);
  CompiledNode no_sample = node_of(NodeKind::granular(0, 8));
  EXPECT_EQ(shape_of(no_sample), invalid);
  CompiledNode target = node_of(NodeKind::plain(NodeKindTag::Filter));
  target.binary64_target = true;
  EXPECT_EQ(shape_of(target), invalid);  // binary32 parameters
}

TEST(ModularNodeRequirement, CombCapacityAndValueKinds) {
  const auto comb = node_storage_requirement(node_of(NodeKind::comb_resonator(20, CombResonatorMode::DecayPositive)),
                                             false, 48000.0f);
  ASSERT_TRUE(comb.has_value());
  EXPECT_EQ(comb->descriptor.runtime, NodeVariant::CombResonator);
  // 48000 / 20 = 2400, and the size is four above that. At 8 bytes each the 2404 entries make the
  // 19232 bytes of history.
  EXPECT_EQ(comb->descriptor.size, 2404u);
  EXPECT_EQ(comb->descriptor.history_bytes, 19232u);
  // The field is an integer that carries the bit pattern of the sample rate as a double, so it is
  // compared bit for bit.
  EXPECT_EQ(comb->descriptor.setting64, std::bit_cast<std::uint64_t>(48000.0));
  EXPECT_EQ(comb->descriptor.setting1, 1);
  EXPECT_EQ(comb->state_blocks, 1u);  // the history; the record lives in the row
  EXPECT_EQ(comb->state_bytes, 8u * 2404u);

  // A single wide hold needs no block of its own, while the bank of four below needs one, although
  // both run as the same variant.
  CompiledNode hold = node_of(NodeKind::plain(NodeKindTag::SampleHold));
  hold.binary64_signals = true;
  const auto wide_hold = node_storage_requirement(hold, false, 48000.0f);
  EXPECT_EQ(wide_hold->descriptor.runtime, NodeVariant::WideValue);
  EXPECT_EQ(wide_hold->state_blocks, 0u);
  CompiledNode bank = node_of(NodeKind::counted(NodeKindTag::SampleHoldBank, 4));
  bank.binary64_signals = true;
  const auto wide_bank = node_storage_requirement(bank, false, 48000.0f);
  EXPECT_EQ(wide_bank->descriptor.runtime, NodeVariant::WideValue);
  EXPECT_EQ(wide_bank->state_blocks, 1u);

  // The values 3 and 4 lie on either side of a switch: at 3 the other fields are all zero, at 4
  // they are filled in.
  EXPECT_EQ(grain_geometry(3), (GrainGeometry{3, 0, 0, 0}));
  EXPECT_EQ(grain_geometry(4), (GrainGeometry{4, 10112, 512, 128}));
}

// The state records that exist are counted at their own sizes: building the
// node allocates exactly the requirement's state section.
TEST(ModularNodeRequirement, ExistingStateRecordsAllocateWhatTheyCount) {
  // Shared by the nodes below and built outside the counted region, so its allocations are not
  // taken for node state.
  const KernelTablesHandle kernels(new_kernel_tables(std::nullopt));
  struct Case {
    const char* name;
    CompiledNode node;
    // Each callable is built along with the table, before a counter exists, so storage that
    // std::function may take for itself stays out of the counts.
    std::function<void()> make;
  };
  CompiledNode bank = node_of(NodeKind::counted(NodeKindTag::SampleHoldBank, 4));
  bank.binary64_signals = true;
  const std::vector<double> controls(bank.kind.parameter_catalog().size(), 0.0);
  const bool connected[8] = {true, true, false, false, true};
  CompiledNode fm = node_of(NodeKind::plain(NodeKindTag::FmOperator));
  fm.source_law = PhaseSourceLaw::Reconstructed20;
  CompiledNode fm64 = fm;
  fm64.fm_numerics = NumericsLaw::Binary64;
  CompiledNode fm_point = node_of(NodeKind::plain(NodeKindTag::FmOperator));
  CompiledNode fm64_point = fm_point;
  fm64_point.fm_numerics = NumericsLaw::Binary64;
  CompiledNode moment = node_of(NodeKind::wavetable(0));
  moment.source_law = PhaseSourceLaw::Moment20;
  moment.asset_index = 0;
  const PrefilterKernelHandle prefilter(new_prefilter_kernel(std::nullopt));
  const CompiledMomentBank moment_bank{};
  const auto make_moment = [&] {
    (void)WavetableNode::make(PhaseSourceLaw::Moment20, nullptr, 48000.0f, 0.25f,
                              MomentPreparedItems{&kernels, &prefilter, &moment_bank});
  };
  make_moment();  // the shared moment tables are built once, here
  const Case cases[] = {
      {"wide hold bank", bank, [&] { (void)WideValueNode::make(23u | (4u << 8), controls, connected); }},
      {"reconstructed fm", fm,
       [&] { (void)FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &kernels, 48000.0f, 0.25f); }},
      {"reconstructed fm64", fm64,
       [&] { (void)Fm64Node::make(PhaseSourceLaw::Reconstructed20, &kernels, 48000.0f, 0.25); }},
      {"point fm", fm_point, [&] { (void)FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.25f); }},
      {"point fm64", fm64_point, [&] { (void)Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.25); }},
      {"moment20 wavetable", moment, make_moment},
  };
  for (const Case& c : cases) {
    const auto requirement = node_storage_requirement(c.node, false, 48000.0f);
    ASSERT_TRUE(requirement.has_value()) << c.name;
    // Started after the requirement is computed and just before the node is made. The node is a
    // temporary that is gone at once, but its allocations remain counted.
    testing::AudioPathCounter counter;
    c.make();
    EXPECT_EQ(counter.counts().allocations, requirement->state_blocks) << c.name;
    EXPECT_EQ(counter.counts().allocated_bytes, requirement->state_bytes) << c.name;
  }
}

TEST(ModularNodeRequirement, ParameterAndModulationSections) {
  const auto req = [](CompiledNode node, bool precise = false) {
    return *node_storage_requirement(node, precise, 48000.0f);
  };
  // Ten leading controls and 3 * 18 segment controls make exactly 64, the last count that fits the
  // first dirty word. The unison below has 65 and needs an extra word.
  EXPECT_EQ(req(node_of(NodeKind::function_generator(18, {}))).parameters.extra_words, 0u);  // 64 parameters
  const ParameterRequirement unison = req(node_of(NodeKind::unison(OscillatorWaveform::Saw, 9))).parameters;
  EXPECT_EQ(unison.count, 65u);
  EXPECT_EQ(unison.extra_words, 1u);
  EXPECT_EQ(unison.allocations, 3u);  // smoothers, mirror, extra word

  CompiledNode osc = node_of(NodeKind::oscillator(OscillatorWaveform::Sine), 1, Precision::Binary64);
  osc.oscillator_law = 3;
  const ParameterRequirement wide_osc = req(osc, true).parameters;
  // With precise parameters the oscillator keeps no mirror, and its 7 values take 8 bytes each, 56
  // in all.
  EXPECT_EQ(wide_osc.mirror_count, 0u);
  EXPECT_EQ(wide_osc.smoother_layout, SmootherLayout::Binary64);
  EXPECT_EQ(wide_osc.value_bytes, 7u * 8u);

  CompiledNode modulated = node_of(NodeKind::plain(NodeKindTag::FilterBank));
  ModulationPlan plan;
  // The targets alternate between expressions 0 and 1, so six targets share two expressions and
  // two slots are counted.
  for (std::uint64_t t = 0; t < 6; ++t) plan.targets.push_back({t, t % 2});
  plan.expressions.assign(2, ModulationExpression::single({}));
  modulated.modulation = plan;
  EXPECT_EQ(req(modulated).modulation.slot_count, 2u);
  plan.expressions.assign(6, ModulationExpression::single({}));
  // The node holds its own copy of the plan, so the longer expression list has to be assigned
  // again. With as many expressions as targets no slot is counted.
  modulated.modulation = plan;
  const ModulationRequirement none = req(modulated).modulation;
  EXPECT_EQ(none.slot_count, 0u);
  EXPECT_EQ(none.domain, ModulationDomain::Binary32);
  EXPECT_EQ(none.allocations, 3u);  // record, saved bases, clamp ranges
  EXPECT_EQ(req(node_of(NodeKind::plain(NodeKindTag::Filter))).modulation.domain, ModulationDomain::None);
}

}  // namespace
}  // namespace corvina::synth

namespace corvina::synth {
namespace {

// Handles cloned and released on several threads at once: the count ends
// where it began and the program is destroyed once, by the last release.
TEST(SharedProgramThreads, ConcurrentClonesAndReleasesKeepTheCount) {
  const dsp::EmptyBacking source = dsp::EmptyBacking::new_empty(std::nullopt);
  ModularProgram program;
  program.resources.prepared_sources.push_back(source.clone());
  // Optional so that the test can end the last handle with reset and then look at the source's
  // count.
  std::optional<SharedProgram> handle = SharedProgram::make(std::move(program), std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Each pass adds two references and drops two: second by its explicit release, after which
        // its destructor finds an empty handle, and copy at the end of the pass.
        SharedProgram copy = handle->clone();
        SharedProgram second = copy.clone();
        second.release();
      }
    });
  // The threads use handle by reference and change the count while they run, so both the checks
  // and the reset must wait for all of them.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(handle->strong_count(), 1u);
  EXPECT_EQ(source.strong_count(), 2u);
  handle.reset();
  EXPECT_EQ(source.strong_count(), 1u);
}

}  // namespace
}  // namespace corvina::synth
