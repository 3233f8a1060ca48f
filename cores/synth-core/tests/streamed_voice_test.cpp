/*
 * Checks one streamed piano voice from its start through prefix, tail, restart, release and fade.
 * A rig keeps the prefixes in memory and lets the test push tail records where a worker would; the
 * voice queues a start command, plays its prefix and then takes the records that carry its note's
 * generation. A rig's first note is generation 1 and a restart generation 2, so fed records must
 * name the right one and be in the ring before rendering gets there, unless an underrun is wanted.
 * Expected sound comes from the same signal formulas or from a second voice on its own rig.
 */
#include "synth/instruments/piano_streaming/streamed_voice.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "corvina_testing/audio_path_counter.hpp"

namespace corvina::synth {
namespace {

// A bank over in-memory prefixes and a worker context that the test feeds by
// hand, so every tail record and every underrun is under the test's control.
struct Rig {
  static constexpr std::uint64_t kPrefixFrames = 12001;

  std::shared_ptr<const StreamedPianoBank> bank;
  std::shared_ptr<StreamWorkerContext> context;

  // The rate is that of the files, not of the voice. Without layers the bank gets one default
  // layer. A small command_capacity lets a test fill the command ring, and tail_ring_frames bounds
  // how much can be fed ahead of rendering.
  explicit Rig(std::vector<StreamedLayer> layers = {}, std::uint32_t rate = 48000, std::uint64_t command_capacity = 16,
               std::uint64_t tail_ring_frames = 1024) {
    std::vector<StreamedAsset> assets;
    // The two assets differ in phase, so playing the wrong one changes the samples.
    for (int a = 0; a < 2; ++a) {
      std::vector<float> left(kPrefixFrames), right(kPrefixFrames);
      for (std::uint64_t i = 0; i < kPrefixFrames; ++i) {
        left[i] = prefix_left(a, i);
        right[i] = prefix_right(a, i);
      }
      StreamedAsset asset;
      asset.path = std::make_shared<const std::filesystem::path>("/unused.ogg");
      asset.prefix = *PreparedSample::from_stereo(std::move(left), std::move(right), rate);
      // The length counts the whole file, prefix included, which leaves 96000 - 12001 = 83999
      // frames that could come from a tail.
      asset.frames = 96000;
      asset.sample_rate = rate;
      asset.channels = 2;
      assets.push_back(std::move(asset));
    }
    if (layers.empty()) layers.push_back(StreamedLayer{});
    StreamedPianoConfig config;
    // The same figure sizes the bank's configuration here and, through stream_ring_capacity, the
    // rings of the context below, so the two agree.
    config.tail_ring_frames_per_voice = tail_ring_frames;
    auto built = StreamedPianoBank::build(std::move(assets), std::move(layers), std::nullopt, config);
    bank = std::make_shared<const StreamedPianoBank>(*built);
    context = std::make_shared<StreamWorkerContext>(command_capacity, 2, stream_ring_capacity(tail_ring_frames),
                                                    bank->stats(), bank->shared_assets());
  }
  // The signals are pure functions of the frame index, which lets a test compute an expected frame
  // without asking the voice.
  static float prefix_left(int asset, std::uint64_t i) { return 0.3f * std::sin(0.01f * i + asset); }
  static float prefix_right(int asset, std::uint64_t i) { return 0.2f * std::cos(0.013f * i - asset); }
  static float tail_left(std::uint64_t i) { return 0.25f * std::sin(0.02f * i); }
  // The right tail channel is the exact opposite of the left, so their mono mix is zero and a tail
  // frame sounds through its side part, which the width scales.
  static float tail_right(std::uint64_t i) { return -0.25f * std::sin(0.02f * i); }

