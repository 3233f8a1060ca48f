/*
 * Drives a MidiInputController against a fake MIDI world and a hand-moved clock, and checks when
 * its worker lists, connects, loses and regains a port. Tests change the world's ports, errors and
 * gates under its mutex, move time through the fixture, and see what the worker did after poll().
 * The worker is a real thread, so expected events are awaited with eventually or poll_until, while
 * checks that nothing happened rely on the short pause in advance. Waits can be checked to the
 * millisecond because fake time stands still unless a test moves it.
 */
#include <gtest/gtest.h>

#include "actor_fakes.hpp"
#include "input/midi_lifecycle.hpp"

namespace corvina::app {
namespace {

using namespace testing;

// Member order matters: the world's initializer reads clock, so clock comes first, and controller
// comes last so that it is destroyed before the fixture lets go of the world and the clock.
struct MidiFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MidiWorld> world = [this] {
    auto w = std::make_shared<MidiWorld>();
    w->clock = clock;
    return w;
  }();
  std::unique_ptr<MidiInputController> controller;

  // Kept apart from construction so that a test can first set the ports, errors or gates that the
  // worker's first listing will meet.
  void start(std::optional<std::string> wanted) {
    controller = std::make_unique<MidiInputController>(wanted, std::make_shared<FakeMidiFactory>(world), clock);
  }
  // Advances fake time, lets the worker look at the clock, and waits until it
  // has parked again (its snapshot stops moving).
  void advance(Duration d) {
    // The clock moves before the wake-up; a worker woken first could read the old time and park
    // again.
    clock->advance(d);
    controller->wake_worker();
    // This is real time, not fake time: it gives the worker a chance to act before a test checks
    // that it did not.
    std::this_thread::sleep_for(15ms);
  }
  // Polls before every look and drops poll's answer, so a test that needs to see a change reported
  // calls poll itself.
  bool poll_until(const std::function<bool()>& ready) {
    return eventually([&] {
      controller->poll();
      return ready();
    });
  }
};

TEST(MidiLifecycleTest, AbsentPortIsRetriedOnTheBackoffLadder) {
  MidiFixture f;
  f.start("keys");
  // The first attempt must be on record before time moves, or the first wait would be measured
  // from a later moment.
  ASSERT_TRUE(eventually([&] { return f.world->connects() == 1; }));
  // Never connected, so nothing was interrupted: still connecting, and why.
  ASSERT_TRUE(f.poll_until([&] { return f.controller->status().detail.has_value(); }));
  EXPECT_EQ(f.controller->status(), MidiLifecycleStatus::connecting("keys", "selected MIDI device is unavailable: keys"));

  // The wait doubles from 250 ms and stops at 8 s; the repeated last entry checks the cap.
  const std::vector<Duration> ladder = {250ms, 500ms, 1s, 2s, 4s, 8s, 8s};
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    // Before wait i ends there have been i + 1 attempts. For i = 2 the clock stands at 250 + 500 +
    // 999 = 1749 ms with three attempts made, and the fourth comes at 1750 ms.
    f.advance(ladder[i] - 1ms);
    EXPECT_EQ(f.world->connects(), i + 1) << "no attempt before " << i << " on the ladder";
    f.advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.world->connects() == i + 2; })) << "attempt " << i + 2;
  }
  // The worker is still running, so its records are read under the mutex. Fake time makes the gaps
  // exact, and no tolerance is needed.
  std::lock_guard lock(f.world->mutex);
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    EXPECT_EQ(f.world->connect_times[i + 1] - f.world->connect_times[i], ladder[i]) << "wait " << i;
  }
}

TEST(MidiLifecycleTest, RescanMakesTheNextAttemptAtOnce) {
  MidiFixture f;
  f.start("midi:keys");
  ASSERT_TRUE(eventually([&] { return f.world->connects() == 1; }));
  {
    std::lock_guard lock(f.world->mutex);
    f.world->ports = {{"midi:keys", "keys 20:0"}};
  }
  // The clock is never moved in this test, so the 250 ms wait after the failed attempt cannot run
  // out; the connection has to come from this call.
  f.controller->refresh();
  ASSERT_TRUE(f.poll_until([&] { return f.controller->status().tag == MidiLifecycleStatus::Tag::Connected; }));
  EXPECT_EQ(f.controller->status().text, "keys 20:0");
  EXPECT_EQ(f.controller->connected(), "midi:keys");
  EXPECT_EQ(f.controller->ports(), (MidiPortList{{"midi:keys", "keys 20:0"}}));
}

