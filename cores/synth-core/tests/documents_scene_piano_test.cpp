// Sampled piano tracks in scenes: the resident piano written as its zones,
// the streamed bank with its files, refusals, the engines built from them;
// and scenes with sample-playing tracks built inside a memory budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>

#include "synth/documents/engine_documents.hpp"
#include "synth/documents/scene.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"
#include "synth/instruments/piano_streaming/resident_voice.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"

namespace corvina::synth {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = SceneError::Kind;

// Appends the low n bytes of v, lowest byte first, so 8000 over four bytes becomes 40 1f 00 00.
// The callers here pass at most 8, the width of v.
void le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes the exact bit pattern, so 1.0f becomes 00 00 80 3f and the comparisons below need no
// tolerance.
void lef(Bytes& b, float v) { le(b, std::bit_cast<std::uint32_t>(v), 4); }

// A short decaying stereo tone, so that a rendered note has something to show.
SharedPreparedSample tone(float scale, std::size_t frames = 256, std::uint32_t rate = 48000) {
  // The defaults of 256 frames at 48000 Hz also fix the storage figures that the memory tests
  // below compute with storage_size(256). Changing them here means changing those.
  std::vector<float> left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The ramp falls from scale towards scale / frames without reaching zero, and the pattern
    // gives three frames at full height, then four at minus half. With scale 0.5 and 256 frames,
    // frame 0 is 0.5 and frame 3 is about -0.247. No frame is zero, so a silent render cannot be
    // blamed on the sample.
    left[i] = scale * static_cast<float>(frames - i) / static_cast<float>(frames) * ((i % 7) < 3 ? 1.0f : -0.5f);
    // The right channel is inverted and half as loud, so an exchange of the two channels changes
    // both the content and the rendered result.
    right[i] = -0.5f * left[i];
  }
  return *PreparedSample::from_stereo(std::move(left), std::move(right), rate);
}

// Two velocity zones over the whole keyboard.
std::vector<ResidentLayer> two_zones(SharedPreparedSample quiet, SharedPreparedSample loud) {
  // The quiet sample answers velocities 0 to 63 and the loud one 64 to 127, without overlap. Their
  // floats and roots differ, so a field written from the wrong zone shows up in the byte
  // comparison.
  return {ResidentLayer{std::move(quiet), 5.0f, 0.5f, 60, 0, 127, 0, 63},
          ResidentLayer{std::move(loud), -5.0f, 1.5f, 64, 0, 127, 64, 127}};
}

// Apart from source and polyphony the description keeps its defaults; piano_header spells those
// same defaults out, so tests that compare bytes must not change other settings.
PianoDescription resident_piano(std::shared_ptr<const ResidentPianoTables> tables, std::uint64_t polyphony = 4) {
  PianoDescription d;
  d.source = PianoSource::from_resident(std::move(tables));
  d.polyphony = polyphony;
  return d;
}

// Leaving out the notes gives an absent list, which is written as a single 0 byte. The level of
// 1.0 is what the expected bytes below end with, just before that byte.
TrackDocument track_of(InstrumentDescription d, std::optional<std::vector<ScheduledNote>> notes = {}) {
  return {std::move(d), 1.0f, std::move(notes)};
}

// The bytes of the scene's last track, which is `track_bytes` long.
Bytes last_track(const Bytes& b, std::size_t track_bytes) { return {b.end() - track_bytes, b.end()}; }

// Kind byte, polyphony and the default piano settings.
Bytes piano_header(std::uint64_t polyphony) {
  // The result is 37 bytes: 1 for the kind, 8 for the polyphony and seven floats of 4. Offsets in
  // the tests below count on that length.
  Bytes out;
  le(out, 6, 1);
  le(out, polyphony, 8);
  // The settings are literals and not read from a PianoDescription, so a changed default makes the
  // byte tests fail and cannot slip through on both sides.
  for (float v : {0.62f, 0.52f, 0.68f, 0.72f, 650.0f, 0.0f, 0.9f}) lef(out, v);
  return out;
}

