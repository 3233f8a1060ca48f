// Scenes: canonical bytes, schema choice and gate, limits, the asset table,
// external file checks, preparation and the engines built from scenes.
#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "synth/documents/engine_documents.hpp"
#include "synth/documents/scene.hpp"
#include "synth/engine/engine.hpp"
#include "modular_compiler_fixture.hpp"
#include "support/modular_voice_fixture.hpp"

namespace corvina::synth {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = SceneError::Kind;

// Appends the low n bytes of v, lowest first, so 48000 over four bytes becomes 80 bb 00 00.
void le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Starts at the highest of the four bytes and shifts downwards, undoing le: 80 bb 00 00 reads back
// as 48000. The caller must ensure that at + 3 lies inside the buffer, because the index is not
// checked. Used on a 64-bit field, it gives the lower half.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// The notes are absent, not empty, so the track ends with a single 0 byte after its level.
TrackDocument pluck_track(float level = 1.0f) { return {InstrumentDescription{PluckDescription{}}, level, {}}; }

// Without an edit the patch has a schema and a name but no nodes added here. That is enough for
// tests about writing a scene, but not for building an engine from it.
TrackDocument modular_track(std::uint32_t schema, std::function<void(PatchDocument&)> edit = {}) {
  auto patch = std::make_shared<PatchDocument>();
  patch->schema_version = schema;
  patch->name = "m";
  // The edit runs last and receives the whole document, so it can override the schema and name set
  // above or replace the document outright.
  if (edit) edit(*patch);
  return {ModularSource{patch, 0, 0}, 1.0f, {}};
}

SharedPreparedSample sample_of(std::vector<float> left, std::vector<float> right, std::uint32_t rate = 44100) {
  return *PreparedSample::from_stereo(std::move(left), std::move(right), rate);
}

// A null sample is allowed here; one test relies on it to reach the refusal for a sampler without
// one.
TrackDocument sampler_track(SharedPreparedSample s) {
  SamplerDescription d;
  d.sample = std::move(s);
  return {InstrumentDescription{d}, 1.0f, {}};
}

// For scenes that are expected to encode. A failure is recorded and an empty vector returned,
// since a fatal assertion cannot be used in a function that returns a value.
Bytes encode(const SceneDocument& scene, const EngineConfig& config = {}) {
  auto out = SceneBytes::encode(scene, config, 48000, SceneBytes::choose_schema_version(scene, config));
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? out->bytes : Bytes{};
}

TEST(SceneBytes, AnEmptySceneIsTheMagicAndTheFixedFields) {
  // After these eight bytes come four 32-bit fields: contract at 8, work model at 12, schema at 16
  // and rate at 20. The asset count follows at 24. Later tests use these offsets directly.
  Bytes expected = {0x56, 0x44, 0x53, 0x43, 0x4e, 0x45, 0x0d, 0x0a};
  le(expected, 1, 4);      // engine contract
  le(expected, 1, 4);      // work-model contract
  le(expected, 23, 4);     // schema
  le(expected, 48000, 4);  // rate
  le(expected, 0, 4);      // assets
  le(expected, 0, 4);      // MPE inputs
  le(expected, 0, 1);      // settings block
  le(expected, 0, 1);      // diagnostics block
  // The constant is the bit pattern of 1.0f, so the integer writer gives the same four bytes as a
  // float.
  le(expected, 0x3f800000, 4);  // scalar 1.0
  // One tag byte and sixteen bytes of values make the 17 that appears in the offset sums of later
  // tests.
  le(expected, 3, 1);           // stop: tag 3 and its two values
  le(expected, 0, 16);
  le(expected, 0, 8);  // capacity
  le(expected, 0, 4);  // tracks
  EXPECT_EQ(encode(SceneDocument{}), expected);
}

TEST(SceneBytes, ContractFollowsTransportAndBuses) {
  SceneDocument with_transport;
  with_transport.transport = TransportSpec{std::nullopt, 120.0, true};
  const Bytes b = encode(with_transport);
  // Guards the fixed offsets below, which would otherwise read past the end if encoding had failed
  // and returned an empty vector.
  ASSERT_GT(b.size(), 24u);
  // Setting a transport moves both contract numbers from 1 to 3, so its extra fields cannot be
  // mistaken for the layout of a plain scene.
  EXPECT_EQ(u32_at(b, 8), 3u);
  EXPECT_EQ(u32_at(b, 12), 3u);
  // The missing position is one 0 byte. The tempo is a 1 followed by its eight bytes, and the
  // final true takes one byte, which makes 11 in all.
  Bytes transport = {0, 1};
  le(transport, std::bit_cast<std::uint64_t>(120.0), 8);
  transport.push_back(1);
  // The transport sits directly after the rate and ahead of the asset count, so it shifts
  // everything behind it.
  EXPECT_TRUE(std::equal(transport.begin(), transport.end(), b.begin() + 24));
  // assets, MPE, settings, diagnostics, then the empty bus set's JSON.
  const std::size_t json_at = 24 + transport.size() + 4 + 4 + 1 + 1;
  // The length is at 24 + 11 + 4 + 4 + 1 + 1 = 45 and counts the 12 characters of the JSON. The
  // bus set is written here although it is empty; the plain scene above has no such field.
  EXPECT_EQ(u32_at(b, json_at), 12u);
  EXPECT_EQ(std::string(b.begin() + json_at + 4, b.begin() + json_at + 16), "{\"buses\":[]}");
}

TEST(SceneBytes, SchemaVersionChoice) {
  struct Case {
    std::optional<std::uint32_t> patch;  // none: no modular track
    bool feature_settings;
    std::uint32_t version;
  };
  // Patch schemas up to 27 stay at scene schema 23. Above that the number rises with the patch: 28
  // gives 24, 33 gives 28 and 46 gives 41. Patch 47 gives 28 and not 42, a scene schema that the
  // gate test below shows to be refused. Feature settings set a floor of 28, so patch 29 rises
  // from 25 to 28 while patch 40 keeps its 35.
  const Case cases[] = {
      {std::nullopt, false, 23}, {20, false, 23}, {27, false, 23}, {28, false, 24}, {29, false, 25},
      {30, false, 25},           {31, false, 26}, {33, false, 28}, {46, false, 41}, {47, false, 28},
      {std::nullopt, true, 28},  {29, true, 28},  {40, true, 35},
  };
  for (const Case& c : cases) {
    SceneDocument scene;
    scene.tracks.push_back(pluck_track());
    if (c.patch) {
      // An older patch comes before the one under test, so taking the first modular track's schema
      // would give the wrong answer.
      scene.tracks.push_back(modular_track(20));
      scene.tracks.push_back(modular_track(*c.patch));
    }
    EngineConfig config;
    if (c.feature_settings) {
      config.budget = WorkBudget{};
      // Dimension 9 is one of the three limits that are written after the others, and those need
      // at least scene schema 28.
      config.budget->limits[9] = 5;
    }
    EXPECT_EQ(SceneBytes::choose_schema_version(scene, config), c.version) << c.patch.value_or(0);
  }
}

// Cuts the patch's JSON out of the binary scene. It ends at the first closing brace at the start
// of a line; nested braces are indented and do not match. The result is empty when no patch text
// is found.
std::string patch_json_of(const Bytes& b) {
  const std::string text(b.begin(), b.end());
  const std::size_t at = text.find("{\n  \"schema_version\"");
  return at == std::string::npos ? std::string() : text.substr(at, text.find("\n}", at) + 2 - at);
}

TEST(SceneBytes, SchemaGateOfModularPatches) {
  {
    SceneDocument scene;
    // A patch of schema 20 is written as schema 27 inside a scene of schema 23, so old patches are
    // brought up to date in the bytes.
    scene.tracks = {modular_track(20)};
    const Bytes b = encode(scene);
    EXPECT_EQ(u32_at(b, 16), 23u);
    EXPECT_NE(patch_json_of(b).find("\"schema_version\": 27,"), std::string::npos) << patch_json_of(b);
  }
  {
    SceneDocument scene;
    // A patch of schema 30 keeps its number and raises the scene to 25; the rewrite to 27 must not
    // lower newer patches.
    scene.tracks = {modular_track(30)};
    const Bytes b = encode(scene);
    EXPECT_EQ(u32_at(b, 16), 25u);
    const std::string json = patch_json_of(b);
    EXPECT_NE(json.find("\"schema_version\": 30,"), std::string::npos);
    // The embedded text is length-prefixed.
    const std::size_t at = std::string(b.begin(), b.end()).find(json);
    // The four bytes before the text hold its length, so a reader can step over the patch without
    // parsing it.
    EXPECT_EQ(u32_at(b, at - 4), json.size());
  }
  struct Refusal {
    std::uint32_t scene_schema;
    std::uint32_t patch_schema;
    K kind;
  };
  // Patch 31 needs scene schema 26, so 25 is too low for it. In the other two cases the patch is
  // fine and the scene schema itself, 9 or 42, is refused.
  const Refusal refusals[] = {{25, 31, K::Unsupported}, {9, 20, K::Unsupported}, {42, 20, K::Unsupported}};
  for (const Refusal& r : refusals) {
    SceneDocument scene;
    scene.tracks = {modular_track(r.patch_schema)};
    // The schema is given outright instead of being chosen, because choose_schema_version would
    // pick one that fits and the gate would not be tested.
    const auto out = SceneBytes::encode(scene, {}, 48000, r.scene_schema);
    ASSERT_FALSE(out) << r.scene_schema;
    EXPECT_EQ(out.error().kind, r.kind);
    EXPECT_EQ(out.error().code(), 29u);
  }
  // A patch that fails admission after the rewrite to 27.
  SceneDocument scene;
  // The schema is accepted here, so the refusal has to come from the patch's content, and it
  // carries code 33 instead of the gate's 29.
  scene.tracks = {modular_track(20, [](PatchDocument& d) {
    PatchNode n;
    n.id = 1;
    n.kind = NodeKind::oscillator(OscillatorWaveform::Sine);
    n.stochastic_identity = 0;
    d.nodes.push_back(n);
  })};
  const auto out = SceneBytes::encode(scene, {}, 48000, 23);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), 33u);
  // Just the start is compared, since the rest of the text comes from the patch's own check.
  EXPECT_TRUE(out.error().text().starts_with("invalid scene description: invalid modular patch: "))
      << out.error().text();
  // Feature settings below scene schema 28.
  EngineConfig config;
  config.budget = WorkBudget{};
  // Setting a feature limit and asking for schema 23 must fail, because dropping the limit
  // silently would write a different configuration from the one given.
  config.budget->limits[8] = 1;
  const auto refused = SceneBytes::encode(SceneDocument{}, config, 48000, 23);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Unsupported);
}

