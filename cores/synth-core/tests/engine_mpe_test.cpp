// MPE input through the engine: the input host's checks and slots, and the
// receiver's zones, notes, expression, refusals and resets as the tracks see
// them.
#include <gtest/gtest.h>

#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/test_tracks.hpp"
#include "synth/engine/engine.hpp"

namespace corvina::synth {
namespace {

using testing_support::Call;
using testing_support::Op;
using testing_support::TestInstrumentOptions;
using testing_support::TestTracks;
using K = MpeMessageKind;

// The two capabilities that the tracks of a zone need. The host refuses a zone whose instrument
// lacks global expression, so the tests build their tracks from this and switch single options off
// where they want a refusal.
constexpr TestInstrumentOptions kMpeCapable{.independent_notes = true, .global_expression = true};

// Builds an engine over recording test instruments and plays MIDI into it. The tests read results
// from two sides: the calls each instrument logged, and the telemetry record of the input.
// `engine` is declared after `tracks`, so it is destroyed first.
struct MpeRig {
  TestTracks tracks;
  std::optional<SynthEngine> engine;

  explicit MpeRig(std::vector<MpeZoneSpec> zones, std::size_t track_count = 4, std::uint64_t voice_limit = 0) {
    TrackSetSpec spec;
    spec.voice_limit = voice_limit;
    for (std::size_t i = 0; i < track_count; ++i)
      spec.tracks.push_back(tracks.track(kMpeCapable, 1.0f, kModularInstrumentKind));
    EngineConfig config;
    config.mpe_zones = std::move(zones);
    auto built = SynthEngine::create(config, spec, nullptr, 48000.0f);
    if (!built) ADD_FAILURE() << built.error().text();
    engine.emplace(std::move(*built));
    // Drops whatever the instruments logged while the engine was being built, so a test that
    // expects one call or an empty log counts only what its own messages caused.
    for (auto* t : tracks.instruments) t->clear_calls();
  }

  // Applies the message at once on the calling thread, so the instrument logs and the telemetry
  // can be checked on the very next line.
  void send(std::uint32_t message, std::uint8_t input = 0) {
    engine->apply_command(EngineCommand::mpe_message(input, message));
  }
  void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint8_t input = 0) {
    send(pack_mpe_message(K::ControlChange, channel, controller, value), input);
  }
  // A registered parameter takes three control changes in this order: 101 and 100 select it, then
  // 6 carries the value to whatever is selected. The tests use `lsb` 0 for pitch bend sensitivity
  // and 6 for the zone layout. Sent on input 0.
  void rpn(std::uint8_t channel, std::uint8_t lsb, std::uint8_t value) {
    cc(channel, 101, 0);
    cc(channel, 100, lsb);
    cc(channel, 6, value);
  }
  void on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity = 100, std::uint8_t input = 0) {
    send(pack_mpe_message(K::NoteOn, channel, note, velocity), input);
  }
  void off(std::uint8_t channel, std::uint8_t note, std::uint8_t input = 0) {
    send(pack_mpe_message(K::NoteOff, channel, note, 0), input);
  }
  MpeZoneSnapshot record(std::size_t input = 0) const { return engine->telemetry()->mpe_zones.at(input).snapshot(); }

  // Picks the events of one kind out of a track's call log, in the order they were logged. The log
  // goes back to the last clear, so an earlier note still counts unless the test cleared it.
  // Returns copies, and allocates while doing so.
  std::vector<InstrumentNoteEvent> events(std::size_t track, NoteEventKind kind) const {
    std::vector<InstrumentNoteEvent> out;
    for (const Call& c : tracks[track].calls())
      if (c.op == Op::NoteEvent && c.event.kind == kind) out.push_back(c.event);
    return out;
  }
  void clear() {
    for (auto* t : tracks.instruments) t->clear_calls();
  }
};

// The identity the receiver is expected to give a note: the input with its top bit flipped in the
// highest byte, the running note number below it. Input 5, note 1 gives 0x85 in the top byte and 1
// in the rest. `counter` must stay below 2^56 or it would run into the input byte.
NoteIdentity identity(std::uint8_t input, std::uint64_t counter) {
  return (std::uint64_t{static_cast<std::uint8_t>(input ^ 0x80)} << 56) | counter;
}

