// The process memory report: the /proc readers, the split by owner (every
// owner plus the rest is the total), and the real process read through it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/memory_report.hpp"

namespace memory = corvina::app::memory;

namespace {

constexpr std::uint64_t kKiB = 1024;

// A missing name fails the test but still returns 0, so the remaining checks run, and an expected
// 0 cannot hide an owner that is not there.
std::uint64_t owner(const memory::MemoryReport& r, std::string_view name) {
  for (const auto& o : r.owners)
    if (o.name == name) return o.bytes;
  ADD_FAILURE() << "no owner " << name;
  return 0;
}

// Signed, because the rest can be below zero and would wrap if it were added as an unsigned
// number.
std::int64_t sum(const memory::MemoryReport& r) {
  std::int64_t s = r.rest;
  for (const auto& o : r.owners) s += std::int64_t(o.bytes);
  return s;
}

// Sizes are in KiB but the start is a byte address. Anonymous bytes default to 0, as the shared
// image in the fixture needs.
memory::Mapping map(std::uint64_t start, std::uint64_t size_kib, std::string path, std::uint64_t rss_kib,
                    std::uint64_t anon_kib = 0) {
  return {start, start + size_kib * kKiB, std::move(path), rss_kib * kKiB, anon_kib * kKiB};
}

// A process like the program: heap, main stack, two named threads, a
// rasteriser and an unnamed library thread, a library, a shared image.
memory::ProcessView fixture() {
  memory::ProcessView v;
  // The resident total is 20000 KiB, while the mappings below add up to 18660. The other 1340
  // belong to no mapping and have to end up in the rest.
  v.totals = {20000 * kKiB, 12000 * kKiB, 7000 * kKiB, 1000 * kKiB};
  v.mappings = {
      map(0x1000000, 12000, "[heap]", 9000, 9000),
      map(0x7000000000, 8192, "", 40, 40),   // our worker's stack
      map(0x7000800000, 8192, "", 24, 24),   // llvmpipe-0's stack
      map(0x7001000000, 8192, "", 16, 16),   // the unnamed thread's stack
      map(0x7002000000, 4000, "", 2000, 2000),  // an arena nobody claims
      map(0x7100000000, 9000, "/usr/lib/libLLVM.so.1", 6500, 500),
      map(0x7200000000, 3100, "/SYSV00000000 (deleted)", 1000),
      map(0x7ffff0000000, 132, "[stack]", 80, 80),
  };
  // A thread's stack is the mapping its pointer falls in: 0x7000001000 lies in the one that starts
  // at 0x7000000000 and runs for 8192 KiB. The second corvina is not the main thread. A Linux
  // thread that is given no name inherits its creator's, so the process name on another thread
  // counts as a library's.
  v.tasks = {
      {"corvina", true, 0x7ffff0010000},
      {"velmora-piano-s", false, 0x7000001000},
      {"llvmpipe-0", false, 0x70008ff000},
      {"corvina", false, 0x7001000100},
      {"corvina:disk$0", false, std::nullopt},  // running: not placed
  };
  return v;
}

TEST(MemoryReportSplit, OwnersAndTheRestAddUpToTheResidentTotal) {
  const memory::Owner declared[] = {{"attack prefixes", 3000 * kKiB}, {"font atlas", 2400 * kKiB}};
  const auto r = memory::split(fixture(), declared);
  EXPECT_EQ(sum(r), std::int64_t(r.totals.rss));
  ASSERT_GE(r.owners.size(), 2u);
  EXPECT_EQ(r.owners[0].name, "attack prefixes");
  EXPECT_EQ(r.owners[0].bytes, 3000 * kKiB);
  EXPECT_EQ(r.owners[1].name, "font atlas");
  EXPECT_EQ(r.owners[1].bytes, 2400 * kKiB);
  // The main stack and the named worker's; the rasteriser's and the
  // unnamed thread's are the driver's.
  EXPECT_EQ(owner(r, "our thread stacks"), (80 + 40) * kKiB);
  EXPECT_EQ(owner(r, "GL driver and library thread stacks"), (24 + 16) * kKiB);
  // The library's whole resident size, with its 500 KiB of anonymous pages, stays with the files
  // and is not left in the rest.
  EXPECT_EQ(owner(r, "mapped files"), 6500 * kKiB);
  EXPECT_EQ(owner(r, "shared buffers"), 1000 * kKiB);
  EXPECT_EQ(r.threads, 5u);
  // The rasteriser, the unnamed thread and corvina:disk$0. The last one counts although its stack
  // is not placed, so a thread is sorted without needing its stack.
  EXPECT_EQ(r.driver_threads, 3u);
  EXPECT_EQ(r.unplaced_stacks, 1u);
  // The claimed owners come to 13060 KiB, which leaves 6940. That covers the heap and arena memory
  // that nobody declared.
  EXPECT_EQ(r.rest, std::int64_t((20000 - 3000 - 2400 - 120 - 40 - 6500 - 1000) * kKiB));
}

TEST(MemoryReportSplit, EdgeCases) {
  struct Case {
    const char* what;
    void (*change)(memory::ProcessView&);
    std::uint64_t ours, driver;
    std::size_t unplaced;
  };
  // The fixture gives 80 for the main stack plus 40 for the worker. A second thread at
  // 0x7000002000 shares the worker's mapping and adds nothing. A pointer that cannot be placed
  // takes the 40 away and raises the unplaced count from 1 to 2; 0x7050000000 lies between the
  // arena and the library. In the last case the worker's 40 gives way to the library's 6500, which
  // makes 6580.
  const Case cases[] = {
      {"two threads on one stack count it once",
       [](memory::ProcessView& v) { v.tasks.push_back({"velmora output", false, 0x7000002000}); }, 120, 40, 1},
      {"a pointer outside every mapping is not placed",
       [](memory::ProcessView& v) { v.tasks[1].stack_pointer = 0x10; }, 80, 40, 2},
      {"a pointer in a gap between mappings is not placed",
       [](memory::ProcessView& v) { v.tasks[1].stack_pointer = 0x7050000000; }, 80, 40, 2},
      {"a stack pointer in a library is that thread's, not the library's",
       [](memory::ProcessView& v) { v.tasks[1].stack_pointer = 0x7100000010; }, 80 + 6500, 40, 1},
  };
  for (const Case& c : cases) {
    memory::ProcessView v = fixture();
    c.change(v);
    const auto r = memory::split(v, {});
    EXPECT_EQ(owner(r, "our thread stacks"), c.ours * kKiB) << c.what;
    EXPECT_EQ(owner(r, "GL driver and library thread stacks"), c.driver * kKiB) << c.what;
    EXPECT_EQ(r.unplaced_stacks, c.unplaced) << c.what;
    EXPECT_EQ(sum(r), std::int64_t(r.totals.rss)) << c.what;
  }
}

TEST(MemoryReportSplit, DeclaredBytesNotResidentMakeTheRestNegative) {
  // 30000 KiB declared and 7660 found, against 20000 resident, give a rest of -17660. Cutting it
  // off at 0 would break the sum.
  const memory::Owner declared[] = {{"tail rings", 30000 * kKiB}};
  const auto r = memory::split(fixture(), declared);
  EXPECT_LT(r.rest, 0);
  EXPECT_EQ(sum(r), std::int64_t(r.totals.rss));
  EXPECT_NE(memory::describe(r).find("the rest -"), std::string::npos) << memory::describe(r);
}

// Three shapes of mapping: one with fields the reader does not need, among them VmFlags, which
// holds no kB count; one with no path, only a trailing space; and one whose path has spaces inside
// and must be kept whole.
constexpr std::string_view kSmaps =
    "55907960c000-55907f6ec000 rw-p 00000000 00:00 0                          [heap]\n"
    "Size:              99192 kB\n"
    "Rss:               97192 kB\n"
    "Anonymous:         97192 kB\n"
    "VmFlags: rd wr mr mw me ac sd\n"
    "7fc1fdb0b000-7fc1fdffc000 rw-p 00000000 00:00 0 \n"
    "Rss:                5060 kB\n"
    "Anonymous:          5060 kB\n"
    "7fc28f290000-7fc2902da000 r-xp 00020000 08:01 1234    /opt/a dir/swrast dri.so (deleted)\n"
    "Rss:                5076 kB\n"
    "Anonymous:             0 kB\n";

TEST(MemoryReportReaders, SmapsGivesEachMappingItsRangePathAndBytes) {
  const auto m = memory::parse_smaps(kSmaps);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].start, 0x55907960c000u);
  EXPECT_EQ((*m)[0].end, 0x55907f6ec000u);
  EXPECT_EQ((*m)[0].path, "[heap]");
  EXPECT_EQ((*m)[0].rss, 97192 * kKiB);
  EXPECT_EQ((*m)[1].path, "");
  EXPECT_EQ((*m)[1].anonymous, 5060 * kKiB);
  EXPECT_EQ((*m)[2].path, "/opt/a dir/swrast dri.so (deleted)");
  EXPECT_EQ((*m)[2].rss, 5076 * kKiB);
  EXPECT_EQ((*m)[2].anonymous, 0u);
}