// Uses a default engine configuration and the schema version chosen for the scene. The expected
// value is returned unopened, so the refusal tests can look at its error.
std::expected<SceneBytes, SceneError> encode(const SceneDocument& scene) {
  return SceneBytes::encode(scene, {}, 48000, SceneBytes::choose_schema_version(scene, {}));
}

TEST(ScenePiano, ResidentPianoIsWrittenAsItsZones) {
  // The two scales give the samples different content, which is why two assets are expected; tones
  // of equal scale would merge into one.
  const auto tables = *ResidentPianoTables::from_zones(two_zones(tone(0.5f), tone(0.9f)));
  SceneDocument scene;
  scene.tracks = {track_of(resident_piano(tables))};
  const auto encoded = encode(scene);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(encoded->assets.size(), 2u);

  Bytes expected = piano_header(4);
  le(expected, 1, 1);  // sub-kind: sampled piano
  // The zone count takes four bytes. Each zone then takes 17: a four-byte asset index, five bytes
  // for root, key range and velocity range, and two floats.
  le(expected, 2, 4);
  le(expected, 0, 4);
  for (std::uint8_t b : {60, 0, 127, 0, 63}) le(expected, b, 1);
  lef(expected, 5.0f);
  lef(expected, 0.5f);
  le(expected, 1, 4);
  for (std::uint8_t b : {64, 0, 127, 64, 127}) le(expected, b, 1);
  lef(expected, -5.0f);
  lef(expected, 1.5f);
  lef(expected, 1.0f);  // level
  le(expected, 0, 1);   // no notes
  // Comparing from the end works because the tracks close the scene, so this test need not know
  // the length of the asset table, which holds the sample data.
  EXPECT_EQ(last_track(encoded->bytes, expected.size()), expected);

  // Two zones on one sample are one asset, both naming index 0.
  const auto shared = tone(0.5f);
  scene.tracks = {track_of(resident_piano(*ResidentPianoTables::from_zones(two_zones(shared, shared))))};
  const auto one_asset = encode(scene);
  ASSERT_TRUE(one_asset);
  EXPECT_EQ(one_asset->assets.size(), 1u);
  // The track keeps its length when the samples merge, since a zone stores a four-byte index
  // whatever its value.
  const Bytes t = last_track(one_asset->bytes, expected.size());
  // The first zone's index starts at 37 for the header + 1 for the sub-kind + 4 for the count =
  // 42. The second follows one 17-byte zone later, at 59.
  EXPECT_EQ(Bytes(t.begin() + 42, t.begin() + 46), Bytes(4, 0));
  EXPECT_EQ(Bytes(t.begin() + 59, t.begin() + 63), Bytes(4, 0));
}