// The zone fields are lower members, upper members, input, lower track, upper track. These zones
// have no upper members in most rows, yet their upper track still takes part in the checks, since
// a later layout message can give the upper zone members.
TEST(MpeInputHost, ValidationErrorsAgainstTheBuiltTracks) {
  struct Case {
    const char* name;
    std::vector<MpeZoneSpec> zones;
    std::string text;
  };
  // Track 2 is modular by its description but its instrument takes no
  // global expression: only the host, which asks the instruments, sees it.
  const Case cases[] = {
      {"input 16", {{1, 0, 16, 0, 1}}, "MPE input 16 is outside 0..16"},
      {"input 3 twice", {{1, 0, 3, 0, 1}, {1, 0, 3, 3, 4}}, "MPE input 3 is configured more than once"},
      {"two inputs on one track", {{1, 0, 0, 0, 1}, {1, 0, 5, 1, 3}},
       "MPE track 1 is shared by multiple zones or inputs"},
      {"lower and upper on one track", {{1, 1, 0, 3, 3}}, "MPE track 3 is shared by multiple zones or inputs"},
      {"an instrument without global expression", {{1, 0, 7, 0, 2}},
       "MPE input 7 track 2 does not support independent notes and global expression"},
  };
  for (const Case& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    for (int i = 0; i < 5; ++i) {
      TestInstrumentOptions options = kMpeCapable;
      // Track 2 alone lacks global expression. The last case is the one that names track 2, so the
      // other cases fail for their own reason and not for this one.
      options.global_expression = i != 2;
      spec.tracks.push_back(tracks.track(options, 1.0f, kModularInstrumentKind));
    }
    EngineConfig config;
    config.mpe_zones = c.zones;
    const auto built = SynthEngine::create(config, spec, nullptr, 48000.0f);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().kind, EngineBuildError::Kind::Mpe) << c.name;
    EXPECT_EQ(built.error().text(), c.text) << c.name;
  }
}

// Slots are indexed by input number, so the highest input, 5, makes six slots. Inputs 1 to 4 have
// a slot and an inactive record but no receiver.
TEST(MpeInputHost, SlotsUpToTheHighestInputAndUnconfiguredInputsIgnored) {
  MpeRig rig({{15, 0, 0, 0, 1}, {15, 0, 5, 2, 3}});
  const MidiInputHost& host = rig.engine->midi_input_host();
  ASSERT_EQ(host.slot_count(), 6u);
  ASSERT_EQ(rig.engine->telemetry()->mpe_zones.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const bool configured = i == 0 || i == 5;
    EXPECT_EQ(host.receiver(i) != nullptr, configured) << i;
    EXPECT_EQ(rig.record(i).active, configured ? 1u : 0u) << i;
  }
  EXPECT_EQ(rig.record(5).spec, (MpeZoneSpec{15, 0, 5, 2, 3}));
  EXPECT_EQ(rig.record(5).lower_members, 15);
  EXPECT_EQ(rig.record(5).ranges[0], 48);
  EXPECT_EQ(rig.record(5).ranges[2], 2);

  // Covers both ways an input can be unconfigured: 2 is a gap inside the slots, 9 lies beyond the
  // last one. The reset goes to another gap. None of them may reach an instrument.
  rig.on(1, 60, 100, 2);
  rig.on(1, 60, 100, 9);
  rig.engine->apply_command(EngineCommand::mpe_reset(3));
  for (auto* t : rig.tracks.instruments) EXPECT_TRUE(t->calls().empty());

  // Input 5 plays its lower zone on track 2. The note number is 1, so the notes sent to other
  // inputs did not advance this receiver's counter.
  rig.on(1, 60, 100, 5);
  const auto starts = rig.events(2, NoteEventKind::IdentifiedNoteOn);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].note.identity, identity(5, 1));
  EXPECT_EQ(rig.record(5).active_routes, 1);
}

TEST(MpeInputHost, AnEngineWithoutZonesHasAnEmptyHost) {
  MpeRig rig({});
  EXPECT_EQ(rig.engine->midi_input_host().slot_count(), 0u);
  EXPECT_TRUE(rig.engine->telemetry()->mpe_zones.empty());
  rig.on(1, 60);
  for (auto* t : rig.tracks.instruments) EXPECT_TRUE(t->calls().empty());
}

