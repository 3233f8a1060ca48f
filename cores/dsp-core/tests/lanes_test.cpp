/*
 * Runs the interval lane operations at two, four and eight lanes over one shared set of tables and
 * compares every stored result with the scalar operation on the same operands. inputs() builds the
 * tables, run<N>() walks them N values at a time and fills a Results, and the test then goes
 * through both side by side. The loops have no tail, so every table length must be a multiple of
 * eight, the widest step. The operations that take only finite operands get tables of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/interval/interval.hpp"
#include "dsp/lanes/intervals.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/taylor/series.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::dsp {
namespace {

namespace il = interval_lanes;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Every lane operation of one width over a whole table, value i in lane
// i % N: `ends` for the one-value steps, `x` and `y` for the two-interval
// operations. The widths run in their own target functions, as kernels do.
struct Results {
  // up and down are indexed like Inputs::ends. The _finite pair is indexed by the finite ends
  // alone, packed together, so entry i there is usually not ends[i].
  std::vector<double> up, down, up_finite, down_finite;
  std::vector<Interval> add, sub, mul, series_add, series_mul, mul_point, clamped, outward;
  // Indexed like fx and fy, not like x and y.
  std::vector<Interval> add_finite, mul_finite, series_add_finite, right_nonnegative, left_nonnegative;
  // One byte per pair, holding 0 or 1, so that it compares directly with a scalar bool.
  std::vector<std::uint8_t> zero, finite, proper, clean;
  // Entry order: the ends of lane j apart, then stored back swapped.
  std::vector<double> lo_in_order, hi_in_order;
  std::vector<Interval> swapped_in_order;
  // Through negated lower ends.
  std::vector<Interval> mirrored_add, mirrored_point_down, mirrored_point_up, mirrored_left;
  std::vector<std::uint8_t> mirrored_zero, mirrored_clean;
};

// The same tables serve all widths, so a result that differs between widths comes from the lanes
// and not from the operands.
struct Inputs {
  std::vector<double> ends;        // a multiple of 8 values
  std::vector<Interval> x, y;      // a multiple of 8 pairs
  std::vector<Interval> fx, fy;    // finite proper pairs, fy.lo >= 0 and fx.lo >= 0 where marked
  double point;
};

// Forced inline so that the body is compiled inside run2, run4 or run8 and takes on that
// function's target. It allocates while being noexcept, so a failed allocation ends the process.
template <int N>
[[gnu::always_inline]] inline void run(const Inputs& in, Results& r) noexcept {
  // Sized before the loop because the stores write through raw pointers into the vectors.
  r.up.resize(in.ends.size()), r.down.resize(in.ends.size());
  for (std::size_t i = 0; i < in.ends.size(); i += N) {
    const lanes::F64<N> v = lanes::load<N>(&in.ends[i]);
    lanes::store<N>(&r.up[i], il::next_up<N>(v));
    lanes::store<N>(&r.down[i], il::next_down<N>(v));
  }
  r.up_finite.clear(), r.down_finite.clear();
  std::vector<double> finite_ends;
  for (double e : in.ends)
    if (std::isfinite(e)) finite_ends.push_back(e);
  // Cuts the list to whole vectors of eight. With 14 finite special values and 40 random ones
  // there are 54, so 54 / 8 * 8 = 48 stay and the last 6 are not run. The test must stop at the
  // same count.
  finite_ends.resize(finite_ends.size() / 8 * 8);
  r.up_finite.resize(finite_ends.size()), r.down_finite.resize(finite_ends.size());
  for (std::size_t i = 0; i < finite_ends.size(); i += N) {
    const lanes::F64<N> v = lanes::load<N>(&finite_ends[i]);
    lanes::store<N>(&r.up_finite[i], il::up_finite<N>(v));
    lanes::store<N>(&r.down_finite[i], il::down_finite<N>(v));
  }
  const std::size_t n = in.x.size();
  for (auto* v : {&r.add, &r.sub, &r.mul, &r.series_add, &r.series_mul, &r.mul_point, &r.clamped, &r.outward})
    v->resize(n);
  for (auto* v : {&r.zero, &r.finite, &r.proper, &r.clean, &r.mirrored_zero, &r.mirrored_clean}) v->resize(n);
  r.lo_in_order.resize(n), r.hi_in_order.resize(n), r.swapped_in_order.resize(n);
  for (std::size_t i = 0; i < n; i += N) {
    const il::Intervals<N> a = il::load<N>(&in.x[i]), b = il::load<N>(&in.y[i]);
    il::store<N>(&r.add[i], il::add<N>(a, b));
    il::store<N>(&r.sub[i], il::sub<N>(a, b));
    il::store<N>(&r.mul[i], il::mul<N>(a, b));
    il::store<N>(&r.series_add[i], il::series_add<N>(a, b));
    il::store<N>(&r.series_mul[i], il::series_mul<N>(a, b));
    il::store<N>(&r.clamped[i], il::clamp<N>(a, -0.5, 2.0));
    // The ends go in as they are, so outward also meets NaN ends and pairs whose lower end is
    // above the upper one.
    il::store<N>(&r.outward[i], il::outward<N>(a.lo, a.hi));
    // The masks in the pair order of the loads, as an interval of flags.
    const auto flags = [&](lanes::Mask<N> m, std::vector<std::uint8_t>& out) {
      // The copy takes the mask as N lanes of 64 bits each, the width of a double.
      std::int64_t bits[N];
      std::memcpy(bits, &m, sizeof bits);
      // Lane j of a loaded vector belongs to pair unpack_order(N, j), not to pair j. The interval
      // stores undo that order themselves, but a mask has no such store, so it is undone here.
      // Testing against zero accepts any nonzero lane pattern as true.
      for (int j = 0; j < N; ++j) out[i + static_cast<std::size_t>(lanes::unpack_order(N, j))] = bits[j] != 0;
    };
    flags(il::is_zero<N>(a), r.zero);
    flags(il::finite<N>(a), r.finite);
    flags(il::proper<N>(a), r.proper);
    flags(il::clean<N>(a), r.clean);
    flags(il::is_zero<N>(il::mirrored<N>(a)), r.mirrored_zero);
    flags(il::clean<N>(il::mirrored<N>(a)), r.mirrored_clean);
    // Here lane j is pair i + j, so the ends can be stored plainly and compared with x without
    // reordering.
    const il::Intervals<N> ordered = il::load_in_order<N>(&in.x[i]);
    lanes::store<N>(&r.lo_in_order[i], ordered.lo);
    lanes::store<N>(&r.hi_in_order[i], ordered.hi);
    // Handing the ends over swapped tells a store that places each end correctly from one that
    // only undoes what the load did.
    il::store_in_order<N>(&r.swapped_in_order[i], {ordered.hi, ordered.lo});
  }
  // mul_point takes lanes of finite ends.
  const std::size_t m = in.fx.size();
  for (auto* v : {&r.mul_point, &r.add_finite, &r.mul_finite, &r.series_add_finite, &r.right_nonnegative,
                  &r.left_nonnegative, &r.mirrored_add, &r.mirrored_point_down, &r.mirrored_point_up,
                  &r.mirrored_left})
    v->resize(m);
  for (std::size_t i = 0; i < m; i += N) {
    const il::Intervals<N> a = il::load<N>(&in.fx[i]), b = il::load<N>(&in.fy[i]);
    il::store<N>(&r.mul_point[i], il::mul_point<N>(in.point, a));
    il::store<N>(&r.add_finite[i], il::add_finite<N>(a, b));
    il::store<N>(&r.mul_finite[i], il::mul_finite<N>(a, b));
    il::store<N>(&r.series_add_finite[i], il::series_add_finite<N>(a, b));
    // Makes right operands with a lower end of at least zero by negating a negative one: [-1, 2]
    // becomes [1, 2]. The comparison is false for -0.0, which therefore keeps its sign.
    const il::Intervals<N> b_nonnegative{lanes::select(lanes::less(b.lo, lanes::F64<N>{}), -b.lo, b.lo), b.hi};
    // Negating can push the lower end above the upper one: [-3, -0.5] would become [3, -0.5]. Such
    // lanes fall back to b and stay negative, and the test leaves their results out.
    const il::Intervals<N> b_up = il::select<N>(il::proper<N>(b_nonnegative), b_nonnegative, b);
    il::store<N>(&r.right_nonnegative[i], il::mul_right_nonnegative<N>(a, b_up));
    il::store<N>(&r.left_nonnegative[i], il::mul_left_nonnegative<N>(b_up, a));
    // The mirrored results are turned back before storing, so the test compares them with the same
    // scalar values as the plain forms.
    const il::Mirrored<N> ma = il::mirrored<N>(a);
    il::store<N>(&r.mirrored_add[i], il::unmirrored<N>(il::add_finite<N>(ma, il::mirrored<N>(b))));
    il::store<N>(&r.mirrored_point_down[i], il::unmirrored<N>(il::mul_point_finite<N>(in.point, ma)));
    // The opposite factor covers the other sign, since a negative factor exchanges the roles of
    // the two ends and a positive one does not.
    il::store<N>(&r.mirrored_point_up[i], il::unmirrored<N>(il::mul_point_finite<N>(-in.point, ma)));
    il::store<N>(&r.mirrored_left[i], il::unmirrored<N>(il::mul_left_nonnegative<N>(b_up, ma)));
  }
}

// One entry per width, all with the same signature so that the test can keep them in a table. The
// caller must check the processor before calling a wider one.
CORVINA_LANE_KERNEL_128 void run2(const Inputs& in, Results& r) noexcept { run<2>(in, r); }
CORVINA_LANE_KERNEL_256 void run4(const Inputs& in, Results& r) noexcept { run<4>(in, r); }
CORVINA_LANE_KERNEL_512 void run8(const Inputs& in, Results& r) noexcept { run<8>(in, r); }

// Prints the exact hexadecimal value and the raw bits, because a NaN's payload shows only in the
// bits.
std::string show(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a (%016llx)", v, static_cast<unsigned long long>(bits_of(v)));
  return text;
}

std::string show(Interval v) { return "[" + show(v.lo) + ", " + show(v.hi) + "]"; }

// Values of every kind: zeros of either sign, the smallest and largest
// numbers, infinities, NaNs whose payloads sit at the edge of their range
// (the bit step of a finite value would carry them into the sign or an
// infinity), and ordinary numbers.
std::vector<double> special_ends() {
  std::vector<double> v{0.0,   -0.0,  kTiny, -kTiny, 0x1p-1022, -0x1p-1022, 1.0,   -1.0,
                        kMax,  -kMax, kInf,  -kInf,  1.5,       -2.75,      1e300, -1e-300};
  for (std::uint64_t b : {0x7ff8000000000000ULL, 0xfff8000000000000ULL, 0x7fffffffffffffffULL, 0xffffffffffffffffULL,
                          0x7ff0000000000001ULL, 0xfff0000000000001ULL, 0x7ff7ffffffffffffULL, 0xfff7ffffffffffffULL})
    v.push_back(from_bits(b));
  return v;
}

Inputs inputs() {
  Inputs in;
  in.ends = special_ends();
  // A fixed seed, so a failing row comes back on the next run.
  std::mt19937_64 rng(91);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  // The exponent runs from -1000 to 999, so the magnitude stays below 3 * 2^999 and the value is
  // finite. The remainder is cast to int before the subtraction, which would wrap in unsigned
  // arithmetic.
  for (int i = 0; i < 40; ++i) in.ends.push_back(u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 2000) - 1000));
  // 24 special and 40 random values make 64 already; the cut keeps the length rule if either count
  // changes.
  in.ends.resize(in.ends.size() / 8 * 8);
  // Every pair of intervals made from a short list: [0, 0] of both signs,
  // ordinary, improper, half and whole lines, NaN ends and overflowing sizes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 16 kinds give 16 * 16 = 256 ordered pairs, which is 32 full vectors of eight. A kind added
  // here must keep the square a multiple of eight.
  const Interval kinds[] = {{0.0, 0.0},   {-0.0, 0.0},  {-0.0, -0.0}, {1.0, 2.0},   {-3.0, -0.5},   {-1.0, 4.0},
                            {2.0, 1.0},   {0.0, kInf},  {-kInf, 0.0}, {-kInf, kInf}, {nan, 1.0},    {0.5, nan},
                            {kMax, kMax}, {-kMax, 1.0}, {kTiny, 1.0}, {1e-300, 1e300}};
  for (const Interval& a : kinds)
    for (const Interval& b : kinds) in.x.push_back(a), in.y.push_back(b);
  // Finite proper operands, some [0, 0], some of either sign, some large
  // enough that a sum or product overflows to a finite bound's neighbour.
  for (int i = 0; i < 400; ++i) {
    auto one = [&] {
      const unsigned kind = rng() % 8;
      if (kind == 0) return Interval{0.0, 0.0};
      double a = u(rng), b = u(rng);
      // Ends up to 3e307 are finite themselves, but a product of two such ends overflows.
      if (kind == 1) a *= 1e307, b *= 1e307;
      // Below 3.1e-310 in magnitude, so these ends are subnormal.
      if (kind == 2) a *= 1e-310, b *= 1e-310;
      // Ordering the draws keeps the operand proper, as the finite operations are only tested on
      // such pairs.
      return a <= b ? Interval{a, b} : Interval{b, a};
    };
    // The comma fixes the order of the draws: first the left operand, then the right.
    in.fx.push_back(one()), in.fy.push_back(one());
  }
  in.point = -0.75;
  return in;
}

// The scalar operations every lane must give, bit for bit.
TEST(IntervalLanes, EveryWidthGivesTheScalarOperationsBits) {
  const Inputs in = inputs();
  std::vector<std::pair<const char*, void (*)(const Inputs&, Results&)>> widths{{"2 lanes", run2}};
  // The wider kernels are added only where the processor has their instructions; elsewhere the
  // test passes on the narrower widths alone.
  if (cpu_features().avx2) widths.push_back({"4 lanes", run4});
  if (cpu_features().avx2 && cpu_features().avx512f) widths.push_back({"8 lanes", run8});
  for (const auto& [name, runner] : widths) {
    SCOPED_TRACE(name);
    Results r;
    runner(in, r);
    for (std::size_t i = 0; i < in.ends.size(); ++i) {
      const double e = in.ends[i];
      // Compared as bits, since a NaN is unequal to itself and 0.0 equals -0.0 as doubles.
      EXPECT_EQ(bits_of(r.up[i]), bits_of(next_up(e))) << "next_up " << show(e) << ": " << show(r.up[i]);
      EXPECT_EQ(bits_of(r.down[i]), bits_of(next_down(e))) << "next_down " << show(e) << ": " << show(r.down[i]);
    }
    std::size_t f = 0;
    for (double e : in.ends) {
      // Repeats the filter of run(): non-finite ends have no entry, and the finite ones cut off at
      // the end are passed over once f reaches the stored count.
      if (!std::isfinite(e) || f == r.up_finite.size()) continue;
      EXPECT_EQ(bits_of(r.up_finite[f]), bits_of(next_up(e))) << "up_finite " << show(e);
      EXPECT_EQ(bits_of(r.down_finite[f]), bits_of(next_down(e))) << "down_finite " << show(e);
      ++f;
    }
    // Guards against a table with hardly any finite values, which would let the loop above pass
    // without checking much.
    EXPECT_GE(f, 24u);
    for (std::size_t i = 0; i < in.x.size(); ++i) {
      const Interval a = in.x[i], b = in.y[i];
      SCOPED_TRACE(show(a) + " and " + show(b));
      EXPECT_EQ(r.add[i], Interval::add(a, b)) << "add: " << show(r.add[i]);
      EXPECT_EQ(r.sub[i], Interval::sub(a, b)) << "sub: " << show(r.sub[i]);
      EXPECT_EQ(r.mul[i], Interval::mul(a, b)) << "mul: " << show(r.mul[i]);
      EXPECT_EQ(r.series_add[i], series_interval_add(a, b)) << "series_add: " << show(r.series_add[i]);
      EXPECT_EQ(r.series_mul[i], series_interval_mul(a, b)) << "series_mul: " << show(r.series_mul[i]);
      EXPECT_EQ(r.clamped[i], Interval::clamp_into(a, {-0.5, 2.0})) << "clamp: " << show(r.clamped[i]);
      EXPECT_EQ(r.outward[i], Interval::outward(a.lo, a.hi)) << "outward: " << show(r.outward[i]);
      EXPECT_EQ(r.zero[i], a.is_zero());
      EXPECT_EQ(r.finite[i], std::isfinite(a.lo) && std::isfinite(a.hi));
      // The comparison is false when either end is NaN, so such a pair counts as improper.
      EXPECT_EQ(r.proper[i], a.lo <= a.hi);
      EXPECT_EQ(r.clean[i], std::isfinite(a.lo) && std::isfinite(a.hi) && a.lo <= a.hi);
      // Negating a lower end of 0.0 gives -0.0, so the mirrored zero test has to accept both
      // signs.
      EXPECT_EQ(r.mirrored_zero[i], r.zero[i]);
      EXPECT_EQ(r.mirrored_clean[i], r.clean[i]);
      EXPECT_EQ(bits_of(r.lo_in_order[i]), bits_of(a.lo));
      EXPECT_EQ(bits_of(r.hi_in_order[i]), bits_of(a.hi));
      EXPECT_EQ(bits_of(r.swapped_in_order[i].lo), bits_of(a.hi));
      EXPECT_EQ(bits_of(r.swapped_in_order[i].hi), bits_of(a.lo));
    }
    for (std::size_t i = 0; i < in.fx.size(); ++i) {
      const Interval a = in.fx[i], b = in.fy[i];
      // The scalar twin of the select in run(); the two rules must stay the same.
      const Interval b_up = b.lo < 0.0 && -b.lo <= b.hi ? Interval{-b.lo, b.hi} : b;
      SCOPED_TRACE(show(a) + " and " + show(b));
      const Interval sum = Interval::add(a, b);
      // Only where the scalar result is finite: the _finite forms promise
      // nothing past the largest number.
      if (std::isfinite(sum.lo) && std::isfinite(sum.hi)) {
        EXPECT_EQ(r.add_finite[i], sum);
        EXPECT_EQ(r.mirrored_add[i], sum);
        EXPECT_EQ(r.series_add_finite[i], series_interval_add(a, b));
      }
      const Interval product = Interval::mul(a, b);
      if (std::isfinite(product.lo) && std::isfinite(product.hi)) {
        EXPECT_EQ(r.mul_finite[i], product);
      }
      // Needs no finiteness check: the ends are at most 3e307 in magnitude and the factor is below
      // one.
      EXPECT_EQ(r.mul_point[i], Interval::mul(Interval::point(in.point), a));
      for (const auto& [x, got] :
           {std::pair{in.point, r.mirrored_point_down[i]}, std::pair{-in.point, r.mirrored_point_up[i]}}) {
        const Interval scaled = Interval::mul(Interval::point(x), a);
        if (std::isfinite(scaled.lo) && std::isfinite(scaled.hi)) {
          EXPECT_EQ(got, scaled) << "mul_point_finite " << x;
        }
      }
      // Skips the operands that stayed negative, which the nonnegative forms are not made for.
      if (b_up.lo >= 0.0) {
        const Interval right = Interval::mul(a, b_up);
        if (std::isfinite(right.lo) && std::isfinite(right.hi)) {
          EXPECT_EQ(r.right_nonnegative[i], right);
          EXPECT_EQ(r.left_nonnegative[i], Interval::mul(b_up, a));
          EXPECT_EQ(r.mirrored_left[i], Interval::mul(b_up, a));
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvina::dsp
