/*
 * Turns the command line into either one diagnostic run or a plain return to the caller, and maps
 * each outcome to an exit status. The logger is installed first, then the arguments are matched
 * against a static switch table, and a match runs its function and ends the process with the
 * result. The window has a separate way out, which prints its failure before ending.
 */
#include "entry.hpp"

#include <string>
#include <vector>

#include "app/diagnostics.hpp"
#include "app/runtime_gui.hpp"
#include "smoke/runtime_entry.hpp"
#include "smoke/smoke.hpp"
#include "sync/end_process.hpp"
#include "sync/log.hpp"

namespace corvina::app {

std::span<const DiagnosticMode> diagnostic_modes() {
  // Static because the returned span still points into the table after this function ends.
  static const DiagnosticMode modes[] = {
      {"--list-devices", &list_devices, "corvina.device-list.v1"},
      {"--verify-resources", &verify_resources, "corvina.resource-verification.v1"},
      {"--smoke-audio", &smoke::smoke_audio, "corvina.audio-smoke.v1"},
      {"--smoke-polyphony", &smoke::smoke_polyphony, "corvina.polyphony-smoke.v1"},
      {"--smoke-runtime", &smoke::run_smoke_runtime, "corvina.runtime-smoke.v1"},
      {"--smoke-startup-cancel", &smoke::run_smoke_startup_cancel, "corvina.startup-cancel-smoke.v1"},
  };
  return modes;
}

std::optional<DiagnosticMode> select_mode(std::span<const std::string_view> args) {
  for (const DiagnosticMode& mode : diagnostic_modes()) {
    for (std::string_view arg : args) {
      if (arg == mode.flag) return mode;
    }
  }
  return std::nullopt;
}

void run_diagnostic_mode(int argc, char** argv) {
  sync::log::install_from_environment();
  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  const auto mode = select_mode(args);
  if (!mode) return;
  smoke::install_device_listers();
  sync::end_process(mode->run() ? 0 : 2);
}

void end_window_process(const std::expected<void, std::string>& ran) {
  if (!ran) print_window_error(ran.error());
  sync::end_process(ran ? 0 : 1);
}

}  // namespace corvina::app
