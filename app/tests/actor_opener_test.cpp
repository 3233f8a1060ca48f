/*
 * Checks that audio outputs are opened and devices listed away from the calling thread. Each test
 * spawns an opener or a scan over a fake, polls it from the test thread and then inspects the
 * result. Where a pending state must be seen, a gate holds the fake back until the test opens it,
 * so the order does not hang on timing. The opener tests also follow who releases an output, and
 * on which thread, when it is retired or its opener is dropped.
 */
#include <gtest/gtest.h>

#include "actor_fakes.hpp"
#include "input/opener.hpp"
#include "input/scanner.hpp"

namespace corvina::app {
namespace {

using namespace testing;

OpenResult poll_until_done(AudioOutputOpener& opener) {
  // Seeded with an error, so a poll that stays pending until the wait gives up fails the caller's
  // has_value check.
  OpenResult out = std::unexpected(OutputError::engine("never finished"));
  eventually([&] {
    auto polled = opener.poll();
    if (std::holds_alternative<AudioOutputOpener::Pending>(polled)) return false;
    out = std::move(std::get<OpenResult>(polled));
    return true;
  });
  return out;
}

TEST(AudioOutputOpenerTest, PendingUntilTheStarterReturns) {
  auto starter = std::make_shared<FakeStarter>();
  auto gate = std::make_shared<Gate>();
  starter->script({std::nullopt, gate});
  auto opener = AudioOutputOpener::spawn(7, OpenRequest{}, starter, {});
  ASSERT_TRUE(opener.has_value());
  EXPECT_EQ(opener->attempt(), 7u);
  // The gate opens only on the next line, from this same thread, so a poll that waited for the
  // starter would hang here.
  EXPECT_TRUE(std::holds_alternative<AudioOutputOpener::Pending>(opener->poll()));
  gate->open();
  OpenResult result = poll_until_done(*opener);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)->info().device_name, "fake:0");
}

TEST(AudioOutputOpenerTest, PanickingStarterIsReportedByPollAndByFinish) {
  for (bool at_shutdown : {false, true}) {
    auto starter = std::make_shared<FakeStarter>();
    starter->script({std::nullopt, nullptr, true});
    auto opener = AudioOutputOpener::spawn(1, OpenRequest{}, starter, {});
    ASSERT_TRUE(opener.has_value());
    // Both ways of collecting the result must turn the panic into an error; only the shutdown text
    // tells them apart.
    OpenResult result = at_shutdown ? opener->finish() : poll_until_done(*opener);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), at_shutdown ? "audio device error: audio output opener panicked during shutdown"
                                                    : "audio device error: audio output opener panicked");
  }
}

// A starter that looks at the retired outputs when it is called.
class CheckingStarter final : public OutputStarter {
 public:
  std::shared_ptr<OutputRecord> retired;
  std::atomic<bool> retired_was_stopped{false};
  OpenResult start(const OpenRequest&) override {
    // Sampled inside the call, because a look after the open has finished could not show which
    // came first.
    retired_was_stopped = retired->stopped.load();
    return std::make_unique<FakeOutput>(std::make_shared<OutputRecord>(), fake_info("new"));
  }
};

TEST(AudioOutputOpenerTest, RetiredOutputsAreReleasedBeforeTheNewStart) {
  auto starter = std::make_shared<CheckingStarter>();
  starter->retired = std::make_shared<OutputRecord>();
  std::vector<OutputPtr> retired;
  retired.push_back(std::make_unique<FakeOutput>(starter->retired, fake_info("old")));
  auto opener = AudioOutputOpener::spawn(1, OpenRequest{}, starter, std::move(retired));
  ASSERT_TRUE(opener.has_value());
  ASSERT_TRUE(poll_until_done(*opener).has_value());
  EXPECT_TRUE(starter->retired_was_stopped);
  EXPECT_NE(starter->retired->stopped_on, std::this_thread::get_id());
}

TEST(AudioOutputOpenerTest, AbandonedOpenerReleasesItsOutputOffTheCallerThread) {
  // The first pass drops the opener while the starter is held at the gate, the second after the
  // starter has returned.
  for (bool late : {false, true}) {
    auto starter = std::make_shared<FakeStarter>();
    auto gate = std::make_shared<Gate>();
    if (!late) starter->script({std::nullopt, gate});
    {
      auto opener = AudioOutputOpener::spawn(1, OpenRequest{}, starter, {});
      ASSERT_TRUE(opener.has_value());
      // late: the result is already posted when the opener is dropped.
      if (late) {
        ASSERT_TRUE(eventually([&] { return starter->starts() == 1; }));
        // The start count can rise before the result is posted, so this pause gives the posting
        // time to happen.
        std::this_thread::sleep_for(20ms);
      }
    }
    gate->open();
    // The count is tested first, so output 0 is not asked for before a start has been made.
    ASSERT_TRUE(eventually([&] { return starter->starts() == 1 && starter->output(0)->stopped.load(); }));
    EXPECT_NE(starter->output(0)->stopped_on, std::this_thread::get_id()) << (late ? "late" : "in flight");
  }
}

TEST(DeviceScanTest, PollGivesTheListOnceTheThreadEnded) {
  auto lister = std::make_shared<FakeLister>();
  auto gate = std::make_shared<Gate>();
  lister->hold(gate);
  auto scan = DeviceScan::spawn(3, lister);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->generation(), 3u);
  EXPECT_TRUE(std::holds_alternative<DeviceScan::Pending>(scan->poll()));
  gate->open();
  ScanResult result = std::unexpected(AudioOutputError::device("none"));
  ASSERT_TRUE(eventually([&] {
    auto polled = scan->poll();
    if (std::holds_alternative<DeviceScan::Pending>(polled)) return false;
    result = std::get<ScanResult>(std::move(polled));
    return true;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 2u);
}

}  // namespace
}  // namespace corvina::app
