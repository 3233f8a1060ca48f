#pragma once
// Storage of the streaming rings. Each ring gets its own anonymous mapping:
// the kernel hands out zero pages that become resident only when the worker
// first writes them, so a piano's rings for voices that never sound cost
// address space, not memory. (Storage from malloc would not do: calloc in a
// thread's arena clears, and so touches, every byte at once.)
//
// Every live mapping is listed, so diagnostics can report what all rings of
// the process have mapped and how much of that is resident now.
#include <cstddef>
#include <cstdint>

namespace corvina::synth::ring_memory {

// Control thread; may lock. Zeroed, page-aligned storage of at least `bytes`
// (at least one page); throws std::bad_alloc when the system refuses.
void* map(std::size_t bytes);
// Control thread; may lock. Returns storage from map(p, bytes).
void unmap(void* p, std::size_t bytes) noexcept;

// ---- The producer's preparation of its next writes --------------------------

// Worker thread; one system call, no allocation. Brings in the pages covering
// [p, p + bytes) of a mapping from map() at once, where the first writes to
// them would take one page fault each. False when the system cannot; the
// writes then fault the pages in as before.
bool populate(void* p, std::size_t bytes) noexcept;

// Any thread but the audio thread; wait-free. Asks the cache for the lines
// covering [p, p + bytes) with the intent to write them. Only a hint: nothing
// is read or written, and pages not yet in memory are left alone.
void prefetch_for_write(const void* p, std::size_t bytes) noexcept;

// Worker thread; one system call. Gives every page of the mapping at `p`
// (from map) back to the system: they read as zero bytes, and the next write
// to each brings in a fresh zero page. False when the system refuses; the
// pages then stay as they were.
bool release(void* p, std::size_t bytes) noexcept;

// Bytes of the mapping at `p` (from map) resident now, whole pages.
std::uint64_t resident_bytes(const void* p, std::size_t bytes) noexcept;

struct Figures {
  std::uint64_t mappings = 0;
  std::uint64_t mapped_bytes = 0;    // page-rounded sizes of every live ring
  std::uint64_t resident_bytes = 0;  // of those, the pages in memory now
};
// Any thread but the audio thread; locks the list. A snapshot.
Figures figures();

}  // namespace corvina::synth::ring_memory
