#include "input/patches.hpp"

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

std::vector<TrackDescription> patch_tracks(PatchId selected, const PianoSource& piano) {
  auto level = [&](PatchId id) { return id == selected ? 1.0f : 0.0f; };
  std::vector<TrackDescription> tracks;
  tracks.reserve(kPatchCount);
  tracks.push_back({PianoTrack{piano, 48, {0.62f, 0.52f, 0.68f, 0.72f, 650.0f, 0.0f, 0.9f}}, level(PatchId::StudioGrand)});
  tracks.push_back({PianoTrack{piano, 48, {0.31f, 0.20f, 0.76f, 0.62f, 980.0f, 0.0f, 0.96f}}, level(PatchId::FeltRoom)});
  FmTrack ep;
  ep.polyphony = 32;
  ep.operators = {{
      {1, 1500, 0.0f, 300, 1.0f, 0.0f, 1.0f, 0.25f},
      {1, 120, 0.0f, 120, 14.0f, 0.0f, 0.12f, 0.7f},
      {1, 1800, 0.0f, 300, 1.0f, 4.0f, 0.8f, 0.25f},
      {1, 400, 0.0f, 200, 1.0f, 0.0f, 0.35f, 0.7f},
  }};
  ep.feedback = 0.0f;
  ep.output_gain = 1.0f;
  ep.algorithm = 2;
  tracks.push_back({ep, level(PatchId::ClassicEp)});
  AdditiveTrack glass{24, 1, 3000, 0.0f, 1500, -4.0f, 0.3f, 0.008f, 0.85f, 1.0f, 12};
  tracks.push_back({glass, level(PatchId::GlassPiano)});
  return tracks;
}

}  // namespace corvina::app
