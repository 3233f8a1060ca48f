// The engine built from a prepared scene or from admitted documents.
#include "synth/documents/engine_documents.hpp"
#include "synth/documents/scene.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/performance_recorder.hpp"
#include "synth/engine/replacement_recording.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/pooled_compile.hpp"
#include "synth/output/render_observation.hpp"

namespace corvina::synth {

namespace {

// Wraps a storage refusal as a Build error, so its code is 26 + 8 = 34. The pool admission step in
// from_scene_in_pool fails with the same Storage kind, so a caller handles both refusals in one
// way.
SceneError storage_refusal(const dsp::SynthesisStorageError& refusal) {
  EngineBuildError e;
  e.kind = EngineBuildError::Kind::Storage;
  e.storage = ResourceAdmissionError::from_storage(refusal);
  return SceneError::of_build(std::move(e));
}

// A track's instrument: as described, or its modular patch admitted and
// compiled into a program, inside the budget when there is one.
std::expected<InstrumentDescription, SceneError> instrument_of(const TrackSource& source,
                                                               const dsp::SynthesisMemoryBudget* budget) {
  // A plain description is copied out unchanged. The budget plays no part for such a track.
  if (const auto* description = std::get_if<InstrumentDescription>(&source)) return *description;
  const ModularSource& modular = std::get<ModularSource>(source);
  if (!modular.patch) return std::unexpected(SceneError::description("modular track without its patch"));
  auto admitted = modular.patch->admit();  // the scene keeps its own
  if (!admitted) return std::unexpected(SceneError::description(admitted.error().display()));
  if (budget) {
    auto pooled = compile_patch_in_pool(std::move(*admitted), *budget);
    if (!pooled) {
      // A storage refusal keeps its structure as a Build error. Other compile failures are reduced
      // to their text in a Description error, so a caller can tell a full budget from a bad patch.
      if (const auto* refusal = pooled.error().storage()) return std::unexpected(storage_refusal(*refusal));
      return std::unexpected(SceneError::description(pooled.error().text()));
    }
    return InstrumentDescription{
        ModularDescription{std::make_shared<const SharedProgram>(std::move(*pooled)), modular.polyphony}};
  }
  auto program = compile_patch(std::move(*admitted));
  if (!program) return std::unexpected(SceneError::description(program.error().display()));
  // Polyphony comes from the scene's ModularSource in both branches, not from the compiled
  // program.
  return InstrumentDescription{ModularDescription{
      std::make_shared<const SharedProgram>(SharedProgram::make(std::move(*program), std::nullopt)), modular.polyphony}};
}

// The scene's tracks with their instrument builders, after its external
// files were checked again; modular patches are compiled inside the budget
// when there is one.
std::expected<TrackSetSpec, SceneError> buildable_tracks(const PreparedScene& scene,
                                                         const dsp::SynthesisMemoryBudget* budget) {
  // Runs before any patch is compiled, so a referenced file that changed since the scene was
  // prepared ends the build with AssetMismatch, or with Io if it can't be read.
  if (auto verified = scene_assets::verify(scene.references); !verified) return std::unexpected(verified.error());
  // These entries have no builders yet. The loop fills them by index, so it relies on one entry
  // per document track, in the same order.
  TrackSetSpec tracks = scene_track_set(scene.document);
  for (std::size_t i = 0; i < scene.document.tracks.size(); ++i) {
    const TrackDocument& t = scene.document.tracks[i];
    auto built = instrument_of(t.source, budget);
    if (!built) return std::unexpected(built.error());
    auto track = instrument_factory::track(*built, t.level, t.notes);
    if (!track) return std::unexpected(SceneError::description(track.error().text()));
    // The whole entry is replaced, not just its builder, which is why level and notes are handed
    // to the factory again above.
    tracks.tracks[i] = std::move(*track);
  }
  return tracks;
}

}  // namespace

// Builds without a memory budget: the null pointer makes instrument_of take the plain
// compile_patch route, and create gets no budget either.
std::expected<SynthEngine, SceneError> SynthEngine::from_scene(const PreparedScene& scene) {
  auto tracks = buildable_tracks(scene, nullptr);
  if (!tracks) return std::unexpected(tracks.error());
  // The integer rate becomes a float, which is exact up to 16,777,216.
  auto engine = create(scene.config, *tracks, nullptr, static_cast<float>(scene.sample_rate));
  if (!engine) return std::unexpected(SceneError::of_build(engine.error()));
  // create has another error type than this function, so the engine is moved out of its result and
  // wrapped anew.
  return std::move(*engine);
}

// The initialisers are positional, so their order must follow EngineConfig's fields.
EngineConfig engine_config_from_spec(const EngineDocuments& documents) {
  return EngineConfig{documents.replacement, documents.budget, documents.effect_buses, documents.mpe_zones};
}

// Checks the optional facilities one after another and returns the text of the first failure. An
// absent option skips its own check, so documents with none of them pass.
std::expected<void, std::string> check_document_facilities(const EngineDocuments& d) {
  const std::string recording_capacity(text(PerformanceRecordingError::Capacity));
  if (d.source_programs) {
    const SourceProgramLimits& l = *d.source_programs;
    // Both ends of each range are allowed: 1024 callback events pass, while 0 or 1025 are refused.
    if (l.tracks < 1 || l.tracks > 256 || l.events < 1 || l.events > 1'048'576 || l.callback_events < 1 ||
        l.callback_events > 1024) {
      return std::unexpected(SourceProgramError{SourceProgramError::Kind::CallbackLimits}.text());
    }
    // Tested after the limits, so documents that break both rules report the limits.
    if (!d.replacement) return std::unexpected(std::string("source programs require track replacements"));
  }
  if (d.observation && !observation_policy_valid(d.observation->packets, d.observation->interval_us)) {
    return std::unexpected(ObservationError{ObservationErrorCode::InvalidPolicy}.text());
  }
  if (d.render_ahead) {
    if (auto ok = validate_render_ahead(*d.render_ahead); !ok) return std::unexpected(ok.error().text());
  }
  if (d.structural_recording) {
    const StructuralRecordingOptions& r = *d.structural_recording;
    if (!snapshot_limits_valid(r.snapshot_capacity, r.byte_budget)) {
      return std::unexpected(ReplacementRecordingError{ReplacementRecordingError::Kind::Exhausted, {}, {}}.text());
    }
    // The maximum itself is accepted; only a larger capacity is refused.
    if (r.command_capacity > kRecorderMaxCapacity) return std::unexpected(recording_capacity);
    // Structural recording needs both other options. With valid limits but only command recording
    // present, it still fails here.
    if (!d.command_recording || !d.replacement) {
      return std::unexpected(std::string("structural recording requires command recording and track replacements"));
    }
  }
  // Command recording has its own capacity and may be used without structural recording, so it is
  // tested separately.
  if (d.command_recording && d.command_recording->capacity > kRecorderMaxCapacity) {
    return std::unexpected(recording_capacity);
  }
  if (d.frame_clock && !frame_clock_bounds_valid(d.frame_clock->first, d.frame_clock->second)) {
    return std::unexpected(std::string(frame_clock_error_text(FrameClockError::InvalidBounds)));
  }
  return {};
}

// The same budget serves all three stages: compiling modular patches, admitting the tracks and
// creating the engine.
std::expected<SynthEngine, SceneError> SynthEngine::from_scene_in_pool(const PreparedScene& scene,
                                                                       const dsp::SynthesisMemoryBudget& budget) {
  auto tracks = buildable_tracks(scene, &budget);
  if (!tracks) return std::unexpected(tracks.error());
  // Has to follow buildable_tracks, since the track set from scene_track_set has no builders and
  // the finished entries come from the factory.
  if (auto admitted = check_pool_admission(*tracks, budget); !admitted) {
    EngineBuildError e;
    e.kind = EngineBuildError::Kind::Storage;
    e.storage = admitted.error();
    return std::unexpected(SceneError::of_build(std::move(e)));
  }
  auto engine = create(scene.config, *tracks, &budget, static_cast<float>(scene.sample_rate));
  if (!engine) return std::unexpected(SceneError::of_build(engine.error()));
  return std::move(*engine);
}

// Asks each track in order and stops at the first refusal. An empty track set passes.
std::expected<void, ResourceAdmissionError> SynthEngine::check_pool_admission(
    const TrackSetSpec& track_set, const dsp::SynthesisMemoryBudget& budget) {
  for (const TrackDescription& track : track_set.tracks) {
    if (track.pool_admission) {
      if (auto admitted = track.pool_admission(budget); !admitted) return admitted;
    } else if (track.is_modular()) {
      // A modular track must bring an admission callback to be used with a pool. Other tracks
      // without one pass unasked.
      return std::unexpected(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnadmittedPreparation));
    }
  }
  return {};
}

