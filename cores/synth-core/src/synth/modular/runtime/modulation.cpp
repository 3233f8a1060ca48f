/*
 * Moves a node's parameters by offsets computed from graph signals, and puts the unmodulated
 * values back afterwards. An overlay is sized once from its plan; then each cycle saves the
 * current parameter values as bases, evaluates the plan's expressions, and writes base plus
 * offset, clamped to the target's range. The saved bases and the applied flag are the state the
 * two halves of the cycle share: restore and write_bases do nothing unless the flag is set. Apply
 * and project do not look at the flag, so the bases must be back in place before either runs
 * again, or modulated values would be saved as bases. The span form does several steps in one pass
 * and handles an overlay that is still applied by itself.
 */
#include "synth/modular/runtime/modulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace modulation_detail {

[[noreturn]] void mid_beyond_length() noexcept { sync::fatal("mid > len"); }

// Takes the bounds as binary64 so that binary32 and binary64 callers share one message.
[[noreturn]] void clamp_order(double lo, double hi) noexcept {
  sync::fatal(sync::fill("min > max, or either was NaN. min = {}, max = {}", sync::debug_form(lo),
                         sync::debug_form(hi)));
}

// The test is written as a negated lo <= hi so that a NaN bound fails it too. A NaN x passes both
// comparisons and comes back as NaN.
double clamped(double x, double lo, double hi) noexcept {
  if (!(lo <= hi)) clamp_order(lo, hi);
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

// A zero offset of either sign returns the base bit for bit, without clamping, so a base outside
// the range stays there until something really modulates it. Otherwise the sum is formed and
// clamped in binary64 and rounded once at the end: base 0.5 with offset 0.75 in a range of 0 to 1
// gives 1.
float modulated(float base, double offset, ClampRange range) noexcept {
  if (offset == 0.0) return base;
  return static_cast<float>(clamped(static_cast<double>(base) + offset, range.lo, range.hi));
}

}  // namespace modulation_detail

