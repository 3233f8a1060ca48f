#include "input/patches.hpp"

#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/piano/piano_settings.hpp"

namespace corvina::app {

const std::array<PatchEntry, kPatchCount> kPatchCatalogue = {{
    {PatchId::StudioGrand, "Studio Grand", "Acoustic", "Balanced body, clear attack and a natural playing curve.",
     "Balanced"},
    {PatchId::FeltRoom, "Felt Room", "Intimate", "Soft transient and close, warm tone for quiet practice.", "Warm"},
    {PatchId::ClassicEp, "Classic EP", "Electric", "Velocity-responsive tine body from the velmora FM engine.",
     "Dynamic"},
    {PatchId::GlassPiano, "Glass Piano", "Creative", "Bright stretched partials with a long, shimmering tail.",
     "Luminous"},
}};

std::uint8_t patch_family(PatchId patch) noexcept {
  switch (patch) {
    case PatchId::StudioGrand:
    case PatchId::FeltRoom:
      return 0;
    case PatchId::ClassicEp:
      return 1;
    case PatchId::GlassPiano:
      return 2;
  }
  return 0;
}

bool is_piano_patch(PatchId patch) noexcept { return patch == PatchId::StudioGrand || patch == PatchId::FeltRoom; }

namespace {

// The patches' sounds are the engine's (one owner); the tracks carry them in
// the factory's terms.
std::array<float, 7> tone_of(const synth::PianoSettings& p) {
  return {p.tone, p.hammer, p.decay, p.width, p.release_ms, p.tune_cents, p.gain};
}

FmTrack fm_track(std::uint32_t polyphony, const synth::FmSettings& s) {
  FmTrack t;
  t.polyphony = polyphony;
  for (std::size_t i = 0; i < 4; ++i) {
    const synth::FmOperatorSettings& op = s.operators[i];
    t.operators[i] = {op.attack_ms, op.decay_ms, op.sustain, op.release_ms,
                      op.ratio,     op.detune_cents, op.level, op.velocity_sensitivity};
  }
  t.feedback = s.feedback;
  t.output_gain = s.gain;
  t.algorithm = s.algorithm;
  return t;
}

AdditiveTrack additive_track(std::uint32_t polyphony, const synth::AdditiveSettings& s) {
  return {polyphony,      s.attack_ms,     s.decay_ms,        s.sustain, s.release_ms, s.tilt,
          s.even_balance, s.inharmonicity, s.partial_damping, s.gain,    s.partials};
}

}  // namespace

std::vector<TrackDescription> patch_tracks(PatchId selected, const PianoSource& piano) {
  auto level = [&](PatchId id) { return id == selected ? 1.0f : 0.0f; };
  std::vector<TrackDescription> tracks;
  tracks.reserve(kPatchCount);
  tracks.push_back({PianoTrack{piano, 48, tone_of(synth::PianoSettings::studio_grand())}, level(PatchId::StudioGrand)});
  tracks.push_back({PianoTrack{piano, 48, tone_of(synth::PianoSettings::felt_room())}, level(PatchId::FeltRoom)});
  tracks.push_back({fm_track(32, synth::FmSettings::classic_ep()), level(PatchId::ClassicEp)});
  tracks.push_back({additive_track(24, synth::AdditiveSettings::glass_piano()), level(PatchId::GlassPiano)});
  return tracks;
}

}  // namespace corvina::app
