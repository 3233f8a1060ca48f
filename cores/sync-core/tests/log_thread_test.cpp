/*
 * Checks log filtering and style parsing, the record a NamedThread keeps of its body, the fatal
 * exit, and the counter of allocations and locks on a thread. The filter tests ask allows()
 * directly, so no log output is involved. Where a thread's results are compared, join() comes
 * first: it waits for the body and makes its plain writes visible to the test.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "corvina_testing/audio_path_counter.hpp"
#include "sync/fatal.hpp"
#include "sync/log.hpp"
#include "sync/thread.hpp"

namespace log = corvina::sync::log;
using corvina::sync::NamedThread;
using corvina::sync::ThreadEnd;

TEST(LogFilter, DefaultLetsWarningsThroughButOnlyEventLoopErrors) {
  auto f = log::Filter::default_filter();
  EXPECT_TRUE(f.allows("corvina::startup::storage", log::Level::Warn));
  EXPECT_TRUE(f.allows("corvina::startup::storage", log::Level::Error));
  EXPECT_FALSE(f.allows("corvina::startup::storage", log::Level::Info));
  EXPECT_FALSE(f.allows(log::kEventLoopTarget, log::Level::Warn));
  EXPECT_TRUE(f.allows(log::kEventLoopTarget, log::Level::Error));
}

TEST(LogFilter, DirectivesByModulePrefix) {
  struct Case {
    const char* directives;
    const char* target;
    log::Level level;
    bool allowed;
  };
  // A prefix matches whole modules, so corvina::startup does not cover corvina::startupx. A
  // module's directive replaces the global level whether it is stricter, as in
  // info,corvina::app=error, or looser. In the entry with bogus=loud, the spaces are ignored and
  // the unknown level is passed over, which leaves debug in force.
  const Case cases[] = {
      {"warn", "corvina::app", log::Level::Warn, true},
      {"warn", "corvina::app", log::Level::Info, false},
      {"corvina::startup=debug", "corvina::startup::storage", log::Level::Debug, true},
      {"corvina::startup=debug", "corvina::startupx", log::Level::Debug, false},
      {"corvina::startup=debug", "corvina::app", log::Level::Warn, false},  // global falls to error
      {"info,corvina::app=error", "corvina::app::runtime", log::Level::Warn, false},
      {"info,corvina::app=error", "corvina::audio", log::Level::Info, true},
      {"corvina=warn,corvina::app=trace", "corvina::app::x", log::Level::Trace, true},
      {" debug , bogus=loud ", "corvina::x", log::Level::Debug, true},
      {"off", "corvina::x", log::Level::Error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::Filter::parse(c.directives).allows(c.target, c.level), c.allowed)
        << c.directives << " / " << c.target;
  }
}

TEST(LogStyle, ParsesTheThreeForms) {
  EXPECT_EQ(log::parse_style("always"), log::Style::Always);
  EXPECT_EQ(log::parse_style("never"), log::Style::Never);
  EXPECT_EQ(log::parse_style("auto"), log::Style::Auto);
  EXPECT_EQ(log::parse_style(""), log::Style::Auto);
}

TEST(NamedThread, KeepsTheWholeNameAndRecordsTheEnd) {
  std::string seen_full, seen_kernel;
  // The body writes to locals of this test by reference, so it has to be joined before they are
  // read.
  auto thread = NamedThread::spawn("corvina performance actor", [&] {
    seen_full = corvina::sync::current_thread_name();
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen_kernel = buffer;
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen_full, "corvina performance actor");
  // The first 15 bytes of the name, as many as the kernel keeps beside the terminator.
  EXPECT_EQ(seen_kernel, "corvina perform");
  EXPECT_EQ(thread->end(), ThreadEnd::Returned);

  // An exception that left a std::thread body would terminate the process, so getting to the
  // checks below already shows that spawn caught it.
  auto failing = NamedThread::spawn("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing.has_value());
  failing->join();
  EXPECT_EQ(failing->end(), ThreadEnd::Exception);
  EXPECT_EQ(failing->failure(), "boom");
}

TEST(FatalDeathTest, PrintsTheTextAndAborts) {
  // The second text is a regular expression searched for in what the child process writes to
  // stderr; its dots match any character, a dot included.
  EXPECT_DEATH(corvina::sync::fatal("fraction > 0.0 && fraction < 1.0"), "fraction > 0.0 && fraction < 1.0");
}

TEST(AudioPathCounter, CountsAllocationsAndLocksOnThisThreadOnly) {
  std::mutex m;
  {
    corvina::testing::AudioPathCounter counter;
    EXPECT_TRUE(counter.clean());
    auto* p = new int(3);
    asm volatile("" : : "r"(p) : "memory");  // keep the pair from being elided
    delete p;
    { std::lock_guard lock(m); }
    auto counts = counter.counts();
    EXPECT_EQ(counts.allocations, 1u);
    EXPECT_EQ(counts.frees, 1u);
    // Not every build can count locks, so the number is compared only where the counter says that
    // it does.
    if (corvina::testing::AudioPathCounter::counts_locks()) {
      EXPECT_EQ(counts.locks, 1u);
    }
  }
  corvina::testing::AudioPathCounter counter;
  auto other = NamedThread::spawn("other", [] { delete new int(1); });
  // Spawning allocates here; the other thread's allocation is not ours.
  ASSERT_TRUE(other.has_value());
  other->join();
  // Started after the spawn, whose own allocations on this thread would otherwise be counted and
  // spoil the clean result.
  corvina::testing::AudioPathCounter quiet;
  int x = 0;
  for (int i = 0; i < 100; ++i) x += i;
  // Streaming x, which is 4950 by now, gives the loop's result a use.
  EXPECT_TRUE(quiet.clean()) << quiet.describe() << x;
}
