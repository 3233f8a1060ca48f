#pragma once
// The filter nodes of a modular voice: the "filter" node (a key-tracked
// Svf32), the state-variable filter (seven responses of one binary64 core),
// the four-stage ladder and the fourteen-band filter bank. Key tracking
// moves the cutoff by (note − 60) × tracking + input 1 semitones, the ratio
// cached by the bits of the clamped semitones; dB gains are cached the same
// way, so a steady patch pays for no transcendental call per sample.
// Audio thread for render; no alloc, no lock.
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "filter/filter_bank.hpp"
#include "filter/ladder.hpp"
#include "filter/svf.hpp"
#include "synth/modular/nodes/node_span.hpp"
#include "synth/node_kind.hpp"

namespace corvina::synth {

template <class F>
using CacheBits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;

template <class F>
struct KeyTracking {
  CacheBits<F> key = ~CacheBits<F>{0};
  F ratio = F(1);
  // 2^(clamp((note − 60) × tracking + offset, ±192) / 12).
  F ratio_for(F note, F tracking, F offset) noexcept {
    F st = (note - F(60)) * tracking + offset;
    st = st < F(-192) ? F(-192) : (st > F(192) ? F(192) : st);
    const auto bits = std::bit_cast<CacheBits<F>>(st);
    if (bits != key) {
      key = bits;
      ratio = std::exp2(st / F(12));
    }
    return ratio;
  }
};
using KeyTracking32 = KeyTracking<float>;
using KeyTracking64 = KeyTracking<double>;

// 10^(dB / 20), recomputed when the bits of the dB value change.
template <class F>
struct DecibelCache {
  CacheBits<F> key = 0;  // 0 dB
  F gain = F(1);
  F gain_for(F db) noexcept {
    const auto bits = std::bit_cast<CacheBits<F>>(db);
    if (bits != key) {
      key = bits;
      gain = std::pow(F(10), db / F(20));
    }
    return gain;
  }
};
using DecibelCache32 = DecibelCache<float>;
using DecibelCache64 = DecibelCache<double>;

// Controls: cutoff, resonance, key tracking. Inputs: signal, cutoff offset
// (semitones), resonance offset.
class FilterNode {
 public:
  static FilterNode make(FilterMode mode, float rate) noexcept;
  float process_sample(std::span<const float> controls, std::span<const float> inputs, float note) noexcept;
  // process_sample for every step of a span, into output column 0.
  void render_span(const NodeSpan& span) noexcept;
  void reset() noexcept { svf_.reset(); }
  const filter::Svf32& svf() const noexcept { return svf_; }

 private:
  KeyTracking32 tracking_;
  filter::Svf32 svf_ = filter::Svf32::make(48000.0f);
};

// Controls (8): cutoff, Q, key tracking, low/band/high mix gains, input and
// output gain (dB). Inputs (4): signal, cutoff offset, Q offset, input-gain
// offset. Outputs (7): mix, low, band, high, notch, all-pass, unity band.
class StateVariableFilterNode {
 public:
  static StateVariableFilterNode make(float rate) noexcept;
  void render(std::span<const float> controls, std::span<const float> inputs, float note,
              std::span<float> outputs) noexcept;
  void render_wide(std::span<const double> controls, std::span<const double> inputs, double note,
                   std::span<double> outputs) noexcept;
  void reset() noexcept { svf_.reset(); }
  const filter::Svf64& svf() const noexcept { return svf_; }

 private:
  filter::Svf64 svf_ = filter::Svf64::make(48000.0f);
  KeyTracking32 tracking32_;
  KeyTracking64 tracking64_;
  DecibelCache32 input32_, output32_;
  DecibelCache64 input64_, output64_;
};

// Controls (8): cutoff, resonance, key tracking, drive dB, saturation,
// compensation, slope dB/oct, output gain dB. Inputs (4): signal, cutoff
// offset, resonance offset, drive offset. Outputs (8): the mode's response
// at the slope, LP6..LP24, HP24, BP12, BP24.
class LadderFilterNode {
 public:
  static LadderFilterNode make(LadderMode mode, float rate) noexcept;
  void render(std::span<const float> controls, std::span<const float> inputs, float note,
              std::span<float> outputs) noexcept;
  void render_wide(std::span<const double> controls, std::span<const double> inputs, double note,
                   std::span<double> outputs) noexcept;
  void reset() noexcept;
  const filter::LadderFilter& ladder() const noexcept { return ladder_; }
  LadderMode mode() const noexcept { return mode_; }

 private:
  filter::LadderFilter ladder_ = filter::LadderFilter::make(48000.0f);
  KeyTracking32 tracking32_;
  KeyTracking64 tracking64_;
  DecibelCache32 output32_;
  DecibelCache64 output64_;
  LadderMode mode_ = LadderMode::Lowpass;
};

// Controls (34), inputs (18), outputs (15): the mixed output, then the
// fourteen bands (low-pass, twelve band-passes, high-pass).
class FilterBankNode {
 public:
  static FilterBankNode make(float rate) noexcept;
  void render(std::span<const float> controls, std::span<const float> inputs, float note,
              std::span<float> outputs) noexcept;
  void reset() noexcept { bank_.reset(); }
  void copy_state(const FilterBankNode& source) noexcept;
  const filter::FilterBank& bank() const noexcept { return bank_; }

 private:
  filter::FilterBank bank_ = filter::FilterBank::make(48000.0f);
  DecibelCache32 output_;
};

}  // namespace corvina::synth
