#include "sync/fatal.hpp"

#include <cstdlib>
#include <unistd.h>

#include "sync/thread.hpp"

namespace corvina::sync {

void fatal(std::string_view text) noexcept {
  detail::note_fatal_on_current_thread();
  // write(2) directly: the heap or stdio may be what broke.
  const char prefix[] = "fatal: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace corvina::sync
