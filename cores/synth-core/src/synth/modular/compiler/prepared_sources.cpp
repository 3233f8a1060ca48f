#include "synth/modular/compiler/prepared_sources.hpp"

// Sections: checks; band-limited levels; banks and samples; the whole set,
// checked first, then built with or without a budget.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/lanes/lanes.hpp"
#include "dsp/memory/shared.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/finite_scan.hpp"
#include "synth/fresh_room.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

// The lane kernels pass wide vectors between always-inlined helpers only
// (see dsp/lanes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth {
namespace {

// ---- checks ---------------------------------------------------------------

PatchAdmissionError wavetable_error(const WavetableAsset& asset, const std::string& what) {
  return PatchAdmissionError{sync::fill("wavetable {} {}", asset.id, what)};
}

std::expected<void, PatchAdmissionError> check_frames(const WavetableAsset& asset) {
  if (asset.frames.empty()) return std::unexpected(wavetable_error(asset, "has no frames"));
  // The bank's own bound, which admission holds every patch to.
  if (asset.frames.size() > kMaxWavetableFrames)
    return std::unexpected(wavetable_error(
        asset, sync::fill("has {} frames; a wavetable holds at most {}", asset.frames.size(), kMaxWavetableFrames)));
  const std::size_t length = asset.frames[0].size();
  for (std::size_t f = 0; f < asset.frames.size(); ++f) {
    const std::vector<float>& frame = asset.frames[f];
    if (frame.size() != length)
      return std::unexpected(wavetable_error(
          asset, sync::fill("frame {} has {} samples and frame 0 has {}", f, frame.size(), length)));
    if (length < 4 || length > kMaxWavetableFrameLength || !std::has_single_bit(length))
      return std::unexpected(wavetable_error(
          asset, sync::fill("frame {} has {} samples; a frame holds a power of two from 4 to {}", f, length,
                            kMaxWavetableFrameLength)));
    if (const std::size_t n = first_nonfinite(frame); n != length)
      return std::unexpected(wavetable_error(asset, sync::fill("frame {} sample {} is not finite", f, n)));
  }
  return {};
}

PatchAdmissionError spectrum_error(const SpectrumAsset& asset, const std::string& what) {
  return PatchAdmissionError{sync::fill("spectrum {} {}", asset.id, what)};
}

std::expected<void, PatchAdmissionError> check_spectrum(const SpectrumAsset& asset) {
  if (asset.frames.empty()) return std::unexpected(spectrum_error(asset, "has no frames"));
  for (std::size_t f = 0; f < asset.frames.size(); ++f)
    for (std::size_t i = 0; i < asset.frames[f].size(); ++i) {
      const SpectrumPartial& partial = asset.frames[f][i];
      if (!std::isfinite(partial.ratio) || !std::isfinite(partial.level) || !std::isfinite(partial.phase))
        return std::unexpected(spectrum_error(asset, sync::fill("frame {} partial {} is not finite", f, i)));
    }
  return {};
}

// The sample's frame count, or the refusal.
std::expected<std::size_t, PatchAdmissionError> check_sample(const SampleAsset& asset) {
  const auto refuse = [&](const std::string& what) {
    return std::unexpected(PatchAdmissionError::invalid_sampled_source(sync::fill("sample {} {}", asset.id, what)));
  };
  if (asset.channels != 1 && asset.channels != 2)
    return refuse(sync::fill("has {} channels; a sample has 1 or 2", static_cast<unsigned>(asset.channels)));
  if (asset.pcm.size() % asset.channels != 0)
    return refuse(sync::fill("has {} values, not a whole number of {}-channel frames", asset.pcm.size(),
                             static_cast<unsigned>(asset.channels)));
  const std::size_t frames = asset.pcm.size() / asset.channels;
  // The entry's own bound, which admission holds every patch to.
  if (frames > kMaxSampleFrames)
    return refuse(sync::fill("has {} frames; a sample holds at most {}", frames, kMaxSampleFrames));
  if (!(std::isfinite(asset.root_frequency) && asset.root_frequency > 0.0f))
    return refuse("has a root frequency that is not a finite positive number");
  // What the prepared sample itself refuses.
  if (asset.sample_rate == 0) return refuse("cannot be prepared: sample data has zero sample rate");
  if (frames == 0) return refuse("cannot be prepared: sample data has zero frames");
  return frames;
}

// ---- band-limited levels --------------------------------------------------

// Every `stride`-th value from `at` as a random-access range, so that room
// taken for it is filled in one pass (a vector sized first is zeroed first).
class Strided {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = const float&;

