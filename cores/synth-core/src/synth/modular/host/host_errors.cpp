#include "synth/modular/host/host_errors.hpp"

#include "sync/text.hpp"

namespace corvina::synth {

std::string debug_form(const dsp::StorageLimitExceeded& limit) {
  return sync::fill("LimitExceeded { required: {}, retained: {}, limits: {} }", dsp::debug_form(limit.required),
                    dsp::debug_form(limit.retained), debug_form(limit.limits));
}

std::string_view debug_form(dsp::StorageLayoutError error) noexcept {
  return error == dsp::StorageLayoutError::CapacityOverflow ? "CapacityOverflow" : "InvalidShape";
}

std::string debug_form(const dsp::ResourceLimits& limits) {
  return sync::fill("ResourceLimits { maximum_bytes: {}, maximum_allocations: {} }", limits.maximum_bytes,
                    limits.maximum_allocations);
}

std::string debug_form(const dsp::SynthesisStorageError& error) {
  if (const auto* layout = std::get_if<dsp::StorageLayoutError>(&error.cause))
    return sync::fill("Layout({})", debug_form(*layout));
  return debug_form(std::get<dsp::StorageLimitExceeded>(error.cause));
}

std::string debug_form(WavetableId id) { return sync::fill("WavetableId({})", id.value); }


std::string_view debug_form(Incompatible) noexcept { return "Incompatible"; }

}  // namespace corvina::synth
