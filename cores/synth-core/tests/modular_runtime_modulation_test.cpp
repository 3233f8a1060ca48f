// Modulation overlays: build, apply and restore, the dense kernels at every
// vector width the processor has, and the precise binary64 projection.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/storage/node_requirement.hpp"

namespace corvina::synth {
namespace {

// Checks modulation overlays from several sides: storage size, values, undo, and the messages of
// fatal errors. A plan pairs parameter targets with offset expressions. The planner turns it into
// a storage requirement, and an overlay built from both saves the bases when it writes modulated
// values and puts them back later. Sparse targets and dense groups share these scenarios, and the
// dense kernels are also called directly and held against the scalar one. The last part drives
// binary64 parameters through project and write_bases, the counterparts of apply and restore.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A term contributes offset + scale × signals[source], so `source` is an index into the signal
// vector handed to apply.
WideInputTerm term(float scale, float offset, std::uint64_t source) {
  return {ParameterValue::f32(scale), ParameterValue::f32(offset), source};
}

// Gives n identical specs, so a wrong clamp index goes unseen with these; the Hertz and dense
// kernel tests use ranges that differ. Passing lo above hi is allowed here, and one death test
// relies on it.
std::vector<ParameterSpec> plain_specs(std::size_t n, float lo = -100.0f, float hi = 100.0f) {
  return std::vector<ParameterSpec>(n, ParameterSpec{"p", lo, hi, 0.0f, 0.0f, {}, ParameterUnit::kPlain, 0});
}

// The requirement the storage planner gives a node with this plan.
ModulationRequirement requirement_for(const ModulationPlan& plan, bool wide = false) {
  // The filter bank node is just a carrier for the plan. Its precision matters, though: Binary64
  // yields the wide base storage that PreciseParameters needs, while Binary32 yields the storage
  // that apply and restore use.
  CompiledNode node = test::node_of(NodeKind::plain(NodeKindTag::FilterBank), 1,
                                    wide ? Precision::Binary64 : Precision::Binary32);
  node.modulation = plan;
  return node_storage_requirement(node, false, 48000.0f)->modulation;
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN equal itself; a plain float comparison
// does neither.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(ModularModulationOverlay, BuildAllocatesExactlyTheRequirement) {
  ModulationPlan plan;
  // The targets use expressions 0, 1, 0, 1, 0, so there are fewer expressions than targets and the
  // overlay needs one slot per expression.
  for (std::uint64_t t = 0; t < 5; ++t) plan.targets.push_back({t, t % 2});
  plan.expressions = {ModulationExpression::single(term(1, 0, 0)), ModulationExpression::single(term(2, 0, 1))};
  const auto specs = plain_specs(34);
  for (const bool native : {false, true}) {
    // The flag also goes to requirement_for as `wide`, so the second pass changes the offset law
    // and the base precision together.
    plan.native = native;
    const ModulationRequirement requirement = requirement_for(plan, native);
    // Starts after the requirement has been computed, because building the node and its vectors
    // allocates too and would spoil the exact count for build.
    testing::AudioPathCounter counter;
    const auto overlay = ModulationOverlay::build(&plan, specs, requirement, 48000.0f);
    EXPECT_EQ(counter.counts().allocations, requirement.allocations);
    EXPECT_EQ(counter.counts().allocated_bytes, requirement.bytes);
    EXPECT_EQ(overlay->slot_count(), 2u);  // five targets sharing two expressions
    EXPECT_TRUE(overlay->matches_plan(plan));
  }
  plan.native = 0;
  // Now there is one expression per target. No result is shared, so no slots are kept: slot_count
  // is 0 here against 2 above.
  plan.expressions.assign(5, ModulationExpression::single(term(1, 0, 0)));
  for (std::uint64_t t = 0; t < 5; ++t) plan.targets[t].expression = t;
  const auto unshared = ModulationOverlay::build(&plan, specs, requirement_for(plan), 48000.0f);
  EXPECT_EQ(unshared->slot_count(), 0u);
  // A null plan is a valid input that yields a null overlay, not a fatal error, even with an empty
  // requirement.
  EXPECT_EQ(ModulationOverlay::build(nullptr, specs, ModulationRequirement{}, 48000.0f), nullptr);
}

// A Hertz parameter is capped at 0.45 × the sample rate or at its own maximum, whichever is lower.
// At 8000 Hz the cap is 3600, below 20000. A NaN rate gives the cap of 48000 Hz, 21600, so the
// first spec keeps its 20000 while the one with a NaN maximum takes 21600.
TEST(ModularModulationOverlay, HertzCeilingFollowsTheRate) {
  ParameterSpec cutoff{"Cutoff", 20.0f, 20000.0f, 1200.0f, 5.0f, {15, 0}, ParameterUnit::kHertz, 1};
  ParameterSpec open = cutoff;
  open.max = kNaNf;
  const std::vector<ParameterSpec> specs{cutoff, open};
  ModulationPlan plan;
  plan.targets = {{0, 0}, {1, 0}};
  // With a scale of 0 the signal has no influence; the offset of 1e9 alone pushes the value to the
  // ceiling.
  plan.expressions = {ModulationExpression::single(term(0, 1e9f, 0))};
  // One requirement serves both builds although it was computed at 48000 Hz: the rate changes the
  // clamp values, not the amount of storage.
  const ModulationRequirement requirement = requirement_for(plan);
  const auto at_8k = ModulationOverlay::build(&plan, specs, requirement, 8000.0f);
  EXPECT_EQ(at_8k->clamp_ranges()[0].hi, 3600.0f);
  EXPECT_EQ(at_8k->clamp_ranges()[1].hi, 3600.0f);
  const auto at_nan = ModulationOverlay::build(&plan, specs, requirement, kNaNf);
  EXPECT_EQ(at_nan->clamp_ranges()[0].hi, 20000.0f);
  EXPECT_EQ(at_nan->clamp_ranges()[1].hi, 21600.0f);
  std::vector<float> parameters{1000.0f, 1000.0f};
  const std::vector<float> signals{0.0f};
  at_8k->apply(parameters, plan, signals);
  EXPECT_EQ(parameters[0], 3600.0f);
}

// One self-contained run. Target indices refer to `parameters` and term sources to `signals`, so
// the three members must be changed together.
struct Scenario {
  ModulationPlan plan;
  std::vector<float> parameters;
  std::vector<float> signals;
};

// Sparse targets with shared and unshared expressions, zero routes and an
// empty sum, bases inside and outside their ranges.
std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  {
    Scenario s;  // shared expressions, offset storage
    // Parameter 4 has a base of 500 and a non-zero offset, which makes it the case where clamping
    // must happen on apply and the out-of-range base must still come back on restore.
    s.plan.targets = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}};
    s.plan.expressions = {ModulationExpression::single(term(0.5f, 0.25f, 0)),
                          ModulationExpression::summed({term(1, 0, 1), term(-2, 0.125f, 2)})};
    s.parameters = {1, 2, 3, 4, 500};  // 500 lies outside ±100
    s.signals = {0.3f, -0.7f, 0.1f};
    out.push_back(s);
  }
  {
    Scenario s;  // unshared, a zero route and an empty sum
    // The targets name parameters 0, 2, 1, out of order on purpose of coverage: code that mixes up
    // a target's position in the list with its parameter index changes the wrong value here.
    s.plan.targets = {{0, 0}, {2, 1}, {1, 2}};
    s.plan.expressions = {ModulationExpression::single(term(0, 0, 0)), ModulationExpression::summed({}),
                          ModulationExpression::single(term(3, 1, 0))};
    s.parameters = {-300, 7, 300};
    s.signals = {0.0f};
    out.push_back(s);
  }
  {
    Scenario s;  // dense groups without offset storage
    // A group lists its expressions, its length and its first parameter. These two cover
    // parameters 1 to 3 and 5 to 6, leaving the 9s at 0 and 4 as gaps that must not change.
    // Expression 2 gives 3 - 50 × 0.5 = -22, so parameter 3 goes to -19, while parameter 6 reaches
    // 178 and is clamped to 100.
    s.plan.groups = {{{0, 1, 2}, 3, 1}, {{2, 2}, 2, 5}};
    s.plan.expressions = {ModulationExpression::single(term(1, 0, 0)), ModulationExpression::single(term(0, 0, 0)),
                          ModulationExpression::single(term(-50, 3, 1))};
    s.parameters = {9, 1, 2, 3, 9, 4, 200};
    s.signals = {0.5f, 0.5f};
    out.push_back(s);
  }
  return out;
}