TEST(ScenePiano, ZonesRoundTripToTheSameBytesAndFingerprint) {
  const auto tables = *ResidentPianoTables::from_zones(two_zones(tone(0.5f), tone(0.9f)));
  // The zones written rebuild the same piano: the same layers and routing,
  // with samples that are other buffers of the same content.
  std::vector<ResidentLayer> zones = tables->layers;
  // Copies both channels into new vectors, so the rebuilt piano shares no buffer with the first.
  // Equal bytes below then show that content decides, not the identity of the sample objects.
  for (ResidentLayer& z : zones) z.sample = *PreparedSample::from_stereo(
                                     {z.sample->left().begin(), z.sample->left().end()},
                                     {z.sample->right().begin(), z.sample->right().end()}, z.sample->sample_rate());
  const auto rebuilt = *ResidentPianoTables::from_zones(zones);
  // The routing is worked out again from the ranges and roots alone, so a scene that stores just
  // the zones loses nothing.
  EXPECT_EQ(rebuilt->routing, tables->routing);
  // A table given the same routing explicitly is the same description.
  const auto explicit_routing = *ResidentPianoTables::build(tables->layers, tables->routing);

  SceneDocument first, second, third;
  first.tracks = {track_of(resident_piano(tables))};
  second.tracks = {track_of(resident_piano(rebuilt))};
  third.tracks = {track_of(resident_piano(explicit_routing))};
  const auto a = PreparedScene::prepare(48000, first, {});
  const auto b = PreparedScene::prepare(48000, second, {});
  const auto c = PreparedScene::prepare(48000, third, {});
  ASSERT_TRUE(a && b && c);
  // The prepared bytes are held through a pointer, so they are dereferenced to compare the content
  // and not the address.
  EXPECT_EQ(*a->bytes, *b->bytes);
  EXPECT_EQ(a->fingerprint, b->fingerprint);
  // An explicit routing equal to the one derived from the zones leaves no trace in the scene, so
  // the fingerprint stays the same.
  EXPECT_EQ(a->fingerprint, c->fingerprint);

  // Ranges out of order or above 127 are the same zones as their sanitised form.
  std::vector<ResidentLayer> messy = tables->layers;
  // The loud zone's velocity range becomes 127 to 64, and its upper key is then set to 200.
  // Sorting and clamping must bring back 64 to 127 and a top key of 127 for the fingerprints to
  // match.
  std::swap(messy[1].velocity_low, messy[1].velocity_high);
  messy[1].key_high = 200;
  SceneDocument fourth;
  fourth.tracks = {track_of(resident_piano(*ResidentPianoTables::from_zones(messy)))};
  const auto d = PreparedScene::prepare(48000, fourth, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fingerprint, a->fingerprint);
}

TEST(ScenePiano, ZoneRoutingFollowsTheNearestLayer) {
  const auto tables = *ResidentPianoTables::from_zones(two_zones(tone(0.5f), tone(0.9f)));
  // Velocities 63 and 64 sit on either side of the boundary between the zones, and keys 0 and 127
  // test both ends of the keyboard.
  struct Case {
    unsigned key, velocity, layer;
  } cases[] = {{0, 0, 0}, {127, 63, 0}, {60, 64, 1}, {10, 127, 1}};
  // The routing is a flat table with 128 velocities per key. Key 60 at velocity 64 is entry 60 *
  // 128 + 64 = 7744, which must name layer 1.
  for (const Case& c : cases) EXPECT_EQ(tables->routing[c.key * 128 + c.velocity], c.layer) << c.key << "/" << c.velocity;
  // Identical ranges: the root decides, then the earlier layer.
  const auto by_root = *ResidentPianoTables::from_zones(
      {ResidentLayer{tone(0.1f), 0.0f, 1.0f, 60}, ResidentLayer{tone(0.2f), 0.0f, 1.0f, 62}});
  EXPECT_EQ(by_root->routing[60 * 128 + 90], 0u);
  // Key 61 is one semitone from both roots, 60 and 62, so this is the tie that goes to the earlier
  // layer.
  EXPECT_EQ(by_root->routing[61 * 128 + 90], 0u);
  EXPECT_EQ(by_root->routing[62 * 128 + 90], 1u);
  // An empty zone list yields an error and no table, so a built table has at least one layer to
  // route to.
  EXPECT_FALSE(ResidentPianoTables::from_zones({}));
}

