// The four shipped patches as the engine receives them: every value of the
// track descriptions, against the published patch tables.
#include <gtest/gtest.h>

#include <variant>

#include "input/patches.hpp"

namespace corvina::app {
namespace {

// Track order follows the patch order: two modal pianos, then the FM electric piano, then the
// additive glass piano. Each track holds its instrument in a variant, so the test first confirms
// the type and only then reads the settings.
TEST(PatchTracks, CarryThePublishedValuesOfEveryPatch) {
  const std::vector<PatchTrack> tracks = patch_tracks(PatchId::StudioGrand, PianoSource{});
  ASSERT_EQ(tracks.size(), 4u);

  struct PianoCase {
    std::size_t track;
    std::array<float, 7> tone;
  } pianos[] = {
      {0, {0.62f, 0.52f, 0.68f, 0.72f, 650.0f, 0.0f, 0.9f}},
      {1, {0.31f, 0.20f, 0.76f, 0.62f, 980.0f, 0.0f, 0.96f}},
  };
  for (const PianoCase& c : pianos) {
    // get_if gives null when the variant holds another instrument, and the assertion stops the
    // test before the pointer is used.
    const auto* piano = std::get_if<synth::PianoDescription>(&tracks[c.track].instrument);
    ASSERT_NE(piano, nullptr) << c.track;
    EXPECT_EQ(piano->polyphony, 48u) << c.track;
    EXPECT_EQ(piano->source.kind, synth::PianoSourceKind::Modal) << c.track;
    const synth::PianoSettings& p = piano->settings;
    // The values are compared by position, so this list must keep the order of the table above:
    // tone, hammer, decay, width, release, tuning, gain. The outer parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::array<float, 7>{p.tone, p.hammer, p.decay, p.width, p.release_ms, p.tune_cents, p.gain}), c.tone)
        << c.track;
  }

  const auto* ep_track = std::get_if<synth::FmDescription>(&tracks[2].instrument);
  ASSERT_NE(ep_track, nullptr);
  EXPECT_EQ(ep_track->polyphony, 32u);
  const synth::FmSettings* ep = &ep_track->settings;
  EXPECT_EQ(ep->algorithm, 2);
  EXPECT_EQ(ep->feedback, 0.0f);
  EXPECT_EQ(ep->gain, 1.0f);
  // attack, decay, sustain, release, ratio, detune, level, velocity sensitivity
  const std::array<std::array<float, 8>, 4> operators = {{
      {1, 1500, 0.0f, 300, 1.0f, 0.0f, 1.0f, 0.25f},
      {1, 120, 0.0f, 120, 14.0f, 0.0f, 0.12f, 0.7f},
      {1, 1800, 0.0f, 300, 1.0f, 4.0f, 0.8f, 0.25f},
      {1, 400, 0.0f, 200, 1.0f, 0.0f, 0.35f, 0.7f},
  }};
  for (std::size_t k = 0; k < 4; ++k) {
    const synth::FmOperatorSettings& op = ep->operators[k];
    // These fields must stay in the order named above the operator table; a swapped pair would
    // compare the wrong values.
    const std::array<float, 8> got = {op.attack_ms, op.decay_ms,     op.sustain, op.release_ms,
                                      op.ratio,     op.detune_cents, op.level,   op.velocity_sensitivity};
    // Operators are numbered from 1 in the message, so index 0 is reported as operator 1.
    EXPECT_EQ(got, operators[k]) << "operator " << k + 1;
  }

  const auto* glass_track = std::get_if<synth::AdditiveDescription>(&tracks[3].instrument);
  ASSERT_NE(glass_track, nullptr);
  EXPECT_EQ(glass_track->polyphony, 24u);
  const synth::AdditiveSettings* glass = &glass_track->settings;
  // The order here has to match the literal list in the comparison below. The partial count is a
  // whole number and is checked separately.
  const std::array<float, 9> glass_values = {glass->attack_ms,    glass->decay_ms,      glass->sustain,
                                             glass->release_ms,   glass->tilt,          glass->even_balance,
                                             glass->inharmonicity, glass->partial_damping, glass->gain};
  EXPECT_EQ(glass_values, (std::array<float, 9>{1, 3000, 0.0f, 1500, -4.0f, 0.3f, 0.008f, 0.85f, 1.0f}));
  EXPECT_EQ(glass->partials, 12u);
}

// All patches have a track whichever is selected, and only the level tells them apart: choosing
// ClassicEp gives levels 0, 0, 1, 0. The check uses the PatchId value as a track index, so
// reordering the enum or the tracks alone would break it.
TEST(PatchTracks, OnlyTheSelectedPatchStartsAtFullLevel) {
  for (PatchId selected : {PatchId::StudioGrand, PatchId::FeltRoom, PatchId::ClassicEp, PatchId::GlassPiano}) {
    const std::vector<PatchTrack> tracks = patch_tracks(selected, PianoSource{});
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      EXPECT_EQ(tracks[t].initial_level, t == static_cast<std::size_t>(selected) ? 1.0f : 0.0f)
          << static_cast<int>(selected) << " track " << t;
    }
  }
}

}  // namespace
}  // namespace corvina::app
