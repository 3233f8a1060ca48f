/*
 * Drives a SustainPedalWrapper over a recording inner instrument and compares the calls that come
 * out with those that went in. Tests built on Fixture play notes on the wrapper, mark the inner's
 * call count, act, and then read what was recorded after the mark. While the pedal is down,
 * note-offs are held back by key or by note identity, and lifting the pedal hands them over before
 * the pedal change itself. An inner that handles sustain on its own gets its pedal calls and
 * note-offs at once.
 */
#include "synth/instrument/sustain_pedal_wrapper.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/test_instrument.hpp"

namespace corvina::synth {
namespace {

using testing_support::Call;
using testing_support::Op;
using testing_support::TestInstrument;
using testing_support::TestInstrumentOptions;

struct Fixture {
  explicit Fixture(bool independent_notes = true) {
    TestInstrumentOptions options;
    options.independent_notes = independent_notes;
    auto owned = std::make_unique<TestInstrument>(48000.0f, options);
    // Taken before the move, because owned is null afterwards while the tests still need to read
    // the inner's recorded calls.
    inner = owned.get();
    wrapper = std::make_unique<SustainPedalWrapper>(std::move(owned));
  }
  // The calls the inner received after the setup, as (op, key or flag).
  std::vector<std::pair<Op, int>> calls_since(std::size_t from) const {
    std::vector<std::pair<Op, int>> out;
    for (std::size_t i = from; i < inner->calls().size(); ++i) {
      const Call& c = inner->calls()[i];
      int arg = c.key;
      // A pedal call carries no key, so its flag takes the second slot; a note event puts its kind
      // there, which is 1 for an identified note-off in the expectations below.
      if (c.op == Op::SetSustain) arg = c.flag ? 1 : 0;
      if (c.op == Op::NoteEvent) arg = static_cast<int>(c.event.kind);
      out.emplace_back(c.op, arg);
    }
    return out;
  }
  IdentifiedNote note(NoteIdentity id, std::uint8_t key, float velocity = 0.8f) const {
    IdentifiedNote n;
    n.identity = id;
    n.key = key;
    n.velocity = velocity;
    return n;
  }

