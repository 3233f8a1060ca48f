#pragma once
// The MPE zone configuration of one input and its published record.
#include <atomic>
#include <cstdint>

namespace corvina::synth {

// 5 bytes, in this order.
struct MpeZoneSpec {
  std::uint8_t lower_members = 0;  // 0: no lower zone
  std::uint8_t upper_members = 0;  // 0: no upper zone
  std::uint8_t input = 0;          // 0..15
  std::uint8_t lower_track = 0;
  std::uint8_t upper_track = 0;
  friend constexpr bool operator==(const MpeZoneSpec&, const MpeZoneSpec&) = default;
};
static_assert(sizeof(MpeZoneSpec) == 5);

// A copy of one input's record.
struct MpeZoneSnapshot {
  std::uint32_t active = 0;
  std::uint64_t refused_note_ons = 0;
  std::uint64_t unmatched_note_offs = 0;
  std::uint8_t lower_members = 0;
  std::uint8_t upper_members = 0;
  std::uint8_t ranges[4] = {};  // lower member, upper member, lower master, upper master
  std::uint16_t active_routes = 0;
  MpeZoneSpec spec{};
  std::uint8_t reset = 0;
};

// One input's status in the engine telemetry. The rendering thread writes it
// after each MPE command (single writer, relaxed stores of whole words); any
// thread reads. The zone layout is written before the engine is handed over.
struct MpeZoneRecord {
  std::atomic<std::uint32_t> active{0};
  std::atomic<std::uint64_t> refused_note_ons{0};
  std::atomic<std::uint64_t> unmatched_note_offs{0};
  std::atomic<std::uint8_t> lower_members{0};
  std::atomic<std::uint8_t> upper_members{0};
  std::atomic<std::uint8_t> ranges[4] = {};
  std::atomic<std::uint16_t> active_routes{0};
  MpeZoneSpec spec{};
  std::atomic<std::uint8_t> reset{0};

  // any thread; wait-free
  MpeZoneSnapshot snapshot() const noexcept {
    MpeZoneSnapshot s;
    s.active = active.load(std::memory_order_relaxed);
    s.refused_note_ons = refused_note_ons.load(std::memory_order_relaxed);
    s.unmatched_note_offs = unmatched_note_offs.load(std::memory_order_relaxed);
    s.lower_members = lower_members.load(std::memory_order_relaxed);
    s.upper_members = upper_members.load(std::memory_order_relaxed);
    for (int i = 0; i < 4; ++i) s.ranges[i] = ranges[i].load(std::memory_order_relaxed);
    s.active_routes = active_routes.load(std::memory_order_relaxed);
    s.spec = spec;
    s.reset = reset.load(std::memory_order_relaxed);
    return s;
  }
};

}  // namespace corvina::synth
