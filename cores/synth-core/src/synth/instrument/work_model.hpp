#pragma once
// The per-voice work an instrument reports, kept apart from the instrument
// contract so the modular program can carry one without the contract's types.
#include <cstdint>

#include "synth/engine/errors.hpp"

namespace corvina::synth {

// Per-voice work of one render call, one counter per work dimension.
struct WorkModel {
  std::uint64_t counters[kWorkDimensions] = {};
  friend bool operator==(const WorkModel&, const WorkModel&) = default;
};

}  // namespace corvina::synth
