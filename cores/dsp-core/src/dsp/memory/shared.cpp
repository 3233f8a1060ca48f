/*
 * Ends the process with a message when a reservation differs from the exact layout a shared block
 * needs, or when one more handle would pass the count's limit.
 */
#include "dsp/memory/shared.hpp"

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::dsp::detail {

void shared_layout_mismatch(StorageSize given, StorageSize expected) noexcept {
  sync::fatal(sync::fill(
      "assertion `left == right` failed: shared backing must consume its exact reserved layout\n  left: ({}, {})\n "
      "right: ({}, {})",
      given.bytes, given.allocations, expected.bytes, expected.allocations));
}

void shared_count_overflow() noexcept { sync::fatal("shared strong-reference count overflow"); }

}  // namespace corvina::dsp::detail
