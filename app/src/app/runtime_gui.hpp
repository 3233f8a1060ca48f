#pragma once
// The window launch: describes the main window, locates the settings file
// (migrating older ones once), and runs the shell's loop with the
// application object until the window closes.
#include <expected>
#include <string>

#include "input/actor.hpp"

namespace corvina::app {

// Error: the shell's start-up or run error, its kind and fields as text. `services` are the
// actor's device services; missing ones fail with a clear text in the status.
// When the display goes away under the window, the settings are saved, the
// actor and its output stopped and the error printed as for a failed start;
// the process then ends with status 1 (from inside the shell: the window
// system cannot go on, so run_gui does not return).
std::expected<void, std::string> run_gui(ActorServices services = {});

// The window's failure on standard error: "Error: " and its kind and fields.
void print_window_error(const std::string& described);

}  // namespace corvina::app
