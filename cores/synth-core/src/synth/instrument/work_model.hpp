#pragma once
// The per-voice work an instrument reports, kept apart from the instrument
// contract so the modular program can carry one without the contract's types.
#include <cstdint>
#include <string_view>

#include "synth/instrument/errors.hpp"

namespace corvina::synth {

// Per-voice work of one render call, one counter per work dimension.
struct WorkModel {
  std::uint64_t counters[kWorkDimensions] = {};
  friend bool operator==(const WorkModel&, const WorkModel&) = default;
};

// What one voice costs the processor per output frame, its work priced on
// a reference processor, and the node kind whose nodes cost most of that.
struct VoiceCost {
  double frame_nanoseconds = 0.0;
  std::string_view heaviest{};  // the kind's document type name
  double heaviest_nanoseconds = 0.0;
  friend bool operator==(const VoiceCost&, const VoiceCost&) = default;
};

// A voice cost at an engine's rate, when it takes the processor longer than
// the audio it renders: in periods, one period being the time of that audio.
struct OverPeriod {
  double voice_periods = 0.0;
  std::string_view heaviest{};  // the node kind that costs most
  double heaviest_periods = 0.0;
};

// Each counter x n, saturating. any thread; no alloc, no lock
WorkModel scaled(const WorkModel& model, std::uint64_t n) noexcept;
// total += addend per counter, saturating.
void add_saturating(WorkModel& total, const WorkModel& addend) noexcept;

}  // namespace corvina::synth
