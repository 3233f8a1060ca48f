#pragma once
// Scenes: a scene document (tracks with their instrument sources, levels and
// notes, transport, master gain, sequence, voice limit) and an engine
// configuration turned into canonical bytes for one sample rate, with the
// SHA-256 of those bytes as the scene's identity.
//
// Sections: errors · asset table · documents · canonical bytes · prepared scene
// Everything here runs on a control thread and may allocate.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "synth/documents/canonical_writer.hpp"
#include "synth/documents/sha256.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/engine/track_set.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth {

// ---- errors -----------------------------------------------------------------

struct SceneError {
  enum class Kind : std::uint8_t {
    InvalidSampleRate,           // 26
    TooLarge,                    // 27
    Invalid,                     // 28
    Unsupported,                 // 29
    StreamedAssetNeedsResolver,  // 30
    AssetMismatch,               // 31
    PianoStreamingUnsupported,   // 32
    Description,                 // 33
    Build,                       // 34
    Io,                          // 35
  };
  Kind kind = Kind::Invalid;
  std::string message;       // Description: the cause; Io: the system's text
  EngineBuildError build{};  // Build only

  static SceneError of(Kind kind) { return {kind, {}, {}}; }
  static SceneError description(std::string message) { return {Kind::Description, std::move(message), {}}; }
  static SceneError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
  static SceneError of_build(EngineBuildError e) { return {Kind::Build, {}, std::move(e)}; }
  std::uint32_t code() const noexcept { return 26 + static_cast<std::uint32_t>(kind); }
  std::string text() const;
};

// ---- asset table --------------------------------------------------------------

struct ExternalAssetRef {
  Sha256Digest digest{};
  std::uint64_t size = 0;
  std::filesystem::path path;
};

inline constexpr std::size_t kMaxSceneAssets = 65535;

// SHA-256 over "vardel-planar-pcm-v1", 0x00, rate (u32), frames (u64), then
// the left and the right channel's samples as little-endian f32 patterns.
Sha256Digest asset_digest(const PreparedSample& sample);

class SceneAssets {
 public:
  // The sample's index: known by identity, else by digest, else appended.
  // More than 65,535 distinct samples: TooLarge.
  std::expected<std::uint32_t, SceneError> register_sample(const SharedPreparedSample& sample);
  // Identity lookup only; Invalid when the table does not hold the handle.
  std::expected<std::uint32_t, SceneError> lookup(const SharedPreparedSample& sample) const;
  const std::vector<SharedPreparedSample>& samples() const noexcept { return samples_; }
  const std::vector<Sha256Digest>& digests() const noexcept { return digests_; }

 private:
  std::vector<SharedPreparedSample> samples_;
  std::vector<Sha256Digest> digests_;
  std::vector<SharedPreparedSample> aliases_;
  std::map<const PreparedSample*, std::uint32_t> by_identity_;
  std::map<Sha256Digest, std::uint32_t> by_digest_;
};

namespace scene_assets {
struct FileDigest {
  Sha256Digest digest{};
  std::uint64_t size = 0;
};
// Reads a regular file in 64 KiB chunks into SHA-256; Io on any failure.
std::expected<FileDigest, SceneError> hash_file(const std::filesystem::path& path);
// Each reference re-hashed in order: its Io error, or AssetMismatch.
std::expected<void, SceneError> verify(const std::vector<ExternalAssetRef>& references);
}  // namespace scene_assets

// ---- documents ----------------------------------------------------------------

// A modular track as a scene holds it: the patch document itself (what the
// scene writes) and the number of prepared wavetable mixture sources.
struct ModularSource {
  std::shared_ptr<const PatchDocument> patch;
  std::uint64_t polyphony = 0;
  std::size_t mixture_sources = 0;
};

using TrackSource = std::variant<InstrumentDescription, ModularSource>;

struct TrackDocument {
  TrackSource source;
  float level = 1.0f;
  std::optional<std::vector<ScheduledNote>> notes;

  // Writes the source (kind byte first) at the scene schema version.
  std::expected<void, SceneError> encode_canonical(const SceneAssets& assets, CanonicalWriter& writer,
                                                   std::vector<ExternalAssetRef>& references,
                                                   std::uint32_t schema_version) const;
};

struct SceneDocument {
  std::optional<TransportSpec> transport;
  std::vector<TrackDocument> tracks;
  float master_gain = 1.0f;
  SequenceCommand sequence = SequenceCommand::stop();
  std::uint64_t voice_limit = 0;
};

// ---- canonical bytes ------------------------------------------------------------

inline constexpr std::size_t kMaxSceneTracks = 256;
inline constexpr std::uint64_t kMaxSceneNotes = 1'000'000;
inline constexpr std::uint64_t kMaxPatchJson = 67'108'864;
inline constexpr std::uint64_t kMaxEffectBusJson = 8'388'608;

struct SceneBytes {
  std::vector<std::uint8_t> bytes;
  std::vector<ExternalAssetRef> references;
  std::vector<SharedPreparedSample> assets;

  static std::uint32_t choose_schema_version(const SceneDocument& scene, const EngineConfig& config);
  static std::expected<SceneBytes, SceneError> encode(const SceneDocument& scene, const EngineConfig& config,
                                                      std::uint32_t sample_rate, std::uint32_t schema_version);
};

// The highest patch schema a scene version can carry (10..=41).
std::uint32_t scene_patch_gate(std::uint32_t scene_schema) noexcept;

// ---- prepared scene ---------------------------------------------------------------

struct PreparedScene {
  SceneDocument document;
  EngineConfig config;
  std::vector<SharedPreparedSample> assets;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  Sha256Digest fingerprint{};
  std::uint32_t schema_version = 0;
  std::uint32_t sample_rate = 0;
  std::vector<ExternalAssetRef> references;

  static std::expected<PreparedScene, SceneError> prepare(std::uint32_t sample_rate, const SceneDocument& scene,
                                                          const EngineConfig& config);
};

// The engine's view of a scene's tracks (kinds, levels, notes; no builders).
TrackSetSpec scene_track_set(const SceneDocument& scene);

}  // namespace corvina::synth
