#pragma once
// The equality assertions between a plan and what is built from it: fatal,
// with both sides in the text.
#include <cstdint>
#include <string_view>

#include "dsp/memory/resources.hpp"

namespace corvina::synth::plan_checks {

void equal(std::uint64_t left, std::uint64_t right, std::string_view what) noexcept;
void equal(dsp::StorageSize left, dsp::StorageSize right, std::string_view what) noexcept;

}  // namespace corvina::synth::plan_checks
