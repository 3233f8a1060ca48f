#include "filter/fir.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"

namespace corvina::filter {

double bessel_i0(double x) noexcept {
  double sum = 1.0;
  double term = 1.0;
  const double half = x / 2.0;
  for (int k = 1; k <= 23; ++k) {
    const double r = half / static_cast<double>(k);
    term = term * (r * r);
    sum = sum + term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

namespace {

// Kaiser window at offset e over half-length `half`: the root and the
// product by β in binary32, the series in binary64, the ratio in binary32.
float kaiser(float e, float half, float beta, float i0_beta) noexcept {
  const float r = e / half;
  const float arg = beta * std::sqrt(std::fmax(0.0f, 1.0f - r * r));
  return static_cast<float>(bessel_i0(static_cast<double>(arg))) / i0_beta;
}

}  // namespace

std::array<float, 24> halfband_kernel_24() noexcept {
  std::array<float, 24> out{};
  const float i0_beta = static_cast<float>(bessel_i0(8.0));
  for (int j = 0; j < 24; ++j) {
    const float e = static_cast<float>(2 * j - 23);
    const float h = std::sin(e * (std::numbers::pi_v<float> / 2.0f)) / (e * std::numbers::pi_v<float>);
    out[static_cast<std::size_t>(j)] = h * kaiser(e, 23.0f, 8.0f, i0_beta);
  }
  return out;
}

std::vector<float> lowpass_kernel(std::size_t taps) {
  std::vector<float> out(taps);
  const float i0_beta = static_cast<float>(bessel_i0(7.0));
  constexpr float kOmega = 1.3665929f;  // 0.435·π in binary32
  for (std::size_t i = 0; i < taps; ++i) {
    const float e = static_cast<float>(i) - 39.0f;
    const float h = e == 0.0f ? 0.435f : std::sin(e * kOmega) / (e * std::numbers::pi_v<float>);
    out[i] = h * kaiser(e, 39.0f, 7.0f, i0_beta);
  }
  return out;
}

std::vector<float> lowpass_kernel_79() { return lowpass_kernel(79); }

Oversampler::Oversampler(std::uint8_t factor_code, std::size_t lowpass_taps, std::size_t)
    : taps_(lowpass_kernel(lowpass_taps)),
      halfband_(halfband_kernel_24()),
      factor_(factor_code),
      vector_path_(dsp::vector_path_byte()) {}

float Oversampler::halfband_pair(float older, float newer) noexcept {
  constexpr std::size_t kMask = kHalfbandRing - 1;
  halfband_ring_[(halfband_pos_ + 1) & kMask] = older;
  halfband_ring_[(halfband_pos_ + 2) & kMask] = newer;
  halfband_pos_ = (halfband_pos_ + 2) & kMask;
  const std::size_t p = halfband_pos_;
  float acc = 0.5f * halfband_ring_[(p - 23) & kMask];
  for (std::size_t j = 0; j < 24; ++j) acc += halfband_[j] * halfband_ring_[(p - 2 * j) & kMask];
  return acc;
}

float Oversampler::lowpass_pair(float older, float newer) noexcept {
  constexpr std::size_t kMask = kRing - 1;
  ring_[(ring_pos_ + 1) & kMask] = older;
  ring_[(ring_pos_ + 2) & kMask] = newer;
  ring_pos_ = (ring_pos_ + 2) & kMask;
  float acc = 0.0f;
  for (std::size_t i = 0; i < taps_.size(); ++i) acc += taps_[i] * ring_[(ring_pos_ - i) & kMask];
  return acc;
}

float Oversampler::process_sample(const float* frame) noexcept {
  switch (factor_) {
    case 1:
      return lowpass_pair(frame[0], frame[1]);
    case 2: {
      const float a = halfband_pair(frame[0], frame[1]);
      const float b = halfband_pair(frame[2], frame[3]);
      return lowpass_pair(a, b);
    }
    default:
      return frame[0];
  }
}

namespace {

// The span form. A pass lays the ring (oldest first) and the pass's new
// samples out in one line and splits it by the parity of the position, so
// that for every tap the consecutive outputs read consecutive floats: lane k
// is output k, the sum over taps in the per-sample order, each product
// rounded before its add. No mask, no gather.
constexpr std::size_t kPassOutputs = 32;  // lowpass outputs per pass
constexpr std::size_t kPhase = 96;        // floats per parity: ring half + new half, lane padding included
static_assert(Oversampler::kRing / 2 + kPassOutputs <= kPhase);
static_assert(Oversampler::kHalfbandRing / 2 + 2 * kPassOutputs <= kPhase);

struct Phases {
  alignas(64) float even[kPhase];  // line positions 2m
  alignas(64) float odd[kPhase];   // line positions 2m + 1
};

// By reference: a by-value 32-byte vector outside AVX code changes the ABI.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) noexcept {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(float);

// The lanes of a and b (the line at 2m onwards) split by parity.
template <class V, std::size_t... I>
[[gnu::always_inline]] inline void deinterleave(V& even, V& odd, const V& a, const V& b,
                                                std::index_sequence<I...>) noexcept {
  even = __builtin_shufflevector(a, b, (2 * I)...);
  odd = __builtin_shufflevector(a, b, (2 * I + 1)...);
}

// n ≤ Length floats into the ring from index `start` on, wrapping once.
template <std::size_t Length>
[[gnu::always_inline]] inline void copy_into_ring(float* ring, std::size_t start, const float* src,
                                                  std::size_t n) noexcept {
  const std::size_t head = std::min(n, Length - start);
  std::memcpy(ring + start, src, head * sizeof(float));
  std::memcpy(ring, src + head, (n - head) * sizeof(float));
}

// The line of `ring` (length even, `pos` its newest) from phase index
// `from` on (the older part no tap reaches), then `count` (even) new
// samples; the rest zero, so padding lanes read defined values.
template <class V, std::size_t Length>
[[gnu::always_inline]] inline void split_line(Phases& p, const float* ring, std::size_t pos, std::size_t from,
                                              const float* fresh, std::size_t count) noexcept {
  constexpr std::size_t kMask = Length - 1;
  constexpr std::size_t w = kLanes<V>;
  alignas(64) float line[2 * kPhase];
  const std::size_t begin = 2 * from;
  const std::size_t start = (pos + 1 + begin) & kMask;
  const std::size_t head = std::min(Length - begin, Length - start);
  std::memcpy(line + begin, ring + start, head * sizeof(float));
  std::memcpy(line + begin + head, ring, (Length - begin - head) * sizeof(float));
  std::memcpy(line + Length, fresh, count * sizeof(float));
  std::fill(line + Length + count, line + 2 * kPhase, 0.0f);
  std::size_t m = from;
  for (; m + w <= kPhase; m += w) {
    V a, b, e, o;
    load(a, line + 2 * m);
    load(b, line + 2 * m + w);
    deinterleave(e, o, a, b, std::make_index_sequence<w>{});
    std::memcpy(p.even + m, &e, sizeof e);
    std::memcpy(p.odd + m, &o, sizeof o);
  }
  for (; m < kPhase; ++m) {
    p.even[m] = line[2 * m];
    p.odd[m] = line[2 * m + 1];
  }
}

// The ring after `count` new samples one by one: the last Length of them
// where they fill it.
template <std::size_t Length>
[[gnu::always_inline]] inline void store_ring(float* ring, std::size_t& pos, const float* fresh,
                                              std::size_t count) noexcept {
  constexpr std::size_t kMask = Length - 1;
  const std::size_t skip = count > Length ? count - Length : 0;
  copy_into_ring<Length>(ring, (pos + 1 + skip) & kMask, fresh + skip, count - skip);
  pos = (pos + count) & kMask;
}

// One tap into each group's lanes: acc[b] += t · src[b·lanes ..], product
// then sum, as the per-sample form adds it.
template <class V, std::size_t B>
[[gnu::always_inline]] inline void add_tap(V (&acc)[B], float t, const float* src) noexcept {
#pragma GCC unroll 4
  for (std::size_t b = 0; b < B; ++b) {
    V x;
    load(x, src + b * kLanes<V>);
    acc[b] = acc[b] + t * x;
  }
}

// Lowpass outputs first .. first + B·lanes: output k, tap i reads the line
// at Length + 1 + 2k − i, an odd position for even i.
template <class V, std::size_t B>
[[gnu::always_inline]] inline void lowpass_lanes(const Phases& p, std::size_t half, const float* taps,
                                                 std::size_t count, std::size_t first, float* out) noexcept {
  V acc[B] = {};
  for (std::size_t i = 0; i < count; ++i)
    add_tap(acc, taps[i], ((i & 1) != 0 ? p.even : p.odd) + (half + first - i / 2));
  std::memcpy(out + first, acc, sizeof acc);
}

// Halfband outputs: output m's newest sample sits at Length + 1 + 2m; the
// centre 0.5 reads 23 positions back (even), the odd-offset taps 2j back.
template <class V, std::size_t B>
[[gnu::always_inline]] inline void halfband_lanes(const Phases& p, std::size_t half, const float* h,
                                                  std::size_t first, float* out) noexcept {
  V acc[B];
#pragma GCC unroll 4
  for (std::size_t b = 0; b < B; ++b) {
    load(acc[b], p.even + half + first - 11 + b * kLanes<V>);
    acc[b] = 0.5f * acc[b];
  }
  for (std::size_t j = 0; j < 24; ++j) add_tap(acc, h[j], p.odd + (half + first - j));
  std::memcpy(out + first, acc, sizeof acc);
}

// `outputs` lanes in groups of up to four vectors (independent sums in
// flight), the last group rounded up into `out`'s padding.
template <class V, class Group>
[[gnu::always_inline]] inline void over_groups(std::size_t outputs, Group group) noexcept {
  constexpr std::size_t w = kLanes<V>;
  const std::size_t vectors = (outputs + w - 1) / w;
  std::size_t v = 0;
  for (; v + 4 <= vectors; v += 4) group.template operator()<4>(v * w);
  switch (vectors - v) {
    case 3: group.template operator()<3>(v * w); break;
    case 2: group.template operator()<2>(v * w); break;
    case 1: group.template operator()<1>(v * w); break;
    default: break;
  }
}

struct SpanState {
  const float* taps;
  std::size_t tap_count;
  const float* halfband;
  float* ring;
  std::size_t* ring_pos;
  float* halfband_ring;
  std::size_t* halfband_pos;
  std::uint8_t factor;
};

// One pass of at most kPassOutputs outputs.
template <class V>
[[gnu::always_inline]] inline void span_pass(const SpanState& s, const float* in, std::size_t frames,
                                             float* out) noexcept {
  Phases p;
  alignas(64) float mid[2 * kPassOutputs];
  alignas(64) float result[kPassOutputs];
  const float* pairs = in;
  if (s.factor == 2) {
    constexpr std::size_t kBandHalf = Oversampler::kHalfbandRing / 2;
    split_line<V, Oversampler::kHalfbandRing>(p, s.halfband_ring, *s.halfband_pos, kBandHalf - 23, in, 4 * frames);
    over_groups<V>(2 * frames, [&]<std::size_t B>(std::size_t first) __attribute__((always_inline)) {
      halfband_lanes<V, B>(p, kBandHalf, s.halfband, first, mid);
    });
    store_ring<Oversampler::kHalfbandRing>(s.halfband_ring, *s.halfband_pos, in, 4 * frames);
    pairs = mid;
  }
  constexpr std::size_t kLineHalf = Oversampler::kRing / 2;
  const std::size_t oldest = s.tap_count == 0 ? kLineHalf : kLineHalf - (s.tap_count - 1) / 2;
  split_line<V, Oversampler::kRing>(p, s.ring, *s.ring_pos, oldest, pairs, 2 * frames);
  over_groups<V>(frames, [&]<std::size_t B>(std::size_t first) __attribute__((always_inline)) {
    lowpass_lanes<V, B>(p, kLineHalf, s.taps, s.tap_count, first, result);
  });
  store_ring<Oversampler::kRing>(s.ring, *s.ring_pos, pairs, 2 * frames);
  std::memcpy(out, result, frames * sizeof(float));
}

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

void span_baseline(const SpanState& s, const float* in, std::size_t frames, float* out) noexcept {
  span_pass<f32x4>(s, in, frames, out);
}

__attribute__((target("avx2"))) void span_avx2(const SpanState& s, const float* in, std::size_t frames,
                                               float* out) noexcept {
  span_pass<f32x8>(s, in, frames, out);
}

}  // namespace

void Oversampler::process_span(const float* in, std::size_t frames, float* out) noexcept {
  if (factor_ != 1 && factor_ != 2) {
    for (std::size_t k = 0; k < frames; ++k) out[k] = process_sample(in + k);
    return;
  }
  const std::size_t step = factor_ == 1 ? 2 : 4;
  if (taps_.size() > kRing) {
    // Taps past the ring read it wrapped: only the per-sample form has that law.
    for (std::size_t k = 0; k < frames; ++k) out[k] = process_sample(in + k * step);
    return;
  }
  const SpanState s{taps_.data(), taps_.size(), halfband_.data(), ring_.data(), &ring_pos_,
                    halfband_ring_.data(), &halfband_pos_, factor_};
  for (std::size_t k = 0; k < frames; k += kPassOutputs) {
    const std::size_t n = std::min(kPassOutputs, frames - k);
    if (vector_path_ == 1) span_avx2(s, in + k * step, n, out + k);
    else span_baseline(s, in + k * step, n, out + k);
  }
}

bool Oversampler::copy_state_from(const Oversampler& source) noexcept {
  if (factor_ != source.factor_) return false;
  sync::ensure(taps_.size() == source.taps_.size(), "oversampler state copy needs equal lowpass tap counts");
  halfband_ = source.halfband_;
  halfband_ring_ = source.halfband_ring_;
  halfband_pos_ = source.halfband_pos_;
  std::copy(source.taps_.begin(), source.taps_.end(), taps_.begin());
  ring_ = source.ring_;
  ring_pos_ = source.ring_pos_;
  return true;
}

void Oversampler::reset() noexcept {
  ring_.fill(0.0f);
  halfband_ring_.fill(0.0f);
  ring_pos_ = 0;
  halfband_pos_ = 0;
}

}  // namespace corvina::filter
