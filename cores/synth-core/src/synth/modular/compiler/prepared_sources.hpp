#pragma once
// The prepared sources a compiled program shares between its voices: one
// wavetable bank per wavetable asset and, for the assets a "moment20" node
// reads, one mixture geometry; one spectral bank per spectrum asset.
#include <expected>

#include "synth/modular/nodes/partial_adapter.hpp"
#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/wavetable/bank.hpp"

namespace corvina::synth {

inline constexpr std::size_t kMaxWavetableFrames = 256;
// The longest frame: every level is resynthesised from the frame's discrete
// Fourier transform, which is quadratic in this length.
inline constexpr std::size_t kMaxWavetableFrameLength = 4096;

// The frames of `asset` band-limited into levels: level 0 keeps harmonics
// 1 .. L/2 - 1 of frames of L samples, each next level half as many
// (rounded down) until 1; every level keeps the frame's mean. The frames
// must number 1 .. 256, all of one power-of-two length 4 .. 4096, with
// finite samples. Control thread; allocates.
std::expected<WavetableBank, PatchAdmissionError> build_wavetable_bank(const WavetableAsset& asset);

// The frames of `asset` as cartesian and polar partials (a = level ×
// cos 2π·phase, b = level × sin 2π·phase). The asset must have a frame and
// finite ratios, levels and phases. Control thread; allocates.
std::expected<SpectralBank, PatchAdmissionError> build_spectral_bank(const SpectrumAsset& asset);

// The longest sample asset a patch may hold, in frames.
inline constexpr std::size_t kMaxSampleFrames = std::size_t{1} << 25;

// The asset's interleaved "pcm" values as a prepared sample with its reduced
// levels (read with the windowed-sinc kernels), and its root frequency. The
// asset must have 1 or 2 channels, whole frames (1 .. 2^25 of them), a
// nonzero rate and a finite, positive root frequency; non-finite values
// become +0. Control thread; allocates.
std::expected<PreparedSampleEntry, PatchAdmissionError> build_sample_entry(const SampleAsset& asset);

// Fills `program.resources.samples` (by asset index),
// `program.resources.spectral_banks` (by asset index; every frame
// holds the partials of each spectral morph node that reads it),
// `program.resources.wavetable_banks` (by asset index), the template
// slots (one per wavetable asset, at most 16) and their geometries, built
// from the banks (so without the frames' means). `program` holds the
// records of `admitted`. Control thread; allocates.
std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program);

}  // namespace corvina::synth
