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
std::expected<void, std::string> run_gui(ActorServices services = {});

}  // namespace corvina::app
