#pragma once
// The compact JSON text of an effect bus set: members in a fixed order,
// parameters in ascending id, numbers in the shortest round-trip form and
// non-finite values as null. Reads the documents only; validates nothing.
// Control thread; allocates.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "fx/graph/document.hpp"
#include "synth/modular/patch/json_error.hpp"

namespace corvina::synth::effect_bus_json {

std::string_view json_name(fx::EqBandKind mode) noexcept;
std::string_view json_name(fx::SoftClipMode mode) noexcept;
std::expected<std::vector<std::uint8_t>, JsonWriteError> to_json_bytes(const fx::EffectBusSet& set);

}  // namespace corvina::synth::effect_bus_json
