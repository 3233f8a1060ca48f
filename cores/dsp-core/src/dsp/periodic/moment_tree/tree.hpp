#pragma once
// Per-span records of eight interval coefficients over power-of-two aligned
// spans (at least 8 elements) of a sequence, the span query that picks the
// largest such span at a start index, and the integration of one record over
// a sub-interval of its span given by uncertain limits.
// any thread; no alloc, no lock (read-only shared data).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

struct MomentRecord {
  std::array<Interval, 8> c{};  // lowest order first
};

using Coefficients8 = std::array<Interval, 8>;

struct MomentTree {
  // The record of the span of length f starting at s is number
  // length / f + s / f - 1.
  std::span<const MomentRecord> records;
  std::uint64_t length = 0;  // in elements, a multiple of 8

  struct Span {
    const MomentRecord* record;
    std::uint64_t elements;
  };
  static std::optional<Span> span(const MomentTree& tree, std::uint64_t start, std::uint64_t count) noexcept;
  // `path` 1 takes the AVX2 steps (the caller's processor has AVX2), with
  // the bits of path 0.
  static std::optional<Coefficients8> integrate(const MomentRecord& record, bool reversed, Interval lower,
                                                Interval upper, std::uint8_t path = 0) noexcept;
  // Σ c_k (1 - t + t·y)^k in powers of y.
  static std::optional<Coefficients8> shift_top(const Coefficients8& c, Interval t, std::uint8_t path = 0) noexcept;
  // shift_top with parameter 1 - s on the reversed coefficients, reversed back.
  static std::optional<Coefficients8> shift_mirrored(const Coefficients8& c, Interval s,
                                                     std::uint8_t path = 0) noexcept;
};

namespace moment_tree_detail {
// The AVX2 steps (tree_x86.cpp): shift_top's recurrence into w, and the
// eight products by s. False where a value was not finite and proper; the
// caller then takes the scalar steps.
bool recurrence_avx2(const Coefficients8& c, Interval t, Interval v, Coefficients8& w) noexcept;
bool scale_avx2(const Coefficients8& q, Interval s, Coefficients8& out) noexcept;
}  // namespace moment_tree_detail

}  // namespace corvina::dsp