TEST(ScenePiano, RefusalsCarryTheirCodes) {
  const auto tables = *ResidentPianoTables::from_zones(two_zones(tone(0.5f), tone(0.9f)));
  std::array<std::uint16_t, 128 * 128> everything_loud{};
  // Sends every key and velocity to layer 1, although the zones give velocities 0 to 63 to layer
  // 0. The table itself accepts this; writing the scene refuses it, because the zones alone could
  // not bring that routing back.
  everything_loud.fill(1);
  PianoDescription no_tables;
  // Setting the kind without going through from_resident leaves the tables pointer empty, a state
  // the encoder has to catch.
  no_tables.source.kind = PianoSourceKind::Resident;
  PianoDescription no_bank;
  no_bank.source.kind = PianoSourceKind::Streamed;
  struct Case {
    const char* name;
    PianoDescription piano;
    std::uint32_t code;
  } cases[] = {
      {"a routing its zones do not give", resident_piano(*ResidentPianoTables::build(tables->layers, everything_loud)),
       28},
      {"a resident source without its tables", no_tables, 28},
      {"a streamed source without its bank", no_bank, 32},
  };
  for (const Case& c : cases) {
    SceneDocument scene;
    scene.tracks = {track_of(c.piano)};
    const auto out = encode(scene);
    ASSERT_FALSE(out) << c.name;
    // The resident cases share code 28, while a streamed source without a bank has its own code,
    // 32.
    EXPECT_EQ(out.error().code(), c.code) << c.name;
  }
  // A zone whose sample is not in the table: refused before the zone is
  // written, after the settings, sub-kind and zone count.
  CanonicalWriter writer;
  std::vector<ExternalAssetRef> refs;
  // Calls the track's own encoder with an empty asset table. A whole-scene encode puts the samples
  // in the table, so this refusal could not be reached that way.
  const auto missing = track_of(resident_piano(tables)).encode_canonical(SceneAssets{}, writer, refs, 23);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), 28u);
  // 1 + 8 + 28 + 1 + 4 = 42 bytes have been written when the lookup fails. The writer is moved
  // from here, so it must not be used afterwards.
  EXPECT_EQ(std::move(writer).take().size(), 1u + 8 + 28 + 1 + 4);
}

TEST(ScenePiano, ASceneBuiltPianoPlaysLikeTheDirectlyBuiltOne) {
  const PianoDescription piano = resident_piano(*ResidentPianoTables::from_zones(two_zones(tone(0.5f), tone(0.9f))));
  SceneDocument scene;
  scene.tracks = {track_of(piano)};
  const auto prepared = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto engine = SynthEngine::from_scene(*prepared);
  ASSERT_TRUE(engine) << engine.error().text();
  // This instrument is built from the same description without passing through a scene, which
  // makes it the reference for what the scene must preserve.
  auto direct = instrument_factory::build(piano, nullptr, 48000.0f);
  ASSERT_TRUE(direct) << direct.error().text();

  // The reference points into the engine's track, so the engine has to stay alive and keep its
  // tracks for the rest of the test.
  Instrument& from_scene = *engine->tracks()[0].instrument;
  // On a scale of 0 to 127 these velocities are about 38 and 114, one on each side of the split
  // between 63 and 64.
  for (float velocity : {0.3f, 0.9f}) {  // one note per zone
    // New zeroed buffers for each velocity keep the first note's samples out of the second
    // comparison.
    std::vector<float> l1(300, 0.0f), r1(300, 0.0f), l2(300, 0.0f), r2(300, 0.0f);
    // Key 62 lies between the roots 60 and 64, so neither zone plays at its root and the pitch
    // handling is compared as well.
    from_scene.note_on(62, 0.0f, velocity);
    (*direct)->note_on(62, 0.0f, velocity);
    from_scene.render(l1, r1);
    (*direct)->render(l2, r2);
    // Exact equality is intended: both instruments come from the same description and receive the
    // same calls, so even the last bit should agree.
    EXPECT_EQ(l1, l2) << velocity;
    EXPECT_EQ(r1, r2) << velocity;
    // Two silent outputs would also be equal; this makes sure that the note really sounded.
    EXPECT_TRUE(std::any_of(l1.begin(), l1.end(), [](float v) { return v != 0.0f; })) << velocity;
    // Both instruments are silenced before the next velocity, so that what is left of the first
    // note does not mix into the second.
    from_scene.silence_all();
    (*direct)->silence_all();
  }
}

// ---- inside a memory budget ----------------------------------------------------

