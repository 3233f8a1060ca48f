/*
 * Glides parameter values towards their targets, one one-pole step per advance, in whichever of
 * three number formats the storage was built with. Building seeds each smoother at rest on its
 * starting value and fills only the element array of the chosen layout, so later calls switch on
 * the layout before indexing. Setting a target changes that target alone; the caller must also set
 * the smoother's dirty bit, or advancing skips it. Advancing visits set bits, writes each stepped
 * value to its output slot and clears the bit once a step leaves the state bitwise unchanged.
 */
#include "synth/modular/runtime/smoother_storage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/text.hpp"
#include "synth/modular/laws/double_double.hpp"
#include "synth/modular/storage/parameter_rows.hpp"

namespace corvina::synth {

namespace {

// False for NaN, infinities and magnitudes above the binary32 maximum. An admitted target is below
// 2^128, so its product with 2^512 stays below 2^640, well inside the binary64 range.
bool admitted(double target) noexcept { return std::isfinite(target) && std::fabs(target) <= kScaledTargetLimit; }

// Compares bit patterns, not values: +0 and -0 count as different, and a NaN equals itself when
// its bits match. With == a NaN state would count as changed on every step and its dirty bit would
// never clear.
bool same_bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// A row or an authored-value list, read as ParameterValues.
struct RowValues {
  // Holds a reference, so it must not outlive the row; here it lives only for the duration of one
  // seeding call.
  const ParameterRow& row;
  std::size_t size() const noexcept { return row.size(); }
  ParameterValue at(std::size_t j) const noexcept { return row.at(j); }
};
struct ListValues {
  std::span<const ParameterValue> values;
  std::size_t size() const noexcept { return values.size(); }
  ParameterValue at(std::size_t j) const noexcept { return values[j]; }
};

// Runs before the seeding loops, which index the values and the specs up to count without checking
// again.
template <class Values>
void seed_bounds(std::size_t count, const Values& row, std::span<const ParameterSpec> specs) noexcept {
  sync::ensure(count <= row.size() && count <= specs.size(), "index out of bounds: smoother seed");
}

template <class Out>
void write(std::span<Out> out, std::size_t i, double value) noexcept {
  out[i] = static_cast<Out>(value);
}

template <class Values>
std::vector<Smoother32> seeds32(std::size_t count, const Values& row, std::span<const ParameterSpec> specs,
                                float sample_rate) {
  seed_bounds(count, row, specs);
  std::vector<Smoother32> out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    const ParameterValue v = row.at(j);
    const float value = v.is_binary64() ? static_cast<float>(v.binary64) : v.binary32;
    // Time constant in samples, with the rate raised to at least 1 and the time to at least 0. At
    // 48000 Hz and 10 ms, tau is 480 and the coefficient 1 - exp(-1/480), about 0.00208.
    const float tau = sync::max_num(sample_rate, 1.0f) * (sync::max_num(specs[j].smoothing_ms, 0.0f) / 1000.0f);
    // A zero or vanishing time constant gives coefficient 1, which covers the whole distance in
    // one step and avoids dividing by zero.
    const float coefficient = tau <= 0x1p-23f ? 1.0f : 1.0f - std::exp(-1.0f / tau);
    // Current and target start equal, so a fresh smoother has no distance to travel.
    out.push_back({value, value, coefficient});
  }
  return out;
}

template <class Values>
std::vector<Smoother64> seeds64(std::size_t count, const Values& row, std::span<const ParameterSpec> specs,
                                float sample_rate) {
  seed_bounds(count, row, specs);
  std::vector<Smoother64> out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j)
    out.push_back(Smoother64::make(row.at(j).wide(), specs[j].smoothing_ms, sample_rate));
  return out;
}

template <class Values>
std::vector<ScaledSmoother> seeds_scaled(std::size_t count, const Values& row, std::span<const ParameterSpec> specs,
                                         float sample_rate) {
  seed_bounds(count, row, specs);
  std::vector<ScaledSmoother> out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    const double v = row.at(j).wide();
    // A starting value the scaled layout can't admit is replaced by 0, so state and target both
    // begin inside the range.
    const double u = admitted(v) ? v : 0.0;
    // Scaling by a power of two is exact here, hence the zero low part. Even the smallest
    // subnormal, 2^-1074, becomes the normal number 2^-562.
    out.push_back({u * double_double::kScaleUp, 0.0, u, fx::one_pole_coefficient(specs[j].smoothing_ms, sample_rate)});
  }
  return out;
}

}  // namespace

