// The engine's staged mode: every staged host renders the segment frame by
// frame, so that a frame one host fails is rolled back on every host and the
// engine stops exactly before it. Rendering thread; no alloc, no lock.
#include "sync/fatal.hpp"
#include "synth/engine/engine.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/runtime/graph_work.hpp"

namespace corvina::synth {

namespace {

constexpr std::uint32_t kFrameRendered = 2;
constexpr std::uint8_t kWorkOverflow = 17;

// Only the modular instrument owns the block operations behind the view.
ModularInstrument& block_driver(StagedBlockHost& host) {
  auto* modular = dynamic_cast<ModularInstrument*>(&host);
  if (!modular) sync::fatal("staged-block hosts are modular instruments");
  return *modular;
}

struct HostPlace {
  std::uint64_t track = 0;
  bool old_tail = false;
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
};

// Calls f(host, place) for every staged host: tracks in order, each track's
// own instrument before its occupied old-tail slots. f returns false to stop.
template <class F>
void for_each_host(std::vector<TrackSlot>& tracks, F&& f) {
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    TrackSlot& track = tracks[t];
    if (StagedBlockHost* host = track.instrument->staged_block_host())
      if (!f(block_driver(*host), HostPlace{t, false, 0, track.generation})) return;
    for (std::size_t s = 0; s < track.old_tails.size(); ++s) {
      MemberLease& lease = track.old_tails[s];
      if (!lease) continue;
      ReplacementMember& member = lease.object().members[lease.index()];
      if (StagedBlockHost* host = member.instrument->staged_block_host())
        if (!f(block_driver(*host), HostPlace{t, true, s, member.old_generation})) return;
    }
  }
}

ModularTransport modular_transport(const Transport& t) noexcept {
  return ModularTransport{t.frames_since_anchor, t.anchor_position, t.tempo_bpm, t.sample_rate, t.running};
}

}  // namespace

bool SynthEngine::has_staged_hosts() noexcept {
  bool any = false;
  for_each_host(tracks_, [&](ModularInstrument&, const HostPlace&) {
    any = true;
    return false;
  });
  return any;
}

StagedHostBlock SynthEngine::staged_host_block(std::uint64_t frames, GraphWork& total) noexcept {
  const ModularTransport start = modular_transport(transport_);
  for_each_host(tracks_, [&](ModularInstrument& host, const HostPlace&) {
    host.begin_block(start, frames);
    return true;
  });

  StagedHostBlock block;
  for (std::uint64_t frame = 0; frame < frames && !block.failure; ++frame) {
    for_each_host(tracks_, [&](ModularInstrument& host, const HostPlace& place) {
      const StagedFrameOutcome outcome = host.render_frame();
      saturating_add(total, outcome.work);
      if (outcome.status == kFrameRendered && !total.overflow) return true;
      StagedHostFailure failure{frame, place.track, place.old_tail, place.slot, place.generation};
      failure.status = outcome.status == kFrameRendered ? 0 : outcome.status;
      failure.identity = outcome.failure.identity;
      failure.payload = outcome.failure.payload;
      failure.code = outcome.status == kFrameRendered ? kWorkOverflow : outcome.failure.code;
      failure.right_channel = outcome.failure.right_channel;
      failure.from_voice = outcome.failure.from_voice;
      block.failure = failure;
      return false;
    });
    if (block.failure) {
      // Hosts before the failing one rendered this frame too: it is undone
      // on all of them.
      for_each_host(tracks_, [](ModularInstrument& host, const HostPlace&) {
        host.restore_twins();
        return true;
      });
      break;
    }
    for_each_host(tracks_, [](ModularInstrument& host, const HostPlace&) {
      host.finish_frame();
      return true;
    });
    block.frames = frame + 1;
  }

  // Commit: each host's transport stands where its completed frames end.
  const ModularTransport end = start.running ? advanced(start, block.frames) : start;
  for_each_host(tracks_, [&](ModularInstrument& host, const HostPlace&) {
    host.adopt_transport(end);
    return true;
  });
  return block;
}

void SynthEngine::pass_transport(TrackSlot& track, bool staged) noexcept {
  Instrument& own = *track.instrument;
  if (!staged || !own.staged_block_host()) own.set_transport(transport_);
  for (MemberLease& lease : track.old_tails) {
    if (!lease) continue;
    Instrument& old = *lease.object().members[lease.index()].instrument;
    if (!staged || !old.staged_block_host()) old.set_transport(transport_);
  }
}

}  // namespace corvina::synth