TEST(MpeInputHost, ReservesItsStorageInsideTheBudget) {
  // Input 1 needs two slots, 0 and 1, but one receiver. The pointers and records are therefore
  // counted twice and the receiver with its 2048 * 8 byte block once, which makes four
  // allocations.
  const auto plan = midi_input_host::plan_storage(std::vector<MpeZoneSpec>{{15, 0, 1, 0, 1}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->slots, 2u);
  EXPECT_EQ(plan->total.allocations, 4u);
  EXPECT_EQ(plan->total.bytes, sizeof(MpeReceiver) + 2048 * 8 + 2 * sizeof(void*) + 2 * sizeof(MpeZoneRecord));
  EXPECT_EQ(plan->records, (dsp::StorageSize{2 * sizeof(MpeZoneRecord), 1}));
  const auto empty = midi_input_host::plan_storage({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, dsp::StorageSize{});

  for (const bool enough : {false, true}) {
    TestTracks tracks;
    TrackSetSpec spec;
    for (int i = 0; i < 2; ++i) spec.tracks.push_back(tracks.track(kMpeCapable, 1.0f, kModularInstrumentKind));
    EngineConfig config;
    config.mpe_zones = {{15, 0, 1, 0, 1}};
    // Tries the boundary from both sides: one byte less than the plan must fail, the exact size
    // must succeed. The allocation limit of 100 is far above the four planned, so bytes decide the
    // outcome.
    dsp::SynthesisMemoryBudget budget({enough ? plan->total.bytes : plan->total.bytes - 1, 100});
    auto built = SynthEngine::create(config, spec, &budget, 48000.0f);
    if (!enough) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind, EngineBuildError::Kind::Storage);
      EXPECT_EQ(built.error().text(), "synthesis memory budget exceeded");
      // A failed build must hand back everything it had reserved by then.
      EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
      continue;
    }
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(budget.reserved(), plan->total);
    EXPECT_EQ(built->telemetry()->mpe_zone_reservation.size(), plan->records);
    // Assigning another engine over the built one destroys its host, and with it the reservation.
    // The budget is declared before `built` and so outlives it.
    built.value() = SynthEngine::ordinary(TrackSetSpec{}, 48000.0f);
    EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
  }
}

// The replacement setup carries one flag per track that says whether an instrument swapped in
// there must take MPE. This zone uses track 3 for its lower and track 1 for its upper zone, so
// both are flagged, although the upper zone has no members.
TEST(MpeInputHost, ReplacementsOnZoneTracksMustTakeMpeInput) {
  TestTracks tracks;
  TrackSetSpec spec;
  for (int i = 0; i < 4; ++i) spec.tracks.push_back(tracks.track(kMpeCapable, 1.0f, kModularInstrumentKind));
  EngineConfig config;
  config.mpe_zones = {{15, 0, 2, 3, 1}};
  config.replacement = ReplacementSettings{1, 0.0f};
  auto built = SynthEngine::create(config, spec, nullptr, 48000.0f);
  ASSERT_TRUE(built) << built.error().text();
  const auto handle = built->replacement_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->setup->mpe_tracks, (std::vector<std::uint8_t>{0, 1, 0, 1}));
}

// Lower members count up from channel 1, upper members count down from channel 14. Upper 10 covers
// channels 5 to 14 and upper 3 covers 12 to 14, which is why channel 5 changes its role between
// the rows. Notes on the master channels 0 and 15 sound as well.
TEST(MpeReceiver, ChannelRolesFollowTheMemberCounts) {
  struct Case {
    const char* name;
    MpeZoneSpec zone;
    std::uint8_t channel;
    int track;  // the track the note reaches, -1 none
  };
  const Case cases[] = {
      {"lower 15: channel 5 is a lower member", {15, 0, 0, 0, 1}, 5, 0},
      {"lower 4, no upper: channel 5 is in no zone", {4, 0, 0, 0, 1}, 5, -1},
      {"lower 4, upper 10: channel 5 is an upper member", {4, 10, 0, 0, 1}, 5, 1},
      {"upper 3: channel 12 is an upper member", {0, 3, 0, 0, 1}, 12, 1},
      {"upper 3: channel 11 is in no zone", {0, 3, 0, 0, 1}, 11, -1},
      {"channel 0 is the lower master", {1, 0, 0, 0, 1}, 0, 0},
      {"channel 15 is the upper master", {0, 1, 0, 0, 1}, 15, 1},
  };
  for (const Case& c : cases) {
    MpeRig rig({c.zone});
    rig.on(c.channel, 60);
    // Both tracks are checked, so a note must also stay away from the other track. With -1 neither
    // index matches and both must be empty.
    for (int t = 0; t < 2; ++t)
      EXPECT_EQ(rig.events(t, NoteEventKind::IdentifiedNoteOn).size(), t == c.track ? 1u : 0u) << c.name;
  }
}