TEST(SceneBytes, FeatureSettingsAreWrittenAfterTheOthers) {
  EngineConfig config;
  config.budget = WorkBudget{};
  // The values 100 to 118 are all different, so each position in the output reveals which limit
  // was written there.
  for (std::size_t i = 0; i < kWorkDimensions; ++i) config.budget->limits[i] = 100 + i;
  const Bytes b = encode(SceneDocument{}, config);
  EXPECT_EQ(u32_at(b, 16), 28u);
  // 8 for the magic, 16 for the four version and rate fields, 4 for the assets, 4 for the MPE
  // inputs and 1 for the settings flag place the first limit at byte 33.
  const std::size_t at = 8 + 16 + 4 + 4 + 1;
  // Limits 8, 9 and 10 move behind 11 to 18. The ninth entry therefore starts at 33 + 8 * 9 = 105
  // and holds limit 11, value 111, while limit 8 follows at 33 + 16 * 9 = 177.
  const std::size_t order[] = {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18, 8, 9, 10};
  for (std::size_t k = 0; k < 19; ++k) {
    EXPECT_EQ(b[at + 9 * k], 1u);
    // An entry is a presence byte and a 64-bit value. Reading the lower half is enough, as the
    // values stay below 119.
    EXPECT_EQ(u32_at(b, at + 9 * k + 1), 100 + order[k]) << k;
  }
}

