#include "synth/modular/nodes/rounded_sine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sync/fatal.hpp"

namespace corvina::synth::rounded_sine {

namespace {

constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRound = 0x1.8p52;  // 1.5 · 2^52: adds and subtracts to the nearest integer
// π/2 in 33-bit pieces: k · piece is exact for |k| < 2^20.
constexpr double kP1 = 0x1.921fb544p+0, kP2 = 0x1.0b4611a6p-34, kP3 = 0x1.3198a2ep-69;
constexpr double kMaxArgument = 65536.0, kMinReduced = 0x1p-30, kMargin = 0x1p-44;
// sin r = r + r·r²·S(r²), cos r = 1 + r²·C(r²); Horner from the highest term.
constexpr double kSin[8] = {1.0 / 355687428096000.0, -1.0 / 1307674368000.0, 1.0 / 6227020800.0,
                            -1.0 / 39916800.0,        1.0 / 362880.0,         -1.0 / 5040.0,
                            1.0 / 120.0,              -1.0 / 6.0};
constexpr double kCos[8] = {1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0, -1.0 / 3628800.0,
                            1.0 / 40320.0,          -1.0 / 720.0,         1.0 / 24.0,        -1.0 / 2.0};

float library(double x) noexcept { return static_cast<float>(std::sin(x)); }

// Lane by lane what `of` does, the branches as selects; lanes the bound
// does not settle are redone through the library.
template <class V, class I, class F>
[[gnu::always_inline]] inline void lanes(const double* x, float* out) noexcept {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
  const V zero{};
  const I magnitude = (I{} + 0x7fffffffffffffffLL);
  V v;
  std::memcpy(&v, x, sizeof v);
  const V big = v * kTwoOverPi + kRound;
  const V k = big - kRound;
  const V r = ((v - k * kP1) - k * kP2) - k * kP3;
  const I q = reinterpret_cast<I>(big);
  const I odd = (q & 1) != 0;
  const V y2 = r * r;
  const V a = odd ? zero + 1.0 : r;
  V h = odd ? zero + kCos[0] : zero + kSin[0];
  for (std::size_t i = 1; i < 8; ++i) h = h * y2 + (odd ? zero + kCos[i] : zero + kSin[i]);
  V s = a + a * y2 * h;
  s = (q & 2) != 0 ? -s : s;
  const V size = reinterpret_cast<V>(reinterpret_cast<I>(s) & magnitude);
  const V e = size * kMargin;
  const F lo = __builtin_convertvector(s - e, F), hi = __builtin_convertvector(s + e, F);
  const I settled = (reinterpret_cast<V>(reinterpret_cast<I>(v) & magnitude) <= kMaxArgument) &
                    (reinterpret_cast<V>(reinterpret_cast<I>(r) & magnitude) >= kMinReduced) &
                    __builtin_convertvector(lo == hi, I);
  const F result = __builtin_convertvector(s, F);
  std::memcpy(out, &result, sizeof result);
  for (std::size_t j = 0; j < kWidth; ++j)
    if (!settled[j]) out[j] = library(x[j]);
}

typedef double f64x4 __attribute__((vector_size(32)));
typedef long long i64x4 __attribute__((vector_size(32)));
typedef float f32x4 __attribute__((vector_size(16)));
typedef double f64x8 __attribute__((vector_size(64)));
typedef long long i64x8 __attribute__((vector_size(64)));
typedef float f32x8 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void fill_256(const double* x, float* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) lanes<f64x4, i64x4, f32x4>(x + i, out + i);
  for (; i < n; ++i) out[i] = of(x[i]);
}

__attribute__((target("avx512f,avx2"))) void fill_512(const double* x, float* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) lanes<f64x8, i64x8, f32x8>(x + i, out + i);
  for (; i < n; ++i) out[i] = of(x[i]);
}

SimdLevel choose() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::Wide512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Wide256;
  return SimdLevel::Scalar;
}

const SimdLevel kHost = choose();

}  // namespace

float of(double x) noexcept {
  if (!(std::fabs(x) <= kMaxArgument)) return library(x);
  const double big = x * kTwoOverPi + kRound;
  const double k = big - kRound;
  const double r = ((x - k * kP1) - k * kP2) - k * kP3;
  if (!(std::fabs(r) >= kMinReduced)) return library(x);
  // The low bits of `big` hold k: its quadrant.
  const auto q = std::bit_cast<std::uint64_t>(big);
  const bool odd = (q & 1) != 0;
  const double* c = odd ? kCos : kSin;
  const double a = odd ? 1.0 : r;
  const double y2 = r * r;
  double h = c[0];
  for (std::size_t i = 1; i < 8; ++i) h = h * y2 + c[i];
  double s = a + a * y2 * h;
  if ((q & 2) != 0) s = -s;
  const double e = std::fabs(s) * kMargin;
  if (static_cast<float>(s - e) != static_cast<float>(s + e)) return library(x);
  return static_cast<float>(s);
}

bool path_supported(SimdLevel path) noexcept { return static_cast<std::uint8_t>(path) <= static_cast<std::uint8_t>(kHost); }

SimdLevel host_path() noexcept { return kHost; }

void fill(SimdLevel path, const double* x, float* out, std::size_t n) noexcept {
  sync::ensure(path_supported(path), "rounded sine path the host runs");
  switch (path) {
    case SimdLevel::Wide512: return fill_512(x, out, n);
    case SimdLevel::Wide256: return fill_256(x, out, n);
    case SimdLevel::Scalar: break;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = of(x[i]);
}

}  // namespace corvina::synth::rounded_sine