TEST(MemoryReportReaders, BrokenSmapsIsAnErrorNotAFigure) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each mapping must have both fields: in the fourth case the complete mapping at 3000 does not
  // make up for the one at 1000. In the last case the range ends before it starts, so the line is
  // not taken as a mapping and the Rss after it has nothing to belong to.
  const Case cases[] = {
      {"", "smaps: no mappings"},
      {"Rss: 4 kB\n", "smaps: a field comes before any mapping"},
      {"1000-2000 rw-p 00000000 00:00 0\nAnonymous: 4 kB\n", "smaps: the mapping at 1000 has no Rss field"},
      {"1000-2000 rw-p 00000000 00:00 0\nRss: 4 kB\n3000-4000 rw-p 00000000 00:00 0\nRss: 4 kB\nAnonymous: 4 kB\n",
       "smaps: the mapping at 1000 has no Anonymous field"},
      {"1000-2000 rw-p 00000000 00:00 0\nRss: many kB\nAnonymous: 4 kB\n", "smaps: the Rss field is not a count of kB"},
      {"1000-2000 rw-p 00000000 00:00 0\nRss: 4 MB\nAnonymous: 4 kB\n", "smaps: the Rss field is not a count of kB"},
      {"2000-1000 rw-p 00000000 00:00 0\nRss: 4 kB\nAnonymous: 4 kB\n", "smaps: a field comes before any mapping"},
  };
  for (const Case& c : cases) {
    const auto m = memory::parse_smaps(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(MemoryReportReaders, TotalsNeedEveryField) {
  // Rss and Anonymous come from the rollup, RssFile and RssShmem from the status. The figures
  // agree: 322392 + 79780 + 0 = 402172.
  const std::string rollup = "00400000-7ffd0000 ---p 00000000 00:00 0 [rollup]\nRss: 402172 kB\nPss: 1 kB\n"
                             "Anonymous: 322392 kB\n";
  const std::string status = "Name:\tcorvina\nVmRSS:\t 402172 kB\nRssAnon:\t 322392 kB\nRssFile:\t 79780 kB\n"
                             "RssShmem:\t 0 kB\nThreads:\t41\n";
  const auto t = memory::parse_totals(rollup, status);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->rss, 402172 * kKiB);
  EXPECT_EQ(t->anonymous, 322392 * kKiB);
  EXPECT_EQ(t->file, 79780 * kKiB);
  EXPECT_EQ(t->shmem, 0u);

  struct Case {
    std::string rollup, status, error;
  };
  // Pss is not mistaken for Rss, and the VmRSS in the status does not stand in for it. A negative
  // number or a missing unit is refused too.
  const Case cases[] = {
      {"Pss: 1 kB\nAnonymous: 4 kB\n", status, "smaps_rollup: no Rss field"},
      {"Rss: 4 kB\n", status, "smaps_rollup: no Anonymous field"},
      {rollup, "RssFile:\t 4 kB\n", "status: no RssShmem field"},
      {rollup, "RssFile:\t -4 kB\nRssShmem:\t 0 kB\n", "status: the RssFile field is not a count of kB"},
      {"Rss: 4\nAnonymous: 4 kB\n", status, "smaps_rollup: the Rss field is not a count of kB"},
  };
  for (const Case& c : cases) {
    const auto r = memory::parse_totals(c.rollup, c.status);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MemoryReportReaders, StackPointerOfABlockedTaskOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> sp;
  };
  // The kernel writes the call number, six arguments, the stack pointer and the program counter,
  // so the pointer is the eighth field. A task blocked outside a system call gives -1 and then
  // only the last two, so the pointer is second. A running task has none, and a malformed field
  // gives none either.
  const Case cases[] = {
      {"202 0x7fd45f 0x80 0x0 0x0 0x0 0x0 0x7fd4a1b2c3d0 0x7fd4556a3f16\n", 0x7fd4a1b2c3d0},
      {"-1 0x7ffd1000 0x401000\n", 0x7ffd1000},
      {"running\n", std::nullopt},
      {"", std::nullopt},
      {"202 0x1 0x2 0x3 0x4 0x5 0x6 zz 0x9", std::nullopt},
      {"202 0x1 0x2 0x3 0x4 0x5 0x6 0x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(memory::parse_syscall_stack_pointer(c.text), c.sp) << c.text;
}

struct FakeProc : ::testing::Test {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("corvina-memory-report-" + std::to_string(::getpid()));
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "task" / "4242");
    write("smaps_rollup", "Rss: 100 kB\nAnonymous: 60 kB\n");
    write("status", "RssFile: 40 kB\nRssShmem: 0 kB\n");
    write("stat", "4242 (corvina) S 1 4242\n");
    write("smaps", "1000-9000 rw-p 00000000 00:00 0 [stack]\nRss: 12 kB\nAnonymous: 12 kB\n");
    write("task/4242/comm", "corvina\n");
    write("task/4242/syscall", "7 0x1 0x2 0x3 0x4 0x5 0x6 0x2000 0x9\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // reader opens the file.
  void write(const std::string& name, std::string_view text) { std::ofstream(dir / name) << text; }
};

TEST_F(FakeProc, ReadsTheFilesOfAnotherProcess) {
  const auto v = memory::read_process(dir);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->totals.rss, 100 * kKiB);
  ASSERT_EQ(v->tasks.size(), 1u);
  EXPECT_EQ(v->tasks[0].name, "corvina");
  EXPECT_TRUE(v->tasks[0].main);
  EXPECT_EQ(v->tasks[0].stack_pointer, 0x2000u);
}

TEST_F(FakeProc, AMissingEntryIsAClearError) {
  for (const char* name : {"smaps_rollup", "status", "smaps", "stat"}) {
    // Puts back the entry removed in the round before, so that just one is missing each time.
    SetUp();
    std::filesystem::remove(dir / name);
    const auto v = memory::read_process(dir);
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error(), "could not read " + (dir / name).string() + ": it does not open");
  }
  SetUp();
  std::filesystem::remove_all(dir / "task");
  const auto v = memory::read_process(dir);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "could not read " + (dir / "task").string() + ": it does not open");
}