SharedPreparedSample admitted(const SharedPreparedSample& s, const dsp::SynthesisMemoryBudget& budget) {
  // The copy's storage is counted in the budget, while the sample passed in stays outside it.
  // Building in a pool accepts samples made this way.
  return *PreparedSample::admitted_copy(*s, budget);
}

// Gives each test a real file on disk and banks that refer to it. The file is filled with a
// repeated letter and not audio, so the tests rest on its bytes and size.
class SceneBankFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("corvina-scene-bank-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "a0.ogg";
    write(content_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which closes the file, so its
  // bytes can be read as soon as write returns. Opening it this way also replaces the earlier
  // content.
  void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }

  // One 8000 Hz mono file, its 250 ms prefix resident, one region.
  StreamedPianoBank bank(bool with_aux, SharedPreparedSample prefix = nullptr) const {
    StreamedAsset asset;
    asset.path = std::make_shared<const std::filesystem::path>(file_);
    // A caller may supply a prefix that already sits in a budget; otherwise one is made outside
    // any budget. The default has 2001 frames at 8000 Hz.
    asset.prefix = prefix ? prefix : tone(0.25f, 2001, 8000);
    asset.frames = 16000;
    asset.sample_rate = 8000;
    asset.channels = 1;
    StreamedLayer layer;
    // The region's values differ from one another, so two fields written in the wrong order cannot
    // cancel out in the byte comparison.
    layer.tune = 1.0f;
    layer.gain = 2.0f;
    layer.amp_veltrack = 50.0f;
    layer.root = 61;
    layer.key_low = 10;
    layer.key_high = 100;
    layer.velocity_low = 5;
    layer.velocity_high = 120;
    std::optional<PianoAuxiliaries> aux;
    if (with_aux) {
      PianoAuxLayer release;
      release.tune = 2.0f;
      release.root = 70;
      PianoAuxLayer resonance;
      resonance.volume = -3.0f;
      // The two lists after the layers are the pedal-down samples at -6 and the pedal-up samples
      // at -9, and they are written in that order.
      aux = *PianoAuxiliaries::build({release}, {resonance}, {{0, -6.0f}}, {{0, -9.0f}}, {1, 1, 1});
    }
    // The five numbers are written into the scene as 64-bit values, so changing one here also
    // changes the expected bytes below.
    return *StreamedPianoBank::build({asset}, {layer}, std::move(aux), {4, 1, 256, 2, 1u << 24});
  }
  // Takes the bank by value and moves it into shared ownership. The polyphony of 1 has to agree
  // with piano_header(1) in the byte tests.
  static PianoDescription streamed_piano(StreamedPianoBank bank) {
    PianoDescription d;
    d.source = PianoSource::from_streamed(std::make_shared<const StreamedPianoBank>(std::move(bank)));
    d.polyphony = 1;
    return d;
  }

  std::filesystem::path dir_, file_;
  // Initialised before SetUp runs, which writes it to the file. Tests also hash it as the expected
  // content.
  std::string content_ = std::string(1000, 'v');
};

