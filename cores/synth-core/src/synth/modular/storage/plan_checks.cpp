/*
 * Returns quietly when a planned and a built figure match; the message is put together just on a
 * mismatch, with storage sizes passed through dsp::debug_form to become printable.
 */
#include "synth/modular/storage/plan_checks.hpp"

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth::plan_checks {

void equal(std::uint64_t left, std::uint64_t right, std::string_view what) noexcept {
  if (left != right)
    sync::fatal(sync::fill("assertion `left == right` failed: {}\n  left: {}\n right: {}", what, left, right));
}

void equal(dsp::StorageSize left, dsp::StorageSize right, std::string_view what) noexcept {
  if (left != right)
    sync::fatal(sync::fill("assertion `left == right` failed: {}\n  left: {}\n right: {}", what, dsp::debug_form(left),
                           dsp::debug_form(right)));
}

}  // namespace corvina::synth::plan_checks
