#pragma once
// Four-point Catmull-Rom read of a sample table at a fractional position,
// used by the sampled piano voices and the sampler. Indices beyond either
// end repeat the end sample.
#include <cstdint>
#include <span>

namespace corvina::synth::catmull_rom {

// Audio thread; no alloc, no lock. `samples` must not be empty.
float read(std::span<const float> samples, double position) noexcept;

}  // namespace corvina::synth::catmull_rom
