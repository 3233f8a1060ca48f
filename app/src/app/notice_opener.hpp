#pragma once
// Opening a file with the desktop's opener ("xdg-open") without a shell.
#include <expected>
#include <string>

namespace corvina::app {

// Starts "xdg-open" with the path as its only argument and does not wait for
// it. The path must be absolute and name an existing regular file. The child
// inherits no descriptor but standard input, output and error, and a detached
// reaper collects it, so no click leaves a zombie. Error: the system's text.
std::expected<void, std::string> open_with_xdg_open(const std::string& path);

// The same with another program in place of "xdg-open" (tests).
std::expected<void, std::string> open_with_program(const std::string& program, const std::string& path);

}  // namespace corvina::app
