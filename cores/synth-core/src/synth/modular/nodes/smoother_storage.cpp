/*
 * Keeps one one-pole smoother per parameter, in a binary32 or a binary64 vector according to the
 * layout, while the other vector stays empty. Changing a target moves nothing by itself: advance
 * steps only the smoothers whose dirty bit is set, and clears a bit once its step leaves the value
 * unchanged. Setting a target does not mark it dirty, so the caller has to do that. Snapping jumps
 * straight to the targets, and reading copies the current values without stepping.
 */
#include "synth/modular/nodes/smoother_storage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

// With n the time constant in samples, the coefficient is 1 − exp(−1/n): 48000 Hz and 10 ms give n
// = 480 and about 0.00208.
float coefficient32(float sample_rate, float smoothing_ms) noexcept {
  const float rate = sample_rate > 1.0f ? sample_rate : 1.0f;  // NaN rate: 1
  const float ms = smoothing_ms > 0.0f ? smoothing_ms : 0.0f;
  const float n = rate * (ms / 1000.0f);
  // A zero, negative or NaN time ends here with coefficient 1, a jump in one step, and never
  // reaches the division by n.
  if (n <= 0x1p-23f) return 1.0f;
  return 1.0f - std::exp(-1.0f / n);
}

float narrow(ParameterValue v) noexcept { return v.is_binary64() ? static_cast<float>(v.binary64) : v.binary32; }

}  // namespace

SmootherStorage SmootherStorage::make(std::span<const ParameterSpec> catalog, std::span<const ParameterValue> values,
                                      SmootherLayout layout, float sample_rate) {
  // Values and specs are paired by index, so a partial list would give parameters the wrong
  // smoothing time.
  sync::ensure(catalog.size() == values.size(), "complete smoother catalog");
  SmootherStorage s;
  s.layout_ = layout;
  switch (layout) {
    case SmootherLayout::Binary32:
      s.b32_.reserve(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = narrow(values[i]);
        // Current and target start equal, so a new voice begins at its authored values instead of
        // gliding up from zero.
        s.b32_.push_back(Smoother32{v, v, coefficient32(sample_rate, catalog[i].smoothing_ms)});
      }
      break;
    case SmootherLayout::Binary64:
      s.b64_.reserve(values.size());
      for (std::size_t i = 0; i < values.size(); ++i)
        s.b64_.push_back(fx::OnePoleSmoother64::make(values[i].wide(), catalog[i].smoothing_ms, sample_rate));
      break;
    case SmootherLayout::ScaledDoubleDouble:
      sync::fatal("internal error: entered unreachable code: scaled double-double smoothers are not part of this build");
  }
  return s;
}

// A non-finite value leaves the old target in place, yet the return value is still the one passed
// in. Unlike construction, which narrows, the binary32 layout refuses a binary64 value here.
double SmootherStorage::set_target(std::size_t index, ParameterValue value) noexcept {
  sync::ensure(index < count(), "internal error: entered unreachable code: smoother index");
  if (layout_ == SmootherLayout::Binary32) {
    sync::ensure(!value.is_binary64(), "assertion failed: matches!(value, ParameterValue::Binary32(_))");
    if (std::isfinite(value.binary32)) b32_[index].target = value.binary32;
  } else if (std::isfinite(value.wide())) {
    b64_[index].target = value.wide();
  }
  return value.wide();
}

// Advances one smoother and reports whether its bits changed. An unchanged binary32 value would
// repeat on every later step until the target moves, so it can be dropped from the dirty set, even
// if rounding stopped it just short of the target.
template <class F>
bool SmootherStorage::step(std::size_t i, F& out) noexcept {
  if (layout_ == SmootherLayout::Binary32) {
    Smoother32& s = b32_[i];
    // Three separate binary32 operations, no special case for a jump.
    const float next = (s.target - s.current) * s.coefficient + s.current;
    const bool moved = std::bit_cast<std::uint32_t>(next) != std::bit_cast<std::uint32_t>(s.current);
    s.current = next;
    out = static_cast<F>(next);
    return moved;
  }
  fx::OnePoleSmoother64& s = b64_[i];
  const double before = s.current;
  const double next = s.step();
  out = static_cast<F>(next);
  return std::bit_cast<std::uint64_t>(next) != std::bit_cast<std::uint64_t>(before);
}

