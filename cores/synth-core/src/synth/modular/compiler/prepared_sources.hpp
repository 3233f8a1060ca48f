#pragma once
// The prepared sources a compiled program shares between its voices: one
// wavetable bank per wavetable asset and, for the assets a "moment20" node
// reads, one mixture geometry; one spectral bank per spectrum asset.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/modular/nodes/partial_adapter.hpp"
#include "synth/modular/patch/patch_bounds.hpp"
#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/simd_level.hpp"
#include "synth/wavetable/bank.hpp"

namespace corvina::synth {

// The frames of `asset` band-limited into levels: level 0 keeps harmonics
// 1 .. L/2 - 1 of frames of L samples, each next level half as many
// (rounded down) until 1; every level keeps the frame's mean. The frames
// must number 1 .. 256, all of one power-of-two length 4 .. 4096, with
// finite samples. Control thread; allocates.
std::expected<WavetableBank, PatchAdmissionError> build_wavetable_bank(const WavetableAsset& asset);
// The same on `path` (a path the host lacks is fatal); every path gives
// the same bits, and the one above is the widest the host runs.
std::expected<WavetableBank, PatchAdmissionError> build_wavetable_bank(const WavetableAsset& asset, SimdLevel path);
// The harmonic counts of the levels of a bank of frames of that length.
std::vector<std::uint64_t> wavetable_level_harmonics(std::uint64_t frame_length);
// What a bank of the asset holds (its levels and their frames), for an
// asset whose frames passed the bank's checks.
dsp::StorageSize wavetable_bank_storage(const WavetableAsset& asset) noexcept;

// The frames of `asset` as cartesian and polar partials (a = level ×
// cos 2π·phase, b = level × sin 2π·phase). The asset must have a frame and
// finite ratios, levels and phases. Control thread; allocates.
std::expected<SpectralBank, PatchAdmissionError> build_spectral_bank(const SpectrumAsset& asset);
// What a spectral bank of the asset holds (its frames).
dsp::StorageSize spectral_bank_storage(const SpectrumAsset& asset) noexcept;

// What the "moment20" wavetables of one patch may cost to build their
// mixture geometries together (`mixture_geometry_work`): a few seconds.
inline constexpr std::uint64_t kMaxMixtureGeometryWork = std::uint64_t{1} << 23;

// The asset's interleaved "pcm" values as a prepared sample with its reduced
// levels (read with the windowed-sinc kernels), and its root frequency. The
// asset must have 1 or 2 channels, whole frames (1 .. 2^25 of them), a
// nonzero rate and a finite, positive root frequency; non-finite values
// become +0. With `paid` (exactly `sample_entry_storage` of the asset) the
// sample and its levels keep their parts of it. Control thread; allocates.
std::expected<PreparedSampleEntry, PatchAdmissionError> build_sample_entry(
    const SampleAsset& asset, std::optional<dsp::SynthesisReservation> paid = std::nullopt);
// What the entry of a sample asset of that many frames holds: the sample
// and its levels.
dsp::StorageSize sample_entry_storage(std::uint64_t frames) noexcept;

// The storage of every prepared source of a patch, payload by payload in
// the order they are built, as `check_prepared_sources` finds it.
struct PreparedSourceStorage {
  std::vector<dsp::StorageSize> samples;     // per sample asset: sample and levels
  std::vector<dsp::StorageSize> wavetables;  // per wavetable asset: its bank's shared block and levels
  std::vector<dsp::StorageSize> geometries;  // per wavetable asset: its mixture geometry, or nothing
  std::vector<dsp::StorageSize> spectra;     // per spectrum asset: its bank's shared block and frames
  dsp::StorageSize lists{};                  // the program's lists that hold them
  dsp::StorageSize payloads{};               // all of the payloads above
};

// Every check the prepared sources make before anything is built, in the
// order the build meets them, and what they will take. `program` holds the
// records of `admitted`. Control thread; allocates only the answer.
std::expected<PreparedSourceStorage, PatchAdmissionError> check_prepared_sources(const PatchDocument& admitted,
                                                                                 const ModularProgram& program);

// Fills `program.resources.samples` (by asset index),
// `program.resources.spectral_banks` (by asset index; every frame
// holds the partials of each spectral morph node that reads it),
// `program.resources.wavetable_banks` (by asset index), the template
// slots (one per wavetable asset, at most 16) and their geometries, built
// from the banks (so without the frames' means). `program` holds the
// records of `admitted`. Control thread; allocates.
std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program);
// The same after `check_prepared_sources` gave `storage`. With `paid`
// (exactly `storage.payloads`) every payload keeps its own exact part, and
// the banks live in counted blocks that name the budget.
std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program,
                                                                const PreparedSourceStorage& storage,
                                                                std::optional<dsp::SynthesisReservation> paid);

}  // namespace corvina::synth