namespace {

using modulation_detail::clamped;
using modulation_detail::mid_beyond_length;

// The legacy law works with binary32 coefficients, so a binary64 coefficient is rounded first,
// even where the signals are binary64.
float narrow(ParameterValue v) noexcept { return v.is_binary64() ? static_cast<float>(v.binary64) : v.binary32; }

template <class Signal>
double legacy_term(const WideInputTerm& term, std::span<const Signal> signals) noexcept {
  // The source index is checked on each evaluation, because build checks expression indices but
  // not the signals their terms read.
  sync::ensure(term.source < signals.size(), "index out of bounds: modulation source signal");
  // With a binary32 signal this product is exact, since two 24-bit significands fit in binary64;
  // rounding starts with the addition below. Scale 0.5, signal 0.5 and offset 0.25 give 0.5.
  const double product = static_cast<double>(narrow(term.scale)) * static_cast<double>(signals[term.source]);
  return static_cast<double>(narrow(term.offset)) + product;
}

// Single: its term; Sum: from -0.0, in list order.
template <class Signal>
double evaluate_legacy(const ModulationExpression& expression, std::span<const Signal> signals) noexcept {
  // Without the sum flag just the first term counts, and an empty list is fatal because there is
  // nothing to read.
  if (!expression.sum) {
    sync::ensure(!expression.terms.empty(), "a single modulation expression holds one term");
    return legacy_term(expression.terms.front(), signals);
  }
  // Adding to -0.0 returns the other operand unchanged, even when that is -0.0, whereas +0.0 would
  // lose the sign. An empty sum stays -0.0, which modulated treats as no offset.
  double total = -0.0;
  for (const WideInputTerm& term : expression.terms) total += legacy_term(term, signals);
  return total;
}

// Unlike the legacy terms, the coefficients are passed on unnarrowed and the result stays a high
// and low pair, so rounding can wait until the base is added.
DoubleDouble evaluate_native(const ModulationExpression& expression, std::span<const double> signals) noexcept {
  return wide_input::scaled_slice_value(expression.terms, signals);
}

const ModulationExpression& expression_at(const ModulationPlan& plan, std::uint64_t index) noexcept {
  sync::ensure(index < plan.expressions.size(), "index out of bounds: modulation expression");
  return plan.expressions[index];
}

void check_run(std::uint64_t first, std::uint64_t length, std::size_t size) noexcept {
  // Testing first before subtracting keeps size - first from wrapping, and first + length is never
  // formed, so it cannot overflow. For size 8, first 6 and length 3 the remainder is 2 and the run
  // is refused.
  sync::ensure(first <= size && length <= size - first, "range end index out of range for parameter values");
}

void check_parameter(std::uint64_t index, std::size_t size) noexcept {
  sync::ensure(index < size, "index out of bounds: modulated parameter");
}

// Ordinals number the listed targets first, then the elements of the groups in order. With no
// listed targets and groups of 4 and 3, ordinal 5 skips the first group, leaves 1, and selects
// expressions[1] of the second. An ordinal past the last group is fatal.
std::uint64_t plan_expression_for(const ModulationPlan& plan, std::size_t ordinal) noexcept {
  if (ordinal < plan.targets.size()) return plan.targets[ordinal].expression;
  std::size_t rest = ordinal - plan.targets.size();
  for (const DenseTargetGroup& group : plan.groups) {
    if (rest < group.length) return group.expressions[rest];
    rest -= group.length;
  }
  sync::fatal("planned modulation target");
}

// Must number targets exactly as plan_expression_for does, since project pairs the two results for
// one ordinal. A group stores no parameter indices, as its parameters are consecutive: remainder 1
// in a group starting at 10 is parameter 11.
std::uint64_t plan_parameter_for(const ModulationPlan& plan, std::size_t ordinal) noexcept {
  if (ordinal < plan.targets.size()) return plan.targets[ordinal].parameter;
  std::size_t rest = ordinal - plan.targets.size();
  for (const DenseTargetGroup& group : plan.groups) {
    if (rest < group.length) return group.first + rest;
    rest -= group.length;
  }
  sync::fatal("planned modulation target");
}

// Left is the destination and right the source, which is why the message takes them in reverse.
void equal_lengths(std::size_t left, std::size_t right) noexcept {
  if (left != right)
    sync::fatal(sync::fill("source slice length ({}) does not match destination slice length ({})", right, left));
}

}  // namespace

// ---------------------------------------------------------------- build

SimdLevel select_simd_level(const ModulationPlan& plan) noexcept {
  // The longest group decides for the whole plan, so shorter groups run through the same kernel. A
  // plan without groups leaves this at 0 and gets Scalar.
  std::uint64_t longest = 0;
  for (const DenseTargetGroup& group : plan.groups) longest = std::max(longest, group.length);
  const dsp::CpuFeatures& cpu = dsp::cpu_features();
  if (longest <= 3) return SimdLevel::Scalar;
  // Runs of 4 to 7 can fill a four-lane step but not an eight-lane one, so they stay at 256 bits
  // even where AVX-512 is available.
  if (longest <= 7) return cpu.avx2 ? SimdLevel::Wide256 : SimdLevel::Scalar;
  if (cpu.avx2 && cpu.avx512f) return SimdLevel::Wide512;
  return cpu.avx2 ? SimdLevel::Wide256 : SimdLevel::Scalar;
}

