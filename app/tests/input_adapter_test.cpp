/*
 * Drives performance commands through the adapter and checks both what it answers and what it
 * leaves in PerformanceState. Each command source is first reduced to a small slot number, which
 * for keyed sources is remembered in the state, so earlier commands affect later ones. The changes
 * returned for a command go along with updated key levels, and KeybedView and active_notes are
 * then derived from that same state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "performance/adapter.hpp"

namespace corvina::performance {
namespace {

using app::CommandSource;
using app::PerformanceCommand;
using midi::ChangeKind;
using midi::InputChange;
using midi::make_change;

// Copies the changes into a vector while the batch still exists, so that tests can compare whole
// results.
std::vector<InputChange> apply(PerformanceState& state, const PerformanceCommand& command) {
  auto batch = PerformanceAdapter::apply_action(state, command);
  auto slice = batch.as_slice();
  return {slice.begin(), slice.end()};
}

TEST(PerformanceAdapterTest, SourcesMapToSlots) {
  PerformanceState state;
  struct Case {
    const char* name;
    CommandSource source;
    std::uint8_t slot;
  };
  // The cases share one state and depend on their order. Keyed slots are handed out from 2 at
  // first sight: number 3 with "pad" gets 2, number 4 gets 3, and the first one seen again still
  // gets 2.
  const std::vector<Case> cases = {
      {"named sources share slot 0", CommandSource::named("Z"), 0},
      {"another label, same slot", CommandSource::named("Space"), 0},
      {"pointer", CommandSource::on_screen(0), 1},
      {"latch shares the on-screen slot", CommandSource::on_screen(1), 1},
      {"first keyed source", CommandSource::keyed_a(3, "pad"), 2},
      {"keyed B with the same text and number shares it", CommandSource::keyed_b(3, "pad"), 2},
      {"other number", CommandSource::keyed_a(4, "pad"), 3},
      {"seen again", CommandSource::keyed_a(3, "pad"), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(PerformanceAdapter::source_slot(state, c.source), c.slot) << c.name;
  // The literal is split because a hex escape takes every hex digit that follows; joined, the "12"
  // would become part of the escape.
  EXPECT_EQ(PerformanceAdapter::keyed_identity(CommandSource::keyed_a(12, "x")), std::string("x\x1F" "12"));
}

// The 253 sources in the loop take slots 2 to 254, so the next gets 255 and the one after wraps to
// 2. Slots 0 and 1 stay reserved for named and on-screen sources.
TEST(PerformanceAdapterTest, KeyedSlotsWrapFrom255BackTo2) {
  PerformanceState state;
  for (int i = 0; i < 253; ++i) PerformanceAdapter::source_slot(state, CommandSource::keyed_a(0, std::to_string(i)));
  EXPECT_EQ(PerformanceAdapter::source_slot(state, CommandSource::keyed_a(0, "254th")), 255);
  EXPECT_EQ(PerformanceAdapter::source_slot(state, CommandSource::keyed_a(0, "255th")), 2);
}

TEST(PerformanceAdapterTest, ReleaseOfAnUnknownKeyedSourceChangesNothing) {
  PerformanceState state;
  apply(state, PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z")));
  EXPECT_TRUE(apply(state, PerformanceCommand::release_source(CommandSource::keyed_a(1, "nobody"))).empty());
  EXPECT_TRUE(state.source_names.empty()) << "release never assigns a slot";
  EXPECT_EQ(state.levels[60], 0.5f);
}

// With the pedal down, releasing 60 moves it from held to sustained, while 62 stays held. Both
// count as active.
TEST(PerformanceAdapterTest, LevelsFollowTheAnswers) {
  PerformanceState state;
  const auto key = CommandSource::named("Z");
  apply(state, PerformanceCommand::sustain(true, CommandSource::named("Space")));
  apply(state, PerformanceCommand::note_on(60, 0.8f, key));
  apply(state, PerformanceCommand::note_on(62, 0.4f, key));
  apply(state, PerformanceCommand::note_off(60, key));
  EXPECT_EQ(state.levels[60], 0.8f) << "a key kept by the pedal keeps its level";
  KeybedView view = KeybedView::from_state(state);
  // The view's keys start at note 21, so note 60 is at index 39.
  EXPECT_EQ(view.keys[60 - 21].state, 1);
  EXPECT_EQ(view.keys[60 - 21].held, 0);
  EXPECT_EQ(view.keys[62 - 21].state, 0);
  EXPECT_EQ(view.keys[62 - 21].held, 1);
  EXPECT_TRUE(view.any_sustain);
  EXPECT_EQ(view.active_key_count(), 2u);

  EXPECT_EQ(apply(state, PerformanceCommand::panic()), std::vector<InputChange>{0x4});
  for (float level : state.levels) ASSERT_EQ(level, 0.0f);
  EXPECT_EQ(KeybedView::from_state(state).active_key_count(), 0u);
}

// The replay order matters: the pedal goes down first, then the notes start in key order, not in
// the order they were pressed, and the note-off for 60 comes last. With the pedal already down,
// that note-off leaves 60 sustained instead of ending it.
TEST(PerformanceAdapterTest, ReplayListRecreatesHeldAndSustainedNotes) {
  PerformanceState state;
  EXPECT_TRUE(state.active_notes().empty());
  apply(state, PerformanceCommand::sustain(true, CommandSource::named("Space")));
  EXPECT_EQ(state.active_notes(), std::vector<InputChange>{0x102});
  apply(state, PerformanceCommand::note_on(64, 0.25f, CommandSource::on_screen(0)));
  apply(state, PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z")));
  apply(state, PerformanceCommand::note_off(60, CommandSource::named("Z")));
  const std::vector<InputChange> expected = {
      0x102, make_change(ChangeKind::NoteOn, 60, 0.5f), make_change(ChangeKind::NoteOn, 64, 0.25f),
      make_change(ChangeKind::NoteOff, 60)};
  EXPECT_EQ(state.active_notes(), expected);
}

TEST(PerformanceAdapterTest, UntouchedViewIsIdle) {
  const KeybedView view = KeybedView::from_state(PerformanceState{});
  EXPECT_EQ(view.active_key_count(), 0u);
  EXPECT_FALSE(view.any_sustain);
  EXPECT_TRUE(view.same_as(KeybedView{}));
}

}  // namespace
}  // namespace corvina::performance
