// Process entry: a diagnostic switch runs its mode and ends the process;
// without one the window opens. Either way the process ends through
// `end_process`, never by returning from main.
#include "app/entry.hpp"
#include "app/runtime_gui.hpp"
#include "input/device_services.hpp"

int main(int argc, char** argv) {
  corvina::app::run_diagnostic_mode(argc, argv);
  corvina::app::end_window_process(corvina::app::run_gui(corvina::app::performance_services()));
}
