/*
 * Counts heap and lock activity on one thread by replacing the global allocation operators and,
 * unless CORVINA_NO_LOCK_COUNTING is defined, interposing the pthread and semaphore waits. The
 * hooks add to thread-local totals only while that thread's counting flag is set. AudioPathCounter
 * sets the flag, keeps the totals it found and reports the difference. Separately,
 * FailLargeAllocations sets a process-wide size threshold that makes the same allocation hooks
 * fail.
 */
#include "corvina_testing/audio_path_counter.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Per thread, so a counter sees only work done on the thread that created it, and the hooks need
// no synchronisation of their own.
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t frees = 0;
thread_local std::uint64_t locks = 0;
thread_local std::uint64_t allocated_bytes = 0;
thread_local std::uint64_t freed_bytes = 0;
// Frees that arrived without a size. They are missing from freed_bytes, so allocated minus freed
// bytes is the net growth only while this stays 0.
thread_local std::uint64_t unsized_frees = 0;
// 0: off. Otherwise every allocation of at least this many bytes fails.
std::atomic<std::size_t> failing_from{0};

// Loads the threshold once so both tests use the same value. With 1024 set, a request for 1024
// bytes is refused and one for 1023 passes.
bool refused(std::size_t size) noexcept {
  const std::size_t from = failing_from.load(std::memory_order_relaxed);
  return from != 0 && size >= from;
}

void* allocate(std::size_t size) {
  // Counted before the refusal check, so a failed attempt shows up as an allocation too.
  if (counting) {
    ++allocations;
    allocated_bytes += size;
  }
  if (refused(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a non-null pointer even for size 0.
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_nothrow(std::size_t size) noexcept {
  if (counting) {
    ++allocations;
    allocated_bytes += size;
  }
  if (refused(size)) return nullptr;
  if (size == 0) size = 1;
  return std::malloc(size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (counting) {
    ++allocations;
    allocated_bytes += size;
  }
  if (refused(size)) throw std::bad_alloc();
  std::size_t a = static_cast<std::size_t>(align);
  // posix_memalign needs an alignment that is a multiple of the pointer size, so with 8-byte
  // pointers a request for 4 is raised to 8.
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, a, size ? size : 1) != 0) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  if (counting) {
    ++frees;
    ++unsized_frees;
  }
  // Fits the aligned blocks as well, since posix_memalign memory is also released with free.
  std::free(p);
}

void release_sized(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (counting) {
    ++frees;
    freed_bytes += size;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The compiler chooses between the sized and unsized forms for a delete expression, so both must
// be replaced to keep the free count complete.
void operator delete(void* p, std::size_t size) noexcept { release_sized(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { release_sized(p, size); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t size, std::align_val_t) noexcept { release_sized(p, size); }
void operator delete[](void* p, std::size_t size, std::align_val_t) noexcept { release_sized(p, size); }

#ifndef CORVINA_NO_LOCK_COUNTING
// Interposed lock entry points: count on the current thread, then forward.
#define CORVINA_FORWARD(ret, name, params, args)                          \
  extern "C" ret name params {                                            \
    using Fn = ret(*) params;                                             \
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, #name));       \
    if (counting) ++locks;                                                \
    return real args;                                                     \
  }
// Each wrapper looks up the next definition of its function once, on first use, and counts the
// call before forwarding it. A trylock that fails or a wait that times out therefore still counts,
// while unlocking does not.
CORVINA_FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
CORVINA_FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
CORVINA_FORWARD(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
CORVINA_FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
CORVINA_FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
CORVINA_FORWARD(int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
CORVINA_FORWARD(int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
CORVINA_FORWARD(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
CORVINA_FORWARD(int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
CORVINA_FORWARD(int, sem_wait, (sem_t * s), (s))
CORVINA_FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
#undef CORVINA_FORWARD
#endif

namespace corvina::testing {

// Totals are never reset: starting at 5 allocations and reading at 7 reports 2. Saving the old
// flag lets counters nest, with the outer one including the inner one's counts, provided they end
// in reverse order.
AudioPathCounter::AudioPathCounter()
    : base_{allocations, frees, locks, allocated_bytes, freed_bytes, unsized_frees}, was_counting_(counting) {
  counting = true;
}

AudioPathCounter::~AudioPathCounter() { counting = was_counting_; }

AudioPathCounts AudioPathCounter::counts() const {
  return {allocations - base_.allocations, frees - base_.frees, locks - base_.locks,
          allocated_bytes - base_.allocated_bytes, freed_bytes - base_.freed_bytes,
          unsized_frees - base_.unsized_frees};
}

// Bytes need no check of their own, because they only grow together with an allocation or a free.
bool AudioPathCounter::clean() const {
  auto now = counts();
  return now.allocations == 0 && now.frees == 0 && now.locks == 0;
}

std::string AudioPathCounter::describe() const {
  // Taken before the text is built, because building the string may itself allocate and then
  // appears in later readings of an active counter.
  auto now = counts();
  return "allocations=" + std::to_string(now.allocations) + " frees=" + std::to_string(now.frees) +
         " locks=" + std::to_string(now.locks);
}

// Zero would mean off, so it becomes 1 and every non-empty request fails. The previous threshold
// is kept for the destructor, so nested scopes must also end in reverse order. Other threads are
// affected as well.
FailLargeAllocations::FailLargeAllocations(std::size_t from_bytes)
    : previous_(failing_from.exchange(from_bytes == 0 ? 1 : from_bytes, std::memory_order_relaxed)) {}

FailLargeAllocations::~FailLargeAllocations() { failing_from.store(previous_, std::memory_order_relaxed); }

// When this is false, the lock count stays 0 whatever the code does, so clean() then speaks only
// for allocations and frees.
bool AudioPathCounter::counts_locks() {
#ifdef CORVINA_NO_LOCK_COUNTING
  return false;
#else
  return true;
#endif
}

}  // namespace corvina::testing
