// Process entry.
#include <cstdio>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  corvina::app::run_diagnostic_mode(argc, argv);
  std::fputs("corvina: the window is not available in this build\n", stderr);
  return 1;
}
