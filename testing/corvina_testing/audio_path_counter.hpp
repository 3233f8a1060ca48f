#pragma once
// Counts what the real-time rules forbid on the current thread: heap
// allocations and frees through operator new/delete, and mutex, rwlock,
// condition and semaphore calls. Other threads are never counted.
//
//   corvina::testing::AudioPathCounter counter;
//   renderer.render(block);
//   EXPECT_TRUE(counter.clean()) << counter.describe();
#include <cstdint>
#include <string>

namespace corvina::testing {

struct AudioPathCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;
  // Bytes asked of operator new (not what malloc rounds them up to).
  std::uint64_t allocated_bytes = 0;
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

}  // namespace corvina::testing
