#pragma once
// A broken invariant, most often on the audio thread: print the fixed text and
// abort. Never returns, never allocates before printing.
#include <string_view>

namespace corvina::sync {

[[noreturn]] void fatal(std::string_view text) noexcept;

// Checks an invariant with its fixed text; cheap enough for the audio path.
inline void ensure(bool condition, std::string_view text) noexcept {
  if (!condition) [[unlikely]] fatal(text);
}

}  // namespace corvina::sync