  Strided(const float* at, std::size_t stride) noexcept : at_(at), stride_(static_cast<difference_type>(stride)) {}
  reference operator*() const noexcept { return *at_; }
  Strided& operator++() noexcept { return *this += 1; }
  Strided& operator--() noexcept { return *this += -1; }
  Strided& operator+=(difference_type n) noexcept {
    at_ += n * stride_;
    return *this;
  }
  difference_type operator-(const Strided& other) const noexcept { return (at_ - other.at_) / stride_; }
  bool operator==(const Strided& other) const noexcept { return at_ == other.at_; }

 private:
  const float* at_;
  difference_type stride_;
};

// Appends `count` values from `at`, every `stride`-th, to `out`.
void append_strided(std::vector<float>& out, const float* at, std::size_t stride, std::size_t count) {
  out.insert(out.end(), Strided(at, stride), Strided(at + count * stride, stride));
}

// In-place radix-2 transforms of one power-of-two length, unscaled:
// X_k = Σ x_n e^(∓2πi·kn/N), the minus sign forward, on separate real and
// imaginary parts. The twiddles are each computed directly (stage by stage,
// in the order the butterflies read them), so the error stays near the
// rounding of one butterfly per stage. `run` transforms N sequences at
// once, one per lane: element n of lane l lies at [n·N + l], and every lane
// takes the same steps one sequence alone would take. The caller places
// input element n at `reversed(n)`, so no pass of swaps is needed, and two
// stages run per pass over the data (each quartet of elements takes its
// two butterflies of the first stage, then its two of the second: the same
// butterflies, in an order that meets each element once per pair). The
// early stages, which stay inside small blocks, finish one block at a time
// while it is in the first-level cache.
class Fft {
 public:
  explicit Fft(std::size_t n)
      : n_(n), cos_(n > 1 ? n - 1 : 0), sin_(cos_.size()), negated_sin_(cos_.size()), reversed_(n) {
    for (std::size_t half = 1, at = 0; half < n; half *= 2)
      for (std::size_t j = 0; j < half; ++j, ++at) {
        const double angle = std::numbers::pi * static_cast<double>(j) / static_cast<double>(half);
        cos_[at] = std::cos(angle);
        sin_[at] = std::sin(angle);
        negated_sin_[at] = -1.0 * sin_[at];
      }
    const int bits = std::countr_zero(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  std::size_t size() const noexcept { return n_; }
  std::size_t reversed(std::size_t i) const noexcept { return reversed_[i]; }

  template <int N>
  [[gnu::always_inline]] void run(double* re, double* im, bool inverse) const noexcept {
    const double* sin = inverse ? sin_.data() : negated_sin_.data();
    const std::size_t block = std::min(n_, kBlockValues / N);
    for (std::size_t b = 0; b < n_; b += block) stages<N>(re + b * N, im + b * N, 1, block, block, sin);
    stages<N>(re, im, block, n_, n_, sin);
  }

 private:
  // The stages that a block of this many values (its real and imaginary
  // parts) finishes in the first-level cache before the later stages run.
  static constexpr std::size_t kBlockValues = 1024;

  // The stages of halves from .. to/2 on `count` elements: a lone stage
  // first when their number is odd, then the rest two per pass.
  template <int N>
  [[gnu::always_inline]] void stages(double* re, double* im, std::size_t from, std::size_t to, std::size_t count,
                                     const double* sin) const noexcept {
    std::size_t half = from;
    if (half < to && std::countr_zero(to / from) % 2 == 1) {
      pass<N, 2>(re, im, half, count, sin);
      half *= 2;
    }
    for (; half < to; half *= 4) pass<N, 4>(re, im, half, count, sin);
  }

  // One pass over `count` elements, `Width` of them at a time `half` apart:
  // the stage of that half (2), or it and the next (4). The twiddle of
  // butterfly j of the stage of half h is at h - 1 + j.
  template <int N, std::size_t Width>
  [[gnu::always_inline]] void pass(double* re, double* im, std::size_t half, std::size_t count,
                                   const double* sin) const noexcept {
    using V = dsp::lanes::F64<N>;
    const auto twiddle = [&](std::size_t at, V& wr, V& wi) {
      wr = dsp::lanes::broadcast<N>(cos_[at]);
      wi = dsp::lanes::broadcast<N>(sin[at]);
    };
    const std::size_t step = half * N;
    for (std::size_t start = 0; start < count; start += Width * half)
      for (std::size_t j = 0; j < half; ++j) {
        double *r0 = re + (start + j) * N, *i0 = im + (start + j) * N;
        V xr[Width], xi[Width];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Width; ++g) {
          xr[g] = dsp::lanes::load<N>(r0 + g * step);
          xi[g] = dsp::lanes::load<N>(i0 + g * step);
        }
        V wr, wi;
        twiddle(half - 1 + j, wr, wi);
        butterfly<N>(xr[0], xi[0], xr[1], xi[1], wr, wi);
        if constexpr (Width == 4) {
          butterfly<N>(xr[2], xi[2], xr[3], xi[3], wr, wi);
          twiddle(2 * half - 1 + j, wr, wi);
          butterfly<N>(xr[0], xi[0], xr[2], xi[2], wr, wi);
          twiddle(3 * half - 1 + j, wr, wi);
          butterfly<N>(xr[1], xi[1], xr[3], xi[3], wr, wi);
        }
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Width; ++g) {
          dsp::lanes::store<N>(r0 + g * step, xr[g]);
          dsp::lanes::store<N>(i0 + g * step, xi[g]);
        }
      }
  }