TEST(SceneBytes, TrackAndNoteLimits) {
  {
    SceneDocument scene;
    // The limit is inclusive: 256 tracks are written, and the one added next makes the scene too
    // large.
    scene.tracks.assign(256, pluck_track());
    EXPECT_TRUE(SceneBytes::encode(scene, {}, 48000, 23));
    scene.tracks.push_back(pluck_track());
    const auto out = SceneBytes::encode(scene, {}, 48000, 23);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, K::TooLarge);
  }
  SceneDocument scene;
  scene.tracks.resize(2, pluck_track());
  // The two counts add up to exactly 1,000,000. Neither track passes the limit alone, so the
  // refusal below shows that notes are counted over the whole scene.
  scene.tracks[0].notes.emplace(600'000);
  scene.tracks[1].notes.emplace(400'000);
  const auto exact = SceneBytes::encode(scene, {}, 48000, 23);
  ASSERT_TRUE(exact);
  SceneDocument plain;
  plain.tracks = {pluck_track(), pluck_track()};
  // Against the same scene without notes, each track gains a four-byte count and each note 25
  // bytes. The has-notes byte is present in both, so it does not enter the difference.
  EXPECT_EQ(exact->bytes.size(), encode(plain).size() + 2 * 4 + 1'000'000 * 25);
  // One more note makes 1,000,001, the smallest total that is refused.
  scene.tracks[1].notes->push_back({});
  const auto over = SceneBytes::encode(scene, {}, 48000, 23);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::TooLarge);
  EXPECT_EQ(over.error().text(), "scene exceeds its bounded document/assets/notes limit");
}

TEST(SceneBytes, NotesAreTwentyFiveBytesInFieldOrder) {
  SceneDocument scene;
  TrackDocument t = pluck_track(0.5f);
  // The five values are distinct, so a wrong order is visible. The last member, 200, is written
  // third, ahead of the two floats.
  t.notes = std::vector<ScheduledNote>{{10, 20, 1.5f, 0.25f, 200}};
  scene.tracks = {t};
  const Bytes b = encode(scene);
  Bytes tail;
  // The expected tail starts at the track's level: 4 bytes, then 1 for has-notes, 4 for the count
  // and 25 for the note, 34 in all.
  le(tail, std::bit_cast<std::uint32_t>(0.5f), 4);
  tail.push_back(1);
  le(tail, 1, 4);
  le(tail, 10, 8);
  le(tail, 20, 8);
  tail.push_back(200);
  le(tail, std::bit_cast<std::uint32_t>(1.5f), 4);
  le(tail, std::bit_cast<std::uint32_t>(0.25f), 4);
  // Without this check the iterator below could be moved to before the start of a scene that
  // failed to encode.
  ASSERT_GE(b.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b.end() - tail.size()));
}

TEST(SceneBytes, EachSourceKindWritesItsKindByteAndPayloadLength) {
  // Lists the payload alone. Level and has-notes are added in the loop, since they close a track
  // of any kind.
  struct Case {
    InstrumentDescription description;
    std::uint8_t kind;
    std::size_t payload;  // after the kind byte and the polyphony
  };
  // The guitar string gets three values of its own, which explains its payload of 47 against the
  // guitar's 44.
  GuitarStringDescription string;
  string.settings.string_key = 45;
  string.settings.capo = 2;
  string.settings.string_index = 3;
  const Case cases[] = {
      {SubtractiveDescription{}, 1, 96}, {AdditiveDescription{}, 2, 37}, {FmDescription{}, 3, 137},
      {PluckDescription{}, 4, 20},       {PianoDescription{}, 6, 29},    {GuitarDescription{}, 7, 44},
      {string, 8, 47},
  };
  // The tracks come last, so the length of an empty scene is also the offset at which the first
  // track begins.
  const std::size_t base = encode(SceneDocument{}).size();
  for (const Case& c : cases) {
    SceneDocument scene;
    scene.tracks = {{c.description, 1.0f, {}}};
    const Bytes b = encode(scene);
    EXPECT_EQ(b.size(), base + 1 + 8 + c.payload + 4 + 1) << int(c.kind);
    EXPECT_EQ(b[base], c.kind);
    if (c.kind == 8) {
      EXPECT_EQ(b[base + 1], 1u) << "the guitar string writes 1 in place of a polyphony";
      // The extra bytes start after the kind, the eight bytes behind it and the 44 shared with the
      // guitar. They appear as key, string index, capo, and capo is set before the index above.
      EXPECT_EQ((Bytes{b.begin() + base + 9 + 44, b.begin() + base + 9 + 47}), (Bytes{45, 2, 3}));
    }
  }
  // A streamed piano without its bank is refused, not written half.
  PianoDescription streamed;
  streamed.source.kind = PianoSourceKind::Streamed;
  SceneDocument scene;
  scene.tracks = {{streamed, 1.0f, {}}};
  const auto out = SceneBytes::encode(scene, {}, 48000, 23);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, K::PianoStreamingUnsupported);
  // A sampler without a sample in the table.
  scene.tracks = {sampler_track(nullptr)};
  // The sampler's null sample ends in the general code 28, unlike the streamed piano above, which
  // has a kind of its own.
  const auto missing = SceneBytes::encode(scene, {}, 48000, 23);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), 28u);
}

