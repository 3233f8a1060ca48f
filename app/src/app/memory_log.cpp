/*
 * Wraps the bank discovery to catch a weak reference to the streamed bank, then counts down from
 * the first frame that sees a settled bank and writes one line. The slot is the only state the
 * discovery and the frame side share, and its mutex guards it. watch_bank must run before
 * discovery does, or the bank's owners are absent from the line.
 */
#include "app/memory_log.hpp"

#include "audio/discovery.hpp"
#include "shell/app.hpp"
#include "sync/log.hpp"
#include "synth/instruments/piano_streaming/ring_memory.hpp"
#include "toolkit/context.hpp"

namespace corvina::app {

void MemoryLog::watch_bank(ActorServices& services) {
  if (!sync::log::enabled(kMemoryLogTarget, sync::log::Level::Debug)) return;
  BankDiscovery inner = services.discover_bank ? std::move(services.discover_bank)
                                               : BankDiscovery(bank_discovery::resolve_bank_location);
  // The closure holds the slot by shared_ptr, so it stays valid even if the log is destroyed
  // first.
  services.discover_bank = [inner = std::move(inner), slot = slot_](const BankProgress& progress,
                                                                    const CancelToken& cancel) {
    auto outcome = inner(progress, cancel);
    if (outcome && outcome->bank.streamed) {
      std::lock_guard hold(slot->lock);
      slot->bank = outcome->bank.streamed;
    }
    return outcome;
  };
}

std::vector<memory::Owner> MemoryLog::bank_owners() const {
  std::shared_ptr<const StreamedBank> bank;
  {
    // The lock covers only the promotion; the resulting shared_ptr keeps the bank alive while its
    // figures are read below.
    std::lock_guard hold(slot_->lock);
    bank = slot_->bank.lock();
  }
  if (!bank || !bank->piano) return {};
  return {{"attack prefixes", bank->piano->prefix_bytes()}, {"tail rings", synth::ring_memory::figures().resident_bytes}};
}

void MemoryLog::after_frame(kit::Context& ctx, const BankStatus& bank) {
  if (done_ || std::holds_alternative<BankLoading>(bank)) return;
  if (!sync::log::enabled(kMemoryLogTarget, sync::log::Level::Debug)) {
    done_ = true;
    return;
  }
  // The actor builds the pianos over the bank once it has settled.
  if (settled_at_ < 0.0) settled_at_ = ctx.time();
  // Asks for a frame at the deadline, as an idle window might draw none: settled at 10.0 and now
  // 10.5 gives 1.5 seconds.
  if (ctx.time() - settled_at_ < 2.0) {
    ctx.request_repaint_after(2.0 - (ctx.time() - settled_at_));
    return;
  }
  // Set before the report is made, so a failed one is not tried again on the next frame.
  done_ = true;
  std::vector<memory::Owner> owners = bank_owners();
  const kit::GlTextureBytes gl = kit::gl_texture_bytes();
  owners.push_back({"font atlas", gl.font_atlas});
  owners.push_back({"GL images", gl.images});
  owners.push_back({"kept frame", gl.kept_frame});
  owners.push_back({"font glyph tables", ctx.glyph_table_bytes()});
  const auto report = memory::report_process(owners);
  if (!report) {
    sync::log::warn(kMemoryLogTarget, "memory by owner: " + report.error());
    return;
  }
  sync::log::debug(kMemoryLogTarget, "memory by owner: " + memory::describe(*report));
}

}  // namespace corvina::app
