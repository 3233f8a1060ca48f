/*
 * Gathers a node input as a sum of scaled and offset signals, carried in two words until the end.
 * One summing routine serves the different sources: it asks a reader for each term's signal, and
 * the reader takes it from a plain slice or through a route into the history ring. The caller then
 * reduces the pair to one bounded binary64.
 */
#include "synth/modular/laws/wide_input.hpp"

#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

double WideTransport::read(const WideHistoryContext& context, std::size_t ordinal, std::uint64_t source) noexcept {
  sync::ensure(context.ring != nullptr, "compiled wide transport");
  sync::ensure(context.current_input != nullptr && *context.current_input < context.routes.size(),
               "wide input route index in bounds");
  const auto routes = context.routes[*context.current_input];
  sync::ensure(ordinal < routes.size(), "wide input route index in bounds");
  const WideRoute route = routes[ordinal];
  if (route.delay == 0) {
    sync::ensure(source < context.signals.size(), "wide input source index in bounds");
    return context.signals[source];
  }
  const WideTransport& ring = *context.ring;
  // Unsigned wrap and the mask fold the position back into the ring, which needs a power-of-two
  // length. With mask 7, cursor 2, delay 3 and offset 16, 2 - 3 folds to 7 and the cell is 23.
  const std::uint64_t cell = ((ring.cursor - route.delay) & ring.mask) + route.offset;
  sync::ensure(cell < ring.cells.size(), "wide history cell index in bounds");
  return ring.cells[cell];
}

namespace wide_input {

namespace {

// Sum over k of v_k · scale_k + offset_k with every product exact and every
// addition error-free; one renormalisation per term.
template <typename Read>
DoubleDouble affine_sum(std::span<const WideInputTerm> terms, Read read) noexcept {
  DoubleDouble result{};
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const WideInputTerm& term = terms[k];
    DoubleDouble p = double_double::two_product(read(k, term.source), term.scale.wide());
    const double offset = term.offset.wide();
    // The first term has no earlier sum to join, so its offset goes straight onto the product.
    // With no terms the result stays zero.
    if (k == 0) {
      const DoubleDouble s = double_double::two_sum(p.high, offset);
      result = double_double::two_sum(s.high, s.low + p.low);
      continue;
    }
    if (p.low != 0.0) p = double_double::renormalise(p);
    DoubleDouble s = double_double::two_sum(result.high, p.high);
    // Errors of the high additions collect here. Terms worth 1e16, 1 and -1e16 therefore sum to 1,
    // where plain binary64 additions give 0.
    double low = result.low + s.low;
    if (p.low != 0.0) {
      const DoubleDouble t = double_double::two_sum(s.high, p.low);
      s.high = t.high;
      low += t.low;
    }
    const DoubleDouble u = double_double::two_sum(s.high, offset);
    low += u.low;
    result = double_double::two_sum(u.high, low);
  }
  return result;
}

}  // namespace

DoubleDouble scaled_value(std::span<const WideInputTerm> terms, std::span<const double> signals) noexcept {
  return scaled_slice_value(terms, signals);
}

DoubleDouble scaled_slice_value(std::span<const WideInputTerm> terms, std::span<const double> slice) noexcept {
  return affine_sum(terms, [&](std::size_t, std::uint64_t source) {
    sync::ensure(source < slice.size(), "wide input source index in bounds");
    return slice[source];
  });
}

DoubleDouble scaled_transport_value(std::span<const WideInputTerm> terms, const WideHistoryContext& context) noexcept {
  // The term's position k selects the route; source matters only when that route has no delay.
  return affine_sum(terms, [&](std::size_t k, std::uint64_t source) { return WideTransport::read(context, k, source); });
}

double input_value(DoubleDouble sum) noexcept {
  const double v = sum.high + sum.low;
  // This test comes first because NaN would pass both comparisons below. Infinity also becomes 0,
  // while a finite 2e6 becomes 1e6.
  if (!std::isfinite(v)) return 0.0;
  return v < -1e6 ? -1e6 : (v > 1e6 ? 1e6 : v);
}

void single_term_values(const WideInputTerm& term, const double* slices, std::size_t stride, std::size_t steps,
                        double* out) noexcept {
  const std::span<const WideInputTerm> terms(&term, 1);
  for (std::size_t t = 0; t < steps; ++t) {
    // The slices are bare pointers, so the caller must keep the source index inside each one. With
    // stride 4 and source 1, step 2 reads slices[9].
    const double* const slice = slices + t * stride;
    out[t] = input_value(affine_sum(terms, [&](std::size_t, std::uint64_t source) { return slice[source]; }));
  }
}

}  // namespace wide_input
}  // namespace corvina::synth
