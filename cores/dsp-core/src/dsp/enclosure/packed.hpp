#pragma once
// Slice-wide interval kernels: multiply-accumulate by a common interval, a
// Horner step, an elementwise Horner step and the symmetric-tap accumulation
// of a symmetric FIR. Each has a scalar path and an AVX2 path that gives the
// same bits: the vector path uses separate multiplications and additions and
// redoes in scalar every group of four that meets a non-finite or improper
// value. An exact [0, 0] is a structural zero: it is skipped, and an exact
// [0, 0] accumulator takes the addend unrounded.
// any thread; no alloc, no lock. The path byte comes from the caller's plan:
// 0 the scalar path, 1 the AVX2 one, 2 for the whole-FIR and side-by-side
// product forms an AVX-512F one of eight per group (the other kernels take
// their AVX2 path there), with the same bits.
#include <cstdint>
#include <span>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

static_assert(sizeof(Interval) == 2 * sizeof(double), "intervals are packed as lower end then upper end");

struct PackedEnclosure {
  // The path byte a builder stores for this processor: 2 with AVX-512F and
  // AVX2, 1 with AVX2 alone, else 0.
  static std::uint8_t path_byte() noexcept;

  // acc[i] = acc[i] + s * x[i]; nothing when s is [0, 0].
  static void enclose(std::uint8_t mode, std::span<const Interval> x, std::span<Interval> acc, Interval s) noexcept;
  // y[i] = c[i] + s * y[i]; c is copied into y when s is [0, 0].
  static void enclose_horner(std::uint8_t mode, std::span<const Interval> c, std::span<Interval> y,
                             Interval s) noexcept;
  // y[i] = c[i] + x[i] * y[i]: the vector path only (callers reach it from
  // their own vector variant); the tail after the last group of four goes
  // through horner_step one element at a time.
  static void horner_elementwise(std::span<const Interval> x, std::span<const Interval> c,
                                 std::span<Interval> y) noexcept;
  // y[i] = y[i] + h * (a[i] + b[i]) for a point coefficient h; nothing when h
  // is 0.
  static void enclose_symmetric(std::uint8_t mode, std::span<const Interval> a, std::span<const Interval> b,
                                std::span<Interval> y, double h) noexcept;

  // Whole FIRs over one slice: enclose for every tap in order, taps of [0, 0]
  // skipped, the operand of tap t read from x[t] (acc.size() entries each).
  // The vector path keeps each group of four sums in registers across the
  // taps and redoes a group in scalar if any of its steps met a value that
  // is not finite and proper.
  static void enclose_taps(std::uint8_t mode, std::span<const Interval> taps, const Interval* const* x,
                           std::span<Interval> acc) noexcept;
  // enclose_symmetric for every tap in order (taps of 0 skipped), the pair of
  // tap t read from a[t] and b[t] (y.size() entries each); groups as above.
  static void symmetric_taps(std::uint8_t mode, std::span<const double> h, const Interval* const* a,
                             const Interval* const* b, std::span<Interval> y) noexcept;
  // p[i] = the term symmetric_step adds for (a[i], b[i], h[i]), [0, 0] where
  // it adds nothing: p[i] = symmetric_product(a[i], b[i], h[i]).
  static void symmetric_products(std::uint8_t mode, std::span<const Interval> a, std::span<const Interval> b,
                                 std::span<const double> h, std::span<Interval> p) noexcept;

  // The scalar steps every path reproduces.
  static Interval enclose_step(Interval acc, Interval s, Interval x) noexcept;
  // c + s * y; a [0, 0] multiplier or y leaves c.
  static Interval horner_step(Interval c, Interval s, Interval y) noexcept;
  static Interval symmetric_step(Interval y, Interval a, Interval b, double h) noexcept;
  // symmetric_step split in two: the term h * (a + b), then y plus it.
  static Interval symmetric_product(Interval a, Interval b, double h) noexcept;
  static Interval accumulate(Interval y, Interval p) noexcept {
    if (p.is_zero()) return y;
    return y.is_zero() ? p : Interval::add(y, p);
  }
};

namespace packed_detail {
// The scalar paths, over the shorter of their slices.
void enclose_scalar(std::span<const Interval> x, std::span<Interval> acc, Interval s) noexcept;
void horner_scalar(std::span<const Interval> c, std::span<Interval> y, Interval s) noexcept;
void symmetric_scalar(std::span<const Interval> a, std::span<const Interval> b, std::span<Interval> y,
                      double h) noexcept;
// From entry `begin` of every slice to its end.
void enclose_taps_scalar(std::span<const Interval> taps, const Interval* const* x, std::size_t begin,
                         std::span<Interval> acc) noexcept;
void symmetric_taps_scalar(std::span<const double> h, const Interval* const* a, const Interval* const* b,
                           std::size_t begin, std::span<Interval> y) noexcept;
// The AVX2 paths (packed_x86.cpp); run only where the processor has AVX2.
void enclose_avx2(std::span<const Interval> x, std::span<Interval> acc, Interval s) noexcept;
void horner_avx2(std::span<const Interval> c, std::span<Interval> y, Interval s) noexcept;
void horner_elementwise_avx2(std::span<const Interval> x, std::span<const Interval> c, std::span<Interval> y) noexcept;
void symmetric_avx2(std::span<const Interval> a, std::span<const Interval> b, std::span<Interval> y, double h) noexcept;
// Groups from the first entry; each returns where the scalar tail starts.
std::size_t enclose_taps_avx2(std::span<const Interval> taps, const Interval* const* x,
                              std::span<Interval> acc) noexcept;
std::size_t symmetric_taps_avx2(std::span<const double> h, const Interval* const* a, const Interval* const* b,
                                std::span<Interval> y) noexcept;
std::size_t symmetric_products_avx2(std::span<const Interval> a, std::span<const Interval> b,
                                    std::span<const double> h, std::span<Interval> p) noexcept;
// The AVX-512F forms (packed_x86.cpp); run only where the processor has
// AVX-512F and AVX2.
std::size_t enclose_taps_avx512(std::span<const Interval> taps, const Interval* const* x,
                                std::span<Interval> acc) noexcept;
std::size_t symmetric_taps_avx512(std::span<const double> h, const Interval* const* a, const Interval* const* b,
                                  std::span<Interval> y) noexcept;
std::size_t symmetric_products_avx512(std::span<const Interval> a, std::span<const Interval> b,
                                      std::span<const double> h, std::span<Interval> p) noexcept;
}  // namespace packed_detail

}  // namespace corvina::dsp
