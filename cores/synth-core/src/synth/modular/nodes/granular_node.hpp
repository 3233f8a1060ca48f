#pragma once
// The "granular" node: a GrainCloud over one sample asset, tuned by the
// shared tuning law. Controls 27, inputs 12 (0 base Hz, 1 semitones, 2 Hz
// offset, 3 speed offset, 4 position CV, 5 density offset, 6 duration
// offset, 7 gate, 8 trigger, 9 balance offset, 10 freeze gate, 11
// amplitude), outputs 5 (left, right, active grains, dropped, scan base).
#include <optional>
#include <span>

#include "synth/modular/nodes/resources.hpp"
#include "synth/sample/grain_cloud.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {

struct GranularNode {
  GrainCloud cloud;
  double root_frequency = 440.0;
  TuningCache32 tuning{};

  // Control thread; allocates.
  static GranularNode make(SharedSampleLevels levels, GrainPlan plan, std::uint32_t identity,
                           std::optional<PinnedGrainWindow> pinned, float output_rate, double root_frequency);
  // Audio thread; no alloc, no lock. Fatal on spans shorter than 27/12/5.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  // Audio thread; no alloc, no lock. The voice's note start, for a node
  // whose gate port is unconnected.
  void note_start() noexcept { cloud.note_pending = true; }
  // Audio thread; no alloc, no lock. Every field of `source` into `target`,
  // both built from one plan (fatal otherwise).
  static void copy_state(GranularNode& target, const GranularNode& source) noexcept;

  // Control thread. The controls block the frame operation builds.
  static GrainControls raw_controls(std::span<const float> inputs, std::span<const float> controls) noexcept;
  // Control thread. The pinned window a node of this capacity and these
  // controls (inputs taken as 0) gets, or none when its windows vary or the
  // cache can hold a full cloud. Fatal "compiled grain capacity is valid".
  static std::optional<GrainWindowKey> plan_window(std::uint64_t capacity, std::span<const float> controls,
                                                   float output_rate) noexcept;
};

}  // namespace corvina::synth
