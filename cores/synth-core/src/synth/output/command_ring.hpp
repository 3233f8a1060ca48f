#pragma once
// The engine command ring: EngineCommand records from the control side (the
// performance actor, through EngineCommandSender) to the output renderer.
//
// Ownership: the ring is sync::SpscRing<EngineCommand>. The sender is the only
// producer and stores the write counter after it has written the slot
// (release); the renderer is the only consumer, loads the write counter
// (acquire) before reading slots and stores the read counter (release) after
// copying them out. Each end has its own busy byte taken by exchange; a busy
// byte makes that end give up at once, never spin. A full ring refuses the
// command and keeps every queued one; the sender's caller decides what to do.
#include <cstdint>
#include <memory>

#include "sync/return_mailbox.hpp"
#include "sync/spsc_ring.hpp"
#include "synth/instrument/commands.hpp"
#include "synth/schedule/schedule_channel.hpp"  // command_capacity

namespace corvina::synth {

using EngineCommandRing = sync::SpscRing<EngineCommand>;

// Built for a command-capacity setting; every slot starts as the empty command.
std::shared_ptr<EngineCommandRing> make_engine_command_ring(std::uint64_t capacity_setting);

// The staged object of the renderer's return mailbox (note lists), declared
// by the engine.
struct NoteListBatch;

// The producer end, held by the output handle.
class EngineCommandSender {
 public:
  EngineCommandSender(std::shared_ptr<EngineCommandRing> ring,
                      std::shared_ptr<sync::ReturnMailbox<NoteListBatch>> mailbox)
      : ring_(std::move(ring)), mailbox_(std::move(mailbox)) {}

  // control thread; frees objects the renderer handed back, never waits.
  // False: the command was not queued (busy producer end or full ring) and
  // nothing else changed.
  bool try_send(const EngineCommand& command);

  const EngineCommandRing& ring() const noexcept { return *ring_; }

 private:
  std::shared_ptr<EngineCommandRing> ring_;
  std::shared_ptr<sync::ReturnMailbox<NoteListBatch>> mailbox_;
};

}  // namespace corvina::synth
