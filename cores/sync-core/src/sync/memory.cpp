/*
 * Reads heap and stack figures from the C library and the kernel, and asks them to bring pages in
 * or give them back. The stack bounds of registered threads sit in one mutex-guarded list. A
 * thread enters itself, keeps the returned pointer as its handle and passes that to
 * unregister_stack while its stack still exists. named_thread_stacks walks the same list and
 * measures each stack with resident_bytes.
 */
#include "sync/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>


// Older C headers lack the name; kernels before 5.14 refuse the call.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace corvina::sync {
namespace {

struct StackEntry {
  std::string name;
  void* low = nullptr;
  std::size_t size = 0;
};

struct StackList {
  std::mutex lock;
  std::list<StackEntry> live;
};

StackList& stacks() {
  static StackList* list = new StackList;  // never destroyed: detached threads may outlive static destruction
  return *list;
}

}  // namespace

namespace detail {

void* register_current_stack(const std::string& name) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* low = nullptr;
  std::size_t size = 0;
  const bool got = pthread_attr_getstack(&attr, &low, &size) == 0;
  // pthread_getattr_np initialised the attribute object, so it is destroyed whether or not the
  // bounds could be read.
  pthread_attr_destroy(&attr);
  if (!got) return nullptr;
  try {
    StackList& list = stacks();
    std::lock_guard guard(list.lock);
    list.live.push_back(StackEntry{name, low, size});
    // A list node keeps its address while others come and go, so this pointer can serve as the
    // handle that unregister_stack compares.
    return &list.live.back();
  } catch (...) {
    return nullptr;  // a thread without a figure still runs
  }
}

void unregister_stack(void* entry) noexcept {
  if (entry == nullptr) return;
  StackList& list = stacks();
  std::lock_guard guard(list.lock);
  list.live.remove_if([entry](const StackEntry& e) { return &e == entry; });
}

}  // namespace detail

std::uint64_t resident_bytes(const void* p, std::size_t bytes) noexcept {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Page-align inward: a stack's ends, for one, need not be aligned.
  const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  // With 4096-byte pages, p = 5000 and bytes = 10000 give first = 8192 and last = 12288: one whole
  // page.
  const auto last = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  if (last <= first) return 0;
  constexpr std::size_t kChunk = 1024;  // pages asked at a time
  unsigned char vec[kChunk];
  std::uint64_t resident = 0;
  for (std::uintptr_t at = first; at < last; at += kChunk * page) {
    const std::size_t len = last - at < kChunk * page ? last - at : kChunk * page;
    // mincore writes one byte per page, so a full chunk of 1024 pages exactly fills vec.
    if (::mincore(reinterpret_cast<void*>(at), len, vec) != 0) return resident;
    for (std::size_t i = 0; i < len / page; ++i) resident += (vec[i] & 1) ? page : 0;
  }
  return resident;
}

bool populate(void* p, std::size_t bytes) noexcept {
  // Systems without the call say so once; it is not tried again.
  static std::atomic<bool> unsupported{false};
  if (bytes == 0) return true;
  if (unsupported.load(std::memory_order_relaxed)) return false;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p) / page * page;
  // Rounded outward, unlike resident_bytes: with 4096-byte pages, p = 5000 and bytes = 100 cover
  // 4096 to 8192.
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes + page - 1) / page * page;
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return true;
  // Only EINVAL switches the call off for the whole process; any other error fails this call
  // alone.
  if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
  return false;
}

HeapFigures heap_figures() {
  const struct mallinfo2 info = ::mallinfo2();
  HeapFigures f;
  f.arena_bytes = info.arena;
  f.mapped_bytes = info.hblkhd;
  // uordblks leaves out the separately mapped blocks, so they are added here.
  f.in_use_bytes = info.uordblks + info.hblkhd;
  f.free_bytes = info.fordblks;
  return f;
}

bool return_free_heap() noexcept { return ::malloc_trim(0) != 0; }

std::vector<ThreadStack> named_thread_stacks() {
  std::vector<ThreadStack> out;
  StackList& list = stacks();
  // Held while measuring too: a thread that is ending waits in unregister_stack, so its stack
  // stays mapped until the walk is done.
  std::lock_guard guard(list.lock);
  for (const StackEntry& e : list.live) out.push_back(ThreadStack{e.name, e.size, resident_bytes(e.low, e.size)});
  return out;
}

}  // namespace corvina::sync
