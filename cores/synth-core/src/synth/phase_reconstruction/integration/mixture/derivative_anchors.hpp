#pragma once
// Degree-24 Taylor expansions of frame waveforms kept at a few centres, so a
// request near an anchor is a shift with a remainder bound instead of a new
// expansion. One set per completion of one sample. Audio thread; no alloc.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/integration/affine/frame_record.hpp"

namespace corvina::synth {

using dsp::Interval;
using TaylorCoefficients25 = std::array<Interval, 25>;

inline constexpr std::array<std::uint32_t, 25> kBinomialRow24 = {
    1,       24,      276,     2024,    10626,  42504, 134596, 346104, 735471, 1307504, 1961256, 2496144, 2704156,
    2496144, 1961256, 1307504, 735471, 346104, 134596, 42504,  10626,  2024,   276,     24,      1};

struct DerivativeAnchor {
  const FrameRecord* frame = nullptr;
  double centre = 0.0;
  TaylorCoefficients25 coefficients{};
};

struct DerivativeAnchors {
  std::array<DerivativeAnchor, 4> entries{};
  std::uint32_t replace = 0;

  static bool store(DerivativeAnchors& anchors, const FrameRecord& frame, Interval point,
                    const TaylorCoefficients25& coefficients) noexcept;
  static std::optional<TaylorCoefficients25> shift(const DerivativeAnchors& anchors, const FrameRecord& frame,
                                                   Interval point) noexcept;
};

}  // namespace corvina::synth
