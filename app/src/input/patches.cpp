/*
 * Holds the descriptive texts of the four patches and turns a selection into one engine track per
 * patch. All four tracks are built whatever is selected; the choice only sets their levels, so
 * FeltRoom gives 0, 1, 0, 0. The tracks must be pushed in PatchId order, because a patch's value
 * is also its engine track index.
 */
#include "input/patches.hpp"

#include "synth/api/instruments.hpp"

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

// The two pianos share family 0, so a family is not a patch index: GlassPiano is patch 3 but
// family 2. A value outside the enumeration, such as kNoPatch (4) cast to PatchId, matches no case
// and gives 0.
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

// The patches' sounds are the engine's own settings (one owner); both pianos
// share the bank.
std::vector<PatchTrack> patch_tracks(PatchId selected, const PianoSource& piano) {
  auto level = [&](PatchId id) { return id == selected ? 1.0f : 0.0f; };
  const synth::PianoSource source = piano.synth_source();
  std::vector<PatchTrack> tracks;
  tracks.reserve(kPatchCount);
  tracks.push_back({synth::PianoDescription{source, 48, synth::PianoSettings::studio_grand()}, level(PatchId::StudioGrand)});
  tracks.push_back({synth::PianoDescription{source, 48, synth::PianoSettings::felt_room()}, level(PatchId::FeltRoom)});
  tracks.push_back({synth::FmDescription{32, synth::FmSettings::classic_ep()}, level(PatchId::ClassicEp)});
  tracks.push_back({synth::AdditiveDescription{synth::AdditiveSettings::glass_piano(), 24}, level(PatchId::GlassPiano)});
  return tracks;
}

}  // namespace corvina::app