namespace SmootherSeeds {

std::vector<Smoother32> binary32(std::size_t count, const ParameterRow& row, std::span<const ParameterSpec> specs,
                                 float sample_rate) {
  return seeds32(count, RowValues{row}, specs, sample_rate);
}
std::vector<Smoother64> binary64(std::size_t count, const ParameterRow& row, std::span<const ParameterSpec> specs,
                                 float sample_rate) {
  return seeds64(count, RowValues{row}, specs, sample_rate);
}
std::vector<ScaledSmoother> scaled_double_double(std::size_t count, const ParameterRow& row,
                                                 std::span<const ParameterSpec> specs, float sample_rate) {
  return seeds_scaled(count, RowValues{row}, specs, sample_rate);
}

}  // namespace SmootherSeeds

namespace DirtyWords {

std::vector<std::uint64_t> all_set(std::size_t word_count, std::uint64_t parameter_count) {
  std::vector<std::uint64_t> words(word_count);
  for (std::size_t i = 0; i < word_count; ++i) {
    // Word i starts at parameter 64 + 64·i, so this counts the parameters from there on. For 130
    // parameters, word 0 sees 66 and is filled entirely, while word 1 sees 2 and becomes binary
    // 11.
    const std::uint64_t remaining = parameter_count - 64 * (i + 1);  // wraps as the layout rule says
    words[i] = remaining == 0 ? 0 : low_bits(remaining);
  }
  return words;
}

}  // namespace DirtyWords

namespace modular_storage {

std::vector<std::uint64_t> bitset_words(std::size_t count) {
  // Rounds up to whole words and drops the first, whose 64 bits live outside this vector. Counts
  // up to 64 give no words, 65 to 128 give one, and 130 gives two.
  return DirtyWords::all_set(count > 64 ? (count + 63) / 64 - 1 : 0, count);
}

}  // namespace modular_storage

namespace scaled_smoother {

double output(const ScaledSmoother& s) noexcept {
  const DoubleDouble n = double_double::renormalise({s.high, s.low});
  const double y = double_double::round_scaled(n, double_double::Ties::Even);
  // A result that rounds to zero takes its sign from the normalised high part, so a tiny negative
  // state reads as -0.
  return y == 0.0 ? std::copysign(0.0, n.high) : y;
}

// Moves the state by coefficient times its distance from the target, carrying a low part for the
// bits a single double would lose. From state 0 with target 1 and coefficient 0.25, the distance
// is 2^512, the move 2^510 and the output 0.25.
double step(ScaledSmoother& s) noexcept {
  using namespace double_double;
  // Coefficient 1 lands on the target exactly without any double-double arithmetic. An unadmitted
  // target is returned but leaves the state as it was.
  if (s.coefficient == 1.0) {
    if (admitted(s.target)) {
      s.high = s.target * kScaleUp;
      s.low = 0.0;
    }
    return s.target;
  }
  // Taken before normalising, so the stall test below compares against the stored bits rather than
  // a rewritten form of them.
  const ScaledSmoother old = s;
  const dsp::TwoTerm normalised = dsp::two_sum(s.high, s.low);
  const DoubleDouble state{normalised.head, normalised.tail};
  // At rest on zero: the state is cleared to +0 in both parts, while the returned target keeps its
  // own sign. A stored -0 therefore changes once and is stable from the next step.
  if (state.high == 0.0 && state.low == 0.0 && s.target == 0.0) {
    if (admitted(s.target)) s.high = s.low = 0.0;
    return s.target;
  }
  // D = target · 2^512 - state.
  const dsp::TwoTerm t = dsp::two_sum(s.target * kScaleUp, -state.high);
  // Subtracts the low part separately, then folds both rounding tails into d, so a small remaining
  // distance isn't lost when the high parts nearly cancel.
  const dsp::TwoTerm u = dsp::two_sum(t.head, -state.low);
  const dsp::TwoTerm d = dsp::two_sum(u.head, u.tail + t.tail);
  // P = coefficient · D, the high product split exactly.
  const dsp::TwoTerm p = dsp::two_product(s.coefficient, d.head);
  // Adds the rounding error of the high product to the product with the distance's low part.
  const double p_low = p.tail + s.coefficient * d.tail;
  // New state = state + P.
  const dsp::TwoTerm sum = dsp::two_sum(state.high, p.head);
  // The small terms are summed together before they meet the large head; added one by one to the
  // head, they could round away.
  const dsp::TwoTerm next = dsp::two_sum(sum.head, sum.tail + (state.low + p_low));
  s.high = next.head;
  s.low = next.tail;
  double y = output(s);
  // The step has stalled: the bits didn't move and the output already rounds to the target.
  // Storing the target exactly removes the leftover error. If that alters the bits, the caller
  // sees a change and keeps the smoother dirty for one more step.
  if (same_bits(s.high, old.high) && same_bits(s.low, old.low) && y == s.target && admitted(s.target)) {
    s.high = s.target * kScaleUp;
    s.low = 0.0;
    y = s.target;
  }
  return y;
}

}  // namespace scaled_smoother