// Does the allocation and most of the consistency checks up front, so the per-step methods can
// work in place. A missing or empty plan yields null rather than an empty overlay, and the
// requirement must then name no domain. Any disagreement between the plan and the requirement is
// fatal.
std::unique_ptr<ModulationOverlay> ModulationOverlay::build(const ModulationPlan* plan,
                                                            std::span<const ParameterSpec> specs,
                                                            const ModulationRequirement& requirement,
                                                            float sample_rate) {
  const bool has_targets = plan && !plan->empty();
  sync::ensure(has_targets == (requirement.domain != ModulationDomain::None), "modulation storage topology");
  if (!has_targets) return nullptr;
  const bool wide = requirement.domain == ModulationDomain::Binary64;
  const std::uint64_t targets = plan->target_count();
  // The requirement counts binary64 and binary32 targets separately, and the domain picks the
  // count that has to match the plan.
  sync::ensure(targets == (wide ? requirement.target_count : requirement.binary32_targets),
               "modulation target count");
  const std::uint64_t expressions = plan->expressions.size();
  // Slots exist only when expressions are shared, that is, when there are fewer expressions than
  // targets. With 2 expressions for 5 targets, 2 slots let each expression be evaluated once per
  // step; with 5 for 5 there are none and each target evaluates its own.
  sync::ensure((expressions < targets ? expressions : 0) == requirement.slot_count, "modulation expression count");
  bool all_within = true;
  for (const ModulationTarget& target : plan->targets) all_within &= target.expression < expressions;
  for (const DenseTargetGroup& group : plan->groups)
    for (std::uint64_t e : group.expressions) all_within &= e < expressions;
  sync::ensure(all_within, "assertion failed: plans.targets.iter().all(|p| p.expression < plans.sources.len())");

  auto overlay = std::make_unique<ModulationOverlay>();
  // These zeros are placeholders, not bases; they can't reach the parameters, because applied_
  // starts false and restoring then returns at once.
  overlay->saved_.assign(requirement.binary32_targets, 0.0f);
  overlay->wide_present_ = wide;
  if (wide) overlay->wide_.assign(requirement.target_count, 0.0);

  // The upper limit for parameters in hertz is 0.45 of the sample rate, with the rate held to 8000
  // to 384000 first. A rate of 48000 gives 21600, which is also the value used when the rate is
  // not finite.
  const float cap = std::isfinite(sample_rate)
                        ? 0.45f * std::clamp(sample_rate, 8000.0f, 384000.0f)
                        : 21600.0f;
  overlay->clamps_.reserve(requirement.clamp_count);
  // Clamp j belongs to target ordinal j, the numbering plan_parameter_for uses, so the order of
  // this table must follow the plan's.
  for (std::uint64_t j = 0; j < requirement.clamp_count; ++j) {
    if (j >= targets) sync::fatal("planned modulation target");
    const std::uint64_t p = plan_parameter_for(*plan, j);
    sync::ensure(p < specs.size(), "index out of bounds: modulated parameter descriptor");
    const ParameterSpec& spec = specs[p];
    float hi = spec.max;
    // The limit can only lower a maximum given in hertz; a NaN maximum is replaced by it, as
    // clamped would refuse NaN as a bound.
    if (spec.unit == ParameterUnit::kHertz) hi = std::isnan(hi) ? cap : sync::min_num(hi, cap);
    overlay->clamps_.push_back({spec.min, hi});
  }
  overlay->law_ = requirement.native ? OffsetLaw::Native : OffsetLaw::Legacy;
  // One of the two slot tables at most gets entries, chosen by the law; the other stays empty, and
  // copy_checkpoint relies on equal laws for that reason.
  if (overlay->law_ == OffsetLaw::Native) overlay->native_slots_.assign(requirement.slot_count, DoubleDouble{});
  else overlay->slots_.assign(requirement.slot_count, 0.0);
  overlay->simd_ = select_simd_level(*plan);
  overlay->applied_ = false;
  return overlay;
}

// ---------------------------------------------------------------- binary32 cycle

void ModulationOverlay::restore(std::span<float> parameters, const ModulationPlan& plan) noexcept {
  // Makes a second restore harmless, and keeps values written to the parameters since the last
  // restore from being overwritten by old bases.
  if (!applied_) return;
  if (!plan.groups.empty()) {
    std::size_t cursor = 0;
    for (const DenseTargetGroup& group : plan.groups) {
      // The cursor never passes saved_.size(), because each group is checked before it advances,
      // so the subtraction cannot wrap.
      if (saved_.size() - cursor < group.length) mid_beyond_length();
      check_run(group.first, group.length, parameters.size());
      std::memcpy(parameters.data() + group.first, saved_.data() + cursor, group.length * sizeof(float));
      cursor += group.length;
    }
  } else {
    const std::size_t n = std::min(plan.targets.size(), saved_.size());
    for (std::size_t i = 0; i < n; ++i) {
      check_parameter(plan.targets[i].parameter, parameters.size());
      parameters[plan.targets[i].parameter] = saved_[i];
    }
  }
  applied_ = false;
}

