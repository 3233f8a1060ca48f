#pragma once
// The running program's memory by owner, as one debug line under
// "corvina::app::memory" (CORVINA_LOG=corvina::app::memory=debug): logged
// once, two seconds after the bank has settled with the window open, so the
// resident target can be checked on the real program. Off (no /proc reads,
// no extra frames) unless that target logs at debug level.
#include <memory>
#include <mutex>

#include "app/memory_report.hpp"
#include "input/actor.hpp"

namespace corvina::kit {
class Context;
}

namespace corvina::app {

inline constexpr std::string_view kMemoryLogTarget = "corvina::app::memory";

class MemoryLog {
 public:
  // Control thread, before the actor starts: the services' bank discovery
  // then also hands the streamed bank (held weakly) to this log.
  void watch_bank(ActorServices& services);
  // GUI thread, after each frame.
  void after_frame(kit::Context& ctx, const BankStatus& bank);

  // The owners the bank declares (prefixes, rings), none before it is built
  // or once it is gone. Any thread.
  std::vector<memory::Owner> bank_owners() const;

 private:
  struct Slot {
    std::mutex lock;
    std::weak_ptr<const StreamedBank> bank;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  double settled_at_ = -1.0;
  bool done_ = false;
};

}  // namespace corvina::app