TEST(SceneBytes, PatchTextLimitIsSixtyFourMebibytes) {
  // Control characters cost six bytes of JSON each, so the patch copies stay
  // a sixth of the text the limit is about.
  const auto sized_track = [](std::size_t json_size) {
    // The empty patch is measured and not assumed, so the size stays right if the JSON gains a
    // field. Schema 27 is already the lowest one written, so encoding leaves its text alone.
    PatchDocument empty;
    empty.schema_version = 27;
    // The rest is filled through the name. If 20 bytes were missing, 20 / 6 gives 3 control
    // characters worth 18 bytes, and 20 % 6 adds 2 plain letters.
    const std::size_t extra = json_size - empty.to_pretty_json()->size();
    return modular_track(27, [&](PatchDocument& d) {
      d.name = std::string(extra / 6, '\x01') + std::string(extra % 6, 'a');
    });
  };
  {
    SceneDocument scene;
    scene.tracks = {sized_track(kMaxPatchJson)};
    const auto exact = SceneBytes::encode(scene, {}, 48000, 23);
    ASSERT_TRUE(exact) << exact.error().text();
    // A reference is enough here and avoids another copy of more than 64 MiB.
    const Bytes& b = exact->bytes;
    // The length prefix follows the kind byte and the polyphony at the end of
    // the fixed fields; level and has-notes close the track.
    ASSERT_EQ(b.size(), 24 + 4 + 4 + 1 + 1 + 4 + 17 + 8 + 4 + 1 + 8 + 4 + kMaxPatchJson + 4 + 1);
    // The fixed fields end at 67; kind and polyphony bring the length prefix to byte 76. It must
    // hold the full limit, which shows that nothing was cut off.
    EXPECT_EQ(u32_at(b, 24 + 4 + 4 + 1 + 1 + 4 + 17 + 8 + 4 + 1 + 8), kMaxPatchJson);
  }
  SceneDocument scene;
  // A single byte more is refused, so the limit counts the JSON text and includes its upper bound.
  scene.tracks = {sized_track(kMaxPatchJson + 1)};
  const auto over = SceneBytes::encode(scene, {}, 48000, 23);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::TooLarge);
}

TEST(SceneAssetTable, TheSixtyFiveThousandFiveHundredThirtySixthAssetIsRefused) {
  SceneAssets table;
  // Holds on to the samples so that one of them can be registered again later as the same object.
  std::vector<SharedPreparedSample> kept;
  for (std::uint32_t i = 0; i < kMaxSceneAssets; ++i) {
    // Using i as a bit pattern gives a different float for each asset. In this range they are zero
    // and denormal numbers, never NaN, and all must count as different content.
    kept.push_back(sample_of({std::bit_cast<float>(i)}, {0.0f}));
    // Indices are handed out in order of registration, starting at 0. A fatal assertion stops at
    // the first wrong one instead of repeating the failure thousands of times.
    ASSERT_EQ(table.register_sample(kept.back()), i);
  }
  const auto one_more = table.register_sample(sample_of({std::bit_cast<float>(static_cast<std::uint32_t>(kMaxSceneAssets))}, {0.0f}));
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().kind, K::TooLarge);
  // A full table still answers for what it holds, by identity and by content.
  EXPECT_EQ(table.register_sample(kept[7]), 7u);
  // A new sample with the content of number 9 needs no free place, so it is answered even though
  // the table is full.
  EXPECT_EQ(table.register_sample(sample_of({std::bit_cast<float>(9u)}, {0.0f})), 9u);
  // The refused sample left nothing behind; the table still has its full count and no more.
  EXPECT_EQ(table.samples().size(), kMaxSceneAssets);
}

TEST(SceneAssetTable, SharedAndIdenticalSamplesAreOneAsset) {
  const auto a = sample_of({0.5f, -0.25f}, {1.0f, 0.0f});
  const auto same_content = sample_of({0.5f, -0.25f}, {1.0f, 0.0f});
  // Has the same frames as the first sample but a different rate, which is enough to make it a
  // separate asset.
  const auto other = sample_of({0.5f, -0.25f}, {1.0f, 0.0f}, 48000);
  SceneAssets table;
  EXPECT_EQ(table.register_sample(a), 0u);
  EXPECT_EQ(table.register_sample(a), 0u);
  EXPECT_EQ(table.register_sample(same_content), 0u);
  EXPECT_EQ(table.register_sample(other), 1u);
  EXPECT_EQ(table.samples().size(), 2u);
  // This object's content matched an existing entry when it was registered, and lookup resolves it
  // to that entry's index.
  EXPECT_EQ(table.lookup(same_content), 0u);
  // Looking up does not add anything: a sample unknown to the table is an error and not a new
  // index.
  EXPECT_EQ(SceneAssets{}.lookup(a).error().kind, K::Invalid);

  SceneDocument scene;
  scene.tracks = {sampler_track(a), sampler_track(same_content), sampler_track(a)};
  const Bytes b = encode(scene);
  EXPECT_EQ(u32_at(b, 24), 1u) << "one asset";
  // Every sampler refers to index 0: the four bytes before each level.
  const std::size_t tracks_at = 24 + 4 + 32 + 4 + 8 + 16 + 4 + 1 + 1 + 4 + 17 + 8 + 4;
  // A sampler track has 52 bytes: kind, polyphony, 34 of settings, the four-byte asset index,
  // level and has-notes. The index is therefore at 1 + 8 + 34 = 43.
  const std::size_t track_size = 1 + 8 + 34 + 4 + 4 + 1;
  // The asset takes 60 bytes for digest, rate, frame count and four floats, so the tracks begin at
  // 127. The exact total also proves that the sample data was stored once for the three tracks.
  ASSERT_EQ(b.size(), tracks_at + 3 * track_size);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(u32_at(b, tracks_at + i * track_size + 43), 0u) << i;
}