// One body for binary32 and binary64 signals; the parameters are binary32 either way. Shared
// expressions go through the slot table first, unshared ones are evaluated at their target. Both
// routes save the base before writing and use the same modulated rule, so they differ in work, not
// in the law applied.
template <class Signal>
void ModulationOverlay::apply_any(std::span<float> parameters, const ModulationPlan& plan,
                                  std::span<const Signal> signals, const char* table_text) noexcept {
  if (law_ != OffsetLaw::Legacy) sync::fatal("internal error: entered unreachable code: compiled legacy offset owner");
  if (!slots_.empty()) {
    sync::ensure(slots_.size() == plan.expressions.size(), table_text);
    // The whole table is filled before a parameter is written, because the kernels may look up its
    // entries in any order and more than once.
    for (std::size_t e = 0; e < slots_.size(); ++e) slots_[e] = evaluate_legacy(plan.expressions[e], signals);
    if (!plan.groups.empty()) {
      switch (simd_) {
        case SimdLevel::Scalar: dense_kernel_scalar(saved_, clamps_, plan, parameters, slots_); break;
        case SimdLevel::Wide256: dense_kernel_x4(saved_, clamps_, plan, parameters, slots_); break;
        default: dense_kernel_x8(saved_, clamps_, plan, parameters, slots_); break;
      }
    } else {
      sparse_offsets_apply(saved_, clamps_, plan, parameters, slots_);
    }
    applied_ = true;
    return;
  }
  if (!plan.groups.empty()) {
    std::size_t cursor = 0;
    for (const DenseTargetGroup& group : plan.groups) {
      // Saved bases and clamps share one cursor, so both must still hold a full group before the
      // copy starts.
      if (saved_.size() - cursor < group.length || clamps_.size() - cursor < group.length) mid_beyond_length();
      check_run(group.first, group.length, parameters.size());
      std::memcpy(saved_.data() + cursor, parameters.data() + group.first, group.length * sizeof(float));
      for (std::uint64_t e = 0; e < group.length; ++e) {
        const double offset = evaluate_legacy(expression_at(plan, group.expressions[e]), signals);
        // Reads the base from the saved copy, which was taken for the whole run before its first
        // write.
        parameters[group.first + e] = modulation_detail::modulated(saved_[cursor + e], offset, clamps_[cursor + e]);
      }
      cursor += group.length;
    }
  } else {
    // The shortest of the three lists sets the count, so a target without a clamp or a place for
    // its base is left unmodulated.
    const std::size_t n = std::min({plan.targets.size(), clamps_.size(), saved_.size()});
    for (std::size_t j = 0; j < n; ++j) {
      const ModulationTarget& target = plan.targets[j];
      check_parameter(target.parameter, parameters.size());
      saved_[j] = parameters[target.parameter];
      const double offset = evaluate_legacy(expression_at(plan, target.expression), signals);
      parameters[target.parameter] = modulation_detail::modulated(saved_[j], offset, clamps_[j]);
    }
  }
  // Set last, once the bases are stored, so that the next restore writes them back.
  applied_ = true;
}

void ModulationOverlay::apply(std::span<float> parameters, const ModulationPlan& plan,
                              std::span<const float> signals) noexcept {
  apply_any(parameters, plan, signals, "voice expression table must match its plan");
}

// For binary32 parameters driven by a binary64 graph: the signals enter the products at full
// width, while coefficients and results are still rounded to binary32.
void ModulationOverlay::apply_wide_signals(std::span<float> parameters, const ModulationPlan& plan,
                                           std::span<const double> signals) noexcept {
  apply_any(parameters, plan, signals, "compiled expression table");
}