// The real process: a blocked thread named like a rasteriser has its stack
// placed, and the split adds up.
TEST(MemoryReportProcess, ThisProcessAddsUp) {
  std::promise<void> go;
  std::promise<void> started;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "llvmpipe-0");
    // One write per 4096 bytes makes the pages resident, which the 64 KiB lower bound below relies
    // on. Volatile keeps the writes from being optimised away.
    volatile char touched[64 * 1024];
    for (std::size_t i = 0; i < sizeof touched; i += 4096) touched[i] = 1;
    started.set_value();
    go.get_future().wait();
  });
  started.get_future().wait();
  // The promise is set just before the thread blocks, so it does not prove that the thread is
  // waiting yet. Read while still running, the thread would give no stack pointer and its stack
  // would not be placed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
  const memory::Owner declared[] = {{"font atlas", 1234}};
  const auto r = memory::report_process(declared);
  // Release and join come before the first ASSERT, which returns from the test on failure:
  // destroying a thread that is still joinable ends the process.
  go.set_value();
  t.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sum(*r), std::int64_t(r->totals.rss));
  EXPECT_EQ(owner(*r, "font atlas"), 1234u);
  EXPECT_GE(r->threads, 2u);
  EXPECT_GE(r->driver_threads, 1u);
  EXPECT_GE(owner(*r, "GL driver and library thread stacks"), 64 * kKiB);
  EXPECT_GT(owner(*r, "our thread stacks"), 0u);
  EXPECT_GT(owner(*r, "mapped files"), 0u);
  EXPECT_GE(r->totals.rss, r->totals.anonymous);
}

}  // namespace
