#pragma once
// Debug forms of the errors and identifiers the modular host reports (a unit variant prints its name, a tuple its value in parentheses, a
// record its fields in braces, in declared order). Any thread; allocates the
// text. (ResourceAdmissionError and the budget errors' forms live with the
// build errors, in instrument/errors.hpp.)
#include <cstdint>
#include <string>
#include <string_view>

#include "dsp/memory/resources.hpp"
#include "synth/instrument/errors.hpp"  // the debug forms of the budget errors
#include "synth/phase_reconstruction/records/phase_mixture.hpp"  // PhaseReturnFailure
#include "synth/precision.hpp"

namespace corvina::synth {

struct WavetableId {
  std::uint32_t value = 0;
  friend bool operator==(const WavetableId&, const WavetableId&) = default;
};

// A checkpoint copy between a voice set and a twin of another shape.
struct Incompatible {
  friend bool operator==(const Incompatible&, const Incompatible&) = default;
};

std::string debug_form(WavetableId id);
std::string_view debug_form(Incompatible) noexcept;

}  // namespace corvina::synth
