#pragma once
// Building a wavetable's mixture geometry from its frames' harmonics: per
// frame its record (the bounds of its Taylor coefficients and its periodic
// Taylor data), its degree-7 cells with the certified distance to the
// harmonic waveform, and its moment tree; per level a frame grid with
// fallback ranges and a step bound; for the table the five scalar bounds.
// The waveform a geometry stands for is always the harmonic one,
//   f(φ) = Σ_{k>=1} 2·Re((cosine_k + i·sine_k)·e^(2πikφ)), φ in turns;
// it carries no constant term (the periodic Taylor data have none), so a
// bank frame's mean is left out. Control side only; allocates. The patch
// compiler builds one geometry per wavetable slot, shared read-only after.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/simd_level.hpp"
#include "synth/wavetable/bank.hpp"

namespace corvina::synth {

// One frame by its harmonics: entry k - 1 holds harmonic k.
struct SpectralFrame {
  std::vector<HarmonicCoefficients> harmonics;
};

// One mip level: its frames (the table positions 0 to 1, evenly spaced) and
// the highest harmonic any of them may hold.
struct SpectralLevel {
  std::vector<SpectralFrame> frames;
  std::uint64_t harmonics = 0;
};

enum class MixtureGeometryBuildError : std::uint8_t {
  NoLevels,
  NoFrames,
  FrameCountsDiffer,
  TooManyFrames,
  NoHarmonics,
  HarmonicsIncrease,
  TooManyHarmonics,
  HarmonicsAboveLevel,
  FrameLength,
  NonfiniteFrame,
  NonfiniteBounds,
};
std::string_view text(MixtureGeometryBuildError error) noexcept;

using SharedMixtureGeometry = std::shared_ptr<const MixtureGeometry>;

inline constexpr std::uint64_t kMaxMixtureFrames = 256;
inline constexpr std::uint64_t kMaxCellsPerFrame = 65536;
// The most harmonics a level may hold: the cells of the finest grid still
// follow them closely.
inline constexpr std::uint64_t kMaxMixtureHarmonics = 3449;

// Cells per frame of a level with that many harmonics: the power of two at
// or above 19 per harmonic (at least 8), so that one cell spans at most
// 0.17 radian of the highest harmonic and the degree-7 cells stay within
// about 2^-35 of the waveform's amplitude bound.
std::uint64_t cells_per_frame(std::uint64_t harmonics) noexcept;

// What building a geometry of `frames` frames per level costs, by the
// harmonic counts of its levels: per frame and level, its cells times the
// level's harmonics plus 32 (each cell sums every harmonic; its moments
// cost about as much as 32 harmonics more). Saturates. Any thread.
std::uint64_t mixture_geometry_work(std::uint64_t frames, std::span<const std::uint64_t> level_harmonics) noexcept;

// What a built geometry holds for that shape: the geometry and its store
// (each one shared block), and their arrays. Any thread.
std::expected<dsp::StorageSize, dsp::StorageLayoutError> mixture_geometry_storage(
    std::uint64_t frames, std::span<const std::uint64_t> level_harmonics);

// Control side; allocates. The levels come richest first, all with the same
// frame count (1..256) and harmonic counts 1..3449 that do not increase. A
// given reservation (exactly `mixture_geometry_storage` of the levels'
// shape) is kept in the store and given back after it.
std::expected<SharedMixtureGeometry, MixtureGeometryBuildError> build_mixture_geometry(
    std::span<const SpectralLevel> levels, std::optional<dsp::SynthesisReservation> reservation = std::nullopt);
// The same with the cells built on `path` (a path the host lacks is
// fatal); every path gives the same bits, and the one above is the widest
// the host runs.
std::expected<SharedMixtureGeometry, MixtureGeometryBuildError> build_mixture_geometry(
    std::span<const SpectralLevel> levels, std::optional<dsp::SynthesisReservation> reservation, SimdLevel path);

// The same from a wavetable bank: each frame's samples are one period, and
// its harmonics 1 .. min(H, length / 2 - 1) are those of the samples'
// discrete Fourier transform (H the level's harmonic count).
std::expected<SharedMixtureGeometry, MixtureGeometryBuildError> build_mixture_geometry(
    const WavetableBank& bank, std::optional<dsp::SynthesisReservation> reservation = std::nullopt);

// The budget a geometry's storage was reserved against; null when it was
// built without one.
const void* mixture_geometry_budget(const MixtureGeometry& geometry) noexcept;

// The harmonics of one bank frame (a power-of-two length of finite samples).
std::expected<SpectralFrame, MixtureGeometryBuildError> frame_spectrum(std::span<const float> samples,
                                                                       std::uint64_t harmonics);

}  // namespace corvina::synth
