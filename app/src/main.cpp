// Process entry: a diagnostic switch runs its mode and ends the process;
// without one the window opens.
#include <cstdio>

#include "app/entry.hpp"
#include "app/runtime_gui.hpp"
#include "input/device_services.hpp"

int main(int argc, char** argv) {
  corvina::app::run_diagnostic_mode(argc, argv);
  if (auto ran = corvina::app::run_gui(corvina::app::performance_services()); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
