#pragma once
// The engine's shared status record. The rendering thread is the single
// writer of every runtime figure (plain relaxed stores of one aligned word;
// the two counters that must not lose counts use atomic increments); any
// thread may read. The construction-time description is written before the
// engine is handed over and only read afterwards.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/mpe/mpe_zone.hpp"

namespace corvina::synth {

struct TrackCapabilities {
  bool independent_notes = false;
  bool global_expression = false;
  std::optional<WorkModel> work_model;
  std::uint64_t generation = 0;
  // Set when the track plays a stand-in for what it was described with (the
  // modal piano for a sampled piano that could not start): why.
  std::optional<std::string> substitute;
};

// A track's first note refused by the work budget, for the control side to
// log. The rendering thread writes the figures once and then publishes them
// with a release store of `refused` (never changed again); a reader that
// acquires `refused` == 1 reads them as written.
struct BudgetRefusal {
  std::atomic<std::uint8_t> refused{0};
  // Refused by a limit: the dimension, its limit and the proposed work.
  WorkDimension dimension = WorkDimension::GraphSamples;
  std::uint64_t limit = 0;
  std::uint64_t proposed = 0;
  std::uint64_t voice_cost = 0;  // the track's work model in that dimension
  // Refused, without a budget, because one voice takes longer than its period.
  std::optional<OverPeriod> over_period;
};

struct EngineTelemetry {
  // Construction-time description.
  std::vector<TrackCapabilities> tracks;
  float aligned_latency = 0.0f;
  // One record per MPE input slot (empty without MPE input), with the share
  // of the input host's reservation that pays for them.
  std::vector<MpeZoneRecord> mpe_zones;
  dsp::SynthesisReservation mpe_zone_reservation{};

  // Runtime figures of the render loop.
  std::atomic<double> musical_position{0.0};
  std::atomic<double> tempo_bpm{120.0};
  std::atomic<std::uint8_t> transport_running{0};
  std::atomic<std::uint64_t> sequence_position{0};
  std::atomic<std::uint8_t> sequence_running{0};
  std::atomic<std::uint64_t> rendered_blocks_count{0};
  std::atomic<std::uint64_t> staged_failures{0};
  // Voices the tracks silenced after a node failed the same frame twice.
  std::atomic<std::uint64_t> silenced_failures{0};
  std::atomic<std::uint32_t> budget_refused_note_ons{0};
  // One per track, sized at construction.
  std::vector<BudgetRefusal> budget_refusals;
  std::atomic<std::uint32_t> active_voice_total{0};
  std::atomic<std::uint32_t> refused_note_ons{0};
  // The work snapshot: present only when every model is known.
  std::atomic<std::uint8_t> work_present{0};
  std::atomic<std::uint64_t> work[kWorkDimensions] = {};

  // Figures of the output renderer's render call.
  std::atomic<std::uint32_t> last_call_micros{0};
  std::atomic<std::uint32_t> block_period_micros{0};
  std::atomic<std::uint32_t> overruns{0};

  // any thread; wait-free
  std::uint32_t active_voices() const noexcept { return active_voice_total.load(std::memory_order_relaxed); }
  std::uint32_t overrun_callbacks() const noexcept { return overruns.load(std::memory_order_relaxed); }
  std::uint64_t rendered_blocks() const noexcept { return rendered_blocks_count.load(std::memory_order_relaxed); }
  std::uint32_t dropped_note_ons() const noexcept { return refused_note_ons.load(std::memory_order_relaxed); }
};

}  // namespace corvina::synth
