#pragma once
// One one-pole smoother per parameter of a node, and the two-level dirty bit
// set that lets a frame visit only the smoothers still moving. Built on the
// control thread (allocates its elements once); every other operation runs
// on the audio thread with no alloc and no lock.
#include <cstdint>
#include <span>
#include <vector>

#include "fx/smoother.hpp"
#include "synth/modular/patch/parameter.hpp"

namespace corvina::synth {

// Binary32 and binary64 layouts; the scaled double-double layout of precise
// targets is not part of this build (building one stops with a fixed text).
enum class SmootherLayout : std::uint8_t { Binary32 = 0, Binary64 = 1, ScaledDoubleDouble = 2 };

// Bit i of `first` for smoothers 0..63; bit b of words[w] for smoother
// 64 + 64w + b; bit w of `summary` while words[w] may be non-zero.
struct DirtySet {
  std::uint64_t& first;
  std::span<std::uint64_t> words;
  std::uint64_t& summary;
};

struct Smoother32 {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 1.0f;
};

class SmootherStorage {
 public:
  SmootherStorage() = default;
  // Control thread; allocates. Fatal "complete smoother catalog" when the
  // catalogue and the values differ in length.
  static SmootherStorage make(std::span<const ParameterSpec> catalog, std::span<const ParameterValue> values,
                              SmootherLayout layout, float sample_rate);

  SmootherLayout layout() const noexcept { return layout_; }
  std::size_t count() const noexcept { return layout_ == SmootherLayout::Binary32 ? b32_.size() : b64_.size(); }

  // Audio thread; no alloc, no lock. A non-finite target is ignored; the
  // binary32 layout takes binary32 values only (fatal otherwise).
  double set_target(std::size_t index, ParameterValue value) noexcept;
  // Steps each dirty smoother once into its slot; a step that leaves the
  // state unchanged bit for bit clears the smoother's bit.
  void advance_f32(std::span<float> out, DirtySet dirty) noexcept;
  void advance_f64(std::span<double> out, DirtySet dirty) noexcept;
  // Every smoother's current value into its slot (below the shorter length).
  void read_f32(std::span<float> out) const noexcept;
  void read_f64(std::span<double> out) const noexcept;
  // Each smoother to its (finite) target, written into its slot.
  void snap_f32(std::span<float> out) noexcept;
  void snap_f64(std::span<double> out) noexcept;
  // Audio thread; no alloc. Same layout and count, else fatal.
  static void copy_checkpoint(SmootherStorage& destination, const SmootherStorage& source) noexcept;

  const Smoother32& binary32(std::size_t i) const noexcept { return b32_[i]; }
  const fx::OnePoleSmoother64& binary64(std::size_t i) const noexcept { return b64_[i]; }

 private:
  // One step of smoother i written into out; true when the state moved.
  template <class F>
  bool step(std::size_t i, F& out) noexcept;
  template <class F>
  void advance(std::span<F> out, DirtySet dirty) noexcept;

  SmootherLayout layout_ = SmootherLayout::Binary32;
  std::vector<Smoother32> b32_;
  std::vector<fx::OnePoleSmoother64> b64_;
};

namespace modular_storage {
// Control thread; allocates. The further dirty words of `count` smoothers
// (those past the first 64), every bit of a smoother set.
std::vector<std::uint64_t> bitset_words(std::size_t count);
}  // namespace modular_storage

}  // namespace corvina::synth
