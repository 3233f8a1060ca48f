/*
 * Turns a scene and its engine configuration into one canonical byte string, then fingerprints it.
 * PreparedScene::prepare checks the settings, picks a schema and calls SceneBytes::encode, which
 * first registers the prepared samples of the tracks in SceneAssets and then writes header, sample
 * table, configuration and tracks in a fixed order. Track encoders refer to samples by table
 * index, so registration has to come before them. Streamed piano files are hashed from disk, and
 * their digests, sizes and paths are returned as references that can be verified later. The first
 * failure ends the encoding and the partial bytes are dropped.
 */
#include "synth/documents/scene.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "synth/documents/effect_bus_json.hpp"
#include "synth/instruments/piano_streaming/resident_voice.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"

namespace corvina::synth {

// Description puts a fixed prefix before its message, Build passes on the engine's own text, and
// Io returns the system's message unchanged. The final return covers a value outside the enum.
std::string SceneError::text() const {
  switch (kind) {
    case Kind::InvalidSampleRate: return "scene sample rate must be 8..=384kHz";
    case Kind::TooLarge: return "scene exceeds its bounded document/assets/notes limit";
    case Kind::Invalid: return "invalid or noncanonical scene file";
    case Kind::Unsupported: return "unsupported scene schema or engine/work-model contract";
    case Kind::StreamedAssetNeedsResolver: return "streamed scene asset requires an explicit resolver";
    case Kind::AssetMismatch: return "external scene asset content differs from its saved reference";
    case Kind::PianoStreamingUnsupported: return "scene source requires piano-streaming support";
    case Kind::Description: return "invalid scene description: " + message;
    case Kind::Build: return build.text();
    case Kind::Io: return message;
  }
  return {};
}

namespace {

using K = SceneError::Kind;

std::unexpected<SceneError> fail(K kind) { return std::unexpected(SceneError::of(kind)); }

// Separates the two ways a write can be refused: running over the limit is reported as TooLarge, a
// value without a canonical form as Invalid. A value outside the enum also counts as Invalid.
std::expected<void, SceneError> put(PutOutcome outcome) {
  switch (outcome) {
    case PutOutcome::Written: return {};
    case PutOutcome::LimitExceeded: return fail(K::TooLarge);
    case PutOutcome::NotCanonical: return fail(K::Invalid);
  }
  return fail(K::Invalid);
}

// Evaluates the expression once and, on failure, returns its error from the enclosing function,
// which must itself return an expected with a SceneError. A successful value is discarded, so
// calls whose result is needed test it by hand. The do-while makes the macro behave as one
// statement in an unbraced if or for.
#define SCENE_TRY(expr)                            \
  do {                                             \
    if (auto scene_try_ = (expr); !scene_try_)     \
      return std::unexpected(scene_try_.error());  \
  } while (false)

// Shifts the bytes out lowest first, so the digest does not depend on the byte order of the
// machine. 44100, which is 0xAC44, is hashed as 44 AC 00 00.
void le32(Sha256& h, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}
void le64(Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

}  // namespace

// Hashes rate, frame count, the whole left channel and then the whole right one. Samples enter as
// bit patterns, so 0.0 and -0.0 give different digests although they compare equal. Any change to
// the order or the tag changes the digest of all samples.
Sha256Digest asset_digest(const PreparedSample& sample) {
  static constexpr char kTag[] = "vardel-planar-pcm-v1";
  Sha256 h;
  h.update({reinterpret_cast<const std::uint8_t*>(kTag), sizeof kTag});  // the tag and its zero byte
  le32(h, sample.sample_rate());
  le64(h, sample.frame_count());
  for (const auto channel : {sample.left(), sample.right()})
    for (const float v : channel) le32(h, std::bit_cast<std::uint32_t>(v));
  return h.finish();
}

// Gives a sample its index in the scene's table. A known handle is answered by its address without
// hashing; otherwise the content digest decides, so two handles with equal audio share one entry.
// Indices follow first registration, which makes the order of the calls part of the canonical
// form.
std::expected<std::uint32_t, SceneError> SceneAssets::register_sample(const SharedPreparedSample& sample) {
  if (!sample) return fail(K::Invalid);
  if (auto it = by_identity_.find(sample.get()); it != by_identity_.end()) return it->second;
  const Sha256Digest digest = asset_digest(*sample);
  if (auto it = by_digest_.find(digest); it != by_digest_.end()) {
    by_identity_.emplace(sample.get(), it->second);
    // Keep the handle alive so its identity cannot be reused by another sample.
    aliases_.push_back(sample);
    return it->second;
  }
  // Tested after both lookups, so a full table still accepts repeats of content it already holds.
  if (samples_.size() >= kMaxSceneAssets) return fail(K::TooLarge);
  const auto index = static_cast<std::uint32_t>(samples_.size());
  // The sample and digest lists grow together and share the index; the encoder reads them side by
  // side.
  samples_.push_back(sample);
  digests_.push_back(digest);
  by_identity_.emplace(sample.get(), index);
  by_digest_.emplace(digest, index);
  return index;
}

// Searches by address alone and does not hash or register. A handle that was not registered
// beforehand is refused as Invalid, even if its audio equals a registered one.
std::expected<std::uint32_t, SceneError> SceneAssets::lookup(const SharedPreparedSample& sample) const {
  if (!sample) return fail(K::Invalid);
  const auto it = by_identity_.find(sample.get());
  if (it == by_identity_.end()) return fail(K::Invalid);
  return it->second;
}

namespace scene_assets {

// Reads the file to its end in 64 KiB chunks and returns its SHA-256 digest and length. It blocks
// on the disk, and the cost grows with the file.
std::expected<FileDigest, SceneError> hash_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // c_str() would end the path at an embedded zero byte and so open a different file from the one
  // named.
  if (name.find('\0') != std::string::npos) return std::unexpected(SceneError::io(std::strerror(EINVAL)));
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a pipe that has no writer. What was opened is examined below.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SceneError::io(std::strerror(errno)));
  // Closes the descriptor on all the return paths that follow.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks about the open descriptor and not the path, so the file that is checked is the one that
  // is read. Directories, pipes and devices are turned away.
  if (::fstat(fd, &info) != 0) return std::unexpected(SceneError::io(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(SceneError::io(std::strerror(EINVAL)));
  Sha256 h;
  std::vector<std::uint8_t> chunk(65536);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // An interrupted read delivered nothing, so it is tried again with size and hash untouched.
      if (errno == EINTR) continue;
      return std::unexpected(SceneError::io(std::strerror(errno)));
    }
    if (n == 0) break;
    // The length is the sum of the bytes actually read, not the size reported by fstat, so it
    // matches what was hashed. The test comes before the addition because an unsigned sum would
    // wrap without notice.
    if (out.size > UINT64_MAX - static_cast<std::uint64_t>(n)) return fail(K::TooLarge);
    out.size += static_cast<std::uint64_t>(n);
    h.update({chunk.data(), static_cast<std::size_t>(n)});
  }
  out.digest = h.finish();
  return out;
}

// Re-reads the files in order and stops at the first one that cannot be read or whose digest or
// size differs. An empty list succeeds.
std::expected<void, SceneError> verify(const std::vector<ExternalAssetRef>& references) {
  for (const ExternalAssetRef& r : references) {
    auto hashed = hash_file(r.path);
    if (!hashed) return std::unexpected(hashed.error());
    if (hashed->digest != r.digest || hashed->size != r.size) return fail(K::AssetMismatch);
  }
  return {};
}

}  // namespace scene_assets

