/*
 * Flushes by hand, because std::_Exit runs no exit handlers and may leave stdio buffers unwritten.
 */
#include "sync/end_process.hpp"

#include <cstdio>
#include <cstdlib>

#include "sync/log.hpp"

namespace corvina::sync {

void end_process(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvina::sync
