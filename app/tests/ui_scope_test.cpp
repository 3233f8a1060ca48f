// The stage's chord names, note lists and harmonic trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ui/stage/scope.hpp"

using namespace corvina;
using performance::KeybedView;

namespace {

// Maps MIDI note numbers to keybed slots: key 0 is note 21 (A0), so C4 = 60 lands at index 39, and
// a note below 21 would index before the array. State 0 marks the keys as held; another state
// clears that flag, as for keys the pedal keeps sounding.
KeybedView view_of(std::initializer_list<int> notes, std::uint8_t state = 0) {
  KeybedView v;
  for (int n : notes) v.keys[n - 21] = {0.8f, std::uint8_t(state == 0), state};
  return v;
}

constexpr int C3 = 48, C4 = 60, Cs4 = 61, D4 = 62, Eb4 = 63, E4 = 64, F4 = 65, Gb4 = 66, G3 = 55, G4 = 67,
              Gs3 = 56, Gs4 = 68, A3 = 57, A4 = 69, Bb4 = 70, B4 = 71, C5 = 72, E3 = 52;

}  // namespace

TEST(ChordNaming, LabelsForSoundingNotes) {
  struct Case {
    std::initializer_list<int> notes;
    const char* want;
  } cases[] = {
      {{C4, E4, G4}, "C maj"},
      {{E4, G4, C5}, "C maj / E"},
      {{G3, C4, E4}, "C maj / G"},
      {{C4, E4, G4, B4}, "C maj7"},
      {{C4, Eb4, Gb4}, "C dim"},
      {{C4, E4, Gs4}, "C aug"},
      {{Gs3, C4, E4}, "Ab aug"},
      {{Cs4, F4, Gs4}, "C# maj"},
      {{Eb4, G4, Bb4}, "Eb maj"},
      {{C3, C4, C5}, "C3 — C5"},
      {{C4, D4, E4}, "C4 — E4"},
      {{C4, G4}, "C4 · G4"},
      {{Cs4}, "C#4"},
      {{}, "Acoustic · Balanced"},
      // Two readings of one set: the bass's root wins, else the lowest root.
      {{C4, E4, G4, A4}, "C 6"},
      {{A3, C4, E4, G4}, "A m7"},
      {{E3, G3, A3, C4}, "C 6 / E"},
      {{G3, A3, C4, E4}, "C 6 / G"},
      {{C4, F4, G4}, "C sus4"},
      {{F4, G4, C5}, "F sus2"},
      {{G3, C4, F4}, "C sus4 / G"},
      // Doubled octaves count once.
      {{C3, C4, E4, G4, C5}, "C maj"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::scope::chord_label(view_of(c.notes), "Acoustic · Balanced"), c.want) << c.want;
}

// G4 gets held flag 0 and state 1, the same shape view_of gives a pedal-kept key, so C and E alone
// are pressed. The label must still name the full triad.
TEST(ChordNaming, SustainedKeysCountForTheChord) {
  auto v = view_of({C4, E4});
  v.keys[G4 - 21] = {0.5f, 0, 1};
  EXPECT_EQ(ui::scope::chord_label(v, ""), "C maj");
}

TEST(NoteList, SharpNamesSixAtMostAndTheSpanWhenSilent) {
  namespace st = ui::stage;
  // The same three notes read "Eb maj" in the chord label. The note list spells them with sharps,
  // so the two spellings have to stay apart.
  EXPECT_EQ(st::note_list_label(4, view_of({Eb4, G4, Bb4}).sounding_entries()), "D#4 · G4 · A#4");
  // Eight notes sound and the list stops after the six lowest, so B4 and C5 drop out.
  EXPECT_EQ(st::note_list_label(4, view_of({C4, D4, E4, F4, G4, A4, B4, C5}).sounding_entries()),
            "C4 · D4 · E4 · F4 · G4 · A4");
  EXPECT_EQ(st::note_list_label(4, {}), "88 · C4–E6");
  EXPECT_EQ(st::note_list_label(6, {}), "88 · C6–E8");
  EXPECT_EQ(st::note_list_label(1, {}), "88 · C1–E3");
  EXPECT_EQ(st::note_name(21), "A0");
  EXPECT_EQ(st::note_name(108), "C8");
}

TEST(HarmonicTrace, GeometryAndKeyPeaks) {
  // The corners are (10, 20) and (282, 78), so the area is 272 wide and 58 high. The 43 points
  // span the full width, the first at x = 10 and the last at x = 282.
  const kit::Rect r{{10, 20}, {282, 78}};
  KeybedView silent;
  auto trace = ui::scope::harmonic_trace(r, {}, {});
  ASSERT_EQ(trace.points.size(), 43u);
  EXPECT_FLOAT_EQ(trace.baseline, 65.0f);
  EXPECT_FLOAT_EQ(trace.amplitude, 27.0f);
  EXPECT_FLOAT_EQ(trace.points.front().x, 10.0f);
  EXPECT_FLOAT_EQ(trace.points.back().x, 282.0f);
  // A low rectangle keeps an amplitude of 14.
  EXPECT_FLOAT_EQ(ui::scope::harmonic_trace({{0, 0}, {100, 30}}, {}, {}).amplitude, 14.0f);

  // Undoes the drawing scale: y grows downwards, so the baseline less y, over the amplitude, gives
  // back the curve's value whatever the rectangle.
  auto v_of = [&](const ui::scope::HarmonicTrace& t, std::size_t i) {
    return (t.baseline - t.points[i].y) / t.amplitude;
  };
  // One held C4 at level 0.8 peaks near t = 39/87, at most 0.14 + 0.8 · 0.72.
  auto held = ui::scope::harmonic_trace(r, view_of({C4}).sounding_entries(), {});
  std::size_t peak = 0;
  for (std::size_t i = 0; i < 43; ++i)
    if (v_of(held, i) > v_of(held, peak)) peak = i;
  // Point 19 of 0 to 42 sits at t = 19/42 ≈ 0.452, nearer to 39/87 ≈ 0.448 than point 18 at 0.429.
  EXPECT_EQ(peak, 19u);
  EXPECT_LT(v_of(held, 19), 0.14f + 0.576f + 1e-5f);
  EXPECT_GT(v_of(held, 19), 0.70f);
  EXPECT_NEAR(v_of(held, 0), 0.14f, 1e-4f);  // far from every key
  // A key kept only by the pedal weighs 0.45 instead of 0.72.
  auto kept = ui::scope::harmonic_trace(r, view_of({C4}, 1).sounding_entries(), {});
  // The 0.14 floor comes off first because the weight scales the key's own part alone: 0.45 / 0.72
  // leaves 0.625 of the held height.
  EXPECT_NEAR(v_of(kept, 19) - 0.14f, (v_of(held, 19) - 0.14f) * 0.45f / 0.72f, 1e-4f);
  // A cluster is capped at 0.95.
  auto cluster = ui::scope::harmonic_trace(r, view_of({C4, Cs4, D4, Eb4, E4}).sounding_entries(), {});
  EXPECT_NEAR(v_of(cluster, 19), 0.95f, 1e-5f);
}

TEST(HarmonicTrace, IdleCurvesFollowThePatchWeights) {
  const kit::Rect r{{0, 0}, {420, 70}};
  // No notes are passed, so the patch weights alone shape the curve. Point 0 is t = 0 and point 42
  // is t = 1.
  auto v0 = [&](ui::PatchWeights w, std::size_t i) {
    auto t = ui::scope::harmonic_trace(r, {}, w);
    return (t.baseline - t.points[i].y) / t.amplitude;
  };
  struct Case {
    const char* name;
    ui::PatchWeights w;
    std::size_t point;
    float want;
  } cases[] = {
      {"studio-grand starts at its floor", {{1, 0, 0, 0}}, 0, 0.22f},
      {"felt-room at t=0", {{0, 1, 0, 0}}, 0, 0.18f + 0.5f * std::exp(-1.1778f * 1.1778f)},
      {"classic-ep at t=0", {{0, 0, 1, 0}}, 0, 0.16f + 0.48f * 0.5f},
      {"glass-piano at t=0", {{0, 0, 0, 1}}, 0, 0.325f},
      {"glass-piano at t=1", {{0, 0, 0, 1}}, 42, 0.2f + 0.5f * (0.5f + 0.5f * std::sin(7 * 6.2831855f) * std::cos(3 * 6.2831855f))},
      {"half and half mix", {{0.5f, 0.5f, 0, 0}}, 0, 0.5f * 0.22f + 0.5f * (0.18f + 0.5f * std::exp(-1.1778f * 1.1778f))},
      {"a tiny weight adds nothing", {{1, 0.00005f, 0, 0}}, 0, 0.22f},
  };
  // The mixed case expects a weighted sum: 0.5 · 0.22 + 0.5 · 0.305 ≈ 0.262.
  for (const auto& c : cases) EXPECT_NEAR(v0(c.w, c.point), c.want, 2e-4f) << c.name;
}