// Restore must return the saved bases themselves. Subtracting the offset again would fail twice
// over: rounding loses bits, and a clamped value such as 500 cut to 100 cannot be recovered.
TEST(ModularModulationOverlay, ApplyThenRestoreIsBitIdenticalAndZeroOffsetsNeverClamp) {
  for (Scenario& s : scenarios()) {
    const auto specs = plain_specs(s.parameters.size());
    const auto overlay = ModulationOverlay::build(&s.plan, specs, requirement_for(s.plan), 48000.0f);
    const std::vector<float> before = s.parameters;
    // The flag is copied out so that its assertion can run after the counted block; inside that
    // block apply and both restores must leave the counter clean.
    bool applied = false;
    {
      testing::AudioPathCounter counter;
      overlay->apply(s.parameters, s.plan, s.signals);
      applied = overlay->applied();
      overlay->restore(s.parameters, s.plan);
      overlay->restore(s.parameters, s.plan);  // a second restore changes nothing
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_TRUE(applied);
    EXPECT_FALSE(overlay->applied());
    // Covers the whole parameter vector, so a stray write into a parameter without a target fails
    // as well.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(bits(s.parameters[i]), bits(before[i])) << i;
  }
  // Values after apply, by the legacy law.
  Scenario shared = scenarios()[0];
  const auto o = ModulationOverlay::build(&shared.plan, plain_specs(5), requirement_for(shared.plan), 48000.0f);
  o->apply(shared.parameters, shared.plan, shared.signals);
  // Offsets are computed in double from the widened float signals, here about 0.25 + 0.5 × 0.3 =
  // 0.4. The base is added in double too, and the sum is rounded to float once at the end.
  const double e0 = 0.25 + 0.5 * static_cast<double>(0.3f);
  // A sum starts from -0.0 and adds its terms in order, about -0.7 + (0.125 - 0.2) = -0.775.
  // Starting from -0.0 is what makes an empty sum come out as -0.0. The order of the additions is
  // part of the expected bits.
  const double e1 = (-0.0 + (0.0 + 1.0 * static_cast<double>(-0.7f))) + (0.125 + -2.0 * static_cast<double>(0.1f));
  EXPECT_EQ(shared.parameters[0], static_cast<float>(1.0 + e0));
  EXPECT_EQ(shared.parameters[1], static_cast<float>(2.0 + e1));
  EXPECT_EQ(shared.parameters[4], 100.0f);  // a non-zero offset clamps

  // A fresh copy is taken because the loop above worked on its own list of scenarios. Both outer
  // bases, -300 and 300, lie outside ±100, so any clamp on a zero offset would show.
  Scenario zero = scenarios()[1];
  const auto z = ModulationOverlay::build(&zero.plan, plain_specs(3), requirement_for(zero.plan), 48000.0f);
  z->apply(zero.parameters, zero.plan, zero.signals);
  EXPECT_EQ(zero.parameters[0], -300.0f);  // zero route: outside its range, untouched
  EXPECT_EQ(zero.parameters[2], 300.0f);   // empty sum (-0.0): untouched
  EXPECT_EQ(zero.parameters[1], 8.0f);     // 7 + (3 × 0 + 1)
}

// Float and double signals must give the same bits, since widening a float to double is exact and
// the law computes in double anyway.
TEST(ModularModulationOverlay, WideSignalsAndCheckpointCopies) {
  Scenario s = scenarios()[0];
  const auto specs = plain_specs(5);
  const auto a = ModulationOverlay::build(&s.plan, specs, requirement_for(s.plan), 48000.0f);
  const auto b = ModulationOverlay::build(&s.plan, specs, requirement_for(s.plan), 48000.0f);
  std::vector<float> pa = s.parameters, pb = s.parameters;
  const std::vector<double> wide_signals(s.signals.begin(), s.signals.end());
  a->apply(pa, s.plan, s.signals);
  b->apply_wide_signals(pb, s.plan, wide_signals);
  for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_EQ(bits(pa[i]), bits(pb[i]));
  const auto twin = ModulationOverlay::build(&s.plan, specs, requirement_for(s.plan), 48000.0f);
  // The first argument receives the state. The twin has never been applied, so both its applied
  // flag and its saved bases can only come from `a`.
  ModulationOverlay::copy_checkpoint(*twin, *a);
  EXPECT_TRUE(twin->applied());
  // `pb` was modulated by `b`, not by `a`. The restore works because both overlays started from
  // the same bases and so saved the same values.
  twin->restore(pb, s.plan);  // the twin's saved bases restore the live values
  for (std::size_t i = 0; i < pb.size(); ++i) EXPECT_EQ(bits(pb[i]), bits(s.parameters[i]));
}

// An overlay fits a plan by its native flag, its target count and its slot count. Each case resets
// `other` first, so that one property at a time differs from the plan it was built for.
TEST(ModularModulationOverlay, MatchesPlan) {
  Scenario s = scenarios()[0];
  const auto overlay = ModulationOverlay::build(&s.plan, plain_specs(5), requirement_for(s.plan), 48000.0f);
  ModulationPlan other = s.plan;
  EXPECT_TRUE(overlay->matches_plan(other));
  other.native = 1;
  EXPECT_FALSE(overlay->matches_plan(other));
  other = s.plan;
  other.targets.pop_back();
  EXPECT_FALSE(overlay->matches_plan(other));
  other = s.plan;
  other.expressions.push_back(other.expressions[0]);  // three slots wanted
  EXPECT_FALSE(overlay->matches_plan(other));
}

// Each message is matched as a regular expression against the error output, hence the escaped
// brackets in one of them. The dying statement runs in a child process, so overlays and values in
// this test stay usable for the next check.
TEST(ModularModulationOverlayDeathTest, FatalTexts) {
  Scenario s = scenarios()[0];
  const auto specs = plain_specs(5);
  const ModulationRequirement requirement = requirement_for(s.plan);
  EXPECT_DEATH(ModulationOverlay::build(&s.plan, specs, ModulationRequirement{}, 48000.0f),
               "modulation storage topology");
  // Four saved bases for five targets: the requirement must match the plan exactly, and a mismatch
  // is fatal at build, before any parameter is touched.
  ModulationRequirement fewer = requirement;
  fewer.binary32_targets = 4;
  EXPECT_DEATH(ModulationOverlay::build(&s.plan, specs, fewer, 48000.0f), "modulation target count");
  // Five targets sharing two expressions need two slots, so a count of 0 contradicts the plan.
  ModulationRequirement slots = requirement;
  slots.slot_count = 0;
  EXPECT_DEATH(ModulationOverlay::build(&s.plan, specs, slots, 48000.0f), "modulation expression count");
  // Expression 9 does not exist in a table of two. The index is checked at build, against the
  // plan's own table.
  ModulationPlan stray = s.plan;
  stray.targets[0].expression = 9;
  EXPECT_DEATH(ModulationOverlay::build(&stray, specs, requirement, 48000.0f),
               "p.expression < plans.sources.len\\(\\)");
  // One clamp range more than the five targets. A surplus is refused just like a shortage.
  ModulationRequirement clamps = requirement;
  clamps.clamp_count = 6;
  EXPECT_DEATH(ModulationOverlay::build(&s.plan, specs, clamps, 48000.0f), "planned modulation target");
  const auto overlay = ModulationOverlay::build(&s.plan, specs, requirement, 48000.0f);
  // A third expression no longer fits the two slots the overlay was built with. The float and the
  // double entry points check this separately and report it with different texts.
  ModulationPlan grown = s.plan;
  grown.expressions.push_back(grown.expressions[0]);
  std::vector<float> values = s.parameters;
  EXPECT_DEATH(overlay->apply(values, grown, s.signals), "voice expression table must match its plan");
  const std::vector<double> wide(3, 0.0);
  EXPECT_DEATH(overlay->apply_wide_signals(values, grown, wide), "compiled expression table");
  // The expressions read sources 0, 1 and 2, so a single signal is too few and reading past the
  // end must be fatal.
  const std::vector<float> short_signals{0.0f};
  EXPECT_DEATH(overlay->apply(values, s.plan, short_signals), "modulation source signal");
  // Building with lo = 1 and hi = -1 succeeds; the reversed range is noticed at apply, when a
  // non-zero offset reaches the clamp.
  const auto reversed_specs = plain_specs(5, 1.0f, -1.0f);
  const auto reversed = ModulationOverlay::build(&s.plan, reversed_specs, requirement, 48000.0f);
  EXPECT_DEATH(reversed->apply(values, s.plan, s.signals), "min > max, or either was NaN. min = ");
  // The native flag is fixed when the overlay is built. Applying a legacy plan to a native
  // overlay, or copying state between the two kinds, is fatal even though the target counts agree.
  ModulationPlan native = s.plan;
  native.native = 1;
  const auto native_overlay = ModulationOverlay::build(&native, specs, requirement_for(native), 48000.0f);
  EXPECT_DEATH(native_overlay->apply(values, s.plan, s.signals),
               "internal error: entered unreachable code: compiled legacy offset owner");
  EXPECT_DEATH(ModulationOverlay::copy_checkpoint(*native_overlay, *overlay),
               "internal error: entered unreachable code: checkpoint offset law");
  Scenario unshared = scenarios()[1];
  const auto u = ModulationOverlay::build(&unshared.plan, plain_specs(5), requirement_for(unshared.plan), 48000.0f);
  // Five targets as before, but five expressions in place of two. The number of saved bases
  // agrees, so it is the expression side that makes the two overlays incompatible for a copy.
  ModulationPlan five = s.plan;
  for (auto& t : five.targets) t.expression = 0;
  five.expressions.resize(5, five.expressions[0]);
  const auto u5 = ModulationOverlay::build(&five, specs, requirement_for(five), 48000.0f);
  EXPECT_DEATH(ModulationOverlay::copy_checkpoint(*u5, *overlay),
               "internal error: entered unreachable code: checkpoint construction shape");
  (void)u;
}

// ---------------------------------------------------------------- dense kernels

using Kernel = void (*)(std::span<float>, std::span<const ClampRange>, const ModulationPlan&, std::span<float>,
                        std::span<const double>);

// The scalar kernel is the reference. For each random plan the vector kernels must give the same
// bits in the parameters and in the saved bases, so a kernel may not reorder or fuse arithmetic in
// a way that changes rounding.
TEST(ModularDenseKernels, EveryWidthIsBitIdenticalToScalar) {
  const dsp::CpuFeatures& cpu = dsp::cpu_features();
  struct Level {
    const char* name;
    Kernel kernel;
    bool available;
  };
  // The eight-lane kernel needs AVX2 as well as AVX-512F. A kernel whose flag is false is never
  // called, since its instructions could not run on that processor.
  const Level levels[] = {{"x4", dense_kernel_x4, cpu.avx2}, {"x8", dense_kernel_x8, cpu.avx2 && cpu.avx512f}};
  // A fixed seed gives the same engine sequence on each run, so the round number in a failure
  // message can be reproduced.
  std::mt19937_64 random(30);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    ModulationPlan plan;
    std::uint64_t first = random() % 3;
    const int groups = 1 + static_cast<int>(random() % 3);
    std::uint64_t targets = 0;
    const std::uint64_t expressions = 1 + random() % 6;
    for (int g = 0; g < groups; ++g) {
      DenseTargetGroup group;
      // Lengths from 1 to 40 include groups shorter than a vector, exact multiples of 4 and 8, and
      // remainders that go through the tail.
      group.length = 1 + random() % 40;
      group.first = first;
      for (std::uint64_t e = 0; e < group.length; ++e) group.expressions.push_back(random() % expressions);
      // Leaves 0 to 2 unused parameters between groups. Groups never overlap, and a write into a
      // gap shows up in the comparison.
      first += group.length + random() % 3;
      targets += group.length;
      plan.groups.push_back(group);
    }
    std::vector<double> slots(expressions);
    for (double& slot : slots) {
      // Two picks in five are a signed zero, which must leave the value unclamped, and one is 1e9,
      // which must end at the upper bound. Vectors therefore often mix both kinds of lane.
      const std::uint64_t pick = random() % 5;
      slot = pick == 0 ? 0.0 : pick == 1 ? -0.0 : pick == 2 ? 1e9 : unit(random) * 10.0;
    }
    std::vector<ClampRange> clamps(targets);
    for (ClampRange& c : clamps) {
      // The bounds lie within ±5 and are put in order, as a reversed range is fatal. Bases reach
      // ±8, so some start outside their range and reveal a clamp applied to a zero offset.
      const float a = static_cast<float>(unit(random) * 5.0), b = static_cast<float>(unit(random) * 5.0);
      c = {std::fmin(a, b), std::fmax(a, b)};
    }
    // Leaves at least two elements after the last group, so a vector write past its end lands in
    // memory that is compared.
    std::vector<float> base(first + 2);
    for (float& v : base) v = static_cast<float>(unit(random) * 8.0);
    // A NaN base in one round out of seven checks that the kernels carry NaN alike, down to its
    // bits.
    if (round % 7 == 0) base[plan.groups[0].first] = kNaNf;
    std::vector<float> saved_ref(targets), params_ref = base;
    // Saved bases and clamps are packed by running target number and have `targets` elements,
    // while parameters are addressed from each group's `first`. The two indices differ as soon as
    // there is a gap.
    dense_kernel_scalar(saved_ref, clamps, plan, params_ref, slots);
    for (const Level& level : levels) {
      if (!level.available) continue;
      std::vector<float> saved(targets), params = base;
      testing::AudioPathCounter counter;
      level.kernel(saved, clamps, plan, params, slots);
      EXPECT_TRUE(counter.clean());
      for (std::size_t i = 0; i < params.size(); ++i)
        ASSERT_EQ(bits(params[i]), bits(params_ref[i])) << level.name << " round " << round << " index " << i;
      for (std::size_t i = 0; i < targets; ++i) ASSERT_EQ(bits(saved[i]), bits(saved_ref[i]));
      ++compared;
    }
  }
  // The skip comes after the loop so that the comparisons that can run do run before the result is
  // reported as skipped.
  if (!cpu.avx2) GTEST_SKIP() << "no AVX2: only the scalar kernel runs here";
  if (!cpu.avx512f) GTEST_SKIP() << "no AVX-512F: the eight-lane kernel was skipped (" << compared << " x4 runs)";
}