  // Not owned: it points into the instrument handed to the wrapper and is valid only as long as
  // the wrapper keeps that instrument alive.
  TestInstrument* inner = nullptr;
  std::unique_ptr<SustainPedalWrapper> wrapper;
};

using Calls = std::vector<std::pair<Op, int>>;

TEST(SustainPedalWrapper, PedalUpDeliversKeyReleasesInKeyOrderThenThePedal) {
  Fixture f;
  f.wrapper->set_sustain(true);
  // Struck and released as 64, 60, 72 but expected as 60, 64, 72, so a wrapper that replayed
  // releases in arrival order would fail here.
  for (std::uint8_t key : {64, 60, 72}) f.wrapper->note_on(key, 0.0f, 0.8f);
  const std::size_t mark = f.inner->calls().size();
  for (std::uint8_t key : {64, 60, 72}) f.wrapper->note_off(key);
  EXPECT_TRUE(f.calls_since(mark).empty()) << "note-offs wait for the pedal";
  EXPECT_TRUE(f.wrapper->key_sounding(60));
  f.wrapper->set_sustain(false);
  // The releases come before the pedal change, so the inner still has its own pedal down when the
  // note-offs arrive.
  EXPECT_EQ(f.calls_since(mark),
            (Calls{{Op::NoteOff, 60}, {Op::NoteOff, 64}, {Op::NoteOff, 72}, {Op::SetSustain, 0}}));
  EXPECT_TRUE(f.wrapper->is_idle());
}

TEST(SustainPedalWrapper, RestruckKeyIsNotReleasedAtPedalUp) {
  Fixture f;
  f.wrapper->set_sustain(true);
  f.wrapper->note_on(60, 0.0f, 0.8f);
  f.wrapper->note_off(60);
  f.wrapper->note_off(60);  // repeated note-offs collapse into one flag
  // Striking the key again cancels its deferred release. Without that, lifting the pedal would cut
  // off a key the player is holding, which is why the last check wants key 60 still sounding.
  f.wrapper->note_on(60, 0.0f, 0.8f);
  const std::size_t mark = f.inner->calls().size();
  f.wrapper->set_sustain(false);
  EXPECT_EQ(f.calls_since(mark), (Calls{{Op::SetSustain, 0}}));
  EXPECT_TRUE(f.wrapper->key_sounding(60));
}

TEST(SustainPedalWrapper, VelocityZeroNoteOnIsANoteOff) {
  Fixture f;
  f.wrapper->note_on(60, 0.0f, 0.8f);
  std::size_t mark = f.inner->calls().size();
  // 0.003 is above zero as a float yet its velocity byte is 0, so the decision has to be made on
  // the byte and not by comparing the float with zero.
  f.wrapper->note_on(60, 0.0f, 0.003f);  // velocity byte 0
  EXPECT_EQ(f.calls_since(mark), (Calls{{Op::NoteOff, 60}})) << "reaches the inner as note_off, not note_on";

  f.wrapper->note_on(62, 0.0f, 0.8f);
  f.wrapper->set_sustain(true);
  mark = f.inner->calls().size();
  f.wrapper->note_on(62, 0.0f, 0.0f);
  EXPECT_TRUE(f.calls_since(mark).empty()) << "deferred like a note-off while the pedal is down";
  f.wrapper->set_sustain(false);
  EXPECT_EQ(f.calls_since(mark), (Calls{{Op::NoteOff, 62}, {Op::SetSustain, 0}}));
}

TEST(SustainPedalWrapper, KeysAboveTheRangePlayKey127) {
  Fixture f;
  f.wrapper->note_on(200, 0.0f, 0.8f);
  ASSERT_FALSE(f.inner->calls().empty());
  EXPECT_EQ(f.inner->calls().back().key, 127);
  // Both 200 and 255 are clamped to 127, so this note-off ends the note that was started as 200.
  // If the note-on alone were clamped, the wrapper would not be idle below.
  f.wrapper->note_off(255);
  EXPECT_EQ(f.inner->calls().back().key, 127);
  EXPECT_TRUE(f.wrapper->is_idle());
}

TEST(SustainPedalWrapper, RepeatedPedalStateIsNotForwarded) {
  Fixture f;
  f.wrapper->set_sustain(true);
  f.wrapper->set_sustain(true);
  f.wrapper->set_sustain(false);
  f.wrapper->set_sustain(false);
  // Four pedal calls give two forwarded ones. The first set_sustain(true) does go through, which
  // shows that a new wrapper starts with the pedal up.
  EXPECT_EQ(f.calls_since(0), (Calls{{Op::SetSustain, 1}, {Op::SetSustain, 0}}));
}

TEST(SustainPedalWrapper, BulkOperationsDropDeferredReleasesAndLiftThePedal) {
  // Each bulk operation gets a fresh fixture holding one deferred key release (60) and one
  // deferred identity release (5), so both kinds of pending state must be cleared.
  for (Op op : {Op::ReleaseAll, Op::SilenceAll, Op::Reset}) {
    Fixture f;
    f.wrapper->set_sustain(true);
    f.wrapper->note_on(60, 0.0f, 0.8f);
    f.wrapper->note_off(60);
    ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(5, 64))));
    ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_off(5)));
    if (op == Op::ReleaseAll) f.wrapper->release_all();
    if (op == Op::SilenceAll) f.wrapper->silence_all();
    if (op == Op::Reset) f.wrapper->reset();
    EXPECT_FALSE(f.wrapper->pedal_down());
    EXPECT_EQ(f.wrapper->pending_identity_count(), 0u);
    // Marked after the bulk operation, so calls it made to the inner itself do not count against
    // the empty list below.
    const std::size_t mark = f.inner->calls().size();
    f.wrapper->set_sustain(false);
    EXPECT_TRUE(f.calls_since(mark).empty()) << "the pedal is already up; nothing deferred is delivered";
  }
}