// Indices 0 to 63 live in the first word, later ones in the word array, with one summary bit per
// array word. Index 130 is bit 2 of array word 1, as 64 + 64·1 + 2 = 130. Outputs of clean
// smoothers are not written, so out must keep its earlier values.
template <class F>
void SmootherStorage::advance(std::span<F> out, DirtySet dirty) noexcept {
  const std::size_t n = count();
  constexpr std::string_view kIndex = "internal error: entered unreachable code: smoother index";
  // Iterates over a copy, so clearing a settled flag does not disturb the walk; bits & (bits − 1)
  // drops the lowest set bit.
  for (std::uint64_t bits = dirty.first; bits != 0; bits &= bits - 1) {
    const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
    sync::ensure(b < n && b < out.size(), kIndex);
    if (!step(b, out[b])) dirty.first &= ~(std::uint64_t{1} << b);
  }
  for (std::uint64_t summary = dirty.summary; summary != 0; summary &= summary - 1) {
    const unsigned w = static_cast<unsigned>(std::countr_zero(summary));
    sync::ensure(w < dirty.words.size(), "internal error: entered unreachable code: dirty summary word");
    std::uint64_t& word = dirty.words[w];
    for (std::uint64_t bits = word; bits != 0; bits &= bits - 1) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
      const std::size_t index = 64 + 64 * std::size_t{w} + b;
      sync::ensure(index < n && index < out.size(), kIndex);
      if (!step(index, out[index])) word &= ~(std::uint64_t{1} << b);
    }
    // The summary bit goes only when the whole word is empty; clearing it earlier would strand
    // smoothers that are still moving.
    if (word == 0) dirty.summary &= ~(std::uint64_t{1} << w);
  }
}

void SmootherStorage::advance_f32(std::span<float> out, DirtySet dirty) noexcept { advance(out, dirty); }
// The width names the output only; the smoother state keeps the precision of its layout.
void SmootherStorage::advance_f64(std::span<double> out, DirtySet dirty) noexcept { advance(out, dirty); }

// Fills only as many entries as both sides have; any excess in out is left untouched.
void SmootherStorage::read_f32(std::span<float> out) const noexcept {
  const std::size_t n = std::min(count(), out.size());
  for (std::size_t i = 0; i < n; ++i)
    out[i] = layout_ == SmootherLayout::Binary32 ? b32_[i].current : static_cast<float>(b64_[i].current);
}

void SmootherStorage::read_f64(std::span<double> out) const noexcept {
  const std::size_t n = std::min(count(), out.size());
  for (std::size_t i = 0; i < n; ++i)
    out[i] = layout_ == SmootherLayout::Binary32 ? static_cast<double>(b32_[i].current) : b64_[i].current;
}

// Does not touch the dirty set. A snapped binary32 smoother at 0.5 computes (0.5 − 0.5)·c + 0.5 on
// its next step, which is unchanged and clears its flag.
void SmootherStorage::snap_f32(std::span<float> out) noexcept {
  const std::size_t n = std::min(count(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (layout_ == SmootherLayout::Binary32) {
      if (std::isfinite(b32_[i].target)) b32_[i].current = b32_[i].target;
      out[i] = b32_[i].current;
    } else {
      if (std::isfinite(b64_[i].target)) b64_[i].current = b64_[i].target;
      out[i] = static_cast<float>(b64_[i].current);
    }
  }
}

void SmootherStorage::snap_f64(std::span<double> out) noexcept {
  const std::size_t n = std::min(count(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (layout_ == SmootherLayout::Binary32) {
      if (std::isfinite(b32_[i].target)) b32_[i].current = b32_[i].target;
      out[i] = static_cast<double>(b32_[i].current);
    } else {
      if (std::isfinite(b64_[i].target)) b64_[i].current = b64_[i].target;
      out[i] = b64_[i].current;
    }
  }
}

// Copies whole smoothers, targets and coefficients included, so the destination continues exactly
// as the source would.
void SmootherStorage::copy_checkpoint(SmootherStorage& destination, const SmootherStorage& source) noexcept {
  sync::ensure(destination.layout_ == source.layout_,
               "internal error: entered unreachable code: checkpoint construction precision");
  sync::ensure(destination.count() == source.count(), "checkpoint smoother count");
  // Equal sizes: element-wise assignment, no allocation.
  std::copy(source.b32_.begin(), source.b32_.end(), destination.b32_.begin());
  std::copy(source.b64_.begin(), source.b64_.end(), destination.b64_.begin());
}

namespace modular_storage {

// Builds the words for indices from 64 up with every existing smoother marked. A count of 130
// gives two words, the second holding 3 for its two remaining bits; 64 or fewer gives none.
std::vector<std::uint64_t> bitset_words(std::size_t count) {
  std::vector<std::uint64_t> words(count > 64 ? (count - 64 + 63) / 64 : 0, ~std::uint64_t{0});
  // Bits past the count are cleared because advance treats an index out of range as fatal.
  if (!words.empty() && (count - 64) % 64 != 0) words.back() = (std::uint64_t{1} << ((count - 64) % 64)) - 1;
  return words;
}

}  // namespace modular_storage

}  // namespace corvina::synth
