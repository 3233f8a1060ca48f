/*
 * Turns a wavetable identifier and the Incompatible error into text, as in WavetableId(7).
 */
#include "synth/modular/host/host_errors.hpp"

#include "sync/text.hpp"

namespace corvina::synth {

std::string debug_form(WavetableId id) { return sync::fill("WavetableId({})", id.value); }


std::string_view debug_form(Incompatible) noexcept { return "Incompatible"; }

}  // namespace corvina::synth