template <class Values>
SmootherStorage SmootherStorage::make_from(std::span<const ParameterSpec> specs, const Values& values,
                                           SmootherLayout layout, std::size_t count, float sample_rate) {
  // All three counts must agree, so every parameter has both a descriptor and a starting value.
  sync::ensure(specs.size() == values.size() && specs.size() == count, "complete smoother catalog");
  SmootherStorage out;
  out.layout_ = layout;
  out.count_ = count;
  switch (layout) {
    case SmootherLayout::Binary32: out.e32_ = seeds32(count, values, specs, sample_rate); break;
    case SmootherLayout::Binary64: out.e64_ = seeds64(count, values, specs, sample_rate); break;
    case SmootherLayout::ScaledDoubleDouble: out.scaled_ = seeds_scaled(count, values, specs, sample_rate); break;
  }
  return out;
}

SmootherStorage SmootherStorage::make(std::span<const ParameterSpec> specs, const ParameterRow& values,
                                      SmootherLayout layout, std::size_t count, float sample_rate) {
  return make_from(specs, RowValues{values}, layout, count, sample_rate);
}

SmootherStorage SmootherStorage::make(std::span<const ParameterSpec> specs, std::span<const ParameterValue> values,
                                      SmootherLayout layout, float sample_rate) {
  return make_from(specs, ListValues{values}, layout, values.size(), sample_rate);
}

// A refused value leaves the earlier target in force, and the return value doesn't tell the caller
// which happened. Current is untouched, and no dirty bit is set here.
double SmootherStorage::set_target(std::size_t index, ParameterValue value) noexcept {
  sync::ensure(index < count_, "index out of bounds: smoother target");
  const double wide = value.wide();
  switch (layout_) {
    case SmootherLayout::Binary32:
      // This layout takes binary32 values only; a binary64 value is fatal rather than being
      // narrowed.
      sync::ensure(!value.is_binary64(), "assertion failed: matches!(value, ParameterValue::Binary32(_))");
      if (std::isfinite(value.binary32)) e32_[index].target = value.binary32;
      break;
    case SmootherLayout::Binary64:
      if (std::isfinite(wide)) e64_[index].target = wide;
      break;
    case SmootherLayout::ScaledDoubleDouble:
      // Stricter than the finite test of the other layouts: 1e39 is taken as a Binary64 target but
      // refused here.
      if (admitted(wide)) scaled_[index].target = wide;
      break;
  }
  return wide;
}

template <class Out>
bool SmootherStorage::step(std::size_t i, std::span<Out> out) noexcept {
  // Checked before any state changes. It also makes a dirty bit set beyond the last smoother
  // fatal.
  sync::ensure(i < count_ && i < out.size(), "index out of bounds: dirty smoother");
  switch (layout_) {
    case SmootherLayout::Binary32: {
      Smoother32& s = e32_[i];
      const float before = s.current;
      // With current 0, target 1 and coefficient 0.25, successive steps give 0.25 and then 0.4375.
      // Movement ends when the scaled difference is too small to alter current.
      const float difference = s.target - s.current;
      const float scaled = difference * s.coefficient;
      s.current = scaled + s.current;
      out[i] = static_cast<Out>(s.current);
      return !same_bits(before, s.current);
    }
    case SmootherLayout::Binary64: {
      Smoother64& s = e64_[i];
      const double before = s.current;
      fx::step_parameter(s);
      write(out, i, s.current);
      return !same_bits(before, s.current);
    }
    case SmootherLayout::ScaledDoubleDouble: {
      ScaledSmoother& s = scaled_[i];
      // Copied first because the step below rewrites both parts in place. Both are compared, since
      // a late step may move only the low one.
      const double high = s.high, low = s.low;
      write(out, i, scaled_smoother::step(s));
      return !same_bits(high, s.high) || !same_bits(low, s.low);
    }
  }
  return false;
}

