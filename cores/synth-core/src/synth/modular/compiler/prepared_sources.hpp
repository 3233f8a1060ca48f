#pragma once
// The prepared sources a compiled program shares between its voices: one
// wavetable bank per wavetable asset and, for the assets a "moment20" node
// reads, one mixture geometry.
#include <expected>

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

// Fills `program.resources.wavetable_banks` (by asset index), the template
// slots (one per wavetable asset, at most 16) and their geometries, built
// from the banks (so without the frames' means). `program` holds the
// records of `admitted`. Control thread; allocates.
std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program);

}  // namespace corvina::synth