// Level choice depends on the group length as well as the processor: 2 and 3 stay scalar, 5 fills
// a four-lane vector, and 8 fills an eight-lane one where AVX-512F is present.
TEST(ModularDenseKernels, LevelSelectionAndLargeOffsets) {
  const dsp::CpuFeatures& cpu = dsp::cpu_features();
  const auto plan_with = [](std::uint64_t length) {
    ModulationPlan plan;
    plan.groups.push_back({std::vector<std::uint64_t>(length, 0), length, 0});
    plan.expressions = {ModulationExpression::single(term(0, 1e9f, 0))};
    return plan;
  };
  EXPECT_EQ(select_simd_level(plan_with(2)), SimdLevel::Scalar);
  EXPECT_EQ(select_simd_level(plan_with(3)), SimdLevel::Scalar);
  EXPECT_EQ(select_simd_level(plan_with(5)), cpu.avx2 ? SimdLevel::Wide256 : SimdLevel::Scalar);
  EXPECT_EQ(select_simd_level(plan_with(8)),
            cpu.avx2 && cpu.avx512f ? SimdLevel::Wide512 : cpu.avx2 ? SimdLevel::Wide256 : SimdLevel::Scalar);
  const ModulationPlan plan = plan_with(13);  // 8 + 4 + 1 under the eight-lane kernel
  const std::vector<ClampRange> clamps(13, ClampRange{0.0f, 4.0f});
  const std::vector<double> slots{1e9};
  const Kernel kernels[] = {dense_kernel_scalar, cpu.avx2 ? dense_kernel_x4 : nullptr,
                            cpu.avx2 && cpu.avx512f ? dense_kernel_x8 : nullptr};
  // With a base of 1 and an offset of 1e9, each of the 13 parameters must land exactly on 4,
  // whichever part of the kernel handled it.
  for (const Kernel kernel : kernels) {
    if (!kernel) continue;
    std::vector<float> saved(13), params(13, 1.0f);
    kernel(saved, clamps, plan, params, slots);
    for (float v : params) EXPECT_EQ(v, 4.0f);
  }
}

