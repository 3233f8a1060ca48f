// The four shipped patches as the engine receives them: every value of the
// track descriptions, against the published patch tables.
#include <gtest/gtest.h>

#include <variant>

#include "input/patches.hpp"

namespace corvina::app {
namespace {

TEST(PatchTracks, CarryThePublishedValuesOfEveryPatch) {
  const std::vector<TrackDescription> tracks = patch_tracks(PatchId::StudioGrand, PianoSource{});
  ASSERT_EQ(tracks.size(), 4u);

  struct PianoCase {
    std::size_t track;
    std::array<float, 7> tone;
  } pianos[] = {
      {0, {0.62f, 0.52f, 0.68f, 0.72f, 650.0f, 0.0f, 0.9f}},
      {1, {0.31f, 0.20f, 0.76f, 0.62f, 980.0f, 0.0f, 0.96f}},
  };
  for (const PianoCase& c : pianos) {
    const auto* piano = std::get_if<PianoTrack>(&tracks[c.track].kind);
    ASSERT_NE(piano, nullptr) << c.track;
    EXPECT_EQ(piano->polyphony, 48u) << c.track;
    EXPECT_EQ(piano->tone, c.tone) << c.track;
  }

  const auto* ep = std::get_if<FmTrack>(&tracks[2].kind);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->polyphony, 32u);
  EXPECT_EQ(ep->algorithm, 2);
  EXPECT_EQ(ep->feedback, 0.0f);
  EXPECT_EQ(ep->output_gain, 1.0f);
  // attack, decay, sustain, release, ratio, detune, level, velocity sensitivity
  const std::array<std::array<float, 8>, 4> operators = {{
      {1, 1500, 0.0f, 300, 1.0f, 0.0f, 1.0f, 0.25f},
      {1, 120, 0.0f, 120, 14.0f, 0.0f, 0.12f, 0.7f},
      {1, 1800, 0.0f, 300, 1.0f, 4.0f, 0.8f, 0.25f},
      {1, 400, 0.0f, 200, 1.0f, 0.0f, 0.35f, 0.7f},
  }};
  for (std::size_t k = 0; k < 4; ++k) {
    const FmOperator& op = ep->operators[k];
    const std::array<float, 8> got = {op.attack_ms,       op.decay_ms,     op.sustain_level, op.release_ms,
                                      op.frequency_ratio, op.detune_cents, op.level,         op.velocity_sensitivity};
    EXPECT_EQ(got, operators[k]) << "operator " << k + 1;
  }

  const auto* glass = std::get_if<AdditiveTrack>(&tracks[3].kind);
  ASSERT_NE(glass, nullptr);
  EXPECT_EQ(glass->polyphony, 24u);
  const std::array<float, 9> glass_values = {glass->attack_ms,          glass->decay_ms,      glass->sustain_level,
                                             glass->release_ms,         glass->slope_db_per_octave,
                                             glass->even_emphasis,      glass->inharmonicity, glass->partial_damping,
                                             glass->output_gain};
  EXPECT_EQ(glass_values, (std::array<float, 9>{1, 3000, 0.0f, 1500, -4.0f, 0.3f, 0.008f, 0.85f, 1.0f}));
  EXPECT_EQ(glass->partials, 12u);
}

TEST(PatchTracks, OnlyTheSelectedPatchStartsAtFullLevel) {
  for (PatchId selected : {PatchId::StudioGrand, PatchId::FeltRoom, PatchId::ClassicEp, PatchId::GlassPiano}) {
    const std::vector<TrackDescription> tracks = patch_tracks(selected, PianoSource{});
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      EXPECT_EQ(tracks[t].initial_level, t == static_cast<std::size_t>(selected) ? 1.0f : 0.0f)
          << static_cast<int>(selected) << " track " << t;
    }
  }
}

}  // namespace
}  // namespace corvina::app
