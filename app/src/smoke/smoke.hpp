#pragma once
// The smoke modes: "--smoke-audio" and "--smoke-polyphony" render the
// streamed piano into memory; "--smoke-runtime" and "--smoke-startup-cancel"
// drive the performance actor.
#include <chrono>
#include <functional>

#include "app/report.hpp"
#include "smoke/piano.hpp"

namespace corvina::smoke {

bool smoke_audio();
bool smoke_polyphony();
bool smoke_runtime();
bool smoke_startup_cancel();

using Wait = std::function<void(std::chrono::milliseconds)>;

// The reports, for the modes and their tests; `wait` paces the rendering.
app::DiagnosticReport audio_smoke_report(const app::BankOutcome& outcome, const PianoFactory& factory, const Wait& wait,
                                         bool& healthy);
app::DiagnosticReport polyphony_smoke_report(const app::BankOutcome& outcome, const PianoFactory& factory,
                                             const Wait& wait, bool& healthy);

}  // namespace corvina::smoke