// Gives the newest patch schema that a scene schema can carry. Scene 23 gives 27 and 24 gives 28,
// but 25 gives 30: patch schema 29 has no scene schema for which it is the gate.
// choose_schema_version has the reverse mapping, and the two must be changed together.
std::uint32_t scene_patch_gate(std::uint32_t s) noexcept { return s <= 24 ? s + 4 : s + 5; }

// ---- track sources ------------------------------------------------------------

namespace {

// Puts typed writes in front of the canonical writer and turns their outcomes into scene errors,
// so that they can be chained with SCENE_TRY. It holds a reference, so the writer must outlive it.
struct Out {
  CanonicalWriter& w;
  std::expected<void, SceneError> u8(std::uint8_t v) { return put(w.put_u8(v)); }
  std::expected<void, SceneError> u32(std::uint32_t v) { return put(w.put_u32(v)); }
  std::expected<void, SceneError> u64(std::uint64_t v) { return put(w.put_u64(v)); }
  std::expected<void, SceneError> f32(float v) { return put(w.put_f32(v)); }
  std::expected<void, SceneError> f32s(std::initializer_list<float> values) {
    for (const float v : values) SCENE_TRY(f32(v));
    return {};
  }
  std::expected<void, SceneError> bytes(std::span<const std::uint8_t> b) { return put(w.put_bytes(b)); }
};

// Writes tag 0, the polyphony and then the patch as length-prefixed JSON. The checks are mixed
// with the writes, so an error can leave the first fields in the writer; callers have to give up
// the whole encoding.
std::expected<void, SceneError> encode_modular(const ModularSource& source, Out& out, std::uint32_t schema) {
  if (!source.patch) return fail(K::Invalid);
  SCENE_TRY(out.u8(0));
  SCENE_TRY(out.u64(source.polyphony));
  if (auto fp = check_arithmetic(source.mixture_sources); !fp)
    return std::unexpected(SceneError::description(fp.error().display()));
  // Works on a copy because the version may be rewritten below, and the caller's patch must stay
  // as it is.
  PatchDocument copy = *source.patch;
  if (schema < 10 || schema > 41) return fail(K::Unsupported);
  const std::uint32_t gate = scene_patch_gate(schema);
  // Below schema 24 the patch is stamped with the gate, so patches that differ in nothing but an
  // older version number encode alike: under scene schema 23 both 20 and 27 become 27. From 24 on
  // the patch keeps its own version, and one above the gate is refused.
  if (schema < 24)
    copy.schema_version = gate;
  else if (copy.schema_version > gate)
    return fail(K::Unsupported);
  // Comes after the version is settled, so the patch is admitted in the form in which it is
  // written.
  if (auto admitted = copy.admit(); !admitted)
    return std::unexpected(SceneError::description(admitted.error().display()));
  auto json = copy.to_pretty_json();
  if (!json) return std::unexpected(SceneError::description(json.error().text()));
  // Checked before the length is narrowed to 32 bits for the prefix.
  if (json->size() > kMaxPatchJson) return fail(K::TooLarge);
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(json->size())));
  return out.bytes(*json);
}