// Validates without building an engine. Facilities come first, then the engine configuration
// against the track set.
std::expected<void, std::string> SynthEngine::check_documents(const EngineDocuments& documents,
                                                              const TrackSetSpec& track_set) {
  if (auto facilities = check_document_facilities(documents); !facilities) return facilities;
  if (auto checked = check_config(engine_config_from_spec(documents), track_set); !checked)
    return std::unexpected(checked.error().text());
  return {};
}

std::expected<SynthEngine, std::string> SynthEngine::from_documents(const EngineDocuments& documents,
                                                                    const TrackSetSpec& track_set, float sample_rate) {
  auto engine = create(engine_config_from_spec(documents), track_set, nullptr, sample_rate);
  if (!engine) return std::unexpected(engine.error().text());
  return std::move(*engine);
}

// Documents are checked before the pool is asked, so when both would fail the caller gets the
// document error. create runs only after both pass.
std::expected<SynthEngine, std::string> SynthEngine::from_documents_in_pool(const EngineDocuments& documents,
                                                                            const TrackSetSpec& track_set,
                                                                            float sample_rate,
                                                                            const dsp::SynthesisMemoryBudget& budget) {
  if (auto checked = check_documents(documents, track_set); !checked) return std::unexpected(checked.error());
  if (auto admitted = check_pool_admission(track_set, budget); !admitted)
    return std::unexpected(admitted.error().text());
  auto engine = create(engine_config_from_spec(documents), track_set, &budget, sample_rate);
  if (!engine) return std::unexpected(engine.error().text());
  return std::move(*engine);
}

}  // namespace corvina::synth