// Computes the values of up to kSteps steps for each target ahead of time, with the arithmetic of
// the step cycle. It covers just the plain case: legacy law, no slots, no groups, at most kTargets
// targets. All refusals come before the first write to the overlay, so after false the caller can
// carry on with the step cycle from the same state.
bool ModulationSpan::prepare(ModulationOverlay& overlay, const ModulationPlan& plan, std::span<float> parameters,
                             const float* columns, std::size_t slots, std::size_t steps) noexcept {
  // Cleared first so that a refused call does not leave the targets of an earlier span in place.
  targets_ = 0;
  const std::size_t n = plan.targets.size();
  if (overlay.law_ != OffsetLaw::Legacy || !overlay.slots_.empty() || !plan.groups.empty() || n > kTargets ||
      steps > kSteps || overlay.clamps_.size() < n || overlay.saved_.size() < n)
    return false;
  // Anything the step cycle would refuse, or a parameter two targets share
  // (their order would matter), stays with the step cycle.
  for (std::size_t j = 0; j < n; ++j) {
    const ModulationTarget& target = plan.targets[j];
    if (target.parameter >= parameters.size() || target.expression >= plan.expressions.size()) return false;
    const ModulationExpression& expression = plan.expressions[target.expression];
    if (expression.terms.empty()) return false;
    // Term sources are checked once here, so the loops over the steps below can index the columns
    // without a test.
    for (const WideInputTerm& term : expression.terms)
      if (term.source >= slots) return false;
    for (std::size_t i = 0; i < j; ++i)
      if (plan.targets[i].parameter == target.parameter) return false;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const ModulationTarget& target = plan.targets[j];
    // Restore then save: the saved base while applied, else the value.
    const float base = overlay.applied_ ? overlay.saved_[j] : parameters[target.parameter];
    const ModulationExpression& expression = plan.expressions[target.expression];
    const ClampRange range = overlay.clamps_[j];
    std::array<float, kSteps>& values = values_[j];
    if (!expression.sum) {
      const WideInputTerm& term = expression.terms.front();
      // The coefficients are the same for the whole span, so they are narrowed once outside the
      // loop; offset plus product then matches legacy_term.
      const double scale = static_cast<double>(narrow(term.scale)), offset = static_cast<double>(narrow(term.offset));
      // Columns are kSteps apart even when fewer steps are asked for. Step t of signal s is at s *
      // kSteps + t.
      const float* source = columns + term.source * kSteps;
      for (std::size_t t = 0; t < steps; ++t)
        values[t] = modulation_detail::modulated(base, offset + scale * static_cast<double>(source[t]), range);
    } else {
      for (std::size_t t = 0; t < steps; ++t) {
        // Starts at -0.0 and adds in list order, as evaluate_legacy does; another order could
        // round differently.
        double total = -0.0;
        for (const WideInputTerm& term : expression.terms)
          total += static_cast<double>(narrow(term.offset)) +
                   static_cast<double>(narrow(term.scale)) * static_cast<double>(columns[term.source * kSteps + t]);
        values[t] = modulation_detail::modulated(base, total, range);
      }
    }
    overlay.saved_[j] = base;
    // Keeps a pointer into the caller's parameters, so that storage must stay where it is for as
    // long as the span is used.
    where_[j] = parameters.data() + target.parameter;
  }
  // Marks the bases as saved although no parameter has been written here; the results are still in
  // values_. A later restore then puts the bases back as after an ordinary apply.
  overlay.applied_ = true;
  targets_ = n;
  return true;
}