// A layout message on channel 0 sets the lower zone, on channel 15 the upper one. While both exist
// they share 14 member channels, and the newer request wins: upper 10 leaves 14 - 10 = 4 for a
// lower zone of 7. Upper 3 beside lower 7 fits, so the lower zone keeps its size and its sound. A
// zone is silenced when its layout is set or shrunk.
TEST(MpeReceiver, ZoneLayoutMessages) {
  struct Case {
    const char* name;
    MpeZoneSpec zone;
    std::uint8_t channel;
    std::uint8_t requested;
    std::uint8_t lower, upper;
    bool lower_silenced, upper_silenced;
  };
  const Case cases[] = {
      {"upper 10 against lower 7 shrinks the lower zone to 4", {7, 0, 0, 0, 1}, 15, 10, 4, 10, true, true},
      {"lower 15 removes the upper zone", {0, 5, 0, 0, 1}, 0, 15, 15, 0, true, true},
      {"upper 3 beside lower 7 leaves the lower zone", {7, 0, 0, 0, 1}, 15, 3, 7, 3, false, true},
      {"lower 0 leaves the upper zone", {5, 9, 0, 0, 1}, 0, 0, 0, 9, true, false},
      {"16 is ignored", {7, 0, 0, 0, 1}, 0, 16, 7, 0, false, false},
  };
  for (const Case& c : cases) {
    MpeRig rig({c.zone});
    rig.rpn(c.channel, 6, c.requested);
    EXPECT_EQ(rig.record().lower_members, c.lower) << c.name;
    EXPECT_EQ(rig.record().upper_members, c.upper) << c.name;
    EXPECT_EQ(rig.tracks[0].count(Op::SilenceAll), c.lower_silenced ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.tracks[1].count(Op::SilenceAll), c.upper_silenced ? 1u : 0u) << c.name;
  }
}

TEST(MpeReceiver, ALayoutChangeDropsTheZonesRoutesAndRanges) {
  MpeRig rig({{7, 0, 0, 0, 1}});
  rig.rpn(1, 0, 24);  // member range 24
  rig.on(1, 60);
  EXPECT_EQ(rig.record().ranges[0], 24);
  EXPECT_EQ(rig.record().active_routes, 1);
  // Upper 10 shrinks the lower zone from 7 to 4. Channel 1 is still a member afterwards, but the
  // zone starts afresh: its route is dropped and its member range returns to 48.
  rig.rpn(15, 6, 10);
  EXPECT_EQ(rig.record().active_routes, 0);
  EXPECT_EQ(rig.record().ranges[0], 48);
  rig.clear();
  rig.off(1, 60);  // its route is gone, and no note-off is sent
  EXPECT_TRUE(rig.events(0, NoteEventKind::IdentifiedNoteOff).empty());
  EXPECT_EQ(rig.record().unmatched_note_offs, 1u);
}