TEST_F(SceneBankFiles, StreamedBankIsWrittenWithItsFilesRegionsAndAuxiliaryPart) {
  SceneDocument scene;
  scene.tracks = {track_of(streamed_piano(bank(true)))};
  const auto encoded = encode(scene);
  ASSERT_TRUE(encoded) << encoded.error().text();

  Bytes expected = piano_header(1);
  le(expected, 2, 1);  // sub-kind: streamed bank
  for (std::uint64_t v : {4u, 1u, 256u, 2u, 1u << 24}) le(expected, v, 8);
  le(expected, 1, 4);
  // The digest is taken from the string in memory, independently of the code that reads the file
  // from disk.
  const Sha256Digest digest = sha256(Bytes(content_.begin(), content_.end()));
  expected.insert(expected.end(), digest.begin(), digest.end());
  le(expected, content_.size(), 8);
  le(expected, 8000, 4);
  le(expected, 1, 2);
  le(expected, 16000, 8);
  le(expected, 0, 4);  // the prefix's asset index
  le(expected, 1, 4);  // one region: asset, five bytes, tune, gain, velocity tracking
  // A region names its asset with eight bytes, whereas the prefix's index into the scene's asset
  // table takes four.
  le(expected, 0, 8);
  for (std::uint8_t b : {61, 10, 100, 5, 120}) le(expected, b, 1);
  for (float v : {1.0f, 2.0f, 50.0f}) lef(expected, v);
  le(expected, 1, 1);  // the auxiliary part
  for (std::uint64_t v : {1u, 1u, 1u}) le(expected, v, 8);
  le(expected, 1, 4);  // release layers
  le(expected, 0, 8);
  for (std::uint8_t b : {70, 0, 127, 0, 127}) le(expected, b, 1);
  // The five floats start with the tune and have the volume in third place: 2.0 is set in bank(),
  // the others are defaults. The resonance layer below shows the same places with 0.0 and -3.0.
  for (float v : {2.0f, 100.0f, 0.0f, 100.0f, 0.0f}) lef(expected, v);
  le(expected, 1, 4);  // resonance layers
  le(expected, 0, 8);
  for (std::uint8_t b : {60, 0, 127, 0, 127}) le(expected, b, 1);
  for (float v : {0.0f, 100.0f, -3.0f, 100.0f, 0.0f}) lef(expected, v);
  le(expected, 1, 4);  // pedal-down samples
  le(expected, 0, 8);
  lef(expected, -6.0f);
  le(expected, 1, 4);  // pedal-up samples
  le(expected, 0, 8);
  lef(expected, -9.0f);
  lef(expected, 1.0f);
  le(expected, 0, 1);
  EXPECT_EQ(last_track(encoded->bytes, expected.size()), expected);
  EXPECT_EQ(encoded->assets.size(), 1u) << "the resident prefix is the scene's asset";
  ASSERT_EQ(encoded->references.size(), 1u);
  // The scene bytes hold the file's digest and size but not its path. The path travels in the
  // references, so moving a bank does not alter the bytes.
  EXPECT_EQ(encoded->references[0].path, file_);
  EXPECT_EQ(encoded->references[0].digest, digest);
  EXPECT_EQ(encoded->references[0].size, content_.size());

  // Without the auxiliary part a single 0 follows the regions.
  scene.tracks = {track_of(streamed_piano(bank(false)))};
  const auto plain = encode(scene);
  ASSERT_TRUE(plain);
  // The asset's 58 bytes are 32 + 8 + 4 + 2 + 8 + 4, and the region's 25 are 8 + 5 + 12. With the
  // other fields the track comes to 175 bytes.
  const std::size_t plain_size = 37 + 1 + 40 + 4 + 58 + 4 + 25 + 1 + 4 + 1;
  const Bytes t = last_track(plain->bytes, plain_size);
  // Finding the header at the start of the slice confirms the total length; an error in any term
  // would shift it.
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 37), piano_header(1));
  // Six bytes from the end is index 169: the auxiliary flag, followed by the four-byte level and
  // the has-notes byte.
  EXPECT_EQ(t[plain_size - 6], 0u);
}