std::expected<void, SceneError> encode_envelope(Out& out, float a, float d, float s, float r) {
  return out.f32s({a, d, s, r});
}

// Shared by the guitar and the single guitar string, so a change here alters both encodings.
std::expected<void, SceneError> encode_string(Out& out, const GuitarSettings& g) {
  SCENE_TRY(out.f32s({g.decay_seconds, g.damping, g.brightness, g.pick_position, g.attack_ms, g.release_ms,
                      g.body_mix, g.body_size, g.pan, g.gain}));
  return out.u32(g.seed);
}

std::expected<void, SceneError> encode_region_bytes(Out& out, std::uint8_t root, std::uint8_t key_low,
                                                    std::uint8_t key_high, std::uint8_t velocity_low,
                                                    std::uint8_t velocity_high) {
  for (const std::uint8_t b : {root, key_low, key_high, velocity_low, velocity_high}) SCENE_TRY(out.u8(b));
  return {};
}

// A resident piano is its zones: each layer's sample, its five range bytes
// and its tune and gain. The routing is not written, so a table whose routing
// its zones do not give has no canonical form.
std::expected<void, SceneError> encode_zones(const ResidentPianoTables& tables, const SceneAssets& assets, Out& out) {
  // Both tests come before the first write. The count is narrowed to 32 bits on the next line,
  // which would lose its upper part if it were larger.
  if (tables.layers.size() > UINT32_MAX || !tables.routed_by_zones()) return fail(K::Invalid);
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(tables.layers.size())));
  for (const ResidentLayer& l : tables.layers) {
    // Relies on encode() having registered the samples that track_samples lists; a layer without a
    // sample was skipped there and fails here as Invalid.
    auto index = assets.lookup(l.sample);
    if (!index) return std::unexpected(index.error());
    SCENE_TRY(out.u32(*index));
    SCENE_TRY(encode_region_bytes(out, l.root, l.key_low, l.key_high, l.velocity_low, l.velocity_high));
    SCENE_TRY(out.f32s({l.tune, l.gain}));
  }
  return {};
}

// The asset number goes out unchanged as 64 bits. It is not translated through SceneAssets, unlike
// the sample of a resident layer.
std::expected<void, SceneError> encode_aux_layers(const std::vector<PianoAuxLayer>& layers, Out& out) {
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(layers.size())));
  for (const PianoAuxLayer& l : layers) {
    SCENE_TRY(out.u64(l.asset));
    SCENE_TRY(encode_region_bytes(out, l.root, l.key_low, l.key_high, l.velocity_low, l.velocity_high));
    SCENE_TRY(out.f32s({l.tune, l.pitch_keytrack, l.volume, l.amp_veltrack, l.rt_decay}));
  }
  return {};
}