TEST(SceneAssetTable, DigestCoversTagRateFramesAndBothChannels) {
  EXPECT_EQ(sha256(Bytes{'a', 'b', 'c'})[0], 0xba);  // the standard "abc" vector begins ba 78 16 bf
  EXPECT_EQ(sha256(Bytes{'a', 'b', 'c'})[3], 0xbf);
  // Negative zero equals zero as a number but has other bits, so including it shows that the
  // digest works on bit patterns.
  const auto s = sample_of({0.5f, -0.0f}, {1.0f, 2.0f}, 44100);
  Bytes message;
  const std::string tag = "vardel-planar-pcm-v1";
  message.insert(message.end(), tag.begin(), tag.end());
  // The tag is copied without a terminator, so the zero byte that closes it in the message has to
  // be added by hand.
  message.push_back(0);
  le(message, 44100, 4);
  le(message, 2, 8);
  // Both left frames come before both right ones; the channels are not interleaved.
  for (float v : {0.5f, -0.0f, 1.0f, 2.0f}) le(message, std::bit_cast<std::uint32_t>(v), 4);
  EXPECT_EQ(asset_digest(*s), sha256(message));
  // The table's bytes carry the digest, rate, frames and samples.
  SceneDocument scene;
  scene.tracks = {sampler_track(s)};
  const Bytes b = encode(scene);
  const Sha256Digest d = sha256(message);
  // The first asset starts behind the asset count at 28. Its 32-byte digest puts the rate at 60,
  // the frame count at 64 and the first left frame at 72.
  EXPECT_TRUE(std::equal(d.begin(), d.end(), b.begin() + 28));
  EXPECT_EQ(u32_at(b, 60), 44100u);
  EXPECT_EQ(u32_at(b, 64), 2u);
  EXPECT_EQ(u32_at(b, 72), std::bit_cast<std::uint32_t>(0.5f));
  // The sign bit of the second left frame survives in the table as well, not just in the digest.
  EXPECT_EQ(u32_at(b, 76), 0x80000000u);
}

// Provides a directory for tests that need real files, and removes it afterwards even when an
// assertion ended the test early.
class SceneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run at the same time.
    dir_ = std::filesystem::temp_directory_path() / ("corvina-scene-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream lives for this statement alone, so the file is closed before its path is
    // returned. Writing to the same name again replaces the content, which the mismatch test uses.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(SceneFiles, HashAndVerifyExternalFiles) {
  const std::string content(70000, 'x');  // more than one read chunk
  const auto path = write("bank.ogg", content);
  const auto hashed = scene_assets::hash_file(path);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size, content.size());
  EXPECT_EQ(hashed->digest, sha256(Bytes(content.begin(), content.end())));
  // Built from the hash just taken, so the first check must succeed and later failures come from
  // changes to the file.
  const std::vector<ExternalAssetRef> refs = {{hashed->digest, hashed->size, path}};
  EXPECT_TRUE(scene_assets::verify(refs));

  std::string changed = content;
  // The last byte changes and the size does not, so the check has to read the file to its end to
  // notice.
  changed[69999] = 'y';
  write("bank.ogg", changed);
  EXPECT_EQ(scene_assets::verify(refs).error().kind, K::AssetMismatch);
  EXPECT_EQ(scene_assets::verify(refs).error().code(), 31u);

  std::filesystem::remove(path);
  const auto missing = scene_assets::verify(refs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::Io);
  // The system's own message is passed through, which tells the user why the file could not be
  // opened.
  EXPECT_EQ(missing.error().text(), std::strerror(ENOENT));

  struct Case {
    std::filesystem::path path;
    const char* what;
  };
  // The link leads to an ordinary readable file, so its refusal is due to the link itself and not
  // to what it points at.
  std::filesystem::create_symlink(write("real", "abc"), dir_ / "link");
  const Case refused[] = {{dir_, "a directory"}, {dir_ / "link", "a symbolic link"},
                          {std::string("a\0b", 3), "a path holding NUL"}};
  // All of these are reading errors and not mismatches, although no digest has been computed for
  // them.
  for (const Case& c : refused) EXPECT_EQ(scene_assets::hash_file(c.path).error().kind, K::Io) << c.what;
}

