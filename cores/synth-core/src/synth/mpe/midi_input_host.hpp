#pragma once
// The engine's MPE input: one receiver per configured input index, checked
// and reserved when the engine is built, driven by commands 10 and 11, and
// publishing one zone record per slot in the engine telemetry.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/mpe/mpe_receiver.hpp"
#include "synth/mpe/telemetry.hpp"

namespace corvina::synth {

using MpeHostError = std::variant<ResourceAdmissionError, MpeConfigError>;

namespace midi_input_host {

// The zone rules over the list in order, first failure wins: input above 15
// (5), input repeated (6), then the lower and the upper track: unfit or out
// of range (8), used before (7). control thread
std::expected<void, MpeConfigError> check_zones(std::span<const MpeZoneSpec> zones, std::size_t track_count,
                                                const std::function<bool(std::size_t)>& fit);

// What the receivers, their histories, the slot table and the zone records
// cost; the checks of inputs and shared tracks without the capabilities.
struct StoragePlan {
  std::size_t slots = 0;
  dsp::StorageSize total{};
  dsp::StorageSize records{};  // the zone records' share
};
std::expected<StoragePlan, MpeHostError> plan_storage(std::span<const MpeZoneSpec> zones);

}  // namespace midi_input_host

class MidiInputHost {
 public:
  MidiInputHost() = default;  // no inputs
  MidiInputHost(MidiInputHost&&) noexcept = default;
  MidiInputHost& operator=(MidiInputHost&&) noexcept = default;

  // Checks the zones against the tracks' capabilities in `telemetry`,
  // reserves inside `budget` when one is given and the plan is not empty,
  // builds the receivers and stores the zone records in `telemetry`, which
  // nobody else may hold yet. Nothing is built or reserved on error.
  // control thread; allocates
  static std::expected<MidiInputHost, MpeHostError> make(std::span<const MpeZoneSpec> zones,
                                                         const dsp::SynthesisMemoryBudget* budget,
                                                         EngineTelemetry& telemetry);

  // Inputs without a receiver are ignored. rendering thread; no alloc, no lock
  void handle_message(std::uint8_t input, std::uint32_t message, MpeTrackSink& sink,
                      EngineTelemetry& telemetry) noexcept;
  void reset(std::uint8_t input, MpeTrackSink& sink, EngineTelemetry& telemetry) noexcept;

  std::size_t slot_count() const noexcept { return slots_.size(); }
  const MpeReceiver* receiver(std::size_t input) const noexcept {
    return input < slots_.size() ? slots_[input].get() : nullptr;
  }
  const dsp::SynthesisReservation& reservation() const noexcept { return reservation_; }

 private:
  static void publish(const MpeReceiver& receiver, MpeZoneRecord& record) noexcept;

  std::vector<std::unique_ptr<MpeReceiver>> slots_;
  dsp::SynthesisReservation reservation_{};
};

}  // namespace corvina::synth