std::expected<void, SceneError> encode_pedals(const std::vector<PedalSample>& pedals, Out& out) {
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(pedals.size())));
  for (const PedalSample& p : pedals) {
    SCENE_TRY(out.u64(p.asset));
    SCENE_TRY(out.f32(p.volume));
  }
  return {};
}

// The bank's streaming bounds, its files (content digest and length from
// disk, declared format, the resident prefix's asset index), its regions and
// its auxiliary part. Each file is also a reference the scene re-checks.
std::expected<void, SceneError> encode_streamed(const StreamedPianoBank& bank, const SceneAssets& assets, Out& out,
                                                std::vector<ExternalAssetRef>& references) {
  const StreamedPianoConfig& c = bank.config();
  for (const std::uint64_t v :
       {c.max_voices, c.decoder_workers, c.tail_ring_frames_per_voice, c.command_capacity, c.max_resident_bytes})
    SCENE_TRY(out.u64(v));
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(bank.assets().size())));
  for (const StreamedAsset& a : bank.assets()) {
    // Without a path there is no file to take a digest from, so the bank cannot be written.
    if (!a.path) return fail(K::Invalid);
    // The file is read now, so the scene records what is on disk at the time of encoding. A bank
    // with many files makes this the slow part of preparing a scene.
    auto hashed = scene_assets::hash_file(*a.path);
    if (!hashed) return std::unexpected(hashed.error());
    SCENE_TRY(out.bytes(hashed->digest));
    SCENE_TRY(out.u64(hashed->size));
    SCENE_TRY(out.u32(a.sample_rate));
    SCENE_TRY(put(out.w.put_u16(a.channels)));
    SCENE_TRY(out.u64(a.frames));
    auto index = assets.lookup(a.prefix);
    if (!index) return std::unexpected(index.error());
    SCENE_TRY(out.u32(*index));
    // The path goes into the reference list and not into the bytes, so moving a file does not
    // change the scene's fingerprint while changing its content does.
    references.push_back({hashed->digest, hashed->size, *a.path});
  }
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(bank.layers().size())));
  for (const StreamedLayer& l : bank.layers()) {
    SCENE_TRY(out.u64(l.asset));
    SCENE_TRY(encode_region_bytes(out, l.root, l.key_low, l.key_high, l.velocity_low, l.velocity_high));
    SCENE_TRY(out.f32s({l.tune, l.gain, l.amp_veltrack}));
  }
  const auto& aux = bank.auxiliaries();
  // The flag byte lets a reader tell a bank that ends here from one followed by voice counts, two
  // layer lists and two pedal lists.
  SCENE_TRY(out.u8(aux ? 1 : 0));
  if (!aux) return {};
  for (const std::uint64_t v : {aux->release_voices(), aux->resonance_voices(), aux->pedal_voices()})
    SCENE_TRY(out.u64(v));
  SCENE_TRY(encode_aux_layers(aux->release_layers(), out));
  SCENE_TRY(encode_aux_layers(aux->resonance_layers(), out));
  SCENE_TRY(encode_pedals(aux->pedal_down(), out));
  return encode_pedals(aux->pedal_up(), out);
}

