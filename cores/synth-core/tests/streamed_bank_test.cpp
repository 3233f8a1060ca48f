/*
 * Checks how a streamed piano bank is validated, sized and routed, using assets made in memory,
 * with no decoding or playback. Small helpers build valid assets and layers, and each table then
 * breaks or varies a few values and compares the exact error text, byte count or chosen layer.
 * Building a bank checks the configuration, then assets, layers, auxiliary references and memory.
 * The auxiliaries are built first, by their own function, and handed to the bank, so faults among
 * their layers show up there and references to missing assets only in the bank.
 */
#include "synth/instruments/piano_streaming/streamed_bank.hpp"

#include <gtest/gtest.h>

namespace corvina::synth {
namespace {

// The two channels hold constant values of opposite sign, since these tests look at the length and
// rate of a prefix and not at its sound. The length must fit the rate: the bank wants at least 250
// ms, which is 12000 frames at 48000 Hz and 11025 at 44100 Hz.
StreamedAsset asset_with_prefix(std::uint64_t prefix_frames, std::uint32_t rate = 48000) {
  StreamedAsset asset;
  asset.path = std::make_shared<const std::filesystem::path>("/bank/sample.ogg");
  asset.prefix = *PreparedSample::from_stereo(std::vector<float>(prefix_frames, 0.25f),
                                              std::vector<float>(prefix_frames, -0.25f), rate);
  asset.frames = 96000;
  asset.sample_rate = rate;
  asset.channels = 2;
  return asset;
}

std::vector<StreamedAsset> assets(std::size_t n) {
  std::vector<StreamedAsset> out;
  // 12001 frames is one more than the minimum at 48000 Hz, so these assets pass the prefix check.
  for (std::size_t i = 0; i < n; ++i) out.push_back(asset_with_prefix(12001));
  return out;
}

// Fields not passed in, such as tune, gain and amp_veltrack, keep their defaults.
StreamedLayer layer(std::uint64_t asset, std::uint8_t key_low, std::uint8_t key_high, std::uint8_t vel_low,
                    std::uint8_t vel_high, std::uint8_t root) {
  StreamedLayer l;
  l.asset = asset;
  l.key_low = key_low;
  l.key_high = key_high;
  l.velocity_low = vel_low;
  l.velocity_high = vel_high;
  l.root = root;
  return l;
}

// By default the layer covers all 128 keys, and its velocity range stays at the default.
PianoAuxLayer aux_layer(std::uint64_t asset, std::uint8_t key_low = 0, std::uint8_t key_high = 127) {
  PianoAuxLayer l;
  l.asset = asset;
  l.key_low = key_low;
  l.key_high = key_high;
  return l;
}

// The fields in order are max_voices, decoder_workers, tail_ring_frames_per_voice,
// command_capacity and max_resident_bytes. The second row breaks the first two at once and must
// report the voices, which shows that the earlier field wins.
TEST(StreamedPianoConfig, EachBoundIsCheckedInFieldOrder) {
  struct Case {
    StreamedPianoConfig config;
    const char* error;
  } cases[] = {
      {{0, 1, 16384, 1024, 134217728}, "streamed piano max_voices must be 1..=64"},
      {{65, 2, 16384, 1024, 134217728}, "streamed piano max_voices must be 1..=64"},
      {{64, 2, 16384, 1024, 134217728}, "streamed piano phase-one decoder_workers must be exactly 1"},
      {{64, 1, 255, 1024, 134217728}, "streamed piano tail_ring_frames_per_voice must be 256..=262144"},
      {{64, 1, 262145, 1024, 134217728}, "streamed piano tail_ring_frames_per_voice must be 256..=262144"},
      {{64, 1, 16384, 1, 134217728}, "streamed piano command_capacity must be 2..=4096"},
      {{64, 1, 16384, 4097, 134217728}, "streamed piano command_capacity must be 2..=4096"},
      {{64, 1, 16384, 1024, 0}, "streamed piano max_resident_bytes must be 1..=2147483648"},
      {{64, 1, 16384, 1024, 2147483649ull}, "streamed piano max_resident_bytes must be 1..=2147483648"},
  };
  for (const Case& c : cases) {
    auto result = validate_streamed_piano_config(c.config);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    // The asset and layer are valid here, so the same message proves that build applies the
    // configuration check itself.
    auto bank = StreamedPianoBank::build(assets(1), {layer(0, 0, 127, 0, 127, 60)}, std::nullopt, c.config);
    ASSERT_FALSE(bank.has_value());
    EXPECT_EQ(bank.error(), c.error);
  }
  EXPECT_TRUE(validate_streamed_piano_config({}).has_value());
  // These are the lowest accepted values. A ceiling of 1 byte passes because this check looks only
  // at ranges; the comparison with the memory really needed happens in build.
  EXPECT_TRUE(validate_streamed_piano_config({1, 1, 256, 2, 1}).has_value());
}

TEST(StreamedPianoBank, RefusesBrokenAssetsLayersAndAuxiliaryReferences) {
  // The result is dereferenced directly, so the arguments must be valid for the auxiliaries on
  // their own. A reference to asset 3 is accepted at this stage, as no asset list is passed in.
  auto aux = [](std::vector<PianoAuxLayer> release, std::vector<PedalSample> up, PianoAuxVoiceCounts counts) {
    return *PianoAuxiliaries::build(std::move(release), {}, {}, std::move(up), counts);
  };
  std::vector<StreamedAsset> short_prefix = assets(2);
  // One frame short of the 11025 required at 44100 Hz. Asset 0 stays long enough, so the message
  // must name index 1, counted from zero.
  short_prefix[1] = asset_with_prefix(11024, 44100);
  struct Case {
    const char* name;
    std::vector<StreamedAsset> assets;
    std::vector<StreamedLayer> layers;
    std::optional<PianoAuxiliaries> aux;
    StreamedPianoConfig config;
    std::string error;
  } cases[] = {
      {"no asset", {}, {layer(0, 0, 127, 0, 127, 60)}, std::nullopt, {}, "streamed piano bank must contain at least one asset"},
      {"short prefix", short_prefix, {layer(0, 0, 127, 0, 127, 60)}, std::nullopt, {},
       "streamed piano asset 1 attack prefix has 11024 frames; at 44100 Hz at least 11025 frames (250 ms) are required"},
      {"no layer", assets(1), {}, std::nullopt, {}, "streamed piano bank must contain at least one layer"},
      {"missing asset", assets(2), {layer(0, 0, 127, 0, 127, 60), layer(2, 0, 127, 0, 127, 60)}, std::nullopt, {},
       "streamed piano layer 1 references missing asset 2"},
      {"no room", assets(1), {layer(0, 0, 127, 0, 127, 60)}, aux({aux_layer(0)}, {{0, 0.0f}}, {8, 0, 6}),
       {14, 1, 16384, 1024, 134217728}, "14 auxiliary voices leave no room under max_voices=14"},
      {"release asset", assets(1), {layer(0, 0, 127, 0, 127, 60)}, aux({aux_layer(0), aux_layer(3)}, {}, {8, 0, 0}), {},
       "release auxiliary layer 1 references missing asset 3"},
      {"pedal asset", assets(1), {layer(0, 0, 127, 0, 127, 60)}, aux({aux_layer(0)}, {{0, 0.0f}, {5, 0.0f}}, {8, 0, 2}), {},
       "pedal-up sample 1 references missing asset 5"},
      {"ceiling", assets(1), {layer(0, 0, 127, 0, 127, 60)}, std::nullopt, {64, 1, 16384, 1024, 1000},
       "streamed piano requires 16881416 resident bytes but the configured ceiling is 1000"},
  };
  // In the row without room, 8 release and 6 pedal voices use up all 14 and leave none for notes.
  // The ceiling row needs 96008 prefix bytes, 16384 * 64 * 16 = 16777216 ring bytes and 1024 * 8 =
  // 8192 command bytes, together 16881416. The loop variable is not const because the inputs are
  // moved out, so a row can be used only once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bank = StreamedPianoBank::build(std::move(c.assets), std::move(c.layers), std::move(c.aux), c.config);
    ASSERT_FALSE(bank.has_value());
    EXPECT_EQ(bank.error(), c.error);
  }
}

TEST(StreamedPianoBank, MemoryFiguresCountPrefixesRingsAndCommands) {
  // The command capacity of 1000 is deliberately not a power of two: it is counted as 1024 entries
  // of 8 bytes, hence 8192 below.
  StreamedPianoConfig config{64, 1, 16384, 1000, 134217728};
  auto bank = StreamedPianoBank::build(assets(3), {layer(0, 0, 127, 0, 127, 60)}, std::nullopt, config);
  ASSERT_TRUE(bank.has_value()) << bank.error();
  // A prefix frame is two floats, 8 bytes, and a ring record takes 16 bytes for every frame of
  // every voice.
  EXPECT_EQ(bank->memory().prefix_bytes, 3u * 12001u * 8u);
  EXPECT_EQ(bank->memory().tail_ring_bytes, 16384u * 64u * 16u);
  EXPECT_EQ(bank->memory().command_ring_bytes, 8192u);
  // The total includes the rings at full size even though they are not resident yet, so it is the
  // upper figure and resident_bytes the current one.
  EXPECT_EQ(bank->total_bytes(), 3u * 12001u * 8u + 16384u * 64u * 16u + 8192u);
  // Nothing streams yet: only the prefixes are resident.
  EXPECT_EQ(bank->resident_bytes(), 3u * 12001u * 8u);
  // A non-power-of-two ring size is counted at its rounded capacity.
  auto rounded = StreamedPianoBank::build(assets(1), {layer(0, 0, 127, 0, 127, 60)}, std::nullopt, {2, 1, 300, 3, 1u << 30});
  ASSERT_TRUE(rounded.has_value());
  // 300 frames round up to 512 for each of the two voices, giving 16384 bytes, and 3 commands
  // round up to 4, giving 32.
  EXPECT_EQ(rounded->memory().tail_ring_bytes, 512u * 2u * 16u);
  EXPECT_EQ(rounded->memory().command_ring_bytes, 4u * 8u);
}

// Routing finds a layer for any key and velocity, even outside every range. Layers in the tie rows
// are listed in reverse, so a result that depended on input order would fail.
TEST(StreamedPianoBank, RoutingPicksTheNearestLayerWithStableTies) {
  struct Probe {
    std::uint8_t key;
    std::uint8_t velocity;
    std::uint64_t asset;  // expected asset of the routed layer
  };
  struct Case {
    const char* name;
    std::vector<StreamedLayer> layers;
    std::vector<Probe> probes;
  } cases[] = {
      {"one narrow layer reaches everything",
       {layer(0, 60, 60, 0, 127, 60)},
       {{0, 0, 0}, {60, 64, 0}, {127, 127, 0}}},
      {"equal ranges: the nearer root, ties to the first sorted",
       {layer(1, 0, 127, 0, 127, 62), layer(0, 0, 127, 0, 127, 60)},
       {{60, 64, 0}, {62, 64, 1}, {61, 64, 0}}},
      {"equal ranges and roots: the lower asset",
       {layer(2, 0, 127, 0, 127, 60), layer(1, 0, 127, 0, 127, 60)},
       {{0, 0, 1}, {60, 100, 1}, {127, 127, 1}}},
      {"below every range: lowest key_low, then velocity before root",
       {layer(1, 20, 40, 0, 127, 30), layer(0, 12, 20, 0, 127, 100), layer(2, 11, 20, 0, 127, 11)},
       {{10, 64, 2}}},
      {"velocity steps can outweigh a key",
       {layer(0, 11, 20, 0, 10, 15), layer(1, 12, 20, 120, 127, 15)},
       {{10, 127, 1}, {10, 0, 0}}},
      {"velocity centre decides inside a range",
       {layer(0, 0, 127, 0, 63, 60), layer(1, 0, 127, 64, 127, 60)},
       {{60, 20, 0}, {60, 63, 0}, {60, 64, 1}, {60, 127, 1}}},
  };
  // Key 61 is one semitone from both roots 60 and 62, and the tie goes to asset 0, which sorts
  // first. In the velocity-step row, key 10 is closer to the layer starting at 11, but velocity
  // 127 lies 117 steps above that layer's top of 10, so the layer starting at 12 wins; at velocity
  // 0 the closer key decides.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bank = StreamedPianoBank::build(assets(3), c.layers, std::nullopt, {});
    ASSERT_TRUE(bank.has_value()) << bank.error();
    for (const Probe& p : c.probes) {
      // The index from route refers to the bank's sorted layers and not to the order given to
      // build, which is why the probes compare assets.
      const StreamedLayer& routed = bank->layers()[bank->route(p.key, p.velocity)];
      EXPECT_EQ(routed.asset, p.asset) << "key " << int(p.key) << " velocity " << int(p.velocity);
    }
  }
}

