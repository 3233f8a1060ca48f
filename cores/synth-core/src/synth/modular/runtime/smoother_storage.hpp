#pragma once
// One one-pole smoother per parameter of a node, in one of three layouts
// fixed when the voice is built: binary32, binary64, or a binary64 state
// scaled by 2^512 and kept as a double-double, which reaches its target
// exactly and rounds subnormal outputs correctly. The control path sets
// targets and marks them dirty; the render path advances only dirty
// smoothers through a two-level bit set. Construction on a control thread
// (allocates the exact element array); everything else on the audio render
// thread, no alloc, no lock.
#include <cstdint>
#include <span>
#include <vector>

#include "fx/smoother.hpp"
#include "synth/parameter.hpp"

namespace corvina::synth {

struct ParameterRow;

enum class SmootherLayout : std::uint8_t { Binary32 = 0, Binary64 = 1, ScaledDoubleDouble = 2 };

struct Smoother32 {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 1.0f;
  friend bool operator==(const Smoother32&, const Smoother32&) = default;
};
using Smoother64 = fx::OnePoleSmoother64;
// (high, low) is the current value times 2^512.
struct ScaledSmoother {
  double high = 0.0;
  double low = 0.0;
  double target = 0.0;
  double coefficient = 1.0;
};

// The largest binary32 value: the scaled layout admits targets up to it.
inline constexpr double kScaledTargetLimit = 3.4028234663852886e38;

// The dirty bits a node row holds, passed by reference: bit i of `first` for
// smoothers 0..63; bit b of words[w] for smoother 64 + 64·w + b; bit w of
// `summary` while words[w] may be non-zero.
struct DirtySet {
  std::uint64_t& first;
  std::span<std::uint64_t> words;
  std::uint64_t& summary;
};

namespace SmootherSeeds {
// Seeds of the first `count` values of a row with the descriptors' smoothing
// times; fatal past the row or the table. Control thread; allocates.
std::vector<Smoother32> binary32(std::size_t count, const ParameterRow& row, std::span<const ParameterSpec> specs,
                                 float sample_rate);
std::vector<Smoother64> binary64(std::size_t count, const ParameterRow& row, std::span<const ParameterSpec> specs,
                                 float sample_rate);
std::vector<ScaledSmoother> scaled_double_double(std::size_t count, const ParameterRow& row,
                                                 std::span<const ParameterSpec> specs, float sample_rate);
}  // namespace SmootherSeeds

namespace DirtyWords {
// Second-level words with every parameter of m marked. Control thread.
std::vector<std::uint64_t> all_set(std::size_t word_count, std::uint64_t parameter_count);
// The low min(n, 64) bits.
constexpr std::uint64_t low_bits(std::uint64_t n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }
}  // namespace DirtyWords

namespace modular_storage {
// The further dirty words of `count` smoothers (those past the first 64),
// every bit of a smoother set. Control thread; allocates.
std::vector<std::uint64_t> bitset_words(std::size_t count);
}  // namespace modular_storage

class SmootherStorage {
 public:
  // control thread; allocates one element array of exactly `count` elements.
  // Fatal "complete smoother catalog" when the descriptors, the values and
  // `count` disagree.
  static SmootherStorage make(std::span<const ParameterSpec> specs, const ParameterRow& values, SmootherLayout layout,
                              std::size_t count, float sample_rate);
  // The same from a node's authored values (their count is the count).
  static SmootherStorage make(std::span<const ParameterSpec> specs, std::span<const ParameterValue> values,
                              SmootherLayout layout, float sample_rate);
  SmootherStorage() = default;

  SmootherLayout layout() const noexcept { return layout_; }
  std::size_t count() const noexcept { return count_; }

  // audio thread; no alloc, no lock. Returns the value widened, taken or not.
  double set_target(std::size_t index, ParameterValue value) noexcept;
  // audio thread; no alloc, no lock. One step of every dirty smoother.
  void advance_f32(std::span<float> out, DirtySet dirty) noexcept;
  void advance_f64(std::span<double> out, DirtySet dirty) noexcept;
  // audio thread; no alloc, no lock. Every current value into its slot,
  // below the shorter length.
  void read_f32(std::span<float> out) const noexcept;
  void read_f64(std::span<double> out) const noexcept;
  // audio thread; no alloc, no lock. Every smoother onto its target; the
  // caller marks them dirty afterwards.
  void snap_f32(std::span<float> out) noexcept;
  void snap_f64(std::span<double> out) noexcept;
  // audio thread; no alloc, no lock. Same layout and count, else fatal.
  static void copy_checkpoint(SmootherStorage& destination, const SmootherStorage& source) noexcept;

  std::span<const Smoother32> binary32() const noexcept { return e32_; }
  std::span<const Smoother64> binary64() const noexcept { return e64_; }
  std::span<const ScaledSmoother> scaled() const noexcept { return scaled_; }
  const Smoother32& binary32(std::size_t i) const noexcept { return e32_[i]; }
  const Smoother64& binary64(std::size_t i) const noexcept { return e64_[i]; }

 private:
  template <class Values>
  static SmootherStorage make_from(std::span<const ParameterSpec> specs, const Values& values, SmootherLayout layout,
                                   std::size_t count, float sample_rate);
  template <class Out>
  void advance(std::span<Out> out, DirtySet dirty) noexcept;
  template <class Out>
  void read(std::span<Out> out) const noexcept;
  // Steps smoother i; returns whether its state changed.
  template <class Out>
  bool step(std::size_t i, std::span<Out> out) noexcept;
  template <class Out>
  void snap(std::span<Out> out) noexcept;

  SmootherLayout layout_ = SmootherLayout::Binary32;
  std::size_t count_ = 0;
  std::vector<Smoother32> e32_;
  std::vector<Smoother64> e64_;
  std::vector<ScaledSmoother> scaled_;
};

namespace scaled_smoother {
// One step of the scaled law; returns the output value. Audio thread.
double step(ScaledSmoother& s) noexcept;
// The state (high + low) · 2^-512 rounded once, keeping the sign of high.
double output(const ScaledSmoother& s) noexcept;
}  // namespace scaled_smoother

}  // namespace corvina::synth