  template <int N>
  [[gnu::always_inline]] static void butterfly(dsp::lanes::F64<N>& re_a, dsp::lanes::F64<N>& im_a,
                                               dsp::lanes::F64<N>& re_b, dsp::lanes::F64<N>& im_b,
                                               const dsp::lanes::F64<N>& wr, const dsp::lanes::F64<N>& wi) noexcept {
    const dsp::lanes::F64<N> odd_re = wr * re_b - wi * im_b;
    const dsp::lanes::F64<N> odd_im = wr * im_b + wi * re_b;
    re_b = re_a - odd_re;
    im_b = im_a - odd_im;
    re_a = re_a + odd_re;
    im_a = im_a + odd_im;
  }

  std::size_t n_;
  std::vector<double> cos_, sin_, negated_sin_;
  std::vector<std::size_t> reversed_;
};

// The levels of N frames of one length at once, one frame per lane (lanes
// past `count` carry silence and are dropped): each frame's transform,
// then per pair of levels the inverse transform of their spectra, each as
// the frame alone would take it. The four scratch arrays hold length × N
// values each.
template <int N>
[[gnu::always_inline]] inline void band_limit_lanes(const Fft& fft, const std::vector<float>* frames, std::size_t count,
                                                    std::span<const std::uint64_t> counts, double* c_re, double* c_im,
                                                    double* z_re, double* z_im, WavetableBank& bank) noexcept {
  using V = dsp::lanes::F64<N>;
  const std::size_t length = fft.size();
  double mean[N] = {};
  for (std::size_t l = 0; l < count; ++l) {
    long double total = 0.0L;
    for (float x : frames[l]) total += x;
    mean[l] = static_cast<double>(total / static_cast<long double>(length));
  }
  // Element n goes to reversed(n): written in order, each from where the
  // reversal (its own inverse) reads it in the frames, which are in cache.
  for (std::size_t r = 0; r < length; ++r) {
    const std::size_t n = fft.reversed(r);
    for (std::size_t l = 0; l < static_cast<std::size_t>(N); ++l) {
      c_re[r * N + l] = l < count ? frames[l][n] : 0.0;
      c_im[r * N + l] = 0.0;
    }
  }
  const V means = dsp::lanes::load<N>(mean);
  fft.run<N>(c_re, c_im, false);
  const V scale = dsp::lanes::broadcast<N>(1.0 / static_cast<double>(length));
  for (std::size_t k = 0; k < length; ++k) {
    dsp::lanes::store<N>(c_re + k * N, dsp::lanes::load<N>(c_re + k * N) * scale);
    dsp::lanes::store<N>(c_im + k * N, dsp::lanes::load<N>(c_im + k * N) * scale);
  }
  // The frames' levels are taken first, so that their pages come in together.
  FreshRoom room;
  for (WavetableLevel& level : bank.levels)
    for (std::size_t l = 0; l < count; ++l) level.frames.push_back(room.take<float>(length));
  room.populate();
  // A level is the mean plus 2·Re(c_k e^(2πi·kn/L)) over its harmonics
  // (c_k = X_k / L): the inverse transform of c_k and its conjugate at
  // L - k, which is real. Two levels share one transform, the second one
  // in the imaginary part: Z = Y_a + i·Y_b. Each input element is written
  // once, in order, as the sum the two levels' terms make on a zero start
  // (0 + the first level's term, then the second's added).
  const V zero{};
  for (std::size_t v = 0; v < counts.size(); v += 2) {
    const std::uint64_t first = counts[v], second = v + 1 < counts.size() ? counts[v + 1] : 0;
    for (std::size_t r = 0; r < length; ++r) {
      const std::uint64_t k = fft.reversed(r);
      V re = zero, im = zero;
      if (k >= 1 && k <= first) {
        const V cr = dsp::lanes::load<N>(c_re + k * N), ci = dsp::lanes::load<N>(c_im + k * N);
        re = zero + cr, im = zero + ci;
        if (k <= second) re = re - ci, im = im + cr;
      } else if (k >= length - first) {
        const std::uint64_t j = length - k;
        const V cr = dsp::lanes::load<N>(c_re + j * N), ci = dsp::lanes::load<N>(c_im + j * N);
        re = zero + cr, im = zero - ci;
        if (j <= second) re = re + ci, im = im + cr;
      }
      dsp::lanes::store<N>(z_re + r * N, re);
      dsp::lanes::store<N>(z_im + r * N, im);
    }
    fft.run<N>(z_re, z_im, true);
    for (std::size_t w = v; w < std::min(v + 2, counts.size()); ++w) {
      const double* part = w == v ? z_re : z_im;
      std::vector<float>* out = bank.levels[w].frames.data() + bank.levels[w].frames.size() - count;
      for (std::size_t l = 0; l < count; ++l) out[l].resize(length);
      if (length % N != 0) {
        for (std::size_t n = 0; n < length; ++n)
          for (std::size_t l = 0; l < count; ++l) out[l][n] = static_cast<float>(mean[l] + part[n * N + l]);
        continue;
      }
      // N rows of N frames' values turned into N values of each frame.
      for (std::size_t n = 0; n < length; n += N) {
        dsp::lanes::F32<N> rows[N];
        for (std::size_t i = 0; i < static_cast<std::size_t>(N); ++i)
          rows[i] = dsp::lanes::rounded<N>(means + dsp::lanes::load<N>(part + (n + i) * N));
        dsp::lanes::transpose<N>(rows);
        for (std::size_t l = 0; l < count; ++l) std::memcpy(out[l].data() + n, &rows[l], sizeof rows[l]);
      }
    }
  }
}

// Every frame of the asset, N at a time.
template <int N>
[[gnu::always_inline]] inline void band_limit_all(const Fft& fft, const WavetableAsset& asset,
                                                  std::span<const std::uint64_t> counts, WavetableBank& bank) {
  const std::size_t length = fft.size();
  std::vector<double> scratch(4 * length * N);
  double* base = scratch.data();
  for (std::size_t f = 0; f < asset.frames.size(); f += N)
    band_limit_lanes<N>(fft, asset.frames.data() + f, std::min<std::size_t>(N, asset.frames.size() - f), counts, base,
                        base + length * N, base + 2 * length * N, base + 3 * length * N, bank);
}

void band_limit_baseline(const Fft& fft, const WavetableAsset& asset, std::span<const std::uint64_t> counts,
                         WavetableBank& bank) {
  band_limit_all<2>(fft, asset, counts, bank);
}

__attribute__((target("avx2"))) void band_limit_256(const Fft& fft, const WavetableAsset& asset,
                                                    std::span<const std::uint64_t> counts, WavetableBank& bank) {
  band_limit_all<4>(fft, asset, counts, bank);
}

__attribute__((target("avx512f,avx2"))) void band_limit_512(const Fft& fft, const WavetableAsset& asset,
                                                            std::span<const std::uint64_t> counts,
                                                            WavetableBank& bank) {
  band_limit_all<8>(fft, asset, counts, bank);
}

// ---- banks and samples ----------------------------------------------------

template <class Bank>
dsp::StorageSize whole_backing(dsp::StorageSize contents) {
  return dsp::StorageTally{}.block(dsp::SharedBacking<Bank>::block_size).add(contents).total().value_or(
      dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

// A bank in its shared form: counted and paid for, or plainly shared.
template <class Bank>
dsp::SharedHandle<Bank> shared_bank(Bank bank, dsp::StorageSize contents,
                                    std::optional<dsp::SynthesisReservation> paid) {
  if (!paid) return dsp::SharedHandle<Bank>(std::make_shared<const Bank>(std::move(bank)));
  return dsp::SharedHandle<Bank>(dsp::SharedBacking<Bank>::make_with_contents(std::move(paid), contents, std::move(bank)));
}

std::vector<std::uint64_t> shape_of(const WavetableAsset& asset) {
  return wavetable_level_harmonics(asset.frames[0].size());
}

}  // namespace

std::vector<std::uint64_t> wavetable_level_harmonics(std::uint64_t frame_length) {
  std::vector<std::uint64_t> counts;
  for (std::uint64_t h = frame_length / 2 - 1; h >= 1; h /= 2) counts.push_back(h);
  return counts;
}

dsp::StorageSize wavetable_bank_storage(const WavetableAsset& asset) noexcept {
  const std::uint64_t levels = wavetable_level_harmonics(asset.frames[0].size()).size();
  dsp::StorageTally tally;
  tally.array(levels, sizeof(WavetableLevel));
  for (std::uint64_t v = 0; v < levels; ++v) {
    tally.array(asset.frames.size(), sizeof(std::vector<float>));
    for (std::size_t f = 0; f < asset.frames.size(); ++f) tally.array(asset.frames[0].size(), sizeof(float));
  }
  return tally.total().value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

dsp::StorageSize spectral_bank_storage(const SpectrumAsset& asset) noexcept {
  dsp::StorageTally tally;
  tally.array(asset.frames.size(), sizeof(std::vector<SpectralEntry>));
  for (const std::vector<SpectrumPartial>& frame : asset.frames) tally.array(frame.size(), sizeof(SpectralEntry));
  return tally.total().value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

dsp::StorageSize sample_entry_storage(std::uint64_t frames) noexcept {
  return dsp::StorageTally{}
      .add(PreparedSample::storage_size(frames))
      .add(sample_reduction::levels_storage(frames))
      .total()
      .value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

std::expected<SpectralBank, PatchAdmissionError> build_spectral_bank(const SpectrumAsset& asset) {
  if (auto checked = check_spectrum(asset); !checked) return std::unexpected(std::move(checked.error()));
  SpectralBank bank;
  bank.frames.resize(asset.frames.size());
  for (std::size_t f = 0; f < asset.frames.size(); ++f) {
    bank.frames[f].reserve(asset.frames[f].size());
    for (const SpectrumPartial& partial : asset.frames[f]) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(partial.phase);
      const double level = partial.level;
      bank.frames[f].push_back(
          SpectralEntry{level * std::cos(angle), level * std::sin(angle), partial.ratio, partial.level, partial.phase});
    }
  }
  return bank;
}

std::expected<WavetableBank, PatchAdmissionError> build_wavetable_bank(const WavetableAsset& asset) {
  return build_wavetable_bank(asset, widest_simd_level());
}

std::expected<WavetableBank, PatchAdmissionError> build_wavetable_bank(const WavetableAsset& asset, SimdLevel path) {
  sync::ensure(runs_simd_level(path), "wavetable bank path the host runs");
  if (auto checked = check_frames(asset); !checked) return std::unexpected(std::move(checked.error()));
  const std::size_t length = asset.frames[0].size();
  const std::vector<std::uint64_t> counts = wavetable_level_harmonics(length);

  WavetableBank bank;
  bank.levels.resize(counts.size());
  for (std::size_t v = 0; v < counts.size(); ++v) {
    bank.levels[v].harmonics = counts[v];
    bank.levels[v].frames.reserve(asset.frames.size());
  }
  const Fft fft(length);
  switch (path) {
    case SimdLevel::Wide512: band_limit_512(fft, asset, counts, bank); break;
    case SimdLevel::Wide256: band_limit_256(fft, asset, counts, bank); break;
    case SimdLevel::Scalar: band_limit_baseline(fft, asset, counts, bank); break;
  }
  return bank;
}

std::expected<PreparedSampleEntry, PatchAdmissionError> build_sample_entry(
    const SampleAsset& asset, std::optional<dsp::SynthesisReservation> paid) {
  auto checked = check_sample(asset);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::size_t frames = *checked;
  std::optional<dsp::SynthesisReservation> base_paid;
  if (paid) {
    const dsp::StorageSize base = PreparedSample::storage_size(frames);
    auto cut = paid->split_off(base.bytes, base.allocations);
    if (!cut) sync::fatal("consumed resource layout split");
    base_paid.emplace(std::move(*cut));
  }
  FreshRoom room;
  std::vector<float> left = room.take<float>(frames), right = room.take<float>(frames);
  room.populate();
  append_strided(left, asset.pcm.data(), asset.channels, frames);
  append_strided(right, asset.pcm.data() + asset.channels - 1, asset.channels, frames);
  auto base = base_paid ? PreparedSample::from_stereo_paid(std::move(left), std::move(right), asset.sample_rate,
                                                           std::move(*base_paid))
                        : PreparedSample::from_stereo(std::move(left), std::move(right), asset.sample_rate);
  if (!base)
    return std::unexpected(PatchAdmissionError::invalid_sampled_source(
        sync::fill("sample {} cannot be prepared: {}", asset.id, base.error().text())));
  return PreparedSampleEntry{sample_reduction::prepare(std::move(*base), asset.edge, asset.reduction,
                                                       dsp::windowed_sinc_kernels(), std::move(paid)),
                             static_cast<double>(asset.root_frequency)};
}

std::expected<PreparedSourceStorage, PatchAdmissionError> check_prepared_sources(const PatchDocument& admitted,
                                                                                 const ModularProgram& program) {
  PreparedSourceStorage storage;
  dsp::StorageTally payloads;
  for (const SampleAsset& asset : admitted.samples) {
    auto frames = check_sample(asset);
    if (!frames) return std::unexpected(std::move(frames.error()));
    storage.samples.push_back(sample_entry_storage(*frames));
    payloads.add(storage.samples.back());
  }
  for (const WavetableAsset& asset : admitted.wavetables) {
    if (auto checked = check_frames(asset); !checked) return std::unexpected(std::move(checked.error()));
    storage.wavetables.push_back(whole_backing<WavetableBank>(wavetable_bank_storage(asset)));
    payloads.add(storage.wavetables.back());
  }
  // Only the "moment20" law integrates the table, so only its assets pay for
  // a geometry.
  storage.geometries.assign(admitted.wavetables.size(), dsp::StorageSize{});
  std::vector<bool> integrated(admitted.wavetables.size(), false);
  std::uint64_t work = 0;
  for (const CompiledNode& node : program.nodes) {
    if (node.kind.tag != NodeKindTag::Wavetable || node.source_law != PhaseSourceLaw::Moment20) continue;
    if (!node.asset_index || *node.asset_index >= admitted.wavetables.size())
      return std::unexpected(PatchAdmissionError{sync::fill("node {} names no wavetable", node.id)});
    const std::uint64_t slot = *node.asset_index;
    if (integrated[slot]) continue;
    integrated[slot] = true;
    const WavetableAsset& asset = admitted.wavetables[slot];
    const std::vector<std::uint64_t> shape = shape_of(asset);
    const std::uint64_t cost = mixture_geometry_work(asset.frames.size(), shape);
    work = cost > UINT64_MAX - work ? UINT64_MAX : work + cost;
    if (work > kMaxMixtureGeometryWork)
      return std::unexpected(wavetable_error(
          asset, sync::fill("brings the mixture geometries of the patch's \"moment20\" wavetables to {} cell terms; "
                            "a patch holds at most 8388608",
                            work)));
    auto geometry = mixture_geometry_storage(asset.frames.size(), shape);
    if (!geometry) return std::unexpected(wavetable_error(asset, std::string(dsp::text(geometry.error()))));
    storage.geometries[slot] = *geometry;
    payloads.add(*geometry);
  }
  for (const SpectrumAsset& asset : admitted.spectra) {
    if (auto checked = check_spectrum(asset); !checked) return std::unexpected(std::move(checked.error()));
    storage.spectra.push_back(whole_backing<SpectralBank>(spectral_bank_storage(asset)));
    payloads.add(storage.spectra.back());
  }
  // A morph node reads its partial count from every frame it passes.
  for (const CompiledNode& node : program.nodes) {
    if (node.kind.tag != NodeKindTag::SpectralMorph) continue;
    if (!node.asset_index || *node.asset_index >= admitted.spectra.size())
      return std::unexpected(PatchAdmissionError{sync::fill("node {} names no spectrum", node.id)});
    const SpectrumAsset& asset = admitted.spectra[*node.asset_index];
    for (std::size_t f = 0; f < asset.frames.size(); ++f)
      if (asset.frames[f].size() < node.kind.count)
        return std::unexpected(spectrum_error(
            asset, sync::fill("frame {} holds {} of the {} partials node {} plays", f, asset.frames[f].size(),
                              static_cast<unsigned>(node.kind.count), node.id)));
  }
  auto lists = dsp::StorageTally{}
                   .array(admitted.samples.size(), sizeof(PreparedSampleEntry))
                   .array(admitted.wavetables.size(), sizeof(WavetableBankHandle))
                   .array(admitted.wavetables.size(), sizeof(std::shared_ptr<const MixtureGeometry>))
                   .array(admitted.spectra.size(), sizeof(SpectralBankHandle))
                   .total();
  auto total = payloads.total();
  if (!lists || !total) return std::unexpected(PatchAdmissionError{std::string(dsp::text(dsp::StorageLayoutError::CapacityOverflow))});
  storage.lists = *lists;
  storage.payloads = *total;
  return storage;
}

std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program) {
  auto storage = check_prepared_sources(admitted, program);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return build_prepared_sources(admitted, program, *storage, std::nullopt);
}

std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program,
                                                                const PreparedSourceStorage& storage,
                                                                std::optional<dsp::SynthesisReservation> paid) {
  // The payloads' parts, cut in the order they are built.
  const auto part = [&paid](dsp::StorageSize size) -> std::optional<dsp::SynthesisReservation> {
    if (!paid) return std::nullopt;
    auto cut = paid->split_off(size.bytes, size.allocations);
    if (!cut) sync::fatal("consumed resource layout split");
    return std::move(*cut);
  };
  std::vector<PreparedSampleEntry> samples;
  samples.reserve(admitted.samples.size());
  for (std::size_t i = 0; i < admitted.samples.size(); ++i) {
    auto entry = build_sample_entry(admitted.samples[i], part(storage.samples[i]));
    if (!entry) return std::unexpected(std::move(entry.error()));
    samples.push_back(std::move(*entry));
  }
  std::vector<WavetableBankHandle> banks;
  banks.reserve(admitted.wavetables.size());
  for (std::size_t i = 0; i < admitted.wavetables.size(); ++i) {
    auto bank = build_wavetable_bank(admitted.wavetables[i]);
    if (!bank) return std::unexpected(std::move(bank.error()));
    banks.push_back(shared_bank(std::move(*bank), wavetable_bank_storage(admitted.wavetables[i]),
                                part(storage.wavetables[i])));
  }
  std::vector<std::shared_ptr<const MixtureGeometry>> geometries(admitted.wavetables.size());
  for (const CompiledNode& node : program.nodes) {
    if (node.kind.tag != NodeKindTag::Wavetable || node.source_law != PhaseSourceLaw::Moment20) continue;
    const std::uint64_t slot = *node.asset_index;  // checked
    if (geometries[slot]) continue;
    auto geometry = build_mixture_geometry(*banks[slot].get(), part(storage.geometries[slot]));
    if (!geometry)
      return std::unexpected(wavetable_error(admitted.wavetables[slot],
                                             sync::fill("has no mixture geometry: {}", text(geometry.error()))));
    geometries[slot] = std::move(*geometry);
  }
  std::vector<SpectralBankHandle> spectra;
  spectra.reserve(admitted.spectra.size());
  for (std::size_t i = 0; i < admitted.spectra.size(); ++i) {
    auto bank = build_spectral_bank(admitted.spectra[i]);
    if (!bank) return std::unexpected(std::move(bank.error()));
    spectra.push_back(shared_bank(std::move(*bank), spectral_bank_storage(admitted.spectra[i]), part(storage.spectra[i])));
  }
  if (paid) sync::ensure(paid->size() == dsp::StorageSize{}, "prepared sources consume their exact reservation");
  program.resources.samples = std::move(samples);
  program.resources.spectral_banks = std::move(spectra);
  program.resources.wavetable_banks = std::move(banks);
  program.resources.wavetable_geometries = std::move(geometries);
  program.template_count = admitted.wavetables.size();
  return {};
}

}  // namespace corvina::synth