TEST(StreamedPianoBank, LayersAreSanitisedAndSorted) {
  // Both ranges are reversed and the root is beyond 127. The repair swaps the range ends and
  // clamps the root, and does not refuse the layer.
  StreamedLayer wild = layer(0, 90, 70, 127, 20, 200);
  wild.tune = std::numeric_limits<float>::quiet_NaN();
  wild.gain = 9.0f;
  wild.amp_veltrack = -std::numeric_limits<float>::infinity();
  auto bank = StreamedPianoBank::build(assets(2), {wild, layer(1, 0, 60, 0, 127, 30)}, std::nullopt, {});
  ASSERT_TRUE(bank.has_value());
  ASSERT_EQ(bank->layers().size(), 2u);
  // The other layer starts at key 0 and so sorts ahead of the wild one, which moves to index 1.
  EXPECT_EQ(bank->layers()[0].asset, 1u);
  const StreamedLayer& s = bank->layers()[1];
  EXPECT_EQ(s.key_low, 70);
  EXPECT_EQ(s.key_high, 90);
  EXPECT_EQ(s.velocity_low, 20);
  EXPECT_EQ(s.velocity_high, 127);
  EXPECT_EQ(s.root, 127);
  EXPECT_EQ(s.tune, 0.0f);
  EXPECT_EQ(s.gain, 4.0f);
  // Negative infinity becomes the neutral 100 and is not clamped to a lower bound, whereas the
  // finite gain of 9 is clamped to 4.
  EXPECT_EQ(s.amp_veltrack, 100.0f);
}

