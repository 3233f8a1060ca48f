/*
 * Computes the constant tables for reconstruction: interpolation weights, a cubic sine table and
 * two Kaiser-windowed filters, each stored as one side of a symmetric response.
 * ReconstructionKernels::build fills them and then records the SIMD paths, which select code and
 * do not alter the tables. Two factories wrap a finished set, one under an optional reservation
 * and one in its own shared allocation.
 */
#include "synth/phase_reconstruction/kernels/kernels.hpp"

#include <cmath>
#include <memory>

#include "dsp/cardinal/weight_table.hpp"

namespace corvina::synth {

namespace kernel_design {

// Sums the series of I0(x) with q = x * x / 4, each term being the previous one times q / k^2; for
// q = 25 they begin 1, 25, 156.25. The loop stops when a term no longer matters at double
// precision, and q = 0 returns 1 after one pass.
double bessel_i0_series(double q) noexcept {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 63; ++k) {
    const double kk = static_cast<double>(k);
    term = (q / (kk * kk)) * term;
    sum = sum + term;
    if (term < sum * 2.220446049250313e-16) break;
  }
  return sum;
}

double bessel_i0_10() noexcept { return bessel_i0_series(25.0); }

}  // namespace kernel_design

namespace {

// Kaiser window, beta 10, at relative position u in [-1, 1], before the
// division by I0(10).
double kaiser_sum(double u) noexcept {
  // fmax keeps a rounded 1 - u * u from going below zero and turning the root into NaN.
  const double r = std::sqrt(std::fmax(1.0 - u * u, 0.0)) * 10.0;
  return kernel_design::bessel_i0_series(r * r * 0.25);
}

void build_halfband(std::array<double, 16>& taps) noexcept {
  const double i0 = kernel_design::bessel_i0_10();
  std::array<double, 16> raw{};
  double total = 0.0;
  for (int j = 0; j < 16; ++j) {
    // e takes the odd values -31 to -1, so the division below never meets zero.
    const double e = static_cast<double>(2 * j - 31);
    const double s = std::sin(e * 1.5707963267948966) / (e * 3.141592653589793);
    raw[j] = (kaiser_sum(e * 0.03125) / i0) * s;
    total = total + raw[j];
  }
  // Each side sums to 0.25; with the centre 0.5 the stage has unit DC gain.
  const double scale = 0.25 / total;
  for (int j = 0; j < 16; ++j) taps[j] = raw[j] * scale;
}

void build_lowpass(std::array<double, 64>& taps, double& centre) noexcept {
  const double i0 = kernel_design::bessel_i0_10();
  std::array<double, 65> raw{};
  for (int j = 0; j <= 64; ++j) {
    const double e = static_cast<double>(j - 64);
    // At j = 64 the quotient would be 0 / 0; 0.435 is its limit, 1.36659280431156 / pi.
    const double s = j == 64 ? 0.435 : std::sin(e * 1.36659280431156) / (e * 3.141592653589793);
    raw[j] = s * (kaiser_sum(e * 0.015625) / i0);
  }
  double side = 0.0;
  for (int j = 0; j < 64; ++j) side = side + raw[j];
  // The side taps count twice by symmetry and the centre once, so dividing by this total gives
  // unit DC gain.
  const double total = 2.0 * side + raw[64];
  for (int j = 0; j < 64; ++j) taps[j] = raw[j] / total;
  centre = raw[64] / total;
}

void build_sine(std::array<SineCubic, 1024>& table) noexcept {
  // The index wraps so that neighbours of the end cells stay in the period: -1 becomes 1023 and
  // 1025 becomes 1.
  const auto y = [](int m) { return std::sin((static_cast<double>((m + 1024) % 1024) * 0.0009765625) * 6.283185307179586); };
  for (int k = 0; k < 1024; ++k) {
    const double ym = y(k - 1);
    const double y0 = std::sin((static_cast<double>(k) * 0.0009765625) * 6.283185307179586);
    const double y1 = y(k + 1);
    const double y2 = y(k + 2);
    // Four-point Lagrange through k - 1 .. k + 2 as a cubic in the fraction.
    table[k].c0 = y0;
    table[k].c1 = ((ym / -3.0 + y1) - y0 * 0.5) - y2 / 6.0;
    table[k].c2 = (ym + y1) * 0.5 - y0;
    // At fraction 1 the four coefficients add up to y1, so adjacent cells meet at their shared
    // point up to rounding.
    table[k].c3 = (y0 - y1) * 0.5 + (y2 - ym) / 6.0;
  }
}

}  // namespace

void InterpolationKernel::build(InterpolationKernel& out, SimdLevel level) noexcept {
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) dsp::phase_weight_table(i, out.weights[i]);
  out.path = level;
}

KernelPaths kernel_paths(const dsp::CpuFeatures& f) noexcept {
  const SimdLevel general = f.avx512f ? SimdLevel::Wide512 : f.avx ? SimdLevel::Wide256 : SimdLevel::Scalar;
  // The widest sine form needs AVX2 as well, so a CPU reporting AVX-512F and AVX without AVX2 gets
  // Wide256 here but Wide512 for general.
  const SimdLevel sine = (f.avx2 && f.avx512f) ? SimdLevel::Wide512 : f.avx ? SimdLevel::Wide256 : SimdLevel::Scalar;
  return {general, sine, general, static_cast<std::uint8_t>(f.avx2 ? 1 : 0)};
}

void ReconstructionKernels::set_paths(const KernelPaths& paths) noexcept {
  interpolation.path = paths.interpolation;
  sine_path = paths.sine;
  lowpass_path = paths.lowpass;
  avx2 = paths.avx2;
}

void ReconstructionKernels::build(ReconstructionKernels& out, const KernelPaths& paths) noexcept {
  InterpolationKernel::build(out.interpolation, paths.interpolation);
  build_sine(out.sine_table);
  build_halfband(out.halfband_taps);
  build_lowpass(out.lowpass_taps, out.lowpass_centre);
  out.set_paths(paths);
}

void ReconstructionKernels::build(ReconstructionKernels& out) noexcept {
  build(out, kernel_paths(dsp::cpu_features()));
}

KernelTablesBacking new_kernel_tables(std::optional<dsp::SynthesisReservation> reservation) {
  return KernelTablesBacking::make_in_place(std::move(reservation),
                                            [](ReconstructionKernels& k) { ReconstructionKernels::build(k); });
}

KernelTablesHandle plain_kernel_tables(const KernelPaths& paths) {
  constexpr std::align_val_t align{64};
  auto* record = new (::operator new(sizeof(ReconstructionKernels), align)) ReconstructionKernels{};
  ReconstructionKernels::build(*record, paths);
  return KernelTablesHandle(std::shared_ptr<const ReconstructionKernels>(record, [](const ReconstructionKernels* k) {
    // The record came from aligned operator new, so it must be destroyed by hand and released with
    // the same alignment; a plain delete would not match.
    k->~ReconstructionKernels();
    ::operator delete(const_cast<ReconstructionKernels*>(k), align);
  }));
}

}  // namespace corvina::synth