TEST_F(SceneBankFiles, FilesOnDiskArePartOfTheSceneAndCheckedWhenBuilt) {
  SceneDocument scene;
  scene.tracks = {track_of(streamed_piano(bank(false)))};
  const auto before = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(before) << before.error().text();
  auto engine = SynthEngine::from_scene(*before);
  ASSERT_TRUE(engine) << engine.error().text();
  // The cast reaches the concrete piano behind the instrument interface, to show that the engine
  // received the streamed source.
  const auto* piano = dynamic_cast<const PianoInstrument*>(engine->tracks()[0].instrument.get());
  ASSERT_NE(piano, nullptr);
  EXPECT_EQ(piano->source().kind, PianoSourceKind::Streamed);

  std::string changed = content_;
  // One byte changes and the length stays 1000, so the size cannot reveal the difference; the
  // digest must.
  changed[500] = 'w';
  write(changed);
  const auto after = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(after);
  EXPECT_NE(*after->bytes, *before->bytes);
  EXPECT_NE(after->fingerprint, before->fingerprint);
  // The earlier scene still carries the old digest, and building checks the file on disk against
  // it. The result is code 31, even though the same prepared scene built an engine before the
  // change.
  const auto stale = SynthEngine::from_scene(*before);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), 31u);

  std::filesystem::remove(file_);
  const auto missing = PreparedScene::prepare(48000, scene, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::Io);
  // The later scene matched the file until it was removed, so the error is about reading and not
  // about a mismatch.
  EXPECT_EQ(SynthEngine::from_scene(*after).error().kind, K::Io);
}


TEST_F(SceneBankFiles, StreamedBankBuildsInsideTheBudgetWhenItsPrefixesWereAdmitted) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  const PianoDescription outside = streamed_piano(bank(false));
  const PianoDescription inside = streamed_piano(bank(false, admitted(tone(0.25f, 2001, 8000), budget)));
  // Taken while the admitted prefix is the sole reservation, since the other bank's prefix lies
  // outside the budget. It is the baseline for both checks below.
  const dsp::StorageSize prefix = budget.reserved();
  // The stream rings of its voices are part of its figure.
  EXPECT_GT(instrument_factory::storage_size(inside).bytes, 256u * 16u);
  for (const PianoDescription* piano : {&outside, &inside}) {
    SceneDocument scene;
    scene.tracks = {track_of(*piano)};
    const auto prepared = PreparedScene::prepare(48000, scene, {});
    ASSERT_TRUE(prepared) << prepared.error().text();
    auto engine = SynthEngine::from_scene_in_pool(*prepared, budget);
    // Comparing addresses tells the two descriptions apart. The refused one has no engine to
    // inspect, so the loop moves on.
    if (piano == &outside) {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error().text(), "prepared source payloads have not been admitted to this resource pool");
      continue;
    }
    ASSERT_TRUE(engine) << engine.error().text();
    // A lower bound, because the engine also reserves storage of its own beyond the prefix and the
    // instrument.
    EXPECT_GE(budget.reserved().bytes, prefix.bytes + instrument_factory::storage_size(inside).bytes);
  }
  // Each engine was local to its loop pass and is gone by now, so what remains is the prefix,
  // which the description still holds.
  EXPECT_EQ(budget.reserved(), prefix);
}

TEST(ScenePool, SamplerAndPianoTracksBuildInsideTheBudgetWithTheirMemoryCounted) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  SamplerDescription sampler;
  sampler.sample = admitted(tone(0.4f), budget);
  sampler.polyphony = 2;
  const PianoDescription piano = resident_piano(*ResidentPianoTables::from_zones(
      two_zones(admitted(tone(0.5f), budget), admitted(tone(0.9f), budget))));
  const dsp::StorageSize samples = budget.reserved();
  // One sample for the sampler and two for the piano, each of tone's default 256 frames. The
  // figure is exact, so nothing else may be reserved before this point.
  EXPECT_EQ(samples.bytes, 3 * PreparedSample::storage_size(256).bytes);

  SceneDocument scene;
  // The pluck and the default piano bring no samples to admit, but their instruments must still be
  // built in the budget.
  scene.tracks = {track_of(sampler), track_of(piano), track_of(PluckDescription{}), track_of(PianoDescription{})};
  const auto prepared = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(prepared) << prepared.error().text();
  {
    auto engine = SynthEngine::from_scene_in_pool(*prepared, budget);
    ASSERT_TRUE(engine) << engine.error().text();
    // Adds up the instruments' own figures; with the samples this gives the least that the budget
    // must show while the engine lives.
    std::uint64_t instruments = 0;
    for (const TrackDocument& t : scene.tracks)
      instruments += instrument_factory::storage_size(std::get<InstrumentDescription>(t.source)).bytes;
    EXPECT_GE(budget.reserved().bytes, samples.bytes + instruments) << "samples, instruments and engine storage";
    for (const TrackSlot& t : engine->tracks()) {
      ASSERT_TRUE(t.instrument->storage());
      // Comparing identities shows that the storage came from this very budget and not from
      // another with the same limits.
      EXPECT_EQ(t.instrument->storage()->budget_identity(), budget.identity());
    }
  }
  EXPECT_EQ(budget.reserved(), samples) << "the engine's storage goes back with it";
}

