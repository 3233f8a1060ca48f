// Note routing of the modular voice bank: the note-on gate, dispatch of every
// event kind to its operation, and the storage size record.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "synth/modular/voice_bank/note_routing.hpp"

namespace corvina::synth {
namespace {

using Event = IdentifiedNoteEvent<int, int>;

// Records which operation a routed event reached.
struct RecordingTarget {
  // One line of text per call, in call order, so a test can compare both the operation reached and
  // its arguments.
  std::vector<std::string> calls;
  // Voice 3 here and voice 4 in the variant with controls tell the two note-on paths apart in the
  // result.
  note_routing::RouteResult note_on(const Event& e) {
    calls.push_back("on " + std::to_string(e.key));
    return {true, 3};
  }
  note_routing::RouteResult note_on_with_controls(const Event& e) {
    calls.push_back("on+ " + std::to_string(e.initial));
    return {true, 4};
  }
  note_routing::RouteResult release(std::uint64_t id, std::optional<std::uint8_t> hold) {
    calls.push_back("release " + std::to_string(id) + (hold ? " hold " + std::to_string(*hold) : ""));
    return {true, std::nullopt};
  }
  // Returns handled as false, unlike its neighbours, to show that the router passes on the
  // target's answer and does not make up its own.
  note_routing::RouteResult set_note_control(std::uint64_t id, int c) {
    calls.push_back("note " + std::to_string(id) + " " + std::to_string(c));
    return {false, std::nullopt};
  }
  note_routing::RouteResult set_channel_control(std::uint64_t id, int c) {
    calls.push_back("channel " + std::to_string(id) + " " + std::to_string(c));
    return {true, std::nullopt};
  }
  // Returns nothing, so the handled result that the table expects for this kind must come from the
  // router.
  void release_key(std::uint8_t key) { calls.push_back("key " + std::to_string(key)); }
};

TEST(ModularNoteRouting, NoteOnGateTable) {
  std::array<float, 128> weights{};
  weights.fill(1.0f);
  weights[60] = 0.0f;
  // Key 127 is silenced so that key 200, which is read as 127, is refused by a weight of zero.
  weights[127] = 0.0f;
  struct Case {
    float velocity;
    std::uint8_t key;
    bool admitted;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The velocity is scaled by 127 and rounded: 0.003 gives 0.381 and so byte 0, which is admitted
  // even on the silenced key 60. NaN and -1 are admitted there in the same way.
  const Case cases[] = {{0.003f, 60, true},  // byte 0 skips the weight check
                        {0.5f, 60, false},  {0.5f, 61, true},  {0.5f, 200, false},  // above 127 reads 127
                        {nan, 60, true},    {-1.0f, 60, true}, {0.004f, 60, false},  // 0.508 rounds to 1
                        {2.0f, 126, true}};
  for (const Case& c : cases) {
    // The plus sign promotes the key to int, so a failure prints a number and not a character.
    EXPECT_EQ(note_routing::admits_note_on(c.velocity, c.key, weights), c.admitted) << c.velocity << " " << +c.key;
  }
  EXPECT_EQ(note_routing::velocity_byte(1.0f), 127);
  EXPECT_EQ(note_routing::velocity_byte(0.5f), 64);  // 63.5 rounds away from zero
}

TEST(ModularNoteRouting, EveryKindReachesItsOperation) {
  std::array<float, 128> weights{};
  weights.fill(1.0f);
  weights[10] = 0.0f;
  struct Case {
    Event event;
    const char* call;  // nullptr: refused
    bool handled;
  };
  // For ReleaseWithHold the first byte of the pair says whether the second is a hold value: {1, 7}
  // holds 7 and {0, 7} holds nothing. Plain Release ignores the pair, and ReleaseKey takes its
  // key, 61, from the first byte.
  const Case cases[] = {
      {{NoteEventKind::NoteOn, {}, 9, 0.5f, 64}, "on 64", true},
      {{NoteEventKind::NoteOn, {}, 9, 0.5f, 10}, nullptr, false},
      {{NoteEventKind::NoteOnWithControls, {}, 9, 0.5f, 64, 0, 5}, "on+ 5", true},
      {{NoteEventKind::NoteOnWithControls, {}, 9, 0.5f, 10, 0, 5}, nullptr, false},
      {{NoteEventKind::Release, {1, 7}, 9}, "release 9", true},
      {{NoteEventKind::ReleaseWithHold, {1, 7}, 9}, "release 9 hold 7", true},
      {{NoteEventKind::ReleaseWithHold, {0, 7}, 9}, "release 9", true},
      {{NoteEventKind::NoteControl, {}, 9, 0, 0, 42}, "note 9 42", false},
      {{NoteEventKind::ChannelControl, {}, 9, 0, 0, 43}, "channel 9 43", true},
      {{NoteEventKind::ReleaseKey, {61, 0}}, "key 61", true},
  };
  for (const Case& c : cases) {
    RecordingTarget t;
    const note_routing::RouteResult r = note_routing::route_note_event(t, weights, c.event);
    EXPECT_EQ(r.handled, c.handled) << static_cast<int>(c.event.kind);
    if (c.call == nullptr) {
      // A refused note-on must leave the target untouched as well as report false.
      EXPECT_TRUE(t.calls.empty());
    } else {
      EXPECT_EQ(t.calls, std::vector<std::string>{c.call});
    }
  }
  RecordingTarget t;
  EXPECT_EQ(note_routing::route_note_event(t, weights, Event{NoteEventKind::NoteOn, {}, 1, 1.0f, 3}).voice, 3u);
}

TEST(ModularNoteRouting, StorageSizes) {
  EXPECT_EQ(voice_storage::size_bytes_mono(4096), (VoiceStorageSize{4096, 1, false}));
  const std::array<std::uint64_t, 5> parts = {100, 0, 20, 3, 0};
  // The bytes add up to 123, and only the three non-empty parts count as allocations.
  EXPECT_EQ(voice_storage::size_bytes_poly(parts), (VoiceStorageSize{123, 3, false}));
  const std::array<std::uint64_t, 5> huge = {~0ull, 1, 0, 0, 0};
  // The largest 64-bit value plus 1 does not fit, and the sum must report that instead of wrapping
  // to a small size.
  EXPECT_TRUE(voice_storage::size_bytes_poly(huge).overflow);
}

}  // namespace
}  // namespace corvina::synth