TEST(PreparedScene, RateBoundsAndDeterminism) {
  SceneDocument scene;
  scene.tracks = {pluck_track(), sampler_track(sample_of({0.1f}, {0.2f}))};
  // These rates lie one step outside the range; the next loop shows that 8000 and 384000
  // themselves are accepted.
  for (std::uint32_t rate : {7999u, 384001u})
    EXPECT_EQ(PreparedScene::prepare(rate, scene, {}).error().kind, K::InvalidSampleRate) << rate;
  for (std::uint32_t rate : {8000u, 384000u}) EXPECT_TRUE(PreparedScene::prepare(rate, scene, {})) << rate;
  const auto first = PreparedScene::prepare(48000, scene, {});
  const auto second = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first->bytes, *second->bytes);
  EXPECT_EQ(first->fingerprint, second->fingerprint);
  // The fingerprint is the hash of the scene bytes, so anything that changes the bytes changes it
  // too.
  EXPECT_EQ(first->fingerprint, sha256(*first->bytes));
  EXPECT_EQ(first->schema_version, 23u);
  EXPECT_EQ(first->assets.size(), 1u);
  // Effect buses the engine refuses never reach the bytes.
  EngineConfig buses;
  // The bus refers to track 5 in a scene of two tracks. The encoder is not the one to object: the
  // failure is a build error found during preparation.
  buses.effect_buses.buses.push_back({fx::EffectBusTarget::track_bus(5), fx::EffectGraph{}});
  EXPECT_EQ(PreparedScene::prepare(48000, scene, buses).error().kind, K::Build);
  // Nor does a transport the engine refuses.
  scene.transport = TransportSpec{std::nullopt, 0.0, std::nullopt};
  const auto refused = PreparedScene::prepare(48000, scene, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Build);
  EXPECT_EQ(refused.error().text(), "invalid musical time: tempo must be finite and in (0, 1000000] BPM");
}

TEST(SceneErrors, TextsAndCodes) {
  struct Case {
    SceneError error;
    std::uint32_t code;
    const char* text;
  };
  // The fixed kinds bring their own text. A description error puts a prefix before the given text,
  // and an input error passes it on unchanged.
  const Case cases[] = {
      {SceneError::of(K::InvalidSampleRate), 26, "scene sample rate must be 8..=384kHz"},
      {SceneError::of(K::Invalid), 28, "invalid or noncanonical scene file"},
      {SceneError::of(K::StreamedAssetNeedsResolver), 30, "streamed scene asset requires an explicit resolver"},
      {SceneError::of(K::PianoStreamingUnsupported), 32, "scene source requires piano-streaming support"},
      {SceneError::description("x"), 33, "invalid scene description: x"},
      {SceneError::io("Permission denied"), 35, "Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(SceneEngine, BuildsFromScenesAndDocuments) {
  SceneDocument scene;
  scene.tracks = {pluck_track(0.5f)};
  const auto prepared = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(prepared);
  auto engine = SynthEngine::from_scene(*prepared);
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ(engine->tracks().size(), 1u);
  EXPECT_EQ(engine->sample_rate(), 48000.0f);

  // A modular track's patch is admitted and compiled when the engine is
  // built: a patch without an output node is refused with the compiler's
  // text, a sine patch plays its note.
  scene.tracks.push_back(modular_track(30));
  const auto modular = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(modular) << "a modular patch is written";
  const auto refused = SynthEngine::from_scene(*modular);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 33u);
  EXPECT_TRUE(refused.error().text().starts_with("invalid scene description: ")) << refused.error().text();

  // Replaces the second track and keeps the pluck, so the modular track stays at index 1, where
  // the note is sent below.
  scene.tracks.back() = modular_track(30, [](PatchDocument& d) {
    d = test::nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                  {2, NodeKind::oscillator(OscillatorWaveform::Sine)},
                  {3, NodeKind::plain(NodeKindTag::Output)}},
                 3);
    d.name = "m";
    // The cables lead from the performance node to the oscillator and from there to the output;
    // assigning the document dropped the helper's name, which is why it is set again above.
    d.cables = {test::wire(1, 0, 2, 0), test::wire(2, 0, 3, 0)};
  });
  std::get<ModularSource>(scene.tracks.back().source).polyphony = 4;
  const auto sine = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(sine);
  auto playing = SynthEngine::from_scene(*sine);
  ASSERT_TRUE(playing) << playing.error().text();
  // Note 69 is the A at 440 Hz, the frequency measured below. The pluck at index 0 receives no
  // note.
  playing->apply_command(EngineCommand::track_event(1, TrackEvent::note_on(69, 0.0f, 0.8f)));
  std::vector<float> left(24000, 0.0f), right(24000, 0.0f);
  for (std::size_t at = 0; at < left.size(); at += 256) {
    // 24000 frames are not a multiple of 256: after 93 full blocks the last has 192 frames, and
    // the minimum keeps the spans inside the buffers.
    const std::size_t n = std::min<std::size_t>(256, left.size() - at);
    playing->render_block(std::span<float>(left).subspan(at, n), std::span<float>(right).subspan(at, n), {});
  }
  EXPECT_NEAR(test::rising_crossing_hz(left, 4800, 48000.0f), 440.0, 0.1);

  TrackSetSpec tracks;
  // The position is a finite number but far beyond what is supported, so testing for infinity
  // alone would let it through.
  tracks.transport = TransportSpec{1e300, std::nullopt, std::nullopt};
  // Checking and building give the same text, so a caller can check documents first without
  // meeting a different answer later.
  EXPECT_EQ(SynthEngine::check_documents({}, tracks).error(),
            "invalid musical time: quarter-note position outside the supported finite range");
  EXPECT_EQ(SynthEngine::from_documents({}, tracks, 48000.0f).error(),
            "invalid musical time: quarter-note position outside the supported finite range");
  EXPECT_TRUE(SynthEngine::from_documents({}, TrackSetSpec{}, 48000.0f));
}