// The two halves of the bend scale separately so that both ends reach the full range. Below the
// centre 8192 the divisor is 8192: (4096 - 8192) / 8192 * 48 = -24. Above it the divisor is 8191,
// so 16383 gives exactly 48; dividing by 8192 would give about 47.994 and fail. A bend to the
// centre still sends an event.
TEST(MpeReceiver, PitchBendBecomesThePitchLane) {
  struct Case {
    std::uint16_t bend;
    float pitch;
  };
  const Case member_cases[] = {{0, -48.0f}, {16383, 48.0f}, {8192, 0.0f}, {4096, -24.0f}};
  for (const Case& c : member_cases) {
    MpeRig rig({{15, 0, 0, 0, 1}});
    rig.on(3, 64);
    rig.send(pack_pitch_bend(3, c.bend));
    const auto sent = rig.events(0, NoteEventKind::DirectExpression);
    ASSERT_EQ(sent.size(), 1u) << c.bend;
    EXPECT_EQ(sent[0].identity, identity(0, 1));
    EXPECT_FLOAT_EQ(sent[0].lanes.pitch, c.pitch) << c.bend;
    EXPECT_FLOAT_EQ(sent[0].lanes.timbre, 64.0f / 127.0f);  // member channels start at timbre 64
  }
  // On the master channel the bend is global expression with the master range.
  MpeRig rig({{15, 0, 0, 0, 1}});
  rig.send(pack_pitch_bend(0, 16383));
  EXPECT_EQ(rig.tracks[0].count(Op::SetGlobalExpression), 1u);
  EXPECT_EQ(rig.engine->tracks()[0].global_expression_present, 1u);
  EXPECT_FLOAT_EQ(rig.engine->tracks()[0].global_expression.pitch, 2.0f);
  // 16384 is out of range; so is a note with a data byte above 127.
  rig.clear();
  rig.send(pack_pitch_bend(0, 16384));
  rig.on(1, 200);
  for (auto* t : rig.tracks.instruments) EXPECT_TRUE(t->calls().empty());
}

TEST(MpeReceiver, ExpressionOfTheChannelReachesItsNotes) {
  MpeRig rig({{15, 0, 0, 0, 1}});
  // Pressure and timbre arrive before any note sounds. The channel must remember them and put them
  // into the note-on itself, so the note starts at pressure 1 and timbre 0 and not at the starting
  // timbre of 64.
  rig.send(pack_mpe_message(K::ChannelPressure, 2, 127, 0));
  rig.cc(2, 74, 0);
  rig.on(2, 60, 127);
  const auto start = rig.events(0, NoteEventKind::IdentifiedNoteOn);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].note.expression, (ExpressionQuad{0.0f, 1.0f, 0.0f, 0.0f}));
  EXPECT_FLOAT_EQ(start[0].note.velocity, 1.0f);
  EXPECT_EQ(start[0].note.key, 60);
  EXPECT_EQ(start[0].note.cents, 0.0f);
  rig.clear();
  rig.cc(2, 1, 64);  // modulation is a master-channel control: ignored here
  EXPECT_TRUE(rig.events(0, NoteEventKind::DirectExpression).empty());
  rig.cc(0, 1, 127);
  EXPECT_FLOAT_EQ(rig.engine->tracks()[0].global_expression.modulation, 1.0f);
  // The pedal switches at 64: 64 is down, 63 is up.
  rig.cc(0, 64, 64);
  rig.cc(0, 64, 63);
  std::vector<bool> pedal;
  for (const Call& c : rig.tracks[0].calls())
    if (c.op == Op::SetSustain) pedal.push_back(c.flag);
  EXPECT_EQ(pedal, (std::vector<bool>{true, false}));
}

// Member ranges from 0 to 96 semitones are accepted. 97 is ignored, so the bend still reaches the
// default of 48. The note is already sounding when the range changes, so the new range must apply
// to running notes too.
TEST(MpeReceiver, PitchBendSensitivity) {
  struct Case {
    std::uint8_t value;
    float pitch_at_top;  // of a member channel, after the message
  };
  const Case cases[] = {{12, 12.0f}, {96, 96.0f}, {97, 48.0f}, {0, 0.0f}};
  for (const Case& c : cases) {
    MpeRig rig({{15, 0, 0, 0, 1}});
    rig.on(4, 60);
    rig.rpn(4, 0, c.value);
    // Leaves out anything the range change itself sent to the sounding note, so that the single
    // event counted below comes from the bend.
    rig.clear();
    rig.send(pack_pitch_bend(4, 16383));
    const auto sent = rig.events(0, NoteEventKind::DirectExpression);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].lanes.pitch, c.pitch_at_top) << int{c.value};
  }
  // An NRPN selection turns data entry off.
  MpeRig rig({{15, 0, 0, 0, 1}});
  rig.cc(4, 101, 0);
  rig.cc(4, 100, 0);
  // Controller 99 selects a non-registered parameter and so cancels the selection made by 101 and
  // 100. The 12 that follows must not become the bend range.
  rig.cc(4, 99, 0);
  rig.cc(4, 6, 12);
  EXPECT_EQ(rig.record().ranges[0], 48);
}

