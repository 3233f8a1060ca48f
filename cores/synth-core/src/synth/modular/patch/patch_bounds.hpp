#pragma once
// How much of each thing one patch document may hold. Admission refuses a
// document past any of these before it reads further, naming the field and
// the bound, so that everything after it (the compiler, the instrument, the
// voices) works on sizes known in advance.
#include <cstddef>
#include <cstdint>

namespace corvina::synth {

// The largest magnitude of a mapping scalar (macro values and route depths,
// cable and modulation scales and offsets).
inline constexpr double kMappingScalarBound = 1e6;

// A voice holds one node row per node.
inline constexpr std::size_t kMaxPatchNodes = 128;

// Every cable and modulation route is evaluated at every graph step of every
// voice, and every macro route each time its macro moves (the legacy law
// scans every route per parameter it republishes), all on the audio thread.
// These bounds keep that work within a few times what the node bound already
// allows: a handful of terms per node, and sums a patch can use.
inline constexpr std::size_t kMaxPatchCables = 1024;
inline constexpr std::size_t kMaxPatchModulations = 512;
inline constexpr std::size_t kMaxPatchMacroRoutes = 256;
inline constexpr std::size_t kMaxTermsPerInput = 64;
// The macro slots of an instrument.
inline constexpr std::size_t kMaxPatchMacros = 8;

// Parameter entries of one node, duplicates included: four and a half times
// the largest catalogue (907 parameters), so a map that names every
// parameter of its kind, even twice, fits.
inline constexpr std::size_t kMaxParameterEntries = 4096;

// Wavetables: the template slots of an instrument, and frames whose levels
// are resynthesised from each frame's transform (about frames × levels ×
// L log L).
inline constexpr std::size_t kMaxPatchWavetables = 16;
inline constexpr std::size_t kMaxWavetableFrames = 256;
inline constexpr std::size_t kMaxWavetableFrameLength = 4096;

// Spectra as wavetables hold them, with room for analyses of many more
// partials than the 64 a spectral morph plays: every bank is built partial
// by partial.
inline constexpr std::size_t kMaxPatchSpectra = 16;
inline constexpr std::size_t kMaxSpectralFrames = 256;
inline constexpr std::size_t kMaxSpectralPartials = 1024;

// The longest sample asset, in frames; the samples of one patch hold at most
// as many together, which keeps their band-limited levels a few seconds'
// work. Each sample is prepared with its levels, so their number is bounded
// too: far more than the sample nodes a voice can hold.
inline constexpr std::size_t kMaxSampleFrames = std::size_t{1} << 25;
inline constexpr std::size_t kMaxPatchSamples = 1024;

// A tuning's scale intervals, keyboard mapping degrees and key frequencies:
// far beyond the largest scales in use (a few hundred steps) and the 128
// keys a table maps.
inline constexpr std::size_t kMaxTuningEntries = 4096;

}  // namespace corvina::synth
