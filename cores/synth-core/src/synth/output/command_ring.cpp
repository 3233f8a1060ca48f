#include "synth/output/command_ring.hpp"

#include "synth/engine/engine.hpp"

namespace corvina::synth {

std::shared_ptr<EngineCommandRing> make_engine_command_ring(std::uint64_t capacity_setting) {
  // Slots are value-initialised: each holds the empty command (kind 9).
  return EngineCommandRing::create(command_capacity::clamp(capacity_setting));
}

bool EngineCommandSender::try_send(const EngineCommand& command) {
  // First free what the renderer handed back, on this thread.
  if (mailbox_ && mailbox_->returns().queued() != 0) sync::spsc_ring::drain_and_drop(mailbox_->returns());
  return ring_->try_push(command);
}

}  // namespace corvina::synth