// Two notes on the same channel and key are both kept, as notes 1 and 2. Each note-off takes the
// newest one left, so 2 ends before 1, and a third note-off finds nothing and is counted as
// unmatched.
TEST(MpeReceiver, ANoteOffReleasesTheNewerOfTwoNotes) {
  MpeRig rig({{15, 0, 0, 0, 1}});
  rig.on(1, 60);
  rig.on(1, 60);
  rig.off(1, 60);
  auto offs = rig.events(0, NoteEventKind::IdentifiedNoteOff);
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0].identity, identity(0, 2));
  rig.off(1, 60);
  offs = rig.events(0, NoteEventKind::IdentifiedNoteOff);
  ASSERT_EQ(offs.size(), 2u);
  EXPECT_EQ(offs[1].identity, identity(0, 1));
  rig.off(1, 60);
  EXPECT_EQ(rig.record().unmatched_note_offs, 1u);
  EXPECT_EQ(rig.record().active_routes, 0);
}

// The player still lets go of a refused key. The receiver remembers the refusal so that this
// note-off neither reaches the instrument nor counts as unmatched. Each refusal covers one
// note-off.
TEST(MpeReceiver, ARefusedNoteSwallowsItsNoteOff) {
  MpeRig rig({{15, 0, 0, 0, 1}}, 2, /*voice_limit=*/8);
  for (std::uint8_t k = 0; k < 8; ++k) rig.on(1, 40 + k);
  rig.on(2, 70);  // the ninth voice is over the limit
  EXPECT_EQ(rig.record().refused_note_ons, 1u);
  EXPECT_EQ(rig.record().active_routes, 8);
  rig.off(2, 70);
  EXPECT_TRUE(rig.events(0, NoteEventKind::IdentifiedNoteOff).empty());
  EXPECT_EQ(rig.record().unmatched_note_offs, 0u);
  // The history is spent: the next note-off on that key is unmatched.
  rig.off(2, 70);
  EXPECT_EQ(rig.record().unmatched_note_offs, 1u);
}

TEST(MpeReceiver, ANoteThatEndedInTheInstrumentLeavesItsNoteOffSwallowed) {
  MpeRig rig({{15, 0, 0, 0, 1}});
  rig.on(1, 60);
  // The instrument ends the note by itself (all notes off on the track).
  rig.engine->route_track_event(0, TrackEvent::reset());
  rig.on(2, 62);  // accepted: the ended route is purged
  EXPECT_EQ(rig.record().active_routes, 1);
  rig.clear();
  // The purged route has left a trace like that of a refused note, so its note-off is swallowed.
  // After a layout change, by contrast, the late note-off counts as unmatched.
  rig.off(1, 60);
  EXPECT_TRUE(rig.events(0, NoteEventKind::IdentifiedNoteOff).empty());
  EXPECT_EQ(rig.record().unmatched_note_offs, 0u);
}

// With 7 and 7 members the lower zone has channels 1 to 7 and the upper 8 to 14, so channel 9
// plays on track 1. The counts of note-offs on track 0 add up, as the log is not cleared between
// the two messages: one for channel 2, then one more for channel 1. The route left over is the
// upper one.
TEST(MpeReceiver, AllNotesOffAndResetControllers) {
  MpeRig rig({{7, 7, 0, 0, 1}});
  rig.on(1, 60);
  rig.on(2, 61);
  rig.on(9, 62);  // upper zone
  rig.cc(2, 123, 0);  // member channel: its own routes
  EXPECT_EQ(rig.events(0, NoteEventKind::IdentifiedNoteOff).size(), 1u);
  rig.cc(0, 123, 0);  // lower master: the whole lower zone
  EXPECT_EQ(rig.events(0, NoteEventKind::IdentifiedNoteOff).size(), 2u);
  EXPECT_EQ(rig.record().active_routes, 1);

  // Moves the lower zone's global expression away from its default first, so that the comparison
  // after the controller reset proves something.
  rig.send(pack_pitch_bend(0, 0));
  rig.clear();
  rig.cc(0, 121, 0);
  EXPECT_EQ(rig.engine->tracks()[0].global_expression, ExpressionQuad{});
  ASSERT_GE(rig.tracks[0].count(Op::SetSustain), 1u);
}