TEST(ScenePool, RefusalsInsideTheBudget) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  // Has the same limits as the first budget, so a refusal can come from nothing but the difference
  // in identity.
  const dsp::SynthesisMemoryBudget other({1u << 30, 1u << 20});
  // The quiet sample goes into the first budget and the loud one into the second, so a check that
  // stopped at the first zone would miss the problem.
  const auto zones = [](const dsp::SynthesisMemoryBudget& b, const dsp::SynthesisMemoryBudget& loud_in) {
    return resident_piano(*ResidentPianoTables::from_zones(two_zones(admitted(tone(0.5f), b), admitted(tone(0.9f), loud_in))));
  };
  SamplerDescription outside;
  outside.sample = tone(0.4f);
  SamplerDescription elsewhere;
  elsewhere.sample = admitted(tone(0.4f), other);
  struct Case {
    const char* name;
    InstrumentDescription track;
  } cases[] = {
      {"a sampler whose sample was prepared without a budget", outside},
      {"a sampler whose sample is another budget's", elsewhere},
      {"a piano with one zone outside the budget", zones(budget, other)},
  };
  for (const Case& c : cases) {
    SceneDocument scene;
    // The pluck comes first and would be built first, so if building began before the admission
    // check, its storage could disturb the figures compared below.
    scene.tracks = {track_of(PluckDescription{}), track_of(c.track)};
    const auto prepared = PreparedScene::prepare(48000, scene, {});
    ASSERT_TRUE(prepared) << c.name;
    const dsp::StorageSize before = budget.reserved();
    const auto refused = SynthEngine::from_scene_in_pool(*prepared, budget);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code(), 34u) << c.name;
    EXPECT_EQ(refused.error().text(), "prepared source payloads have not been admitted to this resource pool") << c.name;
    EXPECT_EQ(budget.reserved(), before) << c.name << ": nothing is built after the admission check";
    TrackSetSpec tracks;
    tracks.tracks = {*instrument_factory::track(c.track)};
    // The same refusal is expected when the tracks are passed directly; there the error is plain
    // text and carries no code.
    EXPECT_EQ(SynthEngine::from_documents_in_pool({}, tracks, 48000.0f, budget).error(),
              "prepared source payloads have not been admitted to this resource pool")
        << c.name;
  }

  // Admitted, but the instruments do not fit: the budget's own refusal, and
  // everything reserved on the way is given back.
  const dsp::SynthesisMemoryBudget tight({PreparedSample::storage_size(256).bytes + 64, 1u << 20});
  SamplerDescription tight_sampler;
  // Uses up the sample's share of the budget and leaves 64 bytes, so admission succeeds and the
  // instrument has no room.
  tight_sampler.sample = admitted(tone(0.4f), tight);
  SceneDocument scene;
  scene.tracks = {track_of(tight_sampler)};
  const auto prepared = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(prepared);
  const dsp::StorageSize tight_before = tight.reserved();
  const auto refused = SynthEngine::from_scene_in_pool(*prepared, tight);
  ASSERT_FALSE(refused);
  // This text differs from the admission refusal, which shows that the sample passed that check
  // and the build failed later on space.
  EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
  EXPECT_EQ(tight.reserved(), tight_before);
}

}  // namespace
}  // namespace corvina::synth