template <class Out>
void SmootherStorage::advance(std::span<Out> out, DirtySet dirty) noexcept {
  // Walks a copy of the word, dropping its lowest set bit each round, so clearing bits in the
  // original can't disturb the loop. DirtySet is passed by value but holds references, so the
  // clearing reaches the caller.
  for (std::uint64_t bits = dirty.first; bits != 0; bits &= bits - 1) {
    const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
    if (!step(b, out)) dirty.first &= ~(std::uint64_t{1} << b);
  }
  for (std::uint64_t summary = dirty.summary; summary != 0; summary &= summary - 1) {
    const unsigned w = static_cast<unsigned>(std::countr_zero(summary));
    sync::ensure(w < dirty.words.size(), "index out of bounds: dirty summary beyond its words");
    std::uint64_t& word = dirty.words[w];
    for (std::uint64_t bits = word; bits != 0; bits &= bits - 1) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
      // Bit 3 of word 1 is smoother 64 + 64 + 3 = 131.
      if (!step(64 + 64 * std::size_t{w} + b, out)) word &= ~(std::uint64_t{1} << b);
    }
    // The summary bit goes only when the whole word is empty; clearing it sooner would hide
    // smoothers that are still moving.
    if (word == 0) dirty.summary &= ~(std::uint64_t{1} << w);
  }
}

void SmootherStorage::advance_f32(std::span<float> out, DirtySet dirty) noexcept { advance(out, dirty); }
void SmootherStorage::advance_f64(std::span<double> out, DirtySet dirty) noexcept { advance(out, dirty); }

template <class Out>
void SmootherStorage::read(std::span<Out> out) const noexcept {
  const std::size_t n = count_ < out.size() ? count_ : out.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (layout_) {
      case SmootherLayout::Binary32: out[i] = static_cast<Out>(e32_[i].current); break;
      case SmootherLayout::Binary64: write(out, i, e64_[i].current); break;
      // Rounds the scaled state for output without changing it, so reading has no effect on later
      // steps.
      case SmootherLayout::ScaledDoubleDouble: write(out, i, scaled_smoother::output(scaled_[i])); break;
    }
  }
}

void SmootherStorage::read_f32(std::span<float> out) const noexcept { read(out); }
void SmootherStorage::read_f64(std::span<double> out) const noexcept { read(out); }

template <class Out>
void SmootherStorage::snap(std::span<Out> out) noexcept {
  const std::size_t n = count_ < out.size() ? count_ : out.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (layout_) {
      case SmootherLayout::Binary32:
        // A non-finite target leaves current where it is, and the slot still receives that current
        // value.
        if (std::isfinite(e32_[i].target)) e32_[i].current = e32_[i].target;
        out[i] = static_cast<Out>(e32_[i].current);
        break;
      case SmootherLayout::Binary64:
        if (std::isfinite(e64_[i].target)) e64_[i].current = e64_[i].target;
        write(out, i, e64_[i].current);
        break;
      case SmootherLayout::ScaledDoubleDouble: {
        ScaledSmoother& s = scaled_[i];
        if (admitted(s.target)) {
          s.high = s.target * double_double::kScaleUp;
          s.low = 0.0;
          // Writes the target itself, since the state was just set to represent it exactly; no
          // rounding back from the scaled form is needed.
          write(out, i, s.target);
        } else {
          write(out, i, scaled_smoother::output(s));
        }
        break;
      }
    }
  }
}

void SmootherStorage::snap_f32(std::span<float> out) noexcept { snap(out); }
void SmootherStorage::snap_f64(std::span<double> out) noexcept { snap(out); }

void SmootherStorage::copy_checkpoint(SmootherStorage& destination, const SmootherStorage& source) noexcept {
  // Layout is compared before count because equal counts mean equal array sizes only when both
  // sides fill the same array.
  if (destination.layout_ != source.layout_)
    sync::fatal(source.layout_ == SmootherLayout::ScaledDoubleDouble
                    ? "internal error: entered unreachable code: checkpoint target precision"
                    : "internal error: entered unreachable code: checkpoint construction precision");
  if (destination.count_ != source.count_)
    sync::fatal(sync::fill(
        "checkpoint smoother count: source slice length ({}) does not match destination slice length ({})",
        source.count_, destination.count_));
  // Copies whole elements, coefficients included, into arrays that already have the right size, so
  // nothing allocates. The arrays of the two other layouts are empty and copy nothing.
  std::copy(source.e32_.begin(), source.e32_.end(), destination.e32_.begin());
  std::copy(source.e64_.begin(), source.e64_.end(), destination.e64_.begin());
  std::copy(source.scaled_.begin(), source.scaled_.end(), destination.scaled_.begin());
}

}  // namespace corvina::synth