// The kernels check their spans themselves: three clamps for four targets, three parameters for a
// group ending at 4, and a plan without groups are each fatal.
TEST(ModularDenseKernelsDeathTest, FatalTexts) {
  ModulationPlan plan;
  plan.groups.push_back({{0, 0, 0, 0}, 4, 0});
  const std::vector<double> slots{1.0};
  std::vector<float> saved(4), params(4);
  const std::vector<ClampRange> clamps(4, ClampRange{0.0f, 1.0f});
  const std::vector<ClampRange> few(3, ClampRange{0.0f, 1.0f});
  EXPECT_DEATH(dense_kernel_scalar(saved, few, plan, params, slots), "mid > len");
  std::vector<float> short_params(3);
  EXPECT_DEATH(dense_kernel_scalar(saved, clamps, plan, short_params, slots), "range end index");
  const ModulationPlan sparse;
  EXPECT_DEATH(dense_kernel_scalar(saved, clamps, sparse, params, slots), "cold-selected dense targets");
  // Without AVX2 the child process could die from an illegal instruction and the text would not
  // match, so these checks are limited to processors that have it.
  if (dsp::cpu_features().avx2) {
    EXPECT_DEATH(dense_kernel_x4(saved, few, plan, params, slots), "mid > len");
    EXPECT_DEATH(dense_kernel_x4(saved, clamps, sparse, params, slots), "cold-selected dense targets");
  }
}