// However the port goes, within one listing period the loss is seen once,
// what the old connection left in the ring is dropped, the window is told
// why, and the port is connected again by name 250 ms later.
TEST(MidiLifecycleTest, LostPortIsReportedAndReconnectedByName) {
  struct Case {
    const char* name;
    std::function<void(MidiFixture&)> unplug_and_replug;
    // Fake time until the loss can be noticed: 2 s where the next listing has to show it, zero
    // where the sequencer announces it.
    Duration until_seen;
    std::string back_as;
  } cases[] = {
      {"gone from the listing",
       [](MidiFixture& f) {
         std::lock_guard lock(f.world->mutex);
         f.world->ports.clear();
       },
       2s, "keys 24:0"},
      {"back at another address before the next listing",
       [](MidiFixture& f) {
         // The label midi:keys is still listed, so the changed address in the name is the one sign
         // that the connected port went away.
         std::lock_guard lock(f.world->mutex);
         f.world->ports = {{"midi:keys", "keys 24:0"}};
       },
       2s, "keys 24:0"},
      // The listing before and after shows the same port at the same address.
      {"announced gone by the sequencer", [](MidiFixture& f) { f.world->announce_gone(); }, 0s, "keys 20:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MidiFixture f;
    {
      std::lock_guard lock(f.world->mutex);
      f.world->ports = {{"midi:keys", "keys 20:0"}};
    }
    f.start("midi:keys");
    ASSERT_TRUE(f.poll_until([&] { return f.controller->connected().has_value(); }));
    const std::uint32_t connected_generation = f.controller->generation();

    // Two unread note-on messages make the later check for zero pending mean something; an unused
    // ring would be empty anyway.
    f.world->play({0x90, 60, 100});
    f.world->play({0x90, 62, 100});
    EXPECT_EQ(f.controller->shared_handles().ring->pending(), 2u);
    c.unplug_and_replug(f);
    if (c.until_seen > 0s) {
      f.advance(c.until_seen - 1ms);
      EXPECT_FALSE(f.controller->poll()) << "seen before the listing";
      f.advance(1ms);
    }
    // The loss is reported by a single poll, so the flag keeps that answer, and the short circuit
    // stops further polls once it is set. With poll_until the answer would be lost.
    bool lost = false;
    ASSERT_TRUE(eventually([&] {
      lost = lost || f.controller->poll();
      return lost;
    }));
    EXPECT_EQ(f.controller->status(),
              MidiLifecycleStatus::interrupted("keys 20:0", "MIDI device disconnected: keys 20:0; reconnecting"));
    EXPECT_FALSE(f.controller->connected());
    EXPECT_EQ(f.controller->shared_handles().ring->pending(), 0u) << "pending slots are discarded";
    EXPECT_GT(f.controller->generation(), connected_generation);
    EXPECT_FALSE(f.controller->poll()) << "the loss is reported once";
    {
      std::lock_guard lock(f.world->mutex);
      EXPECT_EQ(f.world->disconnects, 1u) << "the dead connection is closed";
      // The port is listed again before the retry is due, so the first retry must succeed. The
      // selector still matches although the address may have moved from 20:0 to 24:0.
      f.world->ports = {{"midi:keys", c.back_as}};
    }

    const std::size_t before = f.world->connects();
    f.advance(249ms);
    EXPECT_EQ(f.world->connects(), before);
    f.advance(1ms);
    ASSERT_TRUE(f.poll_until([&] { return f.controller->connected().has_value(); }));
    EXPECT_EQ(f.controller->status(), MidiLifecycleStatus::connected(c.back_as));
    std::lock_guard lock(f.world->mutex);
    // Messages count when they carry the current generation, so the number given to the new
    // connection must equal the controller's own.
    EXPECT_EQ(f.world->connect_generations.back(), f.controller->generation()) << "the new connection's stamps count";
  }
}

// A sequencer that cannot be listed is a warning only for a connection it
// took away; otherwise it is the detail of the idle or connecting state, and
// a later listing that works clears it.
TEST(MidiLifecycleTest, AnUnlistableSequencerInterruptsOnlyAConnection) {
  const std::string no_sequencer = "could not enumerate MIDI devices: No such file or directory";
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    bool connect_first;
    // The status while listing fails; the next field is the status once a listing works again and
    // any retry has been made.
    MidiLifecycleStatus shown;
    MidiLifecycleStatus after;
  } cases[] = {
      {"no port wanted", std::nullopt, false, MidiLifecycleStatus::idle(no_sequencer), MidiLifecycleStatus::idle()},
      {"wanted, never connected", "midi:keys", false, MidiLifecycleStatus::connecting("midi:keys", no_sequencer),
       MidiLifecycleStatus::connected("keys 20:0")},
      {"connected", "midi:keys", true, MidiLifecycleStatus::interrupted("keys 20:0", no_sequencer),
       MidiLifecycleStatus::connected("keys 20:0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MidiFixture f;
    {
      std::lock_guard lock(f.world->mutex);
      f.world->ports = {{"midi:keys", "keys 20:0"}};
      // Without a prior connection the error must be in place before the start, or the first
      // listing would succeed and the worker could connect.
      if (!c.connect_first) f.world->listing_error = no_sequencer;
    }
    f.start(c.wanted);
    if (c.connect_first) {
      ASSERT_TRUE(f.poll_until([&] { return f.controller->connected().has_value(); }));
      std::lock_guard lock(f.world->mutex);
      f.world->listing_error = no_sequencer;
    }
    // A standing connection meets the error at the next periodic listing, 2 s on; the other cases
    // met it in their first listing.
    if (c.connect_first) f.advance(2s);
    ASSERT_TRUE(f.poll_until([&] { return f.controller->status() == c.shown; }));
    {
      std::lock_guard lock(f.world->mutex);
      f.world->listing_error.reset();
    }
    f.controller->refresh();
    // Each try also moves time by 250 ms, so a backoff wait left over from the failed listings
    // runs out too.
    ASSERT_TRUE(f.poll_until([&] {
      f.advance(250ms);
      return f.controller->status() == c.after;
    }));
  }
}

TEST(MidiLifecycleTest, WithNoPortWantedItListsEveryTwoSecondsAndNeverConnects) {
  MidiFixture f;
  f.start(std::nullopt);
  ASSERT_TRUE(eventually([&] { return f.world->listings >= 1; }));
  f.advance(1999ms);
  EXPECT_EQ(f.world->listings, 1u);
  f.advance(1ms);
  ASSERT_TRUE(eventually([&] { return f.world->listings == 2; }));
  f.controller->poll();
  EXPECT_EQ(f.controller->status().tag, MidiLifecycleStatus::Tag::Idle);
  EXPECT_EQ(f.world->connects(), 0u);
  EXPECT_GE(f.controller->operations(), 2u);
}

TEST(MidiLifecycleTest, PortChangeAnswersWhetherMidiSourcesMustBeReleased) {
  MidiFixture f;
  {
    std::lock_guard lock(f.world->mutex);
    f.world->ports = {{"midi:a", "a 20:0"}, {"midi:b", "b 21:0"}};
  }
  f.start(std::nullopt);
  EXPECT_FALSE(f.controller->set_preferred_port(std::nullopt)) << "nothing played, nothing connected";
  // Writing the activity value stands for a played note. The next port change answers true because
  // of it and resets it to 0, which is why the change to midi:a below answers false.
  f.controller->midi_activity() = 1;
  EXPECT_TRUE(f.controller->set_preferred_port(std::nullopt)) << "a note was played";
  EXPECT_EQ(f.controller->midi_activity(), 0);

  EXPECT_FALSE(f.controller->set_preferred_port("midi:a"));
  // No poll has run since the change, so the call itself must have set this status.
  EXPECT_EQ(f.controller->status(), MidiLifecycleStatus::connecting("midi:a"));
  ASSERT_TRUE(f.poll_until([&] { return f.controller->connected() == "midi:a"; }));
  const std::uint32_t before = f.controller->generation();
  // True without any new note, because a live connection is being dropped.
  EXPECT_TRUE(f.controller->set_preferred_port("midi:b"));
  EXPECT_GT(f.controller->generation(), before) << "what the old connection left in the ring is stale";
  ASSERT_TRUE(f.poll_until([&] { return f.controller->connected() == "midi:b"; }));
  std::lock_guard lock(f.world->mutex);
  EXPECT_EQ(f.world->disconnects, 1u);
}

TEST(MidiLifecycleTest, PortChangeDuringAConnectClosesThatConnectionAtOnce) {
  MidiFixture f;
  auto hold = std::make_shared<Gate>();
  {
    std::lock_guard lock(f.world->mutex);
    f.world->ports = {{"midi:a", "a 20:0"}, {"midi:b", "b 21:0"}};
    // The gate holds the worker inside its connect to a, so the port can change while that connect
    // is unfinished.
    f.world->hold_connect = hold;
  }
  f.start("midi:a");
  ASSERT_TRUE(eventually([&] { return f.world->connects() == 1; }));
  {
    std::lock_guard lock(f.world->mutex);
    // Removed from the world but not opened: the first connect keeps waiting on it, while the
    // later connect to b meets no gate.
    f.world->hold_connect.reset();
  }
  f.controller->set_preferred_port("midi:b");
  hold->open();
  ASSERT_TRUE(f.poll_until([&] { return f.controller->connected() == "midi:b"; }));
  std::lock_guard lock(f.world->mutex);
  EXPECT_EQ(f.world->disconnects, 1u) << "the connection to a was closed";
  ASSERT_EQ(f.world->connect_times.size(), 2u);
  // Fake time stands still here, so an attempt that had to wait for the backoff would never have
  // come.
  EXPECT_EQ(f.world->connect_times[1], f.world->connect_times[0]) << "the new selector is tried at once";
}

TEST(MidiLifecycleTest, SnapshotOfAnOlderRequestUpdatesPortsOnly) {
  MidiFixture f;
  {
    std::lock_guard lock(f.world->mutex);
    f.world->ports = {{"midi:a", "a 20:0"}};
  }
  f.start(std::nullopt);
  ASSERT_TRUE(eventually([&] { return f.world->listings == 1; }));
  auto hold = std::make_shared<Gate>();
  {
    std::lock_guard lock(f.world->mutex);
    // Set after the first listing, so the periodic one at 2 s is the one that gets stuck.
    f.world->hold_listing = hold;
  }
  f.advance(2s);
  ASSERT_TRUE(eventually([&] { return f.world->listings == 2; }));
  // The worker sits in its listing, still serving the old request.
  f.controller->set_preferred_port("midi:zzz");
  // What poll can find here was made for the request without a port. Its port list may be used,
  // but its idle status must not replace the connecting status just set.
  f.controller->poll();
  EXPECT_EQ(f.controller->ports(), (MidiPortList{{"midi:a", "a 20:0"}}));
  EXPECT_TRUE(f.controller->busy());
  EXPECT_EQ(f.controller->status(), MidiLifecycleStatus::connecting("midi:zzz"));
  // Without this the worker would stay blocked in its listing as the test ends.
  hold->open();
}

TEST(MidiLifecycleTest, StopDuringAListingClosesTheConnectionAfterIt) {
  MidiFixture f;
  {
    std::lock_guard lock(f.world->mutex);
    f.world->ports = {{"midi:a", "a 20:0"}};
  }
  f.start("midi:a");
  ASSERT_TRUE(f.poll_until([&] { return f.controller->connected().has_value(); }));
  auto hold = std::make_shared<Gate>();
  {
    std::lock_guard lock(f.world->mutex);
    f.world->hold_listing = hold;
  }
  const std::size_t listings = f.world->listings;
  f.advance(2s);
  ASSERT_TRUE(eventually([&] { return f.world->listings == listings + 1; }));
  // stop() is called while the listing is held, so another thread has to open the gate; the 50 ms
  // let stop() begin first.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    hold->open();
  });
  f.controller->stop();
  opener.join();
  std::lock_guard lock(f.world->mutex);
  // Checked without waiting: the connection must already be closed, once, when stop() returns.
  EXPECT_FALSE(f.world->connected);
  EXPECT_EQ(f.world->disconnects, 1u);
}

}  // namespace
}  // namespace corvina::app
