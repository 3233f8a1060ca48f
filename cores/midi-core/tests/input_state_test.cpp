/*
 * Drives InputState with action words and compares both the changes it answers and the flags it
 * keeps. Most answers are checked through a table of scripts, where every script starts from an
 * empty state and its steps build on each other. The tests after the table look at what the
 * answers alone don't show: the sounding and sustained flags, the cleared state, the largest
 * possible batch and the behaviour on the heap. Slot numbers are chosen freely here, as apply
 * accepts the full byte range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "midi/state/batch.hpp"

namespace corvina::midi {
namespace {

// The default velocity 0.5 is exact in binary32 and equals the default of c_on, so plain presses
// compare equal as whole words.
PerformanceAction on(std::uint8_t slot, std::uint8_t note, float velocity = 0.5f) {
  return make_action(ActionKind::NoteOn, slot, note, velocity);
}
PerformanceAction off(std::uint8_t slot, std::uint8_t note) { return make_action(ActionKind::NoteOff, slot, note); }
PerformanceAction pedal(std::uint8_t slot, bool down) { return make_action(ActionKind::Sustain, slot, down ? 1 : 0); }
PerformanceAction release(std::uint8_t slot) { return make_action(ActionKind::ReleaseSource, slot); }
const PerformanceAction kReset = make_action(ActionKind::Reset, 0);
const PerformanceAction kPanic = make_action(ActionKind::Panic, 0);

InputChange c_on(std::uint8_t note, float v = 0.5f) { return make_change(ChangeKind::NoteOn, note, v); }
InputChange c_off(std::uint8_t note) { return make_change(ChangeKind::NoteOff, note); }
// Written as raw words so that the bit layout is tested too: 0x102 is kind 2 (Sustain) in the low
// byte and value 1 in the next. The same kind with value 0 is plain 0x2.
const InputChange kDown = 0x102;
const InputChange kUp = 0x2;
const InputChange kReleaseAll = 0x3;
const InputChange kSilence = 0x4;

// One action and the exact changes it must give, in order; an empty list means the action must
// answer nothing.
struct Step {
  PerformanceAction action;
  std::vector<InputChange> answer;
};

// Steps share one state, so the expected answer of a step depends on the steps before it.
struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Applies one action and copies the answer out of the local batch, because the span points into
// that batch and would dangle after the return. It also checks that the entries beyond the count
// still hold the filler.
std::vector<InputChange> answer_of(InputState& state, PerformanceAction action) {
  const ActionBatch batch = state.apply(action);
  auto slice = batch.as_slice();
  for (std::size_t i = batch.count; i < ActionBatch::kCapacity; ++i) {
    EXPECT_EQ(batch.entries[i], kEmptyChange) << "filler beyond the count";
  }
  return {slice.begin(), slice.end()};
}

TEST(InputStateTest, MergesSourcesPerKeyAndPedal) {
  // In the first script key 60 is pressed by slots 0 and 1: both presses answer, the release by
  // slot 0 is silent because slot 1 still holds the key, and the release by slot 1 gives the
  // note-off.
  const std::vector<Script> scripts = {
      {"two sources on key 60",
       {{on(0, 60), {c_on(60)}}, {on(1, 60), {c_on(60)}}, {off(0, 60), {}}, {off(1, 60), {c_off(60)}}}},
      {"same source pressing twice answers twice", {{on(0, 60), {c_on(60)}}, {on(0, 60), {c_on(60)}}}},
      {"note off from a source that never pressed", {{on(0, 60), {c_on(60)}}, {off(1, 60), {}}, {off(0, 61), {}}}},
      {"pedal from two sources",
       {{pedal(0, true), {kDown}}, {pedal(2, true), {}}, {pedal(0, false), {}}, {pedal(2, false), {kUp}}}},
      {"second press of a pressed pedal", {{pedal(0, true), {kDown}}, {pedal(0, true), {}}}},
      {"lifting a pedal that is up", {{pedal(0, false), {}}}},
      {"velocity clamped to one", {{on(0, 60, 1.5f), {c_on(60, 1.0f)}}}},
      {"NaN velocity acts as note off",
       {{on(0, 60), {c_on(60)}}, {on(0, 60, std::numeric_limits<float>::quiet_NaN()), {c_off(60)}}}},
      {"zero, negative and infinite velocities",
       {{on(0, 60, 0.0f), {}},
        {on(0, 60), {c_on(60)}},
        {on(0, 60, -0.0f), {c_off(60)}},
        {on(0, 61), {c_on(61)}},
        {on(0, 61, -1.0f), {c_off(61)}},
        {on(0, 62), {c_on(62)}},
        {on(0, 62, std::numeric_limits<float>::infinity()), {c_off(62)}}}},
      {"note 128 and above do nothing", {{on(0, 128), {}}, {off(0, 200), {}}}},
      {"release source in ascending order then pedal up",
       {{on(5, 70), {c_on(70)}},
        {on(5, 40), {c_on(40)}},
        {on(5, 55), {c_on(55)}},
        {pedal(5, true), {kDown}},
        {release(5), {c_off(40), c_off(55), c_off(70), kUp}}}},
      {"release source keeps keys other sources hold",
       {{on(5, 40), {c_on(40)}}, {on(0, 40), {c_on(40)}}, {on(5, 41), {c_on(41)}}, {release(5), {c_off(41)}}}},
      {"release source while another pedal stays down",
       {{pedal(0, true), {kDown}}, {pedal(5, true), {}}, {on(5, 40), {c_on(40)}}, {release(5), {c_off(40)}}}},
      {"reset on an empty state", {{kReset, {}}}},
      {"reset with pedal and key", {{pedal(0, true), {kDown}}, {on(1, 60), {c_on(60)}}, {kReset, {kUp, kReleaseAll}}}},
      {"reset with only a sustained note", {{on(1, 60), {c_on(60)}}, {off(1, 60), {c_off(60)}}, {kReset, {}}}},
      {"panic always answers silence", {{kPanic, {kSilence}}, {on(0, 60), {c_on(60)}}, {kPanic, {kSilence}}}},
      {"no action word", {{kNoAction, {}}}},
  };
  for (const auto& script : scripts) {
    // Made anew for each script, so held keys and pedals don't leak into the next one.
    InputState state;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      EXPECT_EQ(answer_of(state, script.steps[i].action), script.steps[i].answer)
          << script.name << ", step " << i;
    }
  }
}

// Follows one key through the pedal: released under it, struck again, released again, then freed
// when the pedal lifts.
TEST(InputStateTest, NoteReleasedUnderPedalStaysSustainedUntilPedalUp) {
  InputState state;
  state.apply(pedal(0, true));
  state.apply(on(1, 60));
  EXPECT_EQ(answer_of(state, off(1, 60)), std::vector<InputChange>{c_off(60)}) << "note-off goes out under the pedal";
  EXPECT_EQ(state.sounding[60], 1);
  EXPECT_EQ(state.sustained[60], 1);
  // A key with a source is held, not sustained, so the second release has to set the flag afresh.
  state.apply(on(1, 60));
  EXPECT_EQ(state.sustained[60], 0) << "pressing again clears sustained";
  state.apply(off(1, 60));
  // The lift answers with the pedal change alone, as the note-off was already sent at release; the
  // flags are cleared inside the state.
  EXPECT_EQ(answer_of(state, pedal(0, false)), std::vector<InputChange>{kUp});
  EXPECT_EQ(state.sounding[60], 0);
  EXPECT_EQ(state.sustained[60], 0);
}

// The pedal belongs to slot 2 and outlives the release of slot 0, so note 50 passes from held to
// sustained while note 52 keeps its source.
TEST(InputStateTest, ReleaseSourceSustainsUnheldNotesWhilePedalRemains) {
  InputState state;
  state.apply(pedal(2, true));
  state.apply(on(0, 50));
  state.apply(on(1, 52));
  state.apply(release(0));
  EXPECT_EQ(state.sounding[50], 1);
  EXPECT_EQ(state.sustained[50], 1);
  EXPECT_EQ(state.sustained[52], 0) << "still held by the pointer";
}

TEST(InputStateTest, PanicAndResetLeaveTheEmptyState) {
  // Both actions must leave the same state, though their answers differ.
  for (PerformanceAction clear : {kReset, kPanic}) {
    InputState state;
    state.apply(pedal(3, true));
    // Slots 200 and 255 fall in the last word of a source set (200 / 64 = 3, bit 8; 255 gives bit
    // 63), while pedal slot 3 is in the first, so clearing is checked at both ends.
    state.apply(on(200, 60));
    state.apply(on(255, 61));
    state.apply(clear);
    const InputState empty;
    EXPECT_EQ(state.sounding, empty.sounding);
    EXPECT_EQ(state.sustained, empty.sustained);
    EXPECT_FALSE(state.any_sustain());
    EXPECT_FALSE(state.held(60));
    EXPECT_FALSE(state.held(61));
  }
}

// Reaches the capacity of 129 exactly: 128 keys held by one slot give 128 note-offs, and its
// pedal, the last one down, adds the final change.
TEST(InputStateTest, ReleasingEveryKeyAndThePedalFillsTheWholeBatch) {
  InputState state;
  for (int note = 0; note < 128; ++note) state.apply(on(9, static_cast<std::uint8_t>(note)));
  state.apply(pedal(9, true));
  // All keys and the pedal must belong to slot 9; another holder would suppress a note-off or the
  // pedal change.
  const ActionBatch batch = state.apply(release(9));
  ASSERT_EQ(batch.count, 129u);
  EXPECT_EQ(batch.entries[0], c_off(0));
  EXPECT_EQ(batch.entries[127], c_off(127));
  EXPECT_EQ(batch.entries[128], kUp);
}

// Covers a press, a pedal, a release that produces several changes and a panic while the counter
// is alive.
TEST(InputStateTest, ApplyingAllocatesNothing) {
  InputState state;
  corvina::testing::AudioPathCounter counter;
  state.apply(on(9, 60));
  state.apply(pedal(9, true));
  state.apply(release(9));
  state.apply(kPanic);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(ActionBatchDeathTest, OverfullBatchIsFatal) {
  // The first 129 pushes fit and the 130th is fatal. The statement runs in a child process, so the
  // test program itself survives.
  EXPECT_DEATH(
      {
        ActionBatch batch;
        for (int i = 0; i < 130; ++i) batch.push(kSilence);
      },
      "performance action capacity invariant violated");
}

}  // namespace
}  // namespace corvina::midi