TEST(PianoAuxiliaries, BuildRefusesBadCountsAndOverlaps) {
  // All nine cover key 60 only, one more than a cell can hold. The error names velocity 0, the
  // first cell of that key where they meet.
  std::vector<PianoAuxLayer> nine(9, aux_layer(0, 60, 60));
  struct Case {
    const char* name;
    std::vector<PianoAuxLayer> release;
    std::vector<PianoAuxLayer> resonance;
    std::vector<PedalSample> down;
    PianoAuxVoiceCounts counts;
    const char* error;
  } cases[] = {
      {"release without voices", {aux_layer(0)}, {}, {}, {0, 0, 0}, "release auxiliary voice count must be 1..=64"},
      {"resonance too many", {}, {aux_layer(0)}, {}, {0, 65, 0}, "resonance auxiliary voice count must be 1..=64"},
      {"empty pedal bank with voices", {}, {}, {}, {0, 0, 2}, "pedal auxiliary voices must be zero when its bank is empty"},
      {"total", {aux_layer(0)}, {aux_layer(0)}, {{0, 0.0f}}, {40, 20, 5}, "total auxiliary voice count exceeds 64"},
      {"nine overlapping", nine, {}, {}, {8, 0, 0}, "more than 8 auxiliary layers overlap at pitch 60/velocity 0"},
  };
  // Counts are in the order release, resonance, pedal. In the total row each count is within its
  // own limit, but 40 + 20 + 5 makes 65.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto aux = PianoAuxiliaries::build(c.release, c.resonance, c.down, {}, c.counts);
    ASSERT_FALSE(aux.has_value());
    EXPECT_EQ(aux.error(), c.error);
  }
}