// ---------------------------------------------------------------- precise projection

struct WideFixture {
  ModulationPlan plan;
  std::unique_ptr<ModulationOverlay> overlay;
  WideFixture(ModulationPlan p, float lo = -100.0f, float hi = 100.0f) : plan(std::move(p)) {
    // Builds from the member `plan`, because `p` has already been moved from. The eight specs
    // cover the parameter indices used in this section.
    overlay = ModulationOverlay::build(&plan, plain_specs(8, lo, hi), requirement_for(plan, true), 48000.0f);
  }
};

// The exact result 1 + 2^-53 + 2^-80 lies just above the midpoint between 1 and 1 + 2^-52, so one
// rounding goes up. Adding the parts separately first meets the tie, which rounds to even and
// gives 1, and then loses 2^-80.
TEST(ModularPreciseProjection, NativeOffsetsRoundOnce) {
  ModulationPlan plan;
  plan.native = 1;
  plan.targets = {{0, 0}};
  // 2^-53 × (1 + 2^-27) = 2^-53 + 2^-80, exact as a double-double.
  plan.expressions = {ModulationExpression::single({ParameterValue::f64(0x1p-53), ParameterValue::f64(0.0), 0})};
  WideFixture f(plan);
  std::vector<double> parameters{1.0};
  const std::vector<double> signals{1.0 + 0x1p-27};
  PreciseParameters::project(*f.overlay, parameters, f.plan, signals);
  EXPECT_EQ(parameters[0], 1.0 + 0x1p-52);
  EXPECT_EQ((1.0 + 0x1p-53) + 0x1p-80, 1.0);  // two separate roundings lose it
  PreciseParameters::write_bases(*f.overlay, parameters, f.plan);
  EXPECT_EQ(parameters[0], 1.0);
  PreciseParameters::write_bases(*f.overlay, parameters, f.plan);  // flag clear: untouched
  EXPECT_EQ(parameters[0], 1.0);
}

