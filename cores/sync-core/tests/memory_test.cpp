// The process memory that belongs to no single owner: the heap's free pages,
// the stacks of our named threads, and pages brought in ahead of writes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/memory.hpp"
#include "sync/thread.hpp"

namespace corvina::sync {
namespace {

std::uint64_t rss_anon_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// A build that frees its scratch but keeps its last block (as the bank build
// keeps its prefixes) leaves the freed pages below that block in the arena.
TEST(ProcessMemory, FreeHeapPagesGoBackToTheSystem) {
  constexpr std::size_t kBlock = 16 * 1024;  // well under the mapping threshold: arena memory
  constexpr std::size_t kBlocks = 4096;      // 64 MiB
  std::vector<char*> scratch;
  scratch.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    char* p = new char[kBlock];
    std::memset(p, 0x5a, kBlock);
    scratch.push_back(p);
  }
  char* kept = new char[kBlock];
  std::memset(kept, 1, kBlock);
  for (char* p : scratch) delete[] p;
  const std::uint64_t before = rss_anon_bytes();
  EXPECT_GE(heap_figures().free_bytes, kBlocks * kBlock / 2);
  EXPECT_TRUE(return_free_heap());
  const std::uint64_t after = rss_anon_bytes();
  EXPECT_GE(before - std::min(before, after), std::uint64_t{32} << 20) << before << " -> " << after;
  delete[] kept;
}

TEST(ProcessMemory, NamedThreadStacksAreListedWithWhatTheyTouched) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto park = [&] {
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto deep = NamedThread::spawn("stack probe deep", [&] {
    volatile char frame[512 * 1024];
    for (std::size_t i = 0; i < sizeof frame; i += 512) frame[i] = 1;
    park();
    (void)frame[0];
  });
  auto shallow = NamedThread::spawn("stack probe shallow", park);
  ASSERT_TRUE(deep && shallow);
  while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const ThreadStack* d = nullptr;
  const ThreadStack* s = nullptr;
  const std::vector<ThreadStack> stacks = named_thread_stacks();
  for (const ThreadStack& t : stacks) {
    if (t.name == "stack probe deep") d = &t;
    if (t.name == "stack probe shallow") s = &t;
  }
  ASSERT_NE(d, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(d->reserved_bytes, 1u << 20);
  EXPECT_GE(d->resident_bytes, 512u * 1024u);
  EXPECT_LE(d->resident_bytes, d->reserved_bytes);
  EXPECT_LT(s->resident_bytes, 256u * 1024u);

  go.store(true);
  deep->join();
  shallow->join();
  for (const ThreadStack& t : named_thread_stacks()) EXPECT_EQ(t.name.rfind("stack probe", 0), std::string::npos) << t.name;
}

// Populating brings in exactly the pages a range touches, keeps what they
// hold, and refuses a range that is not mapped.
TEST(ProcessMemory, PopulateBringsInThePagesARangeTouches) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 16;
  const auto fresh = [&] {
    void* p = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<unsigned char*>(p);
  };
  {
    unsigned char* probe = fresh();
    const bool supported = populate(probe, 1);
    ::munmap(probe, kPages * page);
    if (!supported) GTEST_SKIP() << "this system cannot populate pages";
  }
  struct Case {
    std::size_t offset, bytes, first_page, last_page;  // pages [first, last] come in
  };
  const Case cases[] = {
      {0, kPages * page, 0, kPages - 1},
      {100, 1, 0, 0},
      {3 * page + 5, 2 * page, 3, 5},
      {7 * page, page, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    unsigned char* p = fresh();
    p[c.first_page * page + 1] = 0x5a;  // brings that page in, and must stay
    EXPECT_TRUE(populate(p + c.offset, c.bytes));
    for (std::size_t i = 0; i < kPages; ++i) {
      const bool in = i >= c.first_page && i <= c.last_page;
      EXPECT_EQ(resident_bytes(p + i * page, page), in ? page : 0) << "page " << i;
    }
    EXPECT_EQ(p[c.first_page * page + 1], 0x5a);
    ::munmap(p, kPages * page);
  }
  unsigned char* gone = fresh();
  ::munmap(gone, kPages * page);
  EXPECT_FALSE(populate(gone, page));
}

}  // namespace
}  // namespace corvina::sync