TEST(SustainPedalWrapper, IdentifiedNoteOffsWaitForThePedal) {
  Fixture f;
  ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(11, 60))));
  ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(12, 62))));
  f.wrapper->set_sustain(true);
  const std::size_t mark = f.inner->calls().size();
  EXPECT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_off(12)));
  EXPECT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_off(12))) << "already pending";
  EXPECT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(11, 60, 0.0f))))
      << "a velocity-0 identified note-on is deferred like a note-off";
  // Deferring needs a voice that holds the identity, so an unknown one is refused and leaves the
  // count at two: 12 and 11.
  EXPECT_FALSE(f.wrapper->note_event(InstrumentNoteEvent::note_off(99))) << "no voice carries 99";
  EXPECT_EQ(f.wrapper->pending_identity_count(), 2u);
  EXPECT_TRUE(f.calls_since(mark).empty());
  EXPECT_TRUE(f.wrapper->holds_note(12));

  // A hold event is never deferred.
  EXPECT_FALSE(f.wrapper->note_event(InstrumentNoteEvent::note_off_with_hold(true, 1, 11)));
  // The false result above is no sign of a dropped event: the hold event did reach the inner,
  // adding one call while the pedal was still down.
  EXPECT_EQ(f.calls_since(mark).size(), 1u);

  f.wrapper->set_sustain(false);
  // Starts one past the mark to skip the hold event, which leaves the two deferred note-offs and
  // the pedal change.
  auto after = f.calls_since(mark + 1);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], std::make_pair(Op::NoteEvent, 1));
  EXPECT_EQ(after[1], std::make_pair(Op::NoteEvent, 1));
  EXPECT_EQ(after[2], std::make_pair(Op::SetSustain, 0));
  EXPECT_EQ(f.inner->calls()[mark + 1].event.identity, 12u) << "slot order: 12 was deferred first";
  EXPECT_EQ(f.inner->calls()[mark + 2].event.identity, 11u);
  EXPECT_TRUE(f.wrapper->is_idle());
}

TEST(SustainPedalWrapper, RestruckIdentityLeavesThePendingTable) {
  Fixture f;
  ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(3, 60))));
  f.wrapper->set_sustain(true);
  ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_off(3)));
  // The new note-on for identity 3 withdraws its pending note-off, so the entry is gone before the
  // pedal is lifted.
  ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(3, 60))));
  EXPECT_EQ(f.wrapper->pending_identity_count(), 0u);
}

TEST(SustainPedalWrapper, PendingTableRefusesThe65thHeldNoteAndPurgesEndedOnes) {
  Fixture f;
  // One note more than the table's 64 entries, each on its own key, so that the last note-off
  // meets a full table.
  for (NoteIdentity id = 1; id <= 65; ++id) {
    ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(id, static_cast<std::uint8_t>(id)))));
  }
  f.wrapper->set_sustain(true);
  for (NoteIdentity id = 1; id <= 64; ++id) ASSERT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_off(id)));
  EXPECT_FALSE(f.wrapper->note_event(InstrumentNoteEvent::note_off(65))) << "all 64 entries still held";

  // Once the inner lets a note go, its entry is purged to make room.
  f.inner->note_event(InstrumentNoteEvent::note_off(7));
  // Note 7 was ended on the inner directly, behind the wrapper's back. The full table drops that
  // entry and takes 65, so the count stays at 64.
  EXPECT_TRUE(f.wrapper->note_event(InstrumentNoteEvent::note_off(65)));
  EXPECT_EQ(f.wrapper->pending_identity_count(), 64u);
}

TEST(SustainPedalWrapper, IdentifiedNoteOffIsRefusedWithoutIndependentNotes) {
  Fixture f(/*independent_notes=*/false);
  f.wrapper->set_sustain(true);
  // Without independent notes the event is refused outright, even with the pedal down, and takes
  // up no entry.
  EXPECT_FALSE(f.wrapper->note_event(InstrumentNoteEvent::note_off(1)));
  EXPECT_EQ(f.wrapper->pending_identity_count(), 0u);
}