// Whether to act is decided by the offset, not by the sum: 10 + 1e-30 equals 10 in double, yet the
// offset is non-zero and the value must still be clamped into 0 to 4.
TEST(ModularPreciseProjection, TinyNativeOffsetsCountAsNonZero) {
  ModulationPlan plan;
  plan.native = 1;
  plan.targets = {{0, 0}, {1, 1}};
  plan.expressions = {ModulationExpression::single({ParameterValue::f64(1.0), ParameterValue::f64(0.0), 0}),
                      ModulationExpression::single({ParameterValue::f64(0.0), ParameterValue::f64(0.0), 0})};
  WideFixture f(plan, 0.0f, 4.0f);
  std::vector<double> parameters{10.0, 10.0};
  const std::vector<double> signals{1e-30};
  PreciseParameters::project(*f.overlay, parameters, f.plan, signals);
  EXPECT_EQ(parameters[0], 4.0);   // 1e-30 is not zero: recomputed and clamped
  EXPECT_EQ(parameters[1], 10.0);  // (0, 0): untouched
}

TEST(ModularPreciseProjection, LegacyLawRoundsScalesToBinary32) {
  for (const std::uint8_t native : {0, 1}) {
    ModulationPlan plan;
    plan.native = native;
    plan.targets = {{0, 0}, {1, 1}};
    plan.expressions = {ModulationExpression::single({ParameterValue::f64(0.1), ParameterValue::f64(0.0), 0}),
                        ModulationExpression::summed({})};
    WideFixture f(plan);
    std::vector<double> parameters{1.0, 2.0};
    const std::vector<double> signals{1.0};
    PreciseParameters::project(*f.overlay, parameters, f.plan, signals);
    // The legacy law narrows the scale to float before using it, so 0.1 becomes about 0.1000000015
    // even though parameters and signals are double. The native law keeps the full 0.1.
    EXPECT_EQ(parameters[0], 1.0 + (native ? 0.1 : static_cast<double>(0.1f)));
    EXPECT_EQ(parameters[1], 2.0);  // an empty sum leaves the value
  }
  ModulationExpression empty = ModulationExpression::summed({});
  // Compared by bits, because -0.0 == 0.0 would hide the difference from the legacy sum, whose
  // empty result is -0.0.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(evaluate_offset_compensated(empty, {})), 0u);  // +0.0
  // Compensated: 1 + 1e-16 + 1e-16 keeps both small terms.
  const std::vector<double> signals{1.0, 1e-16};
  // Plain addition gives 1 each time, as 1e-16 is below half the spacing of doubles above 1, about
  // 1.1e-16. Carried together, the two small terms make 2e-16, enough to reach the next double.
  const ModulationExpression sum = ModulationExpression::summed(
      {{ParameterValue::f32(1), ParameterValue::f32(0), 0}, {ParameterValue::f32(1), ParameterValue::f32(0), 1},
       {ParameterValue::f32(1), ParameterValue::f32(0), 1}});
  EXPECT_EQ(evaluate_offset_compensated(sum, signals), 1.0 + 2e-16);
}