// Picks the encoder by the alternative that the description holds. The supported kinds start with
// a tag byte and a 64-bit polyphony, followed by their own settings without field names, so the
// order of the writes is the format. The tags run from 1 to 8, as 0 belongs to modular sources.
std::expected<void, SceneError> encode_description(const InstrumentDescription& description, const SceneAssets& assets,
                                                   Out& out, std::vector<ExternalAssetRef>& references) {
  struct Visitor {
    const SceneAssets& assets;
    Out& out;
    std::vector<ExternalAssetRef>& references;
    std::expected<void, SceneError> operator()(const PianoDescription& p) const {
      // Checked before anything of the track is written.
      if (p.source.kind == PianoSourceKind::Streamed && !p.source.streamed) return fail(K::PianoStreamingUnsupported);
      if (p.source.kind == PianoSourceKind::Resident && !p.source.resident) return fail(K::Invalid);
      SCENE_TRY(out.u8(6));
      SCENE_TRY(out.u64(p.polyphony));
      const PianoSettings& s = p.settings;
      SCENE_TRY(out.f32s({s.tone, s.hammer, s.decay, s.width, s.release_ms, s.tune_cents, s.gain}));
      // A second tag tells the piano sources apart: 0 for modal, which has nothing further, 1 for
      // resident zones and 2 for a streamed bank.
      switch (p.source.kind) {
        case PianoSourceKind::Modal: return out.u8(0);
        case PianoSourceKind::Resident: SCENE_TRY(out.u8(1)); return encode_zones(*p.source.resident, assets, out);
        case PianoSourceKind::Streamed:
          SCENE_TRY(out.u8(2));
          return encode_streamed(*p.source.streamed, assets, out, references);
      }
      return fail(K::Invalid);
    }
    // A modular description holds a built program, not its document.
    std::expected<void, SceneError> operator()(const ModularDescription&) const { return fail(K::Invalid); }
    std::expected<void, SceneError> operator()(const SubtractiveDescription& d) const {
      SCENE_TRY(out.u8(1));
      SCENE_TRY(out.u64(d.polyphony));
      const SubtractiveSettings& s = d.settings;
      SCENE_TRY(out.u8(s.osc1_shape));
      // The cast keeps the low eight bits, so an octave of -1 is written as 255 and has to be read
      // back as a signed byte.
      SCENE_TRY(out.u8(static_cast<std::uint8_t>(s.osc1_octave)));
      SCENE_TRY(out.f32s({s.osc1_detune_cents, s.osc1_level, s.osc1_pulse_width}));
      SCENE_TRY(out.u8(s.osc2_shape));
      SCENE_TRY(out.u8(static_cast<std::uint8_t>(s.osc2_octave)));
      SCENE_TRY(out.f32s({s.osc2_detune_cents, s.osc2_level, s.osc2_pulse_width}));
      SCENE_TRY(out.f32s({s.noise_level, s.cutoff_hz, s.resonance, s.filter_env_octaves, s.key_tracking,
                          s.velocity_to_cutoff}));
      SCENE_TRY(encode_envelope(out, s.amp_attack_ms, s.amp_decay_ms, s.amp_sustain, s.amp_release_ms));
      SCENE_TRY(encode_envelope(out, s.filter_attack_ms, s.filter_decay_ms, s.filter_sustain, s.filter_release_ms));
      SCENE_TRY(out.f32s({s.lfo_rate_hz, s.vibrato_cents}));
      return out.f32(s.gain);
    }
    std::expected<void, SceneError> operator()(const AdditiveDescription& d) const {
      SCENE_TRY(out.u8(2));
      SCENE_TRY(out.u64(d.polyphony));
      const AdditiveSettings& s = d.settings;
      SCENE_TRY(out.u8(s.partials));
      SCENE_TRY(encode_envelope(out, s.attack_ms, s.decay_ms, s.sustain, s.release_ms));
      SCENE_TRY(out.f32s({s.tilt, s.even_balance, s.inharmonicity, s.partial_damping}));
      return out.f32(s.gain);
    }
    std::expected<void, SceneError> operator()(const FmDescription& d) const {
      SCENE_TRY(out.u8(3));
      SCENE_TRY(out.u64(d.polyphony));
      SCENE_TRY(out.u8(d.settings.algorithm));
      // No operator count is written; a reader must know how many sets of eight floats follow.
      for (const FmOperatorSettings& o : d.settings.operators) {
        SCENE_TRY(encode_envelope(out, o.attack_ms, o.decay_ms, o.sustain, o.release_ms));
        SCENE_TRY(out.f32s({o.ratio, o.detune_cents, o.level, o.velocity_sensitivity}));
      }
      return out.f32s({d.settings.feedback, d.settings.gain});
    }
    std::expected<void, SceneError> operator()(const PluckDescription& d) const {
      SCENE_TRY(out.u8(4));
      SCENE_TRY(out.u64(d.polyphony));
      const PluckSettings& s = d.settings;
      return out.f32s({s.decay_seconds, s.damping, s.brightness, s.pick_position, s.gain});
    }
    std::expected<void, SceneError> operator()(const SamplerDescription& d) const {
      SCENE_TRY(out.u8(5));
      SCENE_TRY(out.u64(d.polyphony));
      const SamplerSettings& s = d.settings;
      SCENE_TRY(out.u8(s.root_key));
      SCENE_TRY(out.f32(s.tune_cents));
      SCENE_TRY(out.u8(s.looping ? 1 : 0));
      SCENE_TRY(out.u32(s.loop_start));
      SCENE_TRY(out.u32(s.loop_end));
      SCENE_TRY(encode_envelope(out, s.attack_ms, s.decay_ms, s.sustain, s.release_ms));
      SCENE_TRY(out.f32(s.gain));
      // The audio itself is in the scene's sample table, so the track stores its index alone and
      // tracks that share a sample stay small.
      auto index = assets.lookup(d.sample);
      if (!index) return std::unexpected(index.error());
      return out.u32(*index);
    }
    std::expected<void, SceneError> operator()(const GuitarDescription& d) const {
      SCENE_TRY(out.u8(7));
      SCENE_TRY(out.u64(d.polyphony));
      return encode_string(out, d.settings);
    }
    std::expected<void, SceneError> operator()(const GuitarStringDescription& d) const {
      SCENE_TRY(out.u8(8));
      // A single string has no polyphony setting, so a constant 1 keeps the field that follows the
      // other tags.
      SCENE_TRY(out.u64(1));
      SCENE_TRY(encode_string(out, d.settings.guitar));
      SCENE_TRY(out.u8(d.settings.string_key));
      SCENE_TRY(out.u8(d.settings.capo));
      return out.u8(d.settings.string_index);
    }
  };
  return std::visit(Visitor{assets, out, references}, description);
}

}  // namespace

