#pragma once
// For the tests that drive the performance actor through its handle on a
// real output: the actor with the real starter and the built-in piano, and
// polling its published status.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "input/handle.hpp"
#include "input/midi_backend.hpp"
#include "input/output_start.hpp"

namespace corvina::app::testing {

inline BankOutcome built_in_piano() {
  BankOutcome bank;
  bank.label = std::string(kFallbackLabel);
  bank.status = BankDegraded{std::string(kNotInstalledReason), BuiltInSource{}};
  return bank;
}

// The actor with the real output starter on `device` (none: ALSA's default)
// at the default buffer of 512 frames.
inline PerformanceHandle start_actor(std::optional<std::string> device, StartEnvironment environment = {}) {
  ActorServices services;
  services.starter = std::make_shared<PerformanceOutputStarter>(std::move(environment));
  services.lister = std::make_shared<AlsaDeviceLister>();
  services.midi = std::make_shared<SequencerMidiBackendFactory>();
  services.discover_bank = [](const BankProgress&, const CancelToken&) { return std::optional<BankOutcome>(built_in_piano()); };
  services.environment = [device](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVINA_AUDIO_DEVICE") return device;
    return std::nullopt;
  };
  return PerformanceHandle::start_for_smoke(AudioSettings{}, PatchId::StudioGrand, MasterGain{}, std::move(services));
}

// Polls until `done` holds or `limit` passes; gives whether it held.
template <class Done>
bool poll_until(PerformanceHandle& handle, std::chrono::milliseconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    handle.poll_status();
    if (done(handle.status())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace corvina::app::testing