TEST(ModularPreciseProjection, DenseGroupsRestoreBitIdentically) {
  ModulationPlan plan;
  // The group covers parameters 2 to 4 with expressions 0, 1, 0. Expression 0 gives 0.5 + 2 ×
  // 0.125 = 0.75 and expression 1 gives zero. The 9s at 0, 1 and 5 are neighbours that must stay
  // as they are.
  plan.groups = {{{0, 1, 0}, 3, 2}};
  plan.expressions = {ModulationExpression::single({ParameterValue::f32(2), ParameterValue::f32(0.5f), 0}),
                      ModulationExpression::single({ParameterValue::f32(0), ParameterValue::f32(0), 0})};
  WideFixture f(plan, -1.0f, 1.0f);
  std::vector<double> parameters{9, 9, 0.1, 5.0, -0.3, 9};
  const std::vector<double> before = parameters;
  const std::vector<double> signals{0.125};
  testing::AudioPathCounter counter;
  PreciseParameters::project(*f.overlay, parameters, f.plan, signals);
  EXPECT_EQ(parameters[2], 0.1 + 0.75);
  EXPECT_EQ(parameters[3], 5.0);  // zero offset
  EXPECT_EQ(parameters[4], -0.3 + 0.75);
  PreciseParameters::write_bases(*f.overlay, parameters, f.plan);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(parameters, before);
}

