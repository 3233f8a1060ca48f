// The vector kernels chosen per host must render the same bits as the plain
// SSE2 path, through attack, release, fade and every span boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/envelope/model_envelope.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/sine_kernels.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/instruments/piano/modal_voice.hpp"

namespace corvina::synth {
namespace {

// The outcome of one additive run. The voice's closing phases and levels are kept beside the
// audio, so a path whose state has drifted fails even where the samples still agree.
struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
  std::array<float, kMaxPartials> phases;
  std::array<float, kMaxPartials> levels;
};

// Odd chunk sizes cross the voice's internal spans at varying points; the
// note is released, struck again, faded and struck once more.
Rendered play(const AdditiveSettings& settings, KernelPath path) {
  // Callers pass Sse2 or a path from wider_paths, so the switch is expected to succeed. It has to
  // come before start, so that the whole note runs on the path under test. EXPECT is used here
  // because gtest's ASSERT macros need a function that returns void.
  AdditiveVoice voice(settings.sanitized(), 48000.0f);
  EXPECT_TRUE(voice.use_kernel_path(path));
  Rendered r;
  r.left.assign(20000, 0.0f);
  r.right.assign(20000, 0.0f);
  const std::size_t chunks[] = {1, 7, 256, 300, 513, 64};
  std::size_t at = 0, step = 0;
  voice.start(69, 3.0f, 0.9f);
  // Created once the voice and the buffers exist, so the vectors' own allocations fall outside
  // what is watched.
  testing::AudioPathCounter counter;
  while (at < r.left.size()) {
    // The six sizes repeat in a fixed order, 1141 frames a cycle, and the last block is cut to fit
    // the buffers. After 17 cycles and four more blocks the run stands at 19961, so the next block
    // is 39 frames rather than 513.
    const std::size_t c = std::min(chunks[step++ % 6], r.left.size() - at);
    if (at >= 6000 && at - c < 6000) voice.release();
    if (at >= 9000 && at - c < 9000) voice.start(40, 0.0f, 0.5f);
    if (at >= 14000 && at - c < 14000) voice.begin_fade();
    if (at >= 15000 && at - c < 15000) voice.start(90, -20.0f, 1.0f);
    voice.render(r.left.data() + at, r.right.data() + at, c);
    at += c;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  r.phases = voice.phases();
  r.levels = voice.partial_levels();
  return r;
}

// Compares bytes, not values: 0.0f and -0.0f count as different, and two NaNs with the same bits
// count as equal, neither of which holds for ==. Both ranges must be at least the given number of
// bytes long.
bool same_bits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Largest absolute sample, 0 for an empty vector. A NaN sample is passed over, because std::max
// keeps its first argument when the comparison is false.
float test_peak(const std::vector<float>& v) {
  float peak = 0.0f;
  for (float x : v) peak = std::max(peak, std::abs(x));
  return peak;
}

// The wider paths this host can run.
std::vector<KernelPath> wider_paths() {
  // Sse2 is left out because it is the reference the others are measured against. An empty result
  // makes the calling tests skip, since there is nothing to compare.
  std::vector<KernelPath> out;
  for (KernelPath path : {KernelPath::Avx2, KernelPath::Avx512}) {
    if (kernel_path_supported(path)) out.push_back(path);
  }
  return out;
}

// Plays the same settings on a fresh voice per path, then compares both channels and the final
// state bit for bit. No tolerance is allowed, so a kernel that rounds or orders its sums
// differently fails.
TEST(KernelPaths, AdditiveWiderPathsRenderTheSameBitsAsSse2) {
  const std::vector<KernelPath> wider = wider_paths();
  if (wider.empty()) GTEST_SKIP() << "this host cannot run a wider kernel";
  struct Case {
    std::uint8_t partials;
    float damping;
  };
  // Partial counts around the four-, eight- and sixteen-lane group edges.
  const Case cases[] = {{1, 0.5f},   {4, 0.0f},  {5, 0.9f},  {8, 0.3f},  {12, 0.85f},
                        {13, 1.0f}, {16, 0.6f}, {17, 0.2f}, {27, 0.7f}, {32, 0.5f}};
  for (KernelPath path : wider) {
    for (const Case& c : cases) {
      AdditiveSettings s;
      // The count decides how full the last vector group is: 13 partials fill three groups of four
      // and leave one over, or fill one group of eight and leave five, or take part of a single
      // group of sixteen.
      s.partials = c.partials;
      s.partial_damping = c.damping;
      // These values stay the same from case to case, so a failure can be tied to the partial
      // count and damping of its row.
      s.tilt = -4.0f;
      s.even_balance = 0.3f;
      s.inharmonicity = 0.008f;
      s.sustain = 0.5f;
      s.release_ms = 40.0f;
      const Rendered plain = play(s, KernelPath::Sse2);
      const Rendered wide = play(s, path);
      // The count is cast to int because a std::uint8_t would be streamed as a character.
      SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << " partials " << int(c.partials));
      EXPECT_TRUE(same_bits(plain.left.data(), wide.left.data(), plain.left.size() * sizeof(float)));
      EXPECT_TRUE(same_bits(plain.right.data(), wide.right.data(), plain.right.size() * sizeof(float)));
      // The sizes here cover the whole arrays, so slots beyond the case's partial count must match
      // as well. A sizeof works because these are std::arrays; the vectors above need size() times
      // the element size.
      EXPECT_TRUE(same_bits(plain.phases.data(), wide.phases.data(), sizeof plain.phases));
      EXPECT_TRUE(same_bits(plain.levels.data(), wide.levels.data(), sizeof plain.levels));
      float peak = 0.0f;
      for (float v : plain.left) peak = std::max(peak, std::abs(v));
      EXPECT_GT(peak, 0.01f);  // the comparison is over real sound
    }
  }
}

// The FM operators run many frames per kernel call; operator 3 runs frame by
// frame only while its feedback is on. Each routing row with and without
// feedback, on every wider path, against the plain one.
std::vector<float> play_fm(const FmSettings& settings, KernelPath path) {
  // Works like play, but returns audio only; the operators' inner state is not compared.
  FmVoice voice(settings.sanitized(), 48000.0f);
  EXPECT_TRUE(voice.use_kernel_path(path));
  std::vector<float> left(20000, 0.0f), right(20000, 0.0f);
  // Seven sizes of 1143 frames a cycle; the 20000 frames end on a 5-frame block cut from the 513.
  const std::size_t chunks[] = {1, 7, 256, 300, 513, 2, 64};
  std::size_t at = 0, step = 0;
  voice.start(69, 3.0f, 0.9f);
  testing::AudioPathCounter counter;
  while (at < left.size()) {
    const std::size_t c = std::min(chunks[step++ % 7], left.size() - at);
    if (at >= 6000 && at - c < 6000) voice.release();
    if (at >= 9000 && at - c < 9000) voice.start(40, 0.0f, 0.5f);
    if (at >= 14000 && at - c < 14000) voice.begin_fade();
    if (at >= 15000 && at - c < 15000) voice.start(100, -20.0f, 1.0f);
    voice.render(left.data() + at, right.data() + at, c);
    at += c;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // The channels must be identical within a run, which is why returning the left one alone loses
  // nothing.
  EXPECT_TRUE(same_bits(left.data(), right.data(), left.size() * sizeof(float)));
  return left;
}

TEST(KernelPaths, FmWiderPathsRenderTheSameBitsAsSse2) {
  const std::vector<KernelPath> wider = wider_paths();
  if (wider.empty()) GTEST_SKIP() << "this host cannot run a wider kernel";
  // Bounded by kFmAlgorithmCount, so a routing row added under that count is covered without
  // touching this test.
  for (std::uint8_t algorithm = 0; algorithm < kFmAlgorithmCount; ++algorithm) {
    for (float feedback : {0.0f, 0.45f}) {
      // Set before the renders, so expectations that fail inside play_fm carry the algorithm and
      // feedback too.
      SCOPED_TRACE(::testing::Message() << "algorithm " << int(algorithm) << " feedback " << feedback);
      FmSettings s = FmSettings::classic_ep();
      s.algorithm = algorithm;
      s.feedback = feedback;
      s.operators[1].ratio = 3.0f;
      // 40 ms is 1920 frames at 48 kHz, short against the 20000 frames rendered.
      for (auto& op : s.operators) op.release_ms = 40.0f;
      // Rendered once for each algorithm and feedback pair, then used as the reference for each
      // wider path.
      const std::vector<float> plain = play_fm(s, KernelPath::Sse2);
      for (KernelPath path : wider) {
        const std::vector<float> wide = play_fm(s, path);
        EXPECT_TRUE(same_bits(plain.data(), wide.data(), plain.size() * sizeof(float)))
            << "kernel path " << static_cast<int>(path);
      }
      float peak = 0.0f;
      for (float v : plain) peak = std::max(peak, std::abs(v));
      EXPECT_GT(peak, 0.01f);
    }
  }
}

// The vibrato's pitch runs a whole vector of frames at a time: odd chunks,
// a release, a new note and a fade, with every shape pair and depth.
std::vector<float> play_subtractive(const SubtractiveSettings& settings, KernelPath path) {
  // The clamp and the voice are given the same 48000 Hz; change one and the other has to follow,
  // or the limits belong to another rate.
  SubtractiveVoice voice(0, synth_model::clamp_settings_for_rate(settings, 48000.0f), 48000.0f);
  EXPECT_TRUE(voice.use_kernel_path(path));
  std::vector<float> left(12000, 0.0f), right(12000, 0.0f);
  // One cycle is 705 frames, so the 12000 frames close with a 7-frame block in place of the 64.
  const std::size_t chunks[] = {1, 7, 64, 100, 513, 3, 17};
  std::size_t at = 0, step = 0;
  voice.start(57, 12.0f, 0.8f);
  testing::AudioPathCounter counter;
  while (at < left.size()) {
    const std::size_t c = std::min(chunks[step++ % 7], left.size() - at);
    if (at >= 4000 && at - c < 4000) voice.release();
    if (at >= 6000 && at - c < 6000) voice.start(84, -30.0f, 1.0f);
    if (at >= 10000 && at - c < 10000) voice.begin_fade();
    voice.render(left.data() + at, right.data() + at, c);
    at += c;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  return left;
}

TEST(KernelPaths, SubtractiveWiderPathsRenderTheSameBitsAsSse2) {
  const std::vector<KernelPath> wider = wider_paths();
  if (wider.empty()) GTEST_SKIP() << "this host cannot run a wider kernel";
  struct Case {
    std::uint8_t shape1, shape2;
    float vibrato_cents;
    std::int8_t octave2;
  };
  // Both shape columns run through 0, 1, 2 and 3, and the last row sets the vibrato depth to zero.
  const Case cases[] = {{1, 2, 10.0f, 0}, {0, 3, 100.0f, -1}, {2, 1, 0.5f, 2}, {3, 0, 35.0f, 3}, {1, 1, 0.0f, 0}};
  for (const Case& c : cases) {
    SubtractiveSettings s;
    s.osc1_shape = c.shape1;
    s.osc2_shape = c.shape2;
    s.vibrato_cents = c.vibrato_cents;
    // 12000 frames are a quarter of a second, in which 11 Hz makes 2.75 cycles, so the vibrato is
    // compared over rising and falling pitch.
    s.lfo_rate_hz = 11.0f;
    s.osc2_octave = c.octave2;
    s.osc2_detune_cents = 7.0f;
    // With noise in the mix the bits can match only if a fresh voice draws the same noise sequence
    // on each path.
    s.noise_level = 0.1f;
    s.amp_release_ms = 30.0f;
    const std::vector<float> plain = play_subtractive(s, KernelPath::Sse2);
    // Checked before the comparisons, because two silent renders would also match.
    EXPECT_GT(test_peak(plain), 0.01f);
    for (KernelPath path : wider) {
      SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << " vibrato " << c.vibrato_cents);
      const std::vector<float> wide = play_subtractive(s, path);
      EXPECT_TRUE(same_bits(plain.data(), wide.data(), plain.size() * sizeof(float)));
    }
  }
}

// The modal piano's twelve partials run as one wide vector (or eight and
// four): held, released, struck again while sounding, and faded out.
struct ModalRendered {
  // Keeps the voice's closing state with the audio, for the same reason as Rendered.
  std::vector<float> left, right;
  ModalPianoState state;
};

ModalRendered play_modal(const PianoSettings& settings, std::uint8_t key, KernelPath path) {
  ModalPianoVoice voice(settings, 44100.0f);
  EXPECT_TRUE(voice.use_kernel_path(path));
  // This voice does not own its fade: the caller holds it, passes the same object to start and
  // render, and begins the fade on it directly. The coefficient must be computed for the voice's
  // own rate, 44100 here, and set before the first strike.
  VoiceFade fade;
  fade.coefficient = VoiceFade::coefficient_for(44100.0f);
  ModalRendered r;
  r.left.assign(16000, 0.0f);
  r.right.assign(16000, 0.0f);
  const std::size_t chunks[] = {1, 5, 64, 130, 513, 2};
  std::size_t at = 0, step = 0;
  voice.start(key, 8.0f, 0.9f, fade);
  testing::AudioPathCounter counter;
  while (at < r.left.size()) {
    const std::size_t c = std::min(chunks[step++ % 6], r.left.size() - at);
    if (at >= 5000 && at - c < 5000) voice.release();
    if (at >= 7000 && at - c < 7000) voice.start(key, 0.0f, 0.4f, fade);
    if (at >= 12000 && at - c < 12000) fade.begin();
    voice.render(r.left.data() + at, r.right.data() + at, c, fade);
    at += c;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // Taken after the last block, so the state reflects the whole run.
  r.state = voice.state();
  return r;
}

TEST(KernelPaths, ModalPianoWiderPathsRenderTheSameBitsAsSse2) {
  const std::vector<KernelPath> wider = wider_paths();
  if (wider.empty()) GTEST_SKIP() << "this host cannot run a wider kernel";
  // A low key, a middle one and a high one whose upper partials lie past the
  // audible limit (their slots are silent).
  for (std::uint8_t key : {21, 60, 118}) {
    // Key 118 is about 7459 Hz before stretching. Its second partial, near 14917 Hz, lies under
    // 0.47 × 44100 = 20727 Hz, while the third, near 22376 Hz, lies over it.
    PianoSettings settings = PianoSettings::studio_grand();
    settings.release_ms = 80.0f;
    const ModalRendered plain = play_modal(settings, key, KernelPath::Sse2);
    EXPECT_GT(test_peak(plain.left), 0.001f);
    for (KernelPath path : wider) {
      SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << " key " << int(key));
      const ModalRendered wide = play_modal(settings, key, path);
      EXPECT_TRUE(same_bits(plain.left.data(), wide.left.data(), plain.left.size() * sizeof(float)));
      EXPECT_TRUE(same_bits(plain.right.data(), wide.right.data(), plain.right.size() * sizeof(float)));
      EXPECT_EQ(plain.state.active, wide.state.active);
      EXPECT_TRUE(same_bits(plain.state.a_re.data(), wide.state.a_re.data(), sizeof plain.state.a_re));
      EXPECT_TRUE(same_bits(plain.state.smoothed.data(), wide.state.smoothed.data(), sizeof plain.state.smoothed));
    }
  }
}

// Sse2 has to be available because the other tests use it as their reference. A new voice must
// also take up the default path by itself, with no call to use_kernel_path.
TEST(KernelPaths, PlainPathIsAlwaysSupportedAndTheDefaultIsSupported) {
  EXPECT_TRUE(kernel_path_supported(KernelPath::Sse2));
  EXPECT_TRUE(kernel_path_supported(default_kernel_path()));
  AdditiveVoice voice(AdditiveSettings{}.sanitized(), 48000.0f);
  EXPECT_EQ(voice.kernel_path(), default_kernel_path());
  FmVoice fm(FmSettings{}.sanitized(), 48000.0f);
  EXPECT_EQ(fm.kernel_path(), default_kernel_path());
}

// Voices render in spans of their own; where a caller's blocks fall must not
// change a bit. Events land on the same frames in every run: blocks are cut
// short at them.
template <typename Voice, typename Settings>
void expect_blocking_keeps_bits(const Settings& settings) {
  // Builds a fresh voice for each block size and plays the same events, on whichever kernel path
  // is the default.
  auto run = [&](std::size_t chunk) {
    Voice voice(settings.sanitized(), 48000.0f);
    std::vector<float> left(12000, 0.0f), right(12000, 0.0f);
    voice.start(57, 0.0f, 0.8f);
    // The first three are release, new strike and fade; 12000 is just the end of the buffers and
    // triggers nothing.
    const std::size_t events[] = {4000, 7000, 9000, 12000};
    std::size_t at = 0;
    for (std::size_t e = 0; e < 4; ++e) {
      while (at < events[e]) {
        // With blocks of 257, fifteen fit before frame 4000 and the sixteenth is cut to 145, so
        // the release lands on exactly 4000.
        const std::size_t c = std::min(chunk, events[e] - at);
        voice.render(left.data() + at, right.data() + at, c);
        at += c;
      }
      if (e == 0) voice.release();
      if (e == 1) voice.start(64, 0.0f, 0.6f);
      if (e == 2) voice.begin_fade();
    }
    return left;
  };
  // A block size of 12000 outruns each gap between events, so the reference is made of four calls
  // of 4000, 3000, 2000 and 3000 frames.
  const std::vector<float> whole = run(12000);
  for (std::size_t chunk : {1u, 37u, 256u, 257u, 600u}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    const std::vector<float> other = run(chunk);
    EXPECT_TRUE(same_bits(whole.data(), other.data(), whole.size() * sizeof(float)));
  }
  float peak = 0.0f;
  for (float v : whole) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.01f);
}

TEST(KernelPaths, BlockSizesDoNotChangeTheSound) {
  AdditiveSettings additive;
  additive.partials = 12;
  additive.release_ms = 30.0f;
  expect_blocking_keeps_bits<AdditiveVoice>(additive);
  FmSettings fm;
  fm.algorithm = 2;
  // Feedback is on, so the frame-by-frame operator is held to the same rule as the ones that run
  // many frames per call.
  fm.feedback = 0.2f;
  for (auto& op : fm.operators) op.release_ms = 30.0f;
  expect_blocking_keeps_bits<FmVoice>(fm);
}

// Voices skip stepping an envelope that has settled; that is only sound if a
// settled envelope really repeats itself, and a held note does get there.
TEST(KernelPaths, SettledEnvelopeRepeatsItsLevelUntilReleased) {
  const float sustains[] = {0.0f, 0.3f, 0.5f, 0.7f, 1.0f};
  for (float sustain : sustains) {
    SCOPED_TRACE(::testing::Message() << "sustain " << sustain);
    ModelEnvelope e;
    e.configure(48000.0f, 1.0f, 20.0f, sustain, 50.0f);
    e.clear();
    // A cleared envelope already counts as at rest; the trigger must undo that, or the loop below
    // would never step.
    EXPECT_TRUE(e.settled());
    e.trigger();
    std::size_t frames = 0;
    // The limit is ten seconds of frames. It turns an envelope that never settles into a failed
    // assertion instead of an endless loop.
    while (!e.settled() && frames < 10 * 48000) {
      e.next_level();
      ++frames;
    }
    ASSERT_TRUE(e.settled()) << "a held note never came to rest";
    // A sustain of 0 ends the envelope where it comes to rest.
    EXPECT_EQ(e.stage, sustain > 0.0f ? EnvelopeStage::Sustain : EnvelopeStage::Idle);
    EXPECT_NEAR(e.level, sustain, 1e-3f);
    // The resting level may miss the sustain value by up to 0.001, but from here on it must repeat
    // exactly, since a voice that skips the stepping uses this one value instead.
    const float at_rest = e.settled_level();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(e.next_level(), at_rest);
      ASSERT_TRUE(e.settled());
    }
    e.release();
    // Release has to unsettle a sounding envelope, or a voice would go on skipping it and hold the
    // note. With a sustain of 0 it is already Idle and there is nothing left to release.
    if (sustain > 0.0f) {
      EXPECT_FALSE(e.settled());
    }
  }
}

}  // namespace
}  // namespace corvina::synth