// Appends the source's bytes at the writer's current position. Its samples must already be
// registered in the given assets. The schema matters for modular sources alone, and new references
// are added for streamed pianos alone.
std::expected<void, SceneError> TrackDocument::encode_canonical(const SceneAssets& assets, CanonicalWriter& writer,
                                                                std::vector<ExternalAssetRef>& references,
                                                                std::uint32_t schema_version) const {
  Out out{writer};
  if (const auto* modular = std::get_if<ModularSource>(&source)) return encode_modular(*modular, out, schema_version);
  return encode_description(std::get<InstrumentDescription>(source), assets, out, references);
}

// ---- the scene ----------------------------------------------------------------

namespace {

// The prepared samples a source plays, in the order its payload names them.
std::vector<SharedPreparedSample> track_samples(const InstrumentDescription& description) {
  // Empty handles are left out without an error here; the later lookup reports them when the track
  // is encoded. The order decides the table indices, so it must stay stable for equal scenes to
  // give equal bytes.
  std::vector<SharedPreparedSample> out;
  if (const auto* sampler = std::get_if<SamplerDescription>(&description); sampler && sampler->sample)
    out.push_back(sampler->sample);
  if (const auto* piano = std::get_if<PianoDescription>(&description)) {
    if (piano->source.kind == PianoSourceKind::Resident && piano->source.resident)
      for (const ResidentLayer& l : piano->source.resident->layers)
        if (l.sample) out.push_back(l.sample);
    if (piano->source.kind == PianoSourceKind::Streamed && piano->source.streamed)
      for (const StreamedAsset& a : piano->source.streamed->assets())
        if (a.prefix) out.push_back(a.prefix);
  }
  return out;
}

// These three limits have a place in the encoding from schema 28 on, so setting one of them forces
// at least that schema.
bool has_feature_settings(const EngineConfig& config) {
  if (!config.budget) return false;
  const auto& l = config.budget->limits;
  return l[8] || l[9] || l[10];
}

// A transport outranks effect buses, so a scene with both gets 3. Levels 2 and 3 both write the
// bus JSON, which means that a scene with a transport but no buses still stores an empty set.
std::uint32_t contract(const SceneDocument& scene, const EngineConfig& config) {
  if (scene.transport) return 3;
  return config.effect_buses.buses.empty() ? 1 : 2;
}

}  // namespace

// Starts from the highest schema among the modular patches. Up to 27, or with no patch at all, the
// scene uses 23; 28 gives 24, 29 and 30 both give 25, and 46 gives 41. A patch above 46 gets 28,
// whose gate of 33 then makes encode_modular refuse it as unsupported.
std::uint32_t SceneBytes::choose_schema_version(const SceneDocument& scene, const EngineConfig& config) {
  std::optional<std::uint32_t> d;
  for (const TrackDocument& t : scene.tracks)
    if (const auto* m = std::get_if<ModularSource>(&t.source); m && m->patch)
      d = std::max(d.value_or(0), m->patch->schema_version);
  std::uint32_t v = 23;
  if (d && *d > 27) {
    if (*d == 28)
      v = 24;
    else if (*d == 29)
      v = 25;
    else if (*d <= 46)
      v = *d - 5;
    else
      v = 28;
  }
  if (has_feature_settings(config) && v < 28) v = 28;
  return v;
}