// Copies between overlays of the same shape, element by element into existing storage, so nothing
// is allocated. Domain, law and table sizes must already agree and are fatal otherwise; they are
// compared, not copied. The applied flag travels with the bases, since either one without the
// other would make the next restore wrong.
void ModulationOverlay::copy_checkpoint(ModulationOverlay& overlay, const ModulationOverlay& twin) noexcept {
  equal_lengths(overlay.saved_.size(), twin.saved_.size());
  std::copy(twin.saved_.begin(), twin.saved_.end(), overlay.saved_.begin());
  if (overlay.wide_present_ != twin.wide_present_)
    sync::fatal("internal error: entered unreachable code: checkpoint modulation parameter domain");
  equal_lengths(overlay.wide_.size(), twin.wide_.size());
  std::copy(twin.wide_.begin(), twin.wide_.end(), overlay.wide_.begin());
  equal_lengths(overlay.clamps_.size(), twin.clamps_.size());
  std::copy(twin.clamps_.begin(), twin.clamps_.end(), overlay.clamps_.begin());
  overlay.applied_ = twin.applied_;
  if (overlay.law_ != twin.law_) sync::fatal("internal error: entered unreachable code: checkpoint offset law");
  if ((overlay.slot_count() != 0) != (twin.slot_count() != 0))
    sync::fatal("internal error: entered unreachable code: checkpoint construction shape");
  equal_lengths(overlay.slot_count(), twin.slot_count());
  // With equal laws both overlays use the same table, so at least one of these two copies has
  // nothing to do.
  std::copy(twin.slots_.begin(), twin.slots_.end(), overlay.slots_.begin());
  std::copy(twin.native_slots_.begin(), twin.native_slots_.end(), overlay.native_slots_.begin());
  overlay.simd_ = twin.simd_;
}

// Compares shape alone: target count, clamp count, law and slot count. Clamp values and expression
// indices are not looked at, so true does not mean the overlay was built from this very plan.
bool ModulationOverlay::matches_plan(const ModulationPlan& plan) const noexcept {
  const std::uint64_t targets = plan.target_count();
  const std::uint64_t expressions = plan.expressions.size();
  const std::uint64_t held = wide_present_ ? wide_.size() : saved_.size();
  if (held != targets || clamps_.size() != targets) return false;
  if ((law_ == OffsetLaw::Native) != (plan.native != 0)) return false;
  // No slots is right when there is nothing to share, so 5 expressions for 5 targets pass and 2
  // for 5 do not.
  if (slot_count() == 0) return expressions == 0 || expressions >= targets;
  // An overlay with 2 slots fits 2 expressions for 5 targets. For 5 expressions and 5 targets the
  // expected count is 0, and it is refused.
  return slot_count() == (expressions < targets ? expressions : 0);
}

// ---------------------------------------------------------------- kernels

void sparse_offsets_apply(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                          std::span<float> parameters, std::span<const double> slots) noexcept {
  // Expects the slots to be filled for this step already; apply_any does so just before the call.
  const std::size_t n = std::min({plan.targets.size(), clamps.size(), saved.size()});
  for (std::size_t j = 0; j < n; ++j) {
    const ModulationTarget& target = plan.targets[j];
    check_parameter(target.parameter, parameters.size());
    saved[j] = parameters[target.parameter];
    sync::ensure(target.expression < slots.size(), "index out of bounds: modulation offset slot");
    parameters[target.parameter] = modulation_detail::modulated(saved[j], slots[target.expression], clamps[j]);
  }
}

// Handles one element at a time, looking up each element's slot by its expression index, so
// neighbours in a run may share a slot or use distant ones. Saved bases and clamps are packed
// group after group, while the parameters are addressed from each group's first index.
void dense_kernel_scalar(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                         std::span<float> parameters, std::span<const double> slots) noexcept {
  sync::ensure(!plan.groups.empty(), "cold-selected dense targets");
  std::size_t cursor = 0;
  for (const DenseTargetGroup& group : plan.groups) {
    if (saved.size() - cursor < group.length || clamps.size() - cursor < group.length) mid_beyond_length();
    check_run(group.first, group.length, parameters.size());
    std::memcpy(saved.data() + cursor, parameters.data() + group.first, group.length * sizeof(float));
    for (std::uint64_t e = 0; e < group.length; ++e) {
      sync::ensure(group.expressions[e] < slots.size(), "index out of bounds: modulation offset slot");
      parameters[group.first + e] =
          modulation_detail::modulated(saved[cursor + e], slots[group.expressions[e]], clamps[cursor + e]);
    }
    cursor += group.length;
  }
}