  // Each voice made here is bound to endpoint 0, the one whose ring feed() and end() fill. Voices
  // made from the same rig therefore share ring, commands and counts; independent voices need rigs
  // of their own.
  StreamedPianoVoice voice(PianoSettings settings = {}, float rate = 48000.0f) {
    return StreamedPianoVoice(bank, settings.sanitized(), StreamEndpoint(context, 0), rate);
  }
  // Tail frames from file frame `from` (the first tail frame is file frame
  // kPrefixFrames).
  void feed(std::uint32_t generation, std::uint64_t from, std::uint64_t count) {
    // A failed push ends this function alone; the test is marked as failed but runs on.
    for (std::uint64_t i = from; i < from + count; ++i) {
      ASSERT_TRUE(context->tails[0]->try_push({generation, tail_left(i), tail_right(i), 0}));
    }
  }
  // Records are read in the order they were pushed, so this has to come after the last frame of
  // the note.
  void end(std::uint32_t generation, TailStatus status = TailStatus::Ended) {
    ASSERT_TRUE(context->tails[0]->try_push({generation, 0.0f, 0.0f, static_cast<std::uint8_t>(status)}));
  }
  // Empties the command ring, so a second call returns just what was queued since the first.
  std::vector<PianoStreamCommand> commands() {
    std::vector<PianoStreamCommand> out;
    std::uint64_t word;
    while (context->commands.pop(word) == RingPop::Item) out.push_back(PianoStreamCommand::from_word(word));
    return out;
  }
};

// Starts zeroed, so frames for which no voice is called read as silence.
struct Block {
  std::vector<float> left, right;
  explicit Block(std::size_t n) : left(n, 0.0f), right(n, 0.0f) {}
};

// Fills a block the caller has already allocated, so it can run while an AudioPathCounter watches.
// Calls cover at most 256 frames, and once the voice has ended the rest of the block is left
// untouched.
void render_into(StreamedPianoVoice& voice, Block& b) {
  VoiceFade fade;
  const std::size_t n = b.left.size();
  for (std::size_t done = 0; done < n; done += 256) {
    std::size_t c = std::min<std::size_t>(256, n - done);
    if (voice.sounding()) voice.render(b.left.data() + done, b.right.data() + done, c, fade);
  }
}

// Allocates its block, so it belongs outside the stretches that a counter watches.
Block render(StreamedPianoVoice& voice, std::size_t n) {
  Block b(n);
  render_into(voice, b);
  return b;
}

StreamedLayer layer_with(float amp_veltrack = 100.0f, std::uint8_t root = 60, float tune = 0.0f, float gain = 1.0f) {
  StreamedLayer l;
  l.amp_veltrack = amp_veltrack;
  l.root = root;
  l.tune = tune;
  l.gain = gain;
  return l;
}

// The increment is 2^(cents/1200) times file rate over voice rate. An offset of 5000 cents is held
// to 1200 and gives 2.0; a NaN offset counts as 0, leaving 48000/96000 = 0.5.
TEST(StreamedPianoVoice, IncrementFollowsKeyRootCentsAndRates) {
  struct Case {
    const char* name;
    std::uint32_t file_rate;
    float voice_rate;
    std::uint8_t root;
    float layer_tune;
    float tune_cents;
    std::uint8_t key;
    float cents;
    double increment;
  } cases[] = {
      {"own pitch", 48000, 48000.0f, 60, 0.0f, 0.0f, 60, 0.0f, 1.0},
      {"octave up by offset", 48000, 48000.0f, 60, 0.0f, 0.0f, 60, 1200.0f, 2.0},
      {"octave up by key", 48000, 48000.0f, 60, 0.0f, 0.0f, 72, 0.0f, 2.0},
      {"offset clamped", 48000, 48000.0f, 60, 0.0f, 0.0f, 60, 5000.0f, 2.0},
      {"tunings cancel", 48000, 48000.0f, 62, -50.0f, 50.0f, 62, 0.0f, 1.0},
      {"file rate over voice rate", 44100, 48000.0f, 60, 0.0f, 0.0f, 60, 0.0f, 44100.0 / 48000.0},
      {"non-finite offset", 48000, 96000.0f, 60, 0.0f, 0.0f, 60, NAN, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({layer_with(100.0f, c.root, c.layer_tune)}, c.file_rate);
    PianoSettings settings;
    settings.tune_cents = c.tune_cents;
    auto voice = rig.voice(settings, c.voice_rate);
    voice.start(c.key, c.cents, 1.0f);
    // 44100/48000 = 0.91875 has no exact float value, so this tolerance requires the pitch to be
    // worked out in double.
    EXPECT_NEAR(voice.increment(), c.increment, 1e-12);
  }
}

// The velocity's byte is squared here: 0.5 becomes 64, and (64/127)^2 is about 0.254. Tracking 100
// applies that square, 0 ignores velocity and -100 turns it round to 1 - 0.254 = 0.746. A NaN
// tracking behaves as 100.
TEST(StreamedPianoVoice, VelocityGainFollowsTheLayersTracking) {
  struct Case {
    float amp_veltrack;
    float velocity;
    float gain;
  } cases[] = {
      {100.0f, 1.0f, 1.0f},
      {100.0f, 0.5f, (64.0f / 127.0f) * (64.0f / 127.0f)},
      {0.0f, 0.2f, 1.0f},
      {-100.0f, 1.0f, 0.0f},
      {-100.0f, 0.5f, 1.0f - (64.0f / 127.0f) * (64.0f / 127.0f)},
      {NAN, 0.5f, (64.0f / 127.0f) * (64.0f / 127.0f)},
  };
  for (const Case& c : cases) {
    Rig rig({layer_with(c.amp_veltrack)});
    auto voice = rig.voice();
    voice.start(60, 0.0f, c.velocity);
    EXPECT_NEAR(voice.velocity_gain(), c.gain, 1e-6) << c.amp_veltrack << " " << c.velocity;
  }
}

// The pan is p = (key - 64)/64 * 0.28 * width, with gains sqrt(1 - p) and sqrt(1 + p). Key 127 at
// width 1 gives p = 0.275625, hence 0.724375 and 1.275625 under the roots; key 64 or width 0 gives
// p = 0.
TEST(StreamedPianoVoice, WidthAndKeySetThePan) {
  struct Case {
    float width;
    std::uint8_t key;
    float left;
    float right;
  } cases[] = {
      {0.0f, 100, 1.0f, 1.0f},
      {1.0f, 64, 1.0f, 1.0f},
      {1.0f, 127, std::sqrt(0.724375f), std::sqrt(1.275625f)},
  };
  for (const Case& c : cases) {
    Rig rig;
    PianoSettings settings;
    settings.width = c.width;
    auto voice = rig.voice(settings);
    voice.start(c.key, 0.0f, 1.0f);
    EXPECT_NEAR(voice.stage().pan_left, c.left, 1e-6);
    EXPECT_NEAR(voice.stage().pan_right, c.right, 1e-6);
  }
  // width 0: both outputs carry the filtered mono mix, whatever the key.
  Rig rig;
  PianoSettings settings;
  settings.width = 0.0f;
  auto voice = rig.voice(settings);
  voice.start(20, 0.0f, 1.0f);
  Block b = render(voice, 512);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(b.left[i], b.right[i]) << i;
}

// At its own pitch the voice's output is the sample through the filter,
// envelope and stereo stage, frame for frame.
TEST(StreamedPianoVoice, OwnPitchPlaysThePrefixFramesThroughTheStages) {
  Rig rig;
  PianoSettings settings;
  auto voice = rig.voice(settings);
  voice.start(60, 0.0f, 1.0f);
  const std::size_t n = 4096;
  Block b = render(voice, n);

  // The expected output is rebuilt from here on with a separate envelope, which must be triggered
  // once and stepped once a frame to keep pace with the voice.
  ModelEnvelope env;
  env.configure(48000.0f, 0.5f, 1.0f, 1.0f, settings.release_ms);
  env.trigger();
  const float o = std::min(1.0f, (0.72f + 0.28f) * settings.tone);
  // Smoothing step of a one-pole low-pass. With o = 1 the cutoff is 19200 Hz and the step 1 -
  // exp(-2 pi * 0.4), about 0.92.
  const float step = 1.0f - std::exp(-2.0f * static_cast<float>(M_PI) * (1200.0f + 18000.0f * o) / 48000.0f);
  // Key 60 lies four keys below the centre, so p is -0.0175 * width and the left side comes out
  // slightly louder.
  const float p = (60.0f - 64.0f) / 64.0f * 0.28f * settings.width;
  float fl = 0.0f, fr = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Each channel is filtered before mid and side are formed, starting from a zero state as in a
    // newly started voice.
    fl += step * (Rig::prefix_left(0, i) - fl);
    fr += step * (Rig::prefix_right(0, i) - fr);
    const float e = env.next_level();
    const float m = (fl + fr) * 0.5f, s = (fl - fr) * 0.5f * settings.width;
    ASSERT_NEAR(b.left[i], e * (m + s) * std::sqrt(1.0f - p), 1e-6) << i;
    ASSERT_NEAR(b.right[i], e * (m - s) * std::sqrt(1.0f + p), 1e-6) << i;
  }
}

TEST(StreamedPianoVoice, EmptyTailRingHoldsThePlaceAndResumes) {
  Rig rig;
  auto voice = rig.voice();
  voice.start(60, 0.0f, 1.0f);
  // One start gives exactly one command. Nothing answers it, so the ring stays empty until the
  // test feeds it.
  ASSERT_EQ(rig.commands().size(), 1u);
  // At its own pitch the prefix gives 12001 output frames; the next one
  // would come from the tail.
  Block prefix(Rig::kPrefixFrames);
  Block starved(100);
  double held_at = 0.0;
  {
    corvina::testing::AudioPathCounter counter;
    render_into(voice, prefix);
    // Taken when the prefix is used up, to show below that 100 starved frames do not move the read
    // position.
    held_at = voice.position();
    render_into(voice, starved);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(starved.left[i], 0.0f);
    ASSERT_EQ(starved.right[i], 0.0f);
  }
  // Each starved output frame counts once, and the voice waits instead of ending the note.
  EXPECT_EQ(rig.bank->stats()->underrun_frames(), 100u);
  EXPECT_EQ(voice.position(), held_at);
  EXPECT_TRUE(voice.sounding());

  // A fresh voice that never starves gives the same frames after the pause.
  Rig twin;
  auto reference = twin.voice();
  reference.start(60, 0.0f, 1.0f);
  // 300 frames are fed and 200 rendered, so neither voice runs dry again.
  twin.feed(1, Rig::kPrefixFrames, 300);
  rig.feed(1, Rig::kPrefixFrames, 300);
  Block expected = render(reference, Rig::kPrefixFrames + 200);
  Block resumed = render(voice, 200);
  // Exact equality means that filter and envelope stood still during the pause along with the
  // position; had either moved on, the resumed frames would differ from the twin's.
  for (std::size_t i = 0; i < 200; ++i) {
    ASSERT_EQ(resumed.left[i], expected.left[Rig::kPrefixFrames + i]) << i;
    ASSERT_EQ(resumed.right[i], expected.right[Rig::kPrefixFrames + i]) << i;
  }
  EXPECT_EQ(rig.bank->stats()->underrun_frames(), 100u);
}

TEST(StreamedPianoVoice, RestartNeverPlaysRecordsOfTheEarlierNote) {
  Rig rig;
  auto voice = rig.voice();
  voice.start(60, 0.0f, 1.0f);
  // The first note stops well inside its prefix, so it has read nothing from the ring.
  render(voice, 1000);
  voice.start(60, 0.0f, 1.0f);  // generation 2; the ring was empty
  // Late records of note 1 arrive after the restart; they carry a loud value
  // that must never be heard.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.context->tails[0]->try_push({1, 100.0f, 100.0f, 0}));
  rig.feed(2, Rig::kPrefixFrames, 500);
  // Playing 400 frames past the prefix makes the voice step over the 50 old records that lie ahead
  // of its own. The real signals stay near 0.3, so a record of 100 leaking through would break the
  // bound of 1.
  Block b = render(voice, Rig::kPrefixFrames + 400);
  for (std::size_t i = 0; i < b.left.size(); ++i) ASSERT_LT(std::fabs(b.left[i]), 1.0f) << i;
  // Skipped records count as stale and cost no output frame, hence no underrun.
  EXPECT_EQ(rig.bank->stats()->stale_frames(), 50u);
  EXPECT_EQ(rig.bank->stats()->underrun_frames(), 0u);
}

// A restart hands what the voice sounds to a tail: the old note's own next
// frames (from its prefix, or from its ring while it plays its tail) at its
// gain, weighted by the restart fade, over the new note, which attacks from
// silence as on an idle voice. 3 ms later only the new note sounds. So too
// for a key far above its region's root, up to the 8 octaves the pitch law
// allows, where the fade reads many source frames a frame.
TEST(StreamedPianoVoice, RestartFadesTheOldNotesOwnFramesUnderTheNewNote) {
  struct Case {
    const char* name;
    std::uint8_t root, key, next;
    std::size_t before;  // frames the old note played
    std::uint64_t fed;   // tail frames in its ring
  } cases[] = {
      {"in the prefix", 60, 60, 64, 1000, 1000},
      {"in the streamed tail", 60, 60, 64, Rig::kPrefixFrames + 500, 1000},
      // Four source frames a frame.
      {"two octaves up, in the prefix", 36, 60, 64, 2000, 1000},
      {"two octaves up, in the streamed tail", 36, 60, 64, (Rig::kPrefixFrames + 100) / 4, 1000},
      // 8 octaves up: the fade's 144 frames read 36864 source frames (the
      // new note plays near the root, within what the ring was fed).
      {"key 127 on a region rooted at key 0", 0, 127, 4, 40, 40000},
  };
  // For key 127 the ring must be deep enough: 40 frames at 256 source frames each reach 10240, and
  // the fade's 36864 more reach 47104, within the 12001 + 40000 = 52001 supplied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rig = [&] { return Rig({layer_with(100.0f, c.root)}, 48000, 16, 65536); };
    // Three separate rigs: the old note left to play on, the voice that is restarted, and an idle
    // voice that plays only the new note.
    Rig played = rig(), restarted = rig(), idle = rig();
    auto old_note = played.voice();
    auto voice = restarted.voice();
    auto fresh = idle.voice();
    for (auto* v : {&old_note, &voice}) v->start(c.key, 0.0f, 1.0f);
    played.feed(1, Rig::kPrefixFrames, c.fed);
    restarted.feed(1, Rig::kPrefixFrames, c.fed);
    // Both voices play the same number of frames, so they hold the same state when one of them is
    // restarted.
    render(old_note, c.before);
    render(voice, c.before);
    Block both(256);
    {
      corvina::testing::AudioPathCounter counter;
      // The start is inside the counted stretch, since handing the old note over must not allocate
      // or lock either.
      voice.start(c.next, 0.0f, 1.0f);
      render_into(voice, both);
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    fresh.start(c.next, 0.0f, 1.0f);
    const Block new_note = render(fresh, 256);
    const Block old_on = render(old_note, 256);
    // A second fade of the same kind supplies the expected weights; take() moves it on, so it is
    // called once for each frame.
    RestartFade weight = RestartFade::for_rate(48000.0f);
    weight.begin(false, 1.0f);
    for (std::size_t i = 0; i < 256; ++i) {
      const float w = weight.take();
      // Taking the new note away leaves the old one's share. When the weight has reached zero,
      // after 144 frames, the restarted voice must match the fresh one.
      ASSERT_NEAR(both.left[i] - new_note.left[i], w * old_on.left[i], 1e-6) << i;
      ASSERT_NEAR(both.right[i] - new_note.right[i], w * old_on.right[i], 1e-6) << i;
    }
    EXPECT_FALSE(voice.tail_sounding());
    // Only the restarted rig is checked. The old note playing alone for 256 more frames may run
    // out of records, but by then its weight is zero.
    EXPECT_EQ(restarted.bank->stats()->underrun_frames(), 0u);
  }
}

TEST(StreamedPianoVoice, StreamEndsNoteWhenTheSampleHasNoMoreFrames) {
  struct Case {
    const char* name;
    std::uint64_t tail_frames;
    bool end_record;
    bool fill_command_ring;
    std::size_t sounding_frames;  // frames rendered before the voice is idle
  } cases[] = {
      {"end record after the tail", 300, true, false, Rig::kPrefixFrames + 300},
      {"failure record at once", 0, true, false, Rig::kPrefixFrames},
      {"dropped start plays the prefix only", 0, false, true, Rig::kPrefixFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({}, 48000, 2);
    // Two words fill the ring of two, so the voice's start command finds no room. The voice must
    // notice, count a dropped start and end after its prefix instead of waiting for a tail.
    if (c.fill_command_ring) {
      ASSERT_TRUE(rig.context->commands.try_push(0));
      ASSERT_TRUE(rig.context->commands.try_push(0));
    }
    auto voice = rig.voice();
    voice.start(60, 0.0f, 1.0f);
    EXPECT_EQ(voice.requested(), !c.fill_command_ring);
    EXPECT_EQ(rig.bank->stats()->dropped_starts(), c.fill_command_ring ? 1u : 0u);
    if (c.tail_frames > 0) rig.feed(1, Rig::kPrefixFrames, c.tail_frames);
    // The status goes in behind the frames. Even a failure record that is there from the start
    // lets the prefix play to its end.
    if (c.end_record) rig.end(1, c.tail_frames > 0 ? TailStatus::Ended : TailStatus::Failed);
    std::size_t frames = 0;
    VoiceFade fade;
    std::vector<float> l(1), r(1);
    // The limit of 20000 turns a voice that does not end into a failed check instead of an endless
    // loop.
    while (voice.sounding() && frames < 20000) {
      voice.render(l.data(), r.data(), 1, fade);
      // The call that finds the end is not counted, so a tail of 300 gives 12001 + 300 = 12301
      // frames.
      if (voice.sounding()) ++frames;
    }
    EXPECT_FALSE(voice.sounding());
    EXPECT_EQ(frames, c.sounding_frames);
    EXPECT_TRUE(voice.finished());
    EXPECT_EQ(rig.bank->stats()->underrun_frames(), 0u);
  }
}

TEST(StreamedPianoVoice, ReleaseEndsTheNoteAndStopsItsStream) {
  Rig rig;
  PianoSettings settings;
  settings.release_ms = 20.0f;
  auto voice = rig.voice(settings);
  voice.start(60, 0.0f, 1.0f);
  render(voice, 256);
  voice.release();
  EXPECT_TRUE(voice.released());
  // 4800 frames are 100 ms, five times the release setting, which leaves ample room for the note
  // to end.
  render(voice, 48000 / 10);
  EXPECT_FALSE(voice.sounding());
  auto commands = rig.commands();
  ASSERT_EQ(commands.size(), 2u);
  // The first command is the start; the second, of kind 2, is the stop sent for the ended note,
  // and the table entry must be inactive as well.
  EXPECT_EQ(commands[1].kind, 2);
  EXPECT_EQ(rig.context->table[0].active.load(), 0);

  // velocity 0 releases a sounding voice and leaves an idle one idle.
  auto idle = rig.voice();
  idle.start(60, 0.0f, 0.0f);
  EXPECT_FALSE(idle.sounding());
  auto playing = rig.voice();
  playing.start(60, 0.0f, 1.0f);
  // 0.001 * 127 is about 0.13 and comes down to velocity byte 0, so even a velocity above zero can
  // act as a release.
  playing.start(60, 0.0f, 0.001f);
  EXPECT_TRUE(playing.released());
}

TEST(StreamedPianoVoice, FadeSilencesWithinThreeMilliseconds) {
  Rig rig;
  auto voice = rig.voice();
  voice.start(60, 0.0f, 1.0f);
  render(voice, 512);
  VoiceFade fade;
  // The caller owns the fade and sets its coefficient for the sample rate before beginning it; the
  // voice advances it while rendering and clears active once it is done.
  fade.coefficient = VoiceFade::coefficient_for(48000.0f);
  fade.begin_from_full();
  std::vector<float> l(256, 0.0f), r(256, 0.0f);
  voice.render(l.data(), r.data(), 256, fade);
  voice.render(l.data(), r.data(), 256, fade);
  EXPECT_FALSE(voice.sounding());
  EXPECT_FALSE(fade.active);
  // A faded note gives up its stream as a released one does, so no tail is requested for a silent
  // voice.
  EXPECT_FALSE(voice.requested());
}

TEST(StreamedPianoVoice, SettingsRetuneASoundingNote) {
  Rig rig;
  auto voice = rig.voice();
  voice.start(60, 0.0f, 1.0f);
  PianoSettings settings;
  settings.tune_cents = 100.0f;
  voice.apply_settings(settings);
  // The new pitch, 2^(1/12) or about 1.0595, holds as soon as the settings are applied, without a
  // render or a restart in between.
  EXPECT_NEAR(voice.increment(), std::exp2(100.0 / 1200.0), 1e-9);
  EXPECT_TRUE(voice.sounding());
}

}  // namespace
}  // namespace corvina::synth
