// The process figures that belong to no single owner: the heap's free pages
// and the stacks of our named threads.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvina::sync
