#pragma once
// The per-voice work an instrument reports, kept apart from the instrument
// contract so the modular program can carry one without the contract's types.
#include <cstdint>

#include "synth/instrument/errors.hpp"

namespace corvina::synth {

// Per-voice work of one render call, one counter per work dimension.
struct WorkModel {
  std::uint64_t counters[kWorkDimensions] = {};
  friend bool operator==(const WorkModel&, const WorkModel&) = default;
};

// Each counter x n, saturating. any thread; no alloc, no lock
WorkModel scaled(const WorkModel& model, std::uint64_t n) noexcept;
// total += addend per counter, saturating.
void add_saturating(WorkModel& total, const WorkModel& addend) noexcept;

}  // namespace corvina::synth
