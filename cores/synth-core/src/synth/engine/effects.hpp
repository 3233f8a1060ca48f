#pragma once
// The engine's effects: the master rack and per-track insert runtimes, the
// plan that prepares them at construction, authoritative control batches and
// the hand-off that replaces them while the engine runs.
//
// Sections: rack and plan (control thread) · hand-off record · control batch
//
// Nothing here is freed on the audio thread: a hand-off record carries the
// replaced rack, inserts and reservation back to the control side.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/runtime.hpp"

namespace corvina::synth {

class SynthEngine;

inline constexpr std::size_t kEffectScratchFrames = 256;

// ---- rack and plan ------------------------------------------------------------

struct EffectRack {
  fx::EffectRuntime master{};  // empty graph when the set has no master bus
  std::vector<float> insert_left{};
  std::vector<float> insert_right{};
  std::uint64_t history_bytes = 0;
};

struct PreparedEffectBus {
  fx::EffectBusTarget target{};
  fx::PreparedEffectGraph prepared{};
};

struct EffectPlan {
  std::vector<PreparedEffectBus> buses{};
  std::uint64_t scratch_frames = 0;
  std::uint64_t scratch_bytes = 0;  // per channel
  dsp::StorageSize storage{};
  std::uint64_t history_bytes = 0;

  // control thread; may allocate
  static std::expected<EffectPlan, fx::EffectGraphError> prepare(const fx::EffectBusSet& set,
                                                                 std::size_t track_count, float sample_rate);
};

// ---- hand-off ---------------------------------------------------------------------

// Shared by the engine and the control side, which reads the generation.
struct EffectHandoffIdentity {
  std::size_t track_count = 0;
  std::optional<dsp::SynthesisMemoryBudget> budget{};
  std::atomic<std::uint64_t> generation{0};
  float sample_rate = 0.0f;
};

struct EffectCompletion {
  bool delivered = false;
  unsigned __int128 token = 0;
};

enum class EffectHandoffRefusal : std::uint8_t { WrongEngine = 0, Exhausted = 2, Incompatible = 3 };

// The prepared effect owner published through the hand-off mailbox; after
// adoption it carries the replaced objects back.
struct EffectHandoff {
  std::uint8_t state = 1;  // 0 once adopted
  std::uint64_t adopted_generation = 0;
  std::optional<EffectHandoffRefusal> refusal{};
  std::shared_ptr<EffectHandoffIdentity> identity{};
  std::vector<std::unique_ptr<fx::EffectRuntime>> inserts{};  // position = track index
  std::unique_ptr<EffectRack> rack{};
  std::optional<EffectCompletion> completion{};
  dsp::SynthesisReservation reservation{};

  // One lease, one item: the engine holds it while it adopts.
  std::uint32_t lease_count() const noexcept { return 1; }
  std::uint32_t item_count() const noexcept { return 1; }

  // audio thread; no alloc, no lock
  static std::expected<std::uint64_t, EffectHandoffRefusal> check(const SynthEngine& engine,
                                                                  const EffectHandoff& handoff) noexcept;
  static std::optional<unsigned __int128> adopt(SynthEngine& engine, EffectHandoff& handoff,
                                                std::uint64_t generation) noexcept;
};

// Builds a rack with its scratch pair around a master runtime (control thread).
std::unique_ptr<EffectRack> make_effect_rack(fx::EffectRuntime master, std::uint64_t history_bytes);

// ---- control batch --------------------------------------------------------------

struct EffectControlError {
  std::uint8_t code = 5;
  std::uint64_t batch_generation = 0;   // 6 only
  std::uint64_t engine_generation = 0;  // 6 only
  std::string text() const;
  friend bool operator==(const EffectControlError&, const EffectControlError&) = default;
};

struct EffectControlSet {
  fx::EffectBusTarget target{};
  fx::EffectGraph signature{};  // the routing `matches_controls` compares
};

struct EffectControlUpdate {
  std::uint32_t node = 0;
  std::uint32_t parameter = 0;
  double value = 0.0;
  bool on_track = false;
  std::uint8_t track = 0;
};

struct EffectControlBatch {
  std::shared_ptr<EffectHandoffIdentity> identity{};
  std::vector<EffectControlSet> sets{};
  std::vector<EffectControlUpdate> updates{};
  std::uint64_t source_generation = 0;
  bool applied = false;

  // audio thread; no alloc, no lock
  static std::expected<void, EffectControlError> preflight(const SynthEngine& engine,
                                                           const EffectControlBatch& batch) noexcept;
  static std::expected<void, EffectControlError> apply(SynthEngine& engine, EffectControlBatch& batch) noexcept;
};

}  // namespace corvina::synth
