#pragma once
// Process entry: the logger, then one diagnostic switch or the window.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvina::app {

struct DiagnosticMode {
  std::string_view flag;
  bool (*run)();
  std::string_view schema;
};

// The switches in the order they are tested.
std::span<const DiagnosticMode> diagnostic_modes();

// The mode the arguments select: for each switch in table order, the whole
// argument list (argument zero included) is scanned for an exactly equal
// argument; the first switch found wins.
std::optional<DiagnosticMode> select_mode(std::span<const std::string_view> args);

// Runs the selected mode and ends the process (status 0 or 2) through
// `sync::end_process`; returns only when no switch is present.
void run_diagnostic_mode(int argc, char** argv);

// The window's way out, once `run_gui` has returned (the actor has had its
// 250 ms): status 0, or status 1 after "Error: {}" with the failure's kind and
// fields on standard error.
[[noreturn]] void end_window_process(const std::expected<void, std::string>& ran);

}  // namespace corvina::app
