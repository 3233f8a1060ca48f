#pragma once
// Room for values written once on the control thread (built tables and
// levels): reserved exactly, and its pages brought in with one system call
// instead of one page fault a page as the first writes reach them, which
// takes a good part of the time such a build spends writing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sync/memory.hpp"

namespace corvina::synth {

// Control thread. Vectors taken from one FreshRoom and then filled: a large
// one has its pages brought in when it is taken, small ones (which the heap
// hands out one after another) together by populate(), when they lie close.
class FreshRoom {
 public:
  // An empty vector with capacity for exactly `n` values.
  template <class T>
  std::vector<T> take(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    note(v.data(), n * sizeof(T));
    return v;
  }

  // Brings in the pages of the small vectors taken since the last call.
  void populate() noexcept {
    // Far apart, the span would cover memory that is not theirs.
    if (bytes_ != 0 && hi_ - lo_ <= 2 * bytes_) sync::populate(reinterpret_cast<void*>(lo_), hi_ - lo_);
    lo_ = UINTPTR_MAX, hi_ = 0, bytes_ = 0;
  }

 private:
  static constexpr std::size_t kOwnCall = std::size_t{1} << 20;

  void note(void* p, std::size_t bytes) noexcept {
    if (bytes >= kOwnCall) {
      sync::populate(p, bytes);
      return;
    }
    if (bytes == 0) return;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    lo_ = std::min(lo_, at);
    hi_ = std::max(hi_, at + bytes);
    bytes_ += bytes;
  }

  std::uintptr_t lo_ = UINTPTR_MAX, hi_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace corvina::synth