// An inner that implements the pedal itself.
class PedalInstrument final : public Instrument {
 public:
  std::vector<std::pair<Op, int>> calls;
  bool handles_sustain() const override { return true; }
  void note_on(std::uint8_t key, float, float velocity) override {
    // A note-on whose velocity byte is 0 is recorded 1000 higher. Had the wrapper passed
    // note_on(61) with velocity 0 along as it was, the list would show 1061 and not a NoteOff for
    // 61.
    calls.emplace_back(Op::NoteOn, key + (velocity_byte(velocity) == 0 ? 1000 : 0));
  }
  void note_off(std::uint8_t key) override { calls.emplace_back(Op::NoteOff, key); }
  void set_sustain(bool down) override { calls.emplace_back(Op::SetSustain, down ? 1 : 0); }
  bool note_event(const InstrumentNoteEvent& e) override {
    calls.emplace_back(Op::NoteEvent, static_cast<int>(e.kind));
    return true;
  }
  void release_all() override { calls.emplace_back(Op::ReleaseAll, 0); }
  void silence_all() override { calls.emplace_back(Op::SilenceAll, 0); }
  void apply_settings(const InstrumentSettings&) override { calls.emplace_back(Op::ApplySettings, 0); }
  void render(std::span<float>, std::span<float>) override { calls.emplace_back(Op::Render, 0); }
  bool is_idle() const override { return true; }
  std::uint64_t active_voice_count() const override { return 0; }
  bool key_sounding(std::uint8_t) const override { return false; }
  void reset() override { calls.emplace_back(Op::Reset, 0); }
};

TEST(SustainPedalWrapper, InnerThatHandlesSustainGetsEverythingUnchanged) {
  auto owned = std::make_unique<PedalInstrument>();
  PedalInstrument* inner = owned.get();
  SustainPedalWrapper wrapper(std::move(owned));
  EXPECT_TRUE(wrapper.handles_sustain());
  wrapper.set_sustain(true);
  // Forwarded although the state is the same: for this inner the wrapper does not filter repeated
  // pedal calls as it does for the others.
  wrapper.set_sustain(true);
  wrapper.note_on(60, 0.0f, 0.8f);
  wrapper.note_off(60);
  // Velocity 0 is still turned into a note_off here, even though nothing is deferred for this
  // inner.
  wrapper.note_on(61, 0.0f, 0.0f);
  EXPECT_TRUE(wrapper.note_event(InstrumentNoteEvent::note_off(4)));
  wrapper.set_sustain(false);
  EXPECT_EQ(inner->calls, (Calls{{Op::SetSustain, 1},
                                 {Op::SetSustain, 1},
                                 {Op::NoteOn, 60},
                                 {Op::NoteOff, 60},
                                 {Op::NoteOff, 61},
                                 {Op::NoteEvent, 1},
                                 {Op::SetSustain, 0}}));
  EXPECT_FALSE(wrapper.pedal_down());
}

TEST(SustainPedalWrapper, PedalWorkDoesNotAllocate) {
  Fixture f;
  // More identities than the pending table's 64 entries, so the note-offs below also put a full
  // table under the allocation check.
  for (NoteIdentity id = 1; id <= 70; ++id) {
    f.wrapper->note_event(InstrumentNoteEvent::note_on(f.note(id, static_cast<std::uint8_t>(id))));
  }
  // Created after the notes have started, which keeps allocations made by the setup out of the
  // count.
  testing::AudioPathCounter counter;
  f.wrapper->set_sustain(true);
  for (int key = 0; key < 128; ++key) f.wrapper->note_off(static_cast<std::uint8_t>(key));
  for (NoteIdentity id = 1; id <= 70; ++id) f.wrapper->note_event(InstrumentNoteEvent::note_off(id));
  f.wrapper->set_sustain(false);
  f.wrapper->release_all();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