// The documents' own facilities are checked in order, each before the
// engine configuration; the first failure's text is the answer.
TEST(EngineDocuments, FacilitiesAreCheckedInOrderBeforeTheConfiguration) {
  using namespace std::chrono_literals;
  // The setters are plain function pointers, so the lambdas below must not capture anything.
  struct Case {
    const char* name;
    void (*set)(EngineDocuments&);
    const char* error;  // null: admitted
  };
  const Case cases[] = {
      {"nothing configured", [](EngineDocuments&) {}, nullptr},
      {"every facility at its limits",
       [](EngineDocuments& d) {
         // The values here are largely upper limits, and cases below go one step past several of
         // them: 65 replacements, 1025 callback events and 16385 commands are refused.
         d.replacement = ReplacementSettings{64, 65536.0f};
         d.source_programs = SourceProgramLimits{256, 1'048'576, 1024};
         d.observation = ObservationOptions{64, 1'000'000};
         d.render_ahead = RenderAheadConfig{std::nullopt, 4096, 16};
         d.structural_recording = StructuralRecordingOptions{1'000'000, std::uint64_t{1} << 28, 16384};
         d.command_recording = RecorderOptions{16384};
         d.frame_clock = FrameClockBounds{60s, 1ns};
       },
       nullptr},
      {"source programs: no track", [](EngineDocuments& d) {
         // Replacement is switched on so that the missing-replacement error cannot hide the one
         // about limits.
         d.replacement = ReplacementSettings{1, 0.0f};
         d.source_programs = SourceProgramLimits{0, 1, 1};
       }, "invalid source-program callback limits"},
      {"source programs: 1025 callback events", [](EngineDocuments& d) {
         d.replacement = ReplacementSettings{1, 0.0f};
         d.source_programs = SourceProgramLimits{1, 1, 1025};
       }, "invalid source-program callback limits"},
      {"source programs without replacement",
       [](EngineDocuments& d) { d.source_programs = SourceProgramLimits{1, 1, 1}; },
       "source programs require track replacements"},
      {"observation: 65 packets", [](EngineDocuments& d) { d.observation = ObservationOptions{65, 1}; },
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {"observation: interval 0", [](EngineDocuments& d) { d.observation = ObservationOptions{1, 0}; },
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {"render-ahead with voice workers",
       [](EngineDocuments& d) { d.render_ahead = RenderAheadConfig{2, 256, 2}; },
       "render-ahead voice workers require offline-parallel"},
      {"structural recording: byte budget above 2^28",
       [](EngineDocuments& d) {
         // One byte above the limit that the second case admits. Neither replacement nor command
         // recording is set, yet the byte budget is reported, so limits are checked before the
         // dependencies.
         d.structural_recording = StructuralRecordingOptions{1, (std::uint64_t{1} << 28) + 1, 1};
       },
       "replacement snapshot capacity or byte budget is exhausted"},
      {"structural recording: 16385 commands",
       [](EngineDocuments& d) { d.structural_recording = StructuralRecordingOptions{1, 1, 16385}; },
       "recording capacity exceeds16384 commands"},
      {"structural recording without command recording",
       [](EngineDocuments& d) {
         // Supplies one of the two facilities that structural recording needs; the next case
         // supplies the other. Both get the same text, so either one alone is not enough.
         d.replacement = ReplacementSettings{1, 0.0f};
         d.structural_recording = StructuralRecordingOptions{1, 1, 1};
       },
       "structural recording requires command recording and track replacements"},
      {"structural recording without replacement",
       [](EngineDocuments& d) {
         d.command_recording = RecorderOptions{8};
         d.structural_recording = StructuralRecordingOptions{1, 1, 1};
       },
       "structural recording requires command recording and track replacements"},
      {"command recording: 16385", [](EngineDocuments& d) { d.command_recording = RecorderOptions{16385}; },
       "recording capacity exceeds16384 commands"},
      {"frame clock: a zero bound", [](EngineDocuments& d) { d.frame_clock = FrameClockBounds{0ns, 1s}; },
       "frame clock bounds must be positive and at most 60 seconds"},
      {"frame clock: above a minute", [](EngineDocuments& d) { d.frame_clock = FrameClockBounds{1s, 61s}; },
       "frame clock bounds must be positive and at most 60 seconds"},
      {"facilities come before the configuration",
       [](EngineDocuments& d) {
         // Two settings are involved, and the answer concerns the recorder: replacement settings
         // belong to the configuration, which is looked at later.
         d.replacement = ReplacementSettings{0, 0.0f};
         d.command_recording = RecorderOptions{16385};
       },
       "recording capacity exceeds16384 commands"},
      {"then the configuration", [](EngineDocuments& d) { d.mpe_zones.push_back(MpeZoneSpec{}); },
       "MPE input 0 track 0 does not support independent notes and global expression"},
      {"replacement settings in the configuration",
       [](EngineDocuments& d) { d.replacement = ReplacementSettings{65, 0.0f}; },
       "invalid replacement latency reservation or tail capacity"},
  };
  // The set has no tracks, which is why the MPE zone in one of the cases cannot find a suitable
  // track 0.
  TrackSetSpec tracks;
  for (const Case& c : cases) {
    // Each case starts from fresh documents, so no setting carries over from the one before.
    EngineDocuments d;
    c.set(d);
    const auto checked = SynthEngine::check_documents(d, tracks);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
  EngineDocuments built;
  built.replacement = ReplacementSettings{2, 8.0f};
  // Valid documents must also build, after a table that calls nothing but the check.
  built.command_recording = RecorderOptions{8};
  auto engine = SynthEngine::from_documents(built, tracks, 48000.0f);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(engine->replacement_enabled()) << "the documents' replacement settings reach the engine";
}

TEST(SceneEngine, PoolAdmissionRefusesWhatWasPreparedOutsideTheBudget) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  const auto factory_track = [](InstrumentDescription d) { return *instrument_factory::track(std::move(d)); };
  SamplerDescription sampler;
  sampler.sample = sample_of({0.1f}, {0.2f});
  TrackDescription bare_modular;
  // Has the modular kind but no admission callback, so nothing can vouch for what it prepared.
  bare_modular.kind = kModularInstrumentKind;
  TrackDescription checked_modular = bare_modular;
  const void* seen = nullptr;
  // The callback notes which budget it was given and agrees. It holds a reference to seen, and so
  // do its copies in the table, so seen must outlive the checks.
  checked_modular.pool_admission = [&seen](const dsp::SynthesisMemoryBudget& b) -> std::expected<void, ResourceAdmissionError> {
    seen = b.identity();
    return {};
  };
  using R = ResourceAdmissionError::Kind;
  // An empty refusal means admission. The pairs with two tracks show that a harmless track does
  // not stop the search and that the earlier of two refusals is reported.
  struct Case {
    const char* name;
    std::vector<TrackDescription> tracks;
    std::optional<R> refusal;
  } cases[] = {
      {"no tracks", {}, std::nullopt},
      {"a pluck prepares nothing", {factory_track(PluckDescription{})}, std::nullopt},
      {"a modular track that shows its admission", {checked_modular}, std::nullopt},
      {"a sample prepared without the budget", {factory_track(PluckDescription{}), factory_track(sampler)},
       R::UnadmittedAssets},
      {"a modular track that cannot show it", {bare_modular}, R::UnadmittedPreparation},
      {"the first refusal wins", {factory_track(sampler), bare_modular}, R::UnadmittedAssets},
  };
  for (const Case& c : cases) {
    TrackSetSpec tracks;
    tracks.tracks = c.tracks;
    const auto admitted = SynthEngine::check_pool_admission(tracks, budget);
    if (c.refusal) {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error().kind, *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(admitted) << c.name;
    }
  }
  // Proves that the callback was really called and with this budget; otherwise a modular track
  // might have been let through unasked.
  EXPECT_EQ(seen, budget.identity());
}

TEST(SceneEngine, BuildsInsideAMemoryBudget) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  SceneDocument scene;
  const auto empty = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(empty);
  auto engine = SynthEngine::from_scene_in_pool(*empty, budget);
  ASSERT_TRUE(engine) << engine.error().text();
  // An engine without tracks still remembers its budget, so it can be asked for it later.
  ASSERT_TRUE(engine->resource_budget());
  EXPECT_EQ(engine->resource_budget()->identity(), budget.identity());

  // Admission comes before building: the sample prepared outside the budget
  // refuses before the pluck is built.
  scene.tracks = {pluck_track(0.5f), sampler_track(sample_of({0.1f}, {0.2f}))};
  const auto sampled = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(sampled);
  const auto refused = SynthEngine::from_scene_in_pool(*sampled, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 34u);
  // The scene error wraps the build error of the storage kind, so a caller can tell a resource
  // refusal from a faulty description.
  EXPECT_EQ(refused.error().build.kind, EngineBuildError::Kind::Storage);
  EXPECT_EQ(refused.error().text(), "prepared source payloads have not been admitted to this resource pool");
  EXPECT_TRUE(SynthEngine::from_scene(*sampled)) << "outside a budget the same scene builds";
  // Removes the sampler and leaves the pluck, which has no sample to admit.
  scene.tracks.pop_back();
  const auto plucked = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(plucked);
  // The engine of the empty scene is still alive, so its storage belongs to this baseline and must
  // not be expected to be zero.
  const dsp::StorageSize idle = budget.reserved();
  {
    auto pooled = SynthEngine::from_scene_in_pool(*plucked, budget);
    ASSERT_TRUE(pooled) << pooled.error().text();
    // Measured inside the block while the engine exists; after the block the figure has to be back
    // at the baseline exactly.
    EXPECT_GT(budget.reserved().bytes, idle.bytes) << "the pluck's storage is counted";
  }
  EXPECT_EQ(budget.reserved(), idle);

  TrackSetSpec tracks;
  // This set has two reasons for refusal: the position and a modular track without admission. The
  // text about the position shows which check runs first.
  tracks.transport = TransportSpec{1e300, std::nullopt, std::nullopt};
  TrackDescription modular;
  modular.kind = kModularInstrumentKind;
  tracks.tracks = {modular};
  EXPECT_EQ(SynthEngine::from_documents_in_pool({}, tracks, 48000.0f, budget).error(),
            "invalid musical time: quarter-note position outside the supported finite range")
      << "the documents are checked first";
  // With the position gone, the second reason comes to light for the same track.
  tracks.transport.reset();
  EXPECT_EQ(SynthEngine::from_documents_in_pool({}, tracks, 48000.0f, budget).error(),
            "compiled patch and document have not been admitted to this resource pool");
  tracks.tracks = {*instrument_factory::track(PluckDescription{})};
  EXPECT_TRUE(SynthEngine::from_documents_in_pool({}, tracks, 48000.0f, budget));
  // Without tracks nothing needs admission, and the engine is still tied to the budget it was
  // built in.
  auto built = SynthEngine::from_documents_in_pool({}, TrackSetSpec{}, 48000.0f, budget);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->resource_budget()->identity(), budget.identity());
}
}  // namespace
}  // namespace corvina::synth
