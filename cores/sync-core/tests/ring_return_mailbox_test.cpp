/*
 * Follows objects from a control end to an audio end and back, so that the audio thread never has
 * to free one. The control end stages an object in a single slot; the audio end takes it, uses it
 * and gives it back through a return ring, which the control end drains and frees. When the ring
 * cannot accept an object, the audio end parks it and must return it before taking another.
 * Counters in the tracked objects show leaks and frees on the wrong thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "sync/return_mailbox.hpp"

namespace s = corvina::sync;

namespace {

// Records on which thread each object was freed.
struct Tracked {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> freed_off_main{0};
  static inline std::thread::id main_thread;
  int id;
  explicit Tracked(int i) : id(i) { ++alive; }
  ~Tracked() {
    --alive;
    // Relies on SetUp having stored the test's own thread id before the first object dies.
    if (std::this_thread::get_id() != main_thread) ++freed_off_main;
  }
};

struct MailboxFixture : ::testing::Test {
  void SetUp() override {
    Tracked::alive = 0;
    Tracked::freed_off_main = 0;
    Tracked::main_thread = std::this_thread::get_id();
  }
  // Declared before the control end, which is initialised from it; members are built in
  // declaration order.
  std::shared_ptr<s::ReturnMailbox<Tracked>> shared = s::ReturnMailbox<Tracked>::create(8);
  s::ReturnMailboxControl<Tracked> control{shared};
};

// One use by the audio side, as a render call does it.
int audio_use(s::ReturnMailboxAudio<Tracked>& audio) {
  // A parked object goes back first; -1 tells this blocked state apart from 0, which means nothing
  // was staged.
  if (!audio.return_parked()) return -1;
  Tracked* taken = audio.take_staged();
  if (taken == nullptr) return 0;
  // Read before giving the object back, since the control end may free it from then on.
  const int id = taken->id;
  audio.give_back(taken);
  return id;
}

}  // namespace

TEST_F(MailboxFixture, StagedObjectIsUsedThenFreedOnTheControlSide) {
  s::ReturnMailboxAudio<Tracked> audio(shared);
  control.stage(std::make_unique<Tracked>(1));
  int used = 0;
  std::thread audio_thread([&] {
    corvina::testing::AudioPathCounter counter;
    used = audio_use(audio);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  });
  audio_thread.join();
  EXPECT_EQ(used, 1);
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(control.drain_and_drop(), 1u);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_EQ(Tracked::freed_off_main, 0);
}

TEST_F(MailboxFixture, RestagingFreesTheObjectNeverTaken) {
  control.stage(std::make_unique<Tracked>(1));
  control.stage(std::make_unique<Tracked>(2));
  // Staging the second object frees the first at once, as nobody had taken it.
  EXPECT_EQ(Tracked::alive, 1);
  s::ReturnMailboxAudio<Tracked> audio(shared);
  EXPECT_EQ(audio_use(audio), 2);
}

TEST_F(MailboxFixture, NinthUnreturnedObjectIsParkedAndBlocksNewStaging) {
  s::ReturnMailboxAudio<Tracked> audio(shared);
  // Eight uses without a drain fill all eight slots of the return ring, so the ninth object has
  // nowhere to go but the parking place.
  for (int i = 1; i <= 8; ++i) {
    control.stage(std::make_unique<Tracked>(i));
    ASSERT_EQ(audio_use(audio), i);
  }
  EXPECT_FALSE(control.parked());
  control.stage(std::make_unique<Tracked>(9));
  EXPECT_EQ(audio_use(audio), 9);
  EXPECT_TRUE(audio.holds_parked());
  EXPECT_TRUE(control.parked());

  control.stage(std::make_unique<Tracked>(10));
  EXPECT_EQ(audio_use(audio), -1) << "a parked object keeps the next one in the slot";
  EXPECT_TRUE(control.has_staged());

  // Only the eight objects in the ring are drained; the ninth is still parked with the audio end.
  EXPECT_EQ(control.drain_and_drop(), 8u);
  // This one call first moves object 9 into the emptied ring and then takes object 10, which is
  // why the next drain finds two.
  EXPECT_EQ(audio_use(audio), 10);
  EXPECT_FALSE(control.parked());
  EXPECT_EQ(control.drain_and_drop(), 2u);
  EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(MailboxFixture, BusyReturnRingParksTheObject) {
  s::ReturnMailboxAudio<Tracked> audio(shared);
  control.stage(std::make_unique<Tracked>(1));
  {
    // Holding the producer turn makes the return fail although the ring is empty, so parking also
    // covers a busy ring, not just a full one.
    s::SpscRing<Tracked*>::ProducerTurn busy(shared->returns());
    EXPECT_EQ(audio_use(audio), 1);
    EXPECT_TRUE(audio.holds_parked());
  }
  EXPECT_TRUE(audio.return_parked());
  EXPECT_FALSE(control.parked());
  EXPECT_EQ(control.drain_and_drop(), 1u);
}

TEST_F(MailboxFixture, NothingLeaksWhenEndsGoAway) {
  {
    s::ReturnMailboxAudio<Tracked> audio(shared);
    for (int i = 1; i <= 9; ++i) {
      control.stage(std::make_unique<Tracked>(i));
      audio_use(audio);
    }
    control.stage(std::make_unique<Tracked>(10));
    ASSERT_TRUE(audio.holds_parked());
  }  // the full ring cannot take the parked object: the end frees it
  // Of ten objects, eight wait in the ring and one is staged; the parked one went with the audio
  // end.
  EXPECT_EQ(Tracked::alive, 9);
  // Both the fixture's pointer and the control end have to let go before the mailbox frees what it
  // still holds.
  shared.reset();
  control = s::ReturnMailboxControl<Tracked>(nullptr);
  EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(MailboxFixture, ObjectsCrossThreadsAndAllComeBack) {
  constexpr int total = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> used{0};
  std::thread audio_thread([&, audio = s::ReturnMailboxAudio<Tracked>(shared)]() mutable {
    while (!done.load(std::memory_order_acquire)) {
      if (audio_use(audio) > 0) used.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
    while (!audio.return_parked()) std::this_thread::yield();
  });
  for (int i = 1; i <= total; ++i) {
    control.stage(std::make_unique<Tracked>(i));
    control.drain_and_drop();
    if (i % 16 == 0) std::this_thread::yield();
  }
  // Draining while waiting keeps room in the ring, so a parked object can go back and the last
  // staged one can be taken.
  while (control.has_staged()) {
    control.drain_and_drop();
    std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  audio_thread.join();
  control.drain_and_drop();
  // The exact count depends on scheduling, because restaging frees objects the audio thread never
  // got to.
  EXPECT_GT(used.load(), 0);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_EQ(Tracked::freed_off_main, 0);
}