// Each cell is found at key * 128 + velocity and lists layer indices in the order the layers were
// given. Unlike the bank's main routing, a cell that no layer covers stays empty.
TEST(PianoAuxiliaries, CellsListCoveringLayersInOrderWithoutFallback) {
  PianoAuxLayer loud = aux_layer(1, 60, 62);
  loud.velocity_low = 100;
  PianoAuxLayer wild = aux_layer(2, 70, 65);  // reversed range, swapped on build
  wild.volume = 50.0f;
  wild.rt_decay = std::numeric_limits<float>::quiet_NaN();
  auto aux = PianoAuxiliaries::build({aux_layer(0, 60, 61), loud, wild}, {}, {}, {}, {8, 0, 0});
  ASSERT_TRUE(aux.has_value()) << aux.error();
  const AuxCell& both = aux->release_routing()[60 * 128 + 110];
  ASSERT_EQ(both.count, 2);
  EXPECT_EQ(both.layers[0], 0);
  EXPECT_EQ(both.layers[1], 1);
  // At velocity 50 only layer 0 remains, because the loud layer begins at 100.
  EXPECT_EQ(aux->release_routing()[60 * 128 + 50].count, 1);
  // Key 66 lies between 65 and 70, so this cell is filled only if the reversed range was swapped
  // before routing.
  EXPECT_EQ(aux->release_routing()[66 * 128 + 0].count, 1);
  EXPECT_EQ(aux->release_routing()[20 * 128 + 64].count, 0);
  // The volume of 50 dB is clamped to 6 and the NaN decay becomes 0. Both are read at index 2, as
  // the layers keep their input order.
  EXPECT_EQ(aux->release_layers()[2].volume, 6.0f);
  EXPECT_EQ(aux->release_layers()[2].rt_decay, 0.0f);
  EXPECT_EQ(aux->total_voices(), 8u);
}

}  // namespace
}  // namespace corvina::synth