// ---------------------------------------------------------------- precise projection

double evaluate_offset_compensated(const ModulationExpression& expression, std::span<const double> signals) noexcept {
  // Narrows the coefficients as the legacy law does but keeps the signals in binary64, so here the
  // product itself may round. That error is not recovered, only those of the additions below.
  const auto term_value = [&](const WideInputTerm& term) {
    sync::ensure(term.source < signals.size(), "index out of bounds: modulation source signal");
    const double product = static_cast<double>(narrow(term.scale)) * signals[term.source];
    return product + static_cast<double>(narrow(term.offset));
  };
  if (expression.terms.empty()) return 0.0;
  double sum = term_value(expression.terms.front());
  if (!expression.sum) return sum;
  DoubleDouble compensation{};
  for (std::size_t k = 1; k < expression.terms.size(); ++k) {
    // two_sum returns the rounded sum and the exact error of that addition. For terms 1e16, 1 and
    // -1e16 the first addition loses the 1 into the tail, the second brings the sum to 0, and
    // adding the compensation gives 1 where plain summing gives 0.
    const dsp::TwoTerm t = dsp::two_sum(sum, term_value(expression.terms[k]));
    sum = t.head;
    double_double::add_double(compensation, t.tail);
  }
  const double c = compensation.low == 0.0 ? compensation.high : compensation.high + compensation.low;
  // Skipping a zero correction keeps a sum of -0.0 as it is, since adding +0.0 would turn it into
  // +0.0.
  return c != 0.0 ? sum + c : sum;
}

namespace {

void require_wide(const ModulationOverlay& overlay) noexcept {
  if (!overlay.has_wide_bases()) sync::fatal("compiled wide modulation bases");
}

// base + offset, rounded once.
double add_rounded(double base, DoubleDouble offset) noexcept {
  // The base joins the offset while that is still a pair, so the low part can affect the result
  // instead of being rounded away beforehand.
  DoubleDouble sum{base, 0.0};
  double_double::accumulate(sum, offset.high, offset.low);
  const DoubleDouble n = double_double::renormalise(sum);
  return n.low != 0.0 ? n.high + n.low : n.high;
}

}  // namespace