TEST(ModularPreciseProjectionDeathTest, FatalTexts) {
  Scenario s = scenarios()[0];
  const auto narrow = ModulationOverlay::build(&s.plan, plain_specs(5), requirement_for(s.plan), 48000.0f);
  std::vector<double> parameters(5);
  const std::vector<double> signals(3);
  EXPECT_DEATH(PreciseParameters::project(*narrow, parameters, s.plan, signals), "compiled wide modulation bases");
  // A wide overlay gets past the storage check, so what fails here is the mismatch between a
  // legacy overlay and a native plan; `natively` tests the opposite pairing.
  WideFixture legacy(s.plan);
  ModulationPlan native = s.plan;
  native.native = 1;
  EXPECT_DEATH(PreciseParameters::project(*legacy.overlay, parameters, native, signals),
               "internal error: entered unreachable code: compiled native mapping scratch");
  WideFixture natively(native);
  EXPECT_DEATH(PreciseParameters::project(*natively.overlay, parameters, s.plan, signals),
               "internal error: entered unreachable code: compiled legacy offset owner");
  // Requests wide bases and binary32 ones together, so that the copy fails on the parameter domain
  // and not on differing lengths.
  ModulationRequirement both = requirement_for(s.plan, true);
  both.binary32_targets = 5;  // saved bases of the same length as the narrow overlay's
  const auto wide_and_saved = ModulationOverlay::build(&s.plan, plain_specs(5), both, 48000.0f);
  EXPECT_DEATH(ModulationOverlay::copy_checkpoint(*wide_and_saved, *narrow),
               "internal error: entered unreachable code: checkpoint modulation parameter domain");
}

}  // namespace
}  // namespace corvina::synth
