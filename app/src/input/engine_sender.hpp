#pragma once
// The pending queue's records as the engine's own command records, and the
// sink that pushes them into a running output's command ring.
#include "input/engine_queue.hpp"
#include "synth/api/engine.hpp"
#include "synth/api/output.hpp"

namespace corvina::app {

// any thread; pure.
synth::EngineCommand to_engine_command(const EngineRecord& record) noexcept;

// actor thread; never waits: a busy or full ring refuses the record.
class RingCommandSink final : public EngineCommandSink {
 public:
  explicit RingCommandSink(synth::EngineCommandSender& sender) : sender_(sender) {}
  bool try_send(const EngineRecord& record) noexcept override;

 private:
  synth::EngineCommandSender& sender_;
};

}  // namespace corvina::app