// Writes the entire scene under the schema it is given, normally the one from
// choose_schema_version. Samples are collected in a first pass because their table stands before
// the tracks that point into it.
std::expected<SceneBytes, SceneError> SceneBytes::encode(const SceneDocument& scene, const EngineConfig& config,
                                                         std::uint32_t sample_rate, std::uint32_t schema) {
  if (scene.tracks.size() > kMaxSceneTracks) return fail(K::TooLarge);
  SceneAssets assets;
  for (const TrackDocument& t : scene.tracks) {
    const auto* description = std::get_if<InstrumentDescription>(&t.source);
    // A modular source has no prepared samples to register; its assets travel inside the patch
    // JSON.
    if (!description) continue;
    for (const SharedPreparedSample& sample : track_samples(*description)) SCENE_TRY(assets.register_sample(sample));
  }

  CanonicalWriter writer;
  Out out{writer};
  static constexpr std::uint8_t kMagic[] = {'V', 'D', 'S', 'C', 'N', 'E', 0x0d, 0x0a};
  SCENE_TRY(out.bytes(kMagic));
  const std::uint32_t level = contract(scene, config);
  SCENE_TRY(out.u32(level));
  SCENE_TRY(out.u32(level));
  SCENE_TRY(out.u32(schema));
  SCENE_TRY(out.u32(sample_rate));
  // There is no flag for the transport, as level 3 in the header already says that these fields
  // follow.
  if (scene.transport) {
    const TransportSpec& t = *scene.transport;
    SCENE_TRY(put(writer.put_opt_f64(t.anchor_position)));
    SCENE_TRY(put(writer.put_opt_f64(t.tempo_bpm)));
    // 0 stopped, 1 running, 2 left as it is.
    SCENE_TRY(out.u8(t.running ? (*t.running ? 1 : 0) : 2));
  }

  // Shared samples appear once, however many tracks play them. An entry holds digest, rate, frame
  // count and then both channels in full, the same order in which the digest takes them.
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(assets.samples().size())));
  for (std::size_t i = 0; i < assets.samples().size(); ++i) {
    const PreparedSample& s = *assets.samples()[i];
    SCENE_TRY(out.bytes(assets.digests()[i]));
    SCENE_TRY(out.u32(s.sample_rate()));
    SCENE_TRY(out.u64(s.frame_count()));
    for (const auto channel : {s.left(), s.right()})
      for (const float v : channel) SCENE_TRY(out.f32(v));
  }

  // Refuses a schema that has no room for these limits, because leaving them out would store a
  // different configuration without notice.
  if (schema < 28 && has_feature_settings(config)) return fail(K::Unsupported);
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(config.mpe_zones.size())));
  for (const MpeZoneSpec& z : config.mpe_zones) {
    SCENE_TRY(out.u8(z.input));
    SCENE_TRY(out.u8(z.lower_track));
    SCENE_TRY(out.u8(z.upper_track));
    SCENE_TRY(out.u8(z.lower_members));
    SCENE_TRY(out.u8(z.upper_members));
  }
  SCENE_TRY(out.u8(config.budget ? 1 : 0));
  if (config.budget) {
    const auto& l = config.budget->limits;
    // Limits 8, 9 and 10 are passed over here and appended after the others from schema 28 on, so
    // the layout of the first sixteen is the same under both.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18}) SCENE_TRY(put(writer.put_opt_u64(l[i])));
    if (schema >= 28)
      for (std::size_t i : {8, 9, 10}) SCENE_TRY(put(writer.put_opt_u64(l[i])));
  }
  SCENE_TRY(out.u8(config.replacement ? 1 : 0));
  if (config.replacement) {
    SCENE_TRY(out.f32(config.replacement->latency_reservation));
    SCENE_TRY(out.u64(config.replacement->tail_capacity));
  }
  if (level >= 2) {
    auto json = effect_bus_json::to_json_bytes(config.effect_buses);
    if (!json) return std::unexpected(SceneError::description(json.error().text()));
    // Bounded before the length is narrowed to 32 bits for the prefix.
    if (json->size() > kMaxEffectBusJson) return fail(K::TooLarge);
    SCENE_TRY(out.u32(static_cast<std::uint32_t>(json->size())));
    SCENE_TRY(out.bytes(*json));
  }

  SCENE_TRY(out.f32(scene.master_gain));
  SCENE_TRY(put(writer.put_tagged_u64_pair(static_cast<std::uint8_t>(scene.sequence.tag), scene.sequence.first,
                                           scene.sequence.second)));
  SCENE_TRY(out.u64(scene.voice_limit));
  SCENE_TRY(out.u32(static_cast<std::uint32_t>(scene.tracks.size())));

  SceneBytes result;
  std::uint64_t notes = 0;
  for (const TrackDocument& t : scene.tracks) {
    SCENE_TRY(t.encode_canonical(assets, writer, result.references, schema));
    SCENE_TRY(out.f32(t.level));
    // Keeps a track without a note list apart from one with an empty list: the first writes 0 and
    // ends, the second writes 1 and a count of 0.
    SCENE_TRY(out.u8(t.notes ? 1 : 0));
    if (!t.notes) continue;
    // The limit applies to the sum over all tracks, so several moderate tracks can exceed it
    // together. It is tested before this track's notes are written.
    notes += t.notes->size();
    if (notes > kMaxSceneNotes) return fail(K::TooLarge);
    SCENE_TRY(out.u32(static_cast<std::uint32_t>(t.notes->size())));
    for (const ScheduledNote& n : *t.notes) {
      SCENE_TRY(put(writer.put_u64_pair(n.start_frame, n.duration_frames)));
      SCENE_TRY(out.u8(n.key));
      SCENE_TRY(out.f32(n.cents));
      SCENE_TRY(out.f32(n.velocity));
    }
  }
  // The writer is emptied here, so nothing can be appended afterwards.
  result.bytes = std::move(writer).take();
  result.assets = assets.samples();
  return result;
}