TEST(MpeReceiver, ResetSilencesBothTracksAndKeepsTheCounter) {
  MpeRig rig({{7, 0, 0, 0, 1}});
  // Gives the reset something to undo: a layout of 4 and 10 in place of the configured 7 and 0, an
  // active route, and one unmatched note-off.
  rig.rpn(15, 6, 10);
  rig.on(1, 60);
  rig.off(3, 61);
  rig.clear();
  rig.engine->apply_command(EngineCommand::mpe_reset(0));
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(rig.tracks[t].count(Op::SilenceAll), 1u);
    EXPECT_EQ(rig.tracks[t].count(Op::SetGlobalExpression), 1u);
  }
  const MpeZoneSnapshot r = rig.record();
  EXPECT_EQ(r.lower_members, 7);
  EXPECT_EQ(r.upper_members, 0);
  EXPECT_EQ(r.active_routes, 0);
  EXPECT_EQ(r.unmatched_note_offs, 0u);
  EXPECT_EQ(r.refused_note_ons, 0u);
  // The first note before the reset was number 1. The counter carries on at 2, so an identity from
  // before the reset is not handed out again.
  rig.on(1, 60);
  EXPECT_EQ(rig.events(0, NoteEventKind::IdentifiedNoteOn).back().note.identity, identity(0, 2));
}

// The table holds 128 routes. The voice limit of 1024 keeps the tracks from refusing notes first.
// The keys 0 to 127 are all different and are spread over channels 1 to 15; key 127 went to
// channel 8, so the extra note on channel 1 repeats none of them.
TEST(MpeReceiver, FullRouteTableStartsOver) {
  MpeRig rig({{15, 0, 0, 0, 1}}, 2, 1024);
  for (int i = 0; i < 128; ++i) rig.on(static_cast<std::uint8_t>(1 + i % 15), static_cast<std::uint8_t>(i));
  EXPECT_EQ(rig.record().active_routes, 128);
  rig.clear();
  rig.on(1, 127);
  // The note that finds the table full is refused, and all routes are dropped. Without their
  // routes the sounding notes could no longer be released, so both tracks are silenced, the upper
  // one too, although it has no members.
  EXPECT_EQ(rig.tracks[0].count(Op::SilenceAll), 1u);
  EXPECT_EQ(rig.tracks[1].count(Op::SilenceAll), 1u);
  EXPECT_EQ(rig.record().active_routes, 0);
  EXPECT_EQ(rig.record().refused_note_ons, 1u);
  rig.clear();
  rig.off(1, 127);  // swallowed
  EXPECT_TRUE(rig.events(0, NoteEventKind::IdentifiedNoteOff).empty());
  EXPECT_EQ(rig.record().unmatched_note_offs, 0u);
}

TEST(MpeReceiver, MessagesDoNotAllocateOrLock) {
  MpeRig rig({{7, 7, 0, 0, 1}, {15, 0, 3, 2, 3}});
  rig.on(1, 60);  // the test instrument's call log is reserved up front
  // Created after the rig and the first note, so their setup stays out of the count. The loop
  // sends messages and nothing else, because helpers such as `events` allocate.
  testing::AudioPathCounter counter;
  for (int round = 0; round < 4; ++round) {
    rig.on(1, 61);
    rig.on(9, 62);
    rig.send(pack_pitch_bend(1, 100));
    rig.send(pack_mpe_message(K::ChannelPressure, 9, 50, 0));
    rig.cc(0, 1, 20);
    rig.cc(0, 64, 127);
    rig.rpn(1, 0, 12);
    // Shrinks the upper zone from 7 to 5 members, channels 10 to 14. Nothing in the loop resets
    // input 0, so from the second round on channel 9 is in no zone and its messages take the path
    // for ignored channels.
    rig.rpn(15, 6, 5);
    rig.off(1, 61);
    rig.on(4, 40, 100, 3);
    rig.cc(0, 121, 0);
    rig.cc(0, 123, 0);
    // Resets input 3 while the note just started there is still held, so each round also covers a
    // reset with an active route.
    rig.engine->apply_command(EngineCommand::mpe_reset(3));
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
