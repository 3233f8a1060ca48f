#pragma once
// The process's resident memory split by owner, so a memory target can be
// checked: the totals from /proc/self/smaps_rollup; thread stacks, mapped
// files and shared buffers placed from /proc/self/smaps (a thread's stack is
// the mapping its stack pointer lies in); and the figures the program's own
// owners declare (sample prefixes, rings, the font atlas, GL textures).
// "the rest" is the total minus every owner: what nobody accounts for. It is
// negative when an owner declares bytes that are not resident yet.
// Control or GUI thread; reads files and allocates.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvina::app::memory {

// Bytes, from smaps_rollup.
struct Totals {
  std::uint64_t rss = 0;
  std::uint64_t anonymous = 0;
  std::uint64_t file = 0;
  std::uint64_t shmem = 0;
};

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte
  std::string path;       // "" for anonymous memory, "[heap]", a file...
  std::uint64_t rss = 0;
  std::uint64_t anonymous = 0;
};

struct Task {
  std::string name;  // comm, 15 bytes at most
  bool main = false;  // the process's first thread
  std::optional<std::uint64_t> stack_pointer;  // none while the task runs
};

struct ProcessView {
  Totals totals;
  std::vector<Mapping> mappings;  // in address order
  std::vector<Task> tasks;
};

struct Owner {
  std::string name;
  std::uint64_t bytes = 0;
};

struct MemoryReport {
  Totals totals;
  std::size_t threads = 0;
  std::size_t driver_threads = 0;
  // Threads whose stack pointer was not known (running as the files were
  // read); their stacks are in the rest.
  std::size_t unplaced_stacks = 0;
  // The declared owners in the order given, then "our thread stacks",
  // "GL driver thread stacks", "mapped files", "shared buffers".
  std::vector<Owner> owners;
  std::int64_t rest = 0;  // totals.rss minus every owner
  // Where the rest can lie: resident anonymous memory of mappings no owner
  // above claims, the main heap's and that of other mappings (thread
  // arenas, large blocks, driver buffers). Declared owners that live on the
  // heap (prefixes, glyph tables) are inside these figures too.
  std::uint64_t unclaimed_heap = 0;
  std::uint64_t unclaimed_anonymous = 0;
};

// Readers of the /proc texts. A field or line they need that is missing or
// malformed is an error naming it; nothing is made up.
// Rss and Anonymous from smaps_rollup, RssFile and RssShmem from status.
std::expected<Totals, std::string> parse_totals(std::string_view rollup, std::string_view status);
std::expected<std::vector<Mapping>, std::string> parse_smaps(std::string_view text);
// The stack pointer of a task blocked in a system call ("running" or a task
// outside one gives none).
std::optional<std::uint64_t> parse_syscall_stack_pointer(std::string_view text);

// Threads the program did not start: every thread of ours is named, so an
// unnamed one (it keeps the process's name) is a library's, like Mesa's
// compute pool; llvmpipe's rasterisers and Mesa's queues are named.
bool is_driver_thread(const Task& task, std::string_view process_name);

MemoryReport split(const ProcessView& view, std::span<const Owner> declared);

// The totals alone (smaps_rollup and status under `proc`).
std::expected<Totals, std::string> read_totals(const std::filesystem::path& proc = "/proc/self");

// Reads smaps_rollup, smaps and every task's comm and syscall under `proc`
// (a /proc/<pid> directory). The calling thread's own stack pointer is the
// address of one of its locals when `proc` is this process.
std::expected<ProcessView, std::string> read_process(const std::filesystem::path& proc = "/proc/self");
std::expected<MemoryReport, std::string> report_process(std::span<const Owner> declared);

// One line: "resident 402.0 MiB (anonymous 322.0, file 80.0, shared 0.0),
// 41 threads (34 driver); prefixes 61.5 MiB; ...; the rest 12.3 MiB".
std::string describe(const MemoryReport& report);

}  // namespace corvina::app::memory
