#pragma once
// "--smoke-runtime" and "--smoke-startup-cancel": the real performance actor
// with its real devices, driven from the main thread as the window would.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "input/actor.hpp"
#include "input/status.hpp"
#include "smoke/runtime_entry.hpp"

namespace corvina::smoke {

struct RuntimeObservation {
  app::PerformanceStatus final_status = app::PerformanceStatus::waiting();
  std::optional<std::string> startup_error;
  bool observed_pressed_note = false;
  bool acknowledged = false;
  std::uint64_t shutdown_millis = 0;
};

struct RuntimeTiming {
  std::chrono::milliseconds startup_limit{20000};
  std::chrono::milliseconds poll_interval{10};
  std::chrono::nanoseconds observation{1'050'000'000};
  std::chrono::milliseconds after_note_off{180};
  std::chrono::milliseconds after_pedal_up{320};
  std::chrono::milliseconds shutdown_limit{3000};
};

// Starts the actor, waits for audio and bank, plays middle C with the pedal,
// shuts down. main thread
RuntimeObservation observe_runtime(app::ActorServices services, const RuntimeTiming& timing = {});
bool runtime_healthy(const RuntimeObservation& observation);
nlohmann::json runtime_smoke_report(const RuntimeObservation& observation);

struct CancelObservation {
  bool acknowledged = false;
  std::uint64_t elapsed_millis = 0;
};
CancelObservation observe_startup_cancel(app::ActorServices services);
nlohmann::json startup_cancel_report(const CancelObservation& observation);

// Whole milliseconds, rounded down.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) noexcept;

}  // namespace corvina::smoke