// Builds the track list that the engine's configuration check needs: kinds, levels, notes and the
// scene-wide values. Instrument settings and samples are not carried over, so the result does not
// describe a playable scene.
TrackSetSpec scene_track_set(const SceneDocument& scene) {
  TrackSetSpec spec;
  spec.sequence = scene.sequence;
  spec.transport = scene.transport;
  spec.voice_limit = scene.voice_limit;
  spec.master_gain = scene.master_gain;
  for (const TrackDocument& t : scene.tracks) {
    TrackDescription d;
    const auto* description = std::get_if<InstrumentDescription>(&t.source);
    // A modular source is not an InstrumentDescription, so its kind cannot be asked for and comes
    // from a constant.
    d.kind = description ? static_cast<std::uint32_t>(instrument_kind(*description)) : kModularInstrumentKind;
    d.level = t.level;
    d.notes = t.notes;
    spec.tracks.push_back(std::move(d));
  }
  return spec;
}

// Runs from cheap to costly: rate, engine configuration and bus storage are checked before
// encoding, which may hash large files. The result holds copies of the scene and the configuration
// beside the bytes, so later edits to the caller's objects do not reach it.
std::expected<PreparedScene, SceneError> PreparedScene::prepare(std::uint32_t sample_rate, const SceneDocument& scene,
                                                                const EngineConfig& config) {
  if (sample_rate < 8000 || sample_rate > 384000) return fail(K::InvalidSampleRate);
  if (auto checked = SynthEngine::check_config(config, scene_track_set(scene)); !checked)
    return std::unexpected(SceneError::of_build(checked.error()));
  // Checked apart from the configuration because it depends on the track count and the sample
  // rate. A failure is wrapped as an engine build error, so callers see it in the same form as the
  // one above.
  if (auto history = config.effect_buses.validate_storage(scene.tracks.size(), static_cast<float>(sample_rate));
      !history) {
    EngineBuildError e;
    e.kind = EngineBuildError::Kind::EffectBus;
    e.message = history.error().text();
    return std::unexpected(SceneError::of_build(std::move(e)));
  }
  const std::uint32_t schema = SceneBytes::choose_schema_version(scene, config);
  auto encoded = SceneBytes::encode(scene, config, sample_rate, schema);
  if (!encoded) return std::unexpected(encoded.error());
  PreparedScene out;
  out.document = scene;
  out.config = config;
  out.assets = std::move(encoded->assets);
  // The fingerprint is taken before the next line moves the bytes away; in the other order it
  // would hash an emptied vector. The bytes are then shared as constant, so fingerprint and
  // content cannot drift apart.
  out.fingerprint = sha256(encoded->bytes);
  out.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(encoded->bytes));
  out.schema_version = schema;
  out.sample_rate = sample_rate;
  // These are what scene_assets::verify takes to find out whether the streamed files still match.
  out.references = std::move(encoded->references);
  return out;
}

}  // namespace corvina::synth
