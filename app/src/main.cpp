// Process entry.
#include <cstdio>

#include "sync/log.hpp"

int main(int, char**) {
  corvina::sync::log::install_from_environment();
  std::fputs("corvina: the window is not available in this build\n", stderr);
  return 1;
}