// The binary64 counterpart of apply, with bases kept in wide_. Under the native law offsets are
// pairs; otherwise they come from the compensated sum with narrowed coefficients. The plan's
// native flag must agree with the law the overlay was built with, or the call is fatal.
void PreciseParameters::project(ModulationOverlay& overlay, std::span<double> parameters, const ModulationPlan& plan,
                                std::span<const double> signals) noexcept {
  require_wide(overlay);
  if (plan.native != 0) {
    if (overlay.law_ != OffsetLaw::Native)
      sync::fatal("internal error: entered unreachable code: compiled native mapping scratch");
    const std::size_t slots = std::min(overlay.native_slots_.size(), plan.expressions.size());
    for (std::size_t e = 0; e < slots; ++e) overlay.native_slots_[e] = evaluate_native(plan.expressions[e], signals);
    const std::size_t n = std::min(overlay.clamps_.size(), overlay.wide_.size());
    const std::size_t targets = plan.target_count();
    for (std::size_t j = 0; j < n && j < targets; ++j) {
      const std::uint64_t p = plan_parameter_for(plan, j);
      check_parameter(p, parameters.size());
      // The base is stored before the zero test below, because write_bases copies back all
      // targets, including those this step leaves unmodulated.
      overlay.wide_[j] = parameters[p];
      const std::uint64_t e = plan_expression_for(plan, j);
      DoubleDouble offset;
      if (!overlay.native_slots_.empty()) {
        sync::ensure(e < overlay.native_slots_.size(), "index out of bounds: modulation offset slot");
        offset = overlay.native_slots_[e];
      } else {
        offset = evaluate_native(expression_at(plan, e), signals);
      }
      // The pair is brought to normal form for the test, so that two parts that cancel count as
      // zero. The parameter then keeps its exact value, unclamped.
      const DoubleDouble normalised = double_double::renormalise(offset);
      if (normalised.high == 0.0 && normalised.low == 0.0) continue;
      parameters[p] = clamped(add_rounded(overlay.wide_[j], offset), overlay.clamps_[j].lo, overlay.clamps_[j].hi);
    }
    overlay.applied_ = true;
    return;
  }
  if (overlay.law_ != OffsetLaw::Legacy)
    sync::fatal("internal error: entered unreachable code: compiled legacy offset owner");
  // Slots are present only if the plan shares expressions; otherwise offset_of evaluates at each
  // target.
  const bool stored = !overlay.slots_.empty();
  if (stored) {
    sync::ensure(overlay.slots_.size() == plan.expressions.size(), "compiled expression table");
    for (std::size_t e = 0; e < overlay.slots_.size(); ++e)
      overlay.slots_[e] = evaluate_offset_compensated(plan.expressions[e], signals);
  }
  const auto offset_of = [&](std::uint64_t e) {
    if (stored) {
      sync::ensure(e < overlay.slots_.size(), "index out of bounds: modulation offset slot");
      return overlay.slots_[e];
    }
    return evaluate_offset_compensated(expression_at(plan, e), signals);
  };
  // The same zero rule as modulated, but the result stays binary64 and is not rounded to binary32.
  const auto modulate = [&](double base, double offset, ClampRange range) {
    return offset == 0.0 ? base : clamped(base + offset, range.lo, range.hi);
  };
  if (!plan.groups.empty()) {
    std::size_t cursor = 0;
    for (const DenseTargetGroup& group : plan.groups) {
      if (overlay.wide_.size() - cursor < group.length || overlay.clamps_.size() - cursor < group.length)
        mid_beyond_length();
      check_run(group.first, group.length, parameters.size());
      std::memcpy(overlay.wide_.data() + cursor, parameters.data() + group.first, group.length * sizeof(double));
      for (std::uint64_t e = 0; e < group.length; ++e)
        parameters[group.first + e] =
            modulate(overlay.wide_[cursor + e], offset_of(group.expressions[e]), overlay.clamps_[cursor + e]);
      cursor += group.length;
    }
  } else {
    const std::size_t n = std::min({plan.targets.size(), overlay.clamps_.size(), overlay.wide_.size()});
    for (std::size_t j = 0; j < n; ++j) {
      const ModulationTarget& target = plan.targets[j];
      check_parameter(target.parameter, parameters.size());
      overlay.wide_[j] = parameters[target.parameter];
      parameters[target.parameter] = modulate(overlay.wide_[j], offset_of(target.expression), overlay.clamps_[j]);
    }
  }
  overlay.applied_ = true;
}

// Undoes project: copies the saved binary64 bases back and clears the flag, so a repeated call
// changes nothing. It writes the binary64 row alone; install_mapping derives the binary32 values
// from it afterwards. The plan must be the one the bases were saved under, since it says where
// each of them belongs.
void PreciseParameters::write_bases(ModulationOverlay& overlay, std::span<double> parameters,
                                    const ModulationPlan& plan) noexcept {
  require_wide(overlay);
  if (!overlay.applied_) return;
  if (!plan.groups.empty()) {
    std::size_t cursor = 0;
    for (const DenseTargetGroup& group : plan.groups) {
      if (overlay.wide_.size() - cursor < group.length) mid_beyond_length();
      check_run(group.first, group.length, parameters.size());
      std::memcpy(parameters.data() + group.first, overlay.wide_.data() + cursor, group.length * sizeof(double));
      cursor += group.length;
    }
  } else {
    const std::size_t n = std::min(plan.targets.size(), overlay.wide_.size());
    for (std::size_t i = 0; i < n; ++i) {
      check_parameter(plan.targets[i].parameter, parameters.size());
      parameters[plan.targets[i].parameter] = overlay.wide_[i];
    }
  }
  overlay.applied_ = false;
}

}  // namespace corvina::synth
