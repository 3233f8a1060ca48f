// The engine built from a prepared scene or from admitted documents.
#include "synth/documents/scene.hpp"
#include "synth/engine/engine.hpp"

namespace corvina::synth {

std::expected<SynthEngine, SceneError> SynthEngine::from_scene(const PreparedScene& scene) {
  if (auto verified = scene_assets::verify(scene.references); !verified) return std::unexpected(verified.error());
  TrackSetSpec tracks = scene_track_set(scene.document);
  for (std::size_t i = 0; i < scene.document.tracks.size(); ++i) {
    const TrackDocument& t = scene.document.tracks[i];
    const auto* description = std::get_if<InstrumentDescription>(&t.source);
    if (!description)
      return std::unexpected(SceneError::description(InstrumentBuildError::unavailable("modular").text()));
    auto track = instrument_factory::track(*description, t.level, t.notes);
    if (!track) return std::unexpected(SceneError::description(track.error().text()));
    tracks.tracks[i] = std::move(*track);
  }
  auto engine = create(scene.config, tracks, nullptr, static_cast<float>(scene.sample_rate));
  if (!engine) return std::unexpected(SceneError::of_build(engine.error()));
  return std::move(*engine);
}

std::expected<void, std::string> SynthEngine::check_documents(const EngineConfig& documents,
                                                              const TrackSetSpec& track_set) {
  if (auto checked = check_config(documents, track_set); !checked) return std::unexpected(checked.error().text());
  return {};
}

std::expected<SynthEngine, std::string> SynthEngine::from_documents(const EngineConfig& documents,
                                                                    const TrackSetSpec& track_set, float sample_rate) {
  auto engine = create(documents, track_set, nullptr, sample_rate);
  if (!engine) return std::unexpected(engine.error().text());
  return std::move(*engine);
}

}  // namespace corvina::synth
