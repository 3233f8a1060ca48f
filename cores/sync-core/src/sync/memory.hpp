#pragma once
// Memory figures of the process that belong to no one owner: the C heap's
// arenas (what the allocator holds for the program, in use or kept free) and
// the stacks of the threads started through NamedThread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvina::sync {

struct HeapFigures {
  std::uint64_t arena_bytes = 0;   // obtained from the system for all arenas
  std::uint64_t mapped_bytes = 0;  // large blocks in their own mappings
  std::uint64_t in_use_bytes = 0;  // handed out, arenas and mappings
  std::uint64_t free_bytes = 0;    // kept in the arenas for later requests
};
// Any thread but the audio thread (the allocator locks each arena).
HeapFigures heap_figures();

// Control thread; locks every arena for a moment. Gives the free pages the
// arenas keep back to the system: a thread that built something big and
// freed its scratch leaves them behind otherwise. True when any went back.
bool return_free_heap() noexcept;

// Any thread. Bytes of the whole pages inside [p, p + bytes) that are in
// memory now; a range that is not mapped counts what was found before it.
std::uint64_t resident_bytes(const void* p, std::size_t bytes) noexcept;

// Any thread but the audio thread; one system call, no allocation. Brings
// in at once the pages covering [p, p + bytes) of mapped memory (what they
// hold stays), where the first writes to them would take one page fault
// each. False when the system cannot or part of the range is not mapped;
// the writes then fault the pages in as before.
bool populate(void* p, std::size_t bytes) noexcept;

struct ThreadStack {
  std::string name;
  std::uint64_t reserved_bytes = 0;  // the stack's mapping
  std::uint64_t resident_bytes = 0;  // of it, the pages in memory now
};
// Any thread but the audio thread; locks the list. The stacks of the live
// threads started by NamedThread, in start order.
std::vector<ThreadStack> named_thread_stacks();

namespace detail {
// NamedThread's body lists its own stack on start and takes it off at the end.
void* register_current_stack(const std::string& name) noexcept;
void unregister_stack(void* entry) noexcept;
}  // namespace detail

}  // namespace corvina::sync
