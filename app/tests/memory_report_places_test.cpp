// Where the report's rest can lie: the resident anonymous memory that no
// owner claims, the main heap's apart from the other mappings'; thread
// stacks, files and shared buffers are never in it.
#include <gtest/gtest.h>

#include "app/memory_report.hpp"

namespace memory = corvina::app::memory;

namespace {

constexpr std::uint64_t kKiB = 1024;

memory::Mapping map(std::uint64_t start, std::uint64_t size_kib, std::string path, std::uint64_t rss_kib) {
  return {start, start + size_kib * kKiB, std::move(path), rss_kib * kKiB, path.empty() ? rss_kib * kKiB : 0};
}

TEST(MemoryReportPlaces, UnclaimedAnonymousMemoryIsSplitIntoHeapAndOtherMappings) {
  memory::ProcessView v;
  v.totals = {30000 * kKiB, 20000 * kKiB, 9000 * kKiB, 1000 * kKiB};
  v.mappings = {
      map(0x1000000, 12000, "[heap]", 9000),
      map(0x7000000000, 8192, "", 40),       // a named thread's stack
      map(0x7000800000, 8192, "", 24),       // a rasteriser's stack
      map(0x7002000000, 64000, "", 6000),    // a thread arena
      map(0x7003000000, 5000, "", 3000),     // a large block
      map(0x7100000000, 9000, "/usr/lib/libLLVM.so.1", 6500),
      map(0x7200000000, 3100, "/memfd:mesa (deleted)", 1000),
      map(0x7ffff0000000, 132, "[stack]", 80),
      map(0x7ffff8000000, 8, "[vdso]", 8),
  };
  v.tasks = {{"corvina", true, 0x7ffff0010000}, {"velmora-actor", false, 0x7000001000},
             {"llvmpipe-0", false, 0x70008ff000}};
  struct Case {
    const char* what;
    std::vector<memory::Owner> declared;
  } cases[] = {
      {"nothing declared", {}},
      // A declared owner is a figure, not a mapping: the places stay as found.
      {"owners declared on the heap", {{"font glyph tables", 600 * kKiB}, {"attack prefixes", 5000 * kKiB}}},
  };
  for (const Case& c : cases) {
    const auto r = memory::split(v, c.declared);
    EXPECT_EQ(r.unclaimed_heap, 9000 * kKiB) << c.what;
    EXPECT_EQ(r.unclaimed_anonymous, (6000 + 3000) * kKiB) << c.what << ": no stack, file or shared buffer";
    const std::string line = memory::describe(r);
    EXPECT_NE(line.find("(unclaimed anonymous memory: main heap 8.8 MiB, other mappings 8.8 MiB)"),
              std::string::npos) << line;
    for (const auto& o : c.declared) EXPECT_NE(line.find(o.name), std::string::npos) << line;
  }
}

}  // namespace
