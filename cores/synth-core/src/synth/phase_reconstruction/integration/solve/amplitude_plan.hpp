#pragma once
// One panel [c, d] of one sub-interval: the four channels as Taylor series in
// tau = (x - g)/e about the panel midpoint, and the Bernstein moment matrix
// whose entry (i, j) encloses the integral over [c, d] of tau^j B_i(x) dx.
// Audio thread; no alloc.
#include <array>
#include <cstdint>
#include <expected>

#include "synth/phase_reconstruction/integration/solve/taylor_convolution.hpp"

namespace corvina::synth {

struct AmplitudePlan;
struct MomentMatrixScratch;
struct BernsteinMomentError;

struct BernsteinMomentMatrix {
  std::array<std::array<Interval, 24>, 8> entries{};

  static std::array<Interval, 31> power_moments(const AmplitudePlan& plan) noexcept;
  static std::array<Interval, 24> row(const std::array<Interval, 8>& basis_row, const std::array<Interval, 31>& moments) noexcept;
  static std::expected<BernsteinMomentMatrix, BernsteinMomentError> build(const AmplitudePlan& plan) noexcept;
  // The shared matrix for the unit panel (c = +0.0, d = 1), else one built
  // into the scratch area.
  static std::expected<const BernsteinMomentMatrix*, BernsteinMomentError> for_plan(const AmplitudePlan& plan,
                                                                                    MomentMatrixScratch& scratch) noexcept;
  // mu_i = sum_j g_j x entry (i, j), in increasing j on both paths.
  static std::array<Interval, 8> project(std::uint8_t packed, const std::array<Interval, 24>& g,
                                         const BernsteinMomentMatrix& m) noexcept;
};

struct BernsteinMomentError {
  std::uint8_t code = 2;
};

// Filled at most once per sample, by the first plan of the unit panel.
struct BernsteinMomentCell {
  enum class State : std::uint8_t { Empty, Building, Matrix, Error };
  State state = State::Empty;
  BernsteinMomentMatrix matrix{};
  BernsteinMomentError error{};
};

// 0 index above 31, 1 invalid panel, 2 the expansion failed, 3 degenerate panel.
struct AmplitudePlanError {
  std::uint8_t code = 0;
};

struct AmplitudePlan {
  ChannelHead head{};
  BernsteinMomentCell* matrix_cell = nullptr;
  std::uint64_t n = 0;
  double c = 0.0;
  double d = 0.0;
  double g = 0.0;
  double e = 0.0;
  std::array<ChannelSeries, 4> channels{};
  Interval tau_start{};  // ([c] - [g]) / [e], about -1
  Interval tau_end{};    // ([d] - [g]) / [e], about +1
  std::array<Interval, 8> weights{};
  std::uint8_t packed = 0;

  static std::expected<AmplitudePlan, AmplitudePlanError> build(const ValidatedControls& view, std::uint64_t n,
                                                                const std::array<Interval, 8>& weights, double c,
                                                                double d) noexcept;
};

struct MomentMatrixScratch {
  std::uint64_t inline_matrix = 0;
  BernsteinMomentMatrix matrix{};
};

}  // namespace corvina::synth
