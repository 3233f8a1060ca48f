#pragma once
// One wavetable term read as a cell polynomial on one panel: W(tau) x
// P(X(tau)) with X the read position inside the cell (the phase channel
// times the cells per period, minus the cell index), its eight Bernstein
// moments over the panel widened by the Taylor enclosure's remainder bound.
// Audio thread; no alloc.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/periodic/cell_polynomial.hpp"
#include "dsp/periodic/cell_taylor/bounds.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude_component.hpp"

namespace corvina::synth {

struct ReaderAmplitudes {
  std::uint32_t ok = 0;
  std::array<Interval, 8> moments{};
  std::uint32_t work = 0;  // the Taylor enclosure's, on success and failure
};

struct ReaderPanelInput {
  const AmplitudePlan* plan = nullptr;
  const dsp::CellPolynomial* cell = nullptr;
  Interval position{};  // X_0 clamped into [0, 1]
  Interval scale{};     // [N, N]
  ChannelSeries deviation{};  // [0, 0], then N x the phase channel's 1..19
  FactorSet factors{};
  WeightSeries weight{};

  // n: cells per period (a power of two); b: the cell index; at most 2 factors.
  static std::optional<ReaderPanelInput> prepare(const AmplitudePlan& plan, const dsp::CellPolynomial& cell,
                                                 std::uint64_t n, std::int64_t b, const AffineWeight* factors,
                                                 std::uint64_t count) noexcept;
  static ReaderAmplitudes solve_panel(const AmplitudePlan& plan, const ReaderPanelInput& input,
                                      const PanelSolveContext& context, dsp::TailPowerCache* extra) noexcept;
};

}  // namespace corvina::synth
