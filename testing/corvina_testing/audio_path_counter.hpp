#pragma once
// Counts what the real-time rules forbid on the current thread: heap
// allocations and frees through operator new/delete, and mutex, rwlock,
// condition and semaphore calls. Other threads are never counted.
//
//   corvina::testing::AudioPathCounter counter;
//   renderer.render(block);
//   EXPECT_TRUE(counter.clean()) << counter.describe();
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvina::testing {

struct AudioPathCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;
  // Bytes asked of operator new (not what malloc rounds them up to).
  std::uint64_t allocated_bytes = 0;
  // Bytes given back through the sized forms of operator delete, and the
  // frees that did not say their size: while the latter is 0, allocated
  // minus freed bytes is what is still held.
  std::uint64_t freed_bytes = 0;
  std::uint64_t unsized_frees = 0;
};

class AudioPathCounter {
 public:
  AudioPathCounter();   // starts counting on this thread from zero
  ~AudioPathCounter();  // stops counting
  AudioPathCounter(const AudioPathCounter&) = delete;
  AudioPathCounter& operator=(const AudioPathCounter&) = delete;

  AudioPathCounts counts() const;
  bool clean() const;
  std::string describe() const;
  // Whether lock calls are counted in this build (not under ThreadSanitizer).
  static bool counts_locks();

 private:
  AudioPathCounts base_;
  bool was_counting_;
};

// Out of memory on demand: while one is alive, every operator new of at least
// `from_bytes` bytes fails (throws std::bad_alloc, or gives null for the
// nothrow forms) on every thread. Small allocations still succeed, so the
// code under test runs up to its first large one.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t from_bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace corvina::testing
