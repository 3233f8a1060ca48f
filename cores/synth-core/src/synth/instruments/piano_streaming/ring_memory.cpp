#include "synth/instruments/piano_streaming/ring_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>

#include "sync/memory.hpp"

namespace corvina::synth::ring_memory {
namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t rounded(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  if (bytes == 0) return page;
  return (bytes + page - 1) / page * page;
}

struct Registry {
  std::mutex lock;
  std::map<const void*, std::size_t> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: rings may outlive static destruction
  return *r;
}

}  // namespace

void* map(std::size_t bytes) {
  const std::size_t size = rounded(bytes);
  if (size < bytes) throw std::bad_alloc();
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  try {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.live.emplace(p, size);
  } catch (...) {
    ::munmap(p, size);
    throw;
  }
  return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t size = rounded(bytes);
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.live.erase(p);
  }
  ::munmap(p, size);
}

std::uint64_t resident_bytes(const void* p, std::size_t bytes) noexcept { return sync::resident_bytes(p, rounded(bytes)); }

Figures figures() {
  Figures f;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (const auto& [p, size] : r.live) {
    f.mappings += 1;
    f.mapped_bytes += size;
    f.resident_bytes += resident_bytes(p, size);
  }
  return f;
}

}  // namespace corvina::synth::ring_memory
