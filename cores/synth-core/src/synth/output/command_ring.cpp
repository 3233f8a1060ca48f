#include "synth/output/command_ring.hpp"

namespace corvina::synth {

std::shared_ptr<EngineCommandRing> make_engine_command_ring(std::uint64_t capacity_setting) {
  // Slots are value-initialised: each holds the empty command (kind 9).
  return EngineCommandRing::create(command_capacity::clamp(capacity_setting));
}

}  // namespace corvina::synth
