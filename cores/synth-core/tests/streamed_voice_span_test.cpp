// The streamed voice renders in spans over the frames at hand; one frame at
// a time is the reference. Every scenario runs twice over identical tail
// records and must give the same bits, positions and stream figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <variant>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/instruments/piano_streaming/aux_voices.hpp"
#include "synth/instruments/piano_streaming/streamed_voice.hpp"

namespace corvina::synth {
namespace {

// Prefix frames are file frames 0 to 12000, so the first tail record stands for file frame 12001.
constexpr std::uint64_t kPrefixFrames = 12001;

// Holds one bank and one worker context for a single run. The tests push tail records themselves,
// which makes the moment each record arrives repeatable between the two runs.
struct Rig {
  std::shared_ptr<const StreamedPianoBank> bank;
  std::shared_ptr<StreamWorkerContext> context;
  std::uint64_t fed = kPrefixFrames;  // file frame of the next tail record

  Rig() {
    std::vector<float> left(kPrefixFrames), right(kPrefixFrames);
    for (std::uint64_t i = 0; i < kPrefixFrames; ++i) {
      left[i] = 0.3f * std::sin(0.011f * static_cast<float>(i));
      right[i] = 0.2f * std::cos(0.017f * static_cast<float>(i));
    }
    StreamedAsset asset;
    asset.path = std::make_shared<const std::filesystem::path>("/unused.ogg");
    asset.prefix = *PreparedSample::from_stereo(std::move(left), std::move(right), 48000);
    // The file is far longer than the prefix, so a note that plays on past frame 12000 depends on
    // tail records.
    asset.frames = 200000;
    asset.sample_rate = 48000;
    asset.channels = 2;
    std::vector<StreamedAsset> assets;
    assets.push_back(std::move(asset));
    StreamedLayer layer;
    // The 3.5 cents make even key 60 play at 2^(3.5/1200), about 1.002, so read positions are
    // fractional in the "own pitch" scenarios as well.
    layer.tune = 3.5f;
    layer.gain = 0.8f;
    auto built = StreamedPianoBank::build(std::move(assets), {layer}, std::nullopt, {});
    bank = std::make_shared<const StreamedPianoBank>(*built);
    // The ring of 65536 records holds more than any scenario pushes in total, so the pushes in
    // feed() succeed even before the voice has read anything.
    context = std::make_shared<StreamWorkerContext>(16, 1, 65536, bank->stats(), bank->shared_assets());
  }

  // Pushes the tail records a feeding step stands for; false for any other step.
  template <class Step>
  bool feed(const Step& step);
};

// The first Start of a scenario is generation 1 and the second generation 2; the feeding steps
// have to name the generation they belong to.
struct Start { std::uint8_t key; float cents; float velocity; };
struct Feed { std::uint32_t generation; std::uint64_t frames; };
// Records of an earlier generation, which the voice has to discard and count as stale frames.
struct Stale { std::uint32_t generation; std::uint64_t records; };
// A record without sound whose status byte tells the voice that its stream has ended or failed.
struct End { std::uint32_t generation; TailStatus status; };
// Renders frames in calls of at most chunk frames, so the scenario chooses where block edges fall.
struct Render { std::size_t frames; std::size_t chunk; };
struct Release {};
struct Fade {};
struct Retune { float tune_cents; float tone; };
using Step = std::variant<Start, Feed, Stale, End, Render, Release, Fade, Retune>;

// Serves both step variants of this file. std::get_if compiles only for a type the variant holds,
// so this may name just the steps that both variants contain.
template <class Step>
bool Rig::feed(const Step& step) {
  if (auto* f = std::get_if<Feed>(&step)) {
    // The file position advances with each record, so several Feed steps join into one unbroken
    // signal however the bursts are cut.
    for (std::uint64_t k = 0; k < f->frames; ++k, ++fed) {
      const float t = static_cast<float>(fed);
      EXPECT_TRUE(context->tails[0]->try_push({f->generation, 0.25f * std::sin(0.02f * t), -0.2f * std::sin(0.031f * t), 0}));
    }
  } else if (auto* st = std::get_if<Stale>(&step)) {
    // Stale records leave the file position alone, so real frames pushed after them still continue
    // where the last Feed stopped.
    for (std::uint64_t k = 0; k < st->records; ++k) EXPECT_TRUE(context->tails[0]->try_push({st->generation, 9.0f, 9.0f, 0}));
  } else if (auto* e = std::get_if<End>(&step)) {
    EXPECT_TRUE(context->tails[0]->try_push({e->generation, 0.0f, 0.0f, static_cast<std::uint8_t>(e->status)}));
  } else {
    // Tells the caller to try its remaining branches; true means the step has been dealt with.
    return false;
  }
  return true;
}

// Everything two runs are compared on: the samples, and the state and stream counts left after the
// last step.
struct Outcome {
  std::vector<float> left, right;
  double position = 0.0;
  std::uint64_t underruns = 0, stale = 0;
  bool sounding = false, requested = false;
};

// Appends r's frames to the outcome, rendered chunk by chunk; false when a
// chunk allocated, freed or locked.
template <class RenderChunk>
bool render_chunks(Outcome& out, const Render& r, RenderChunk&& render_chunk) {
  // New frames go behind those of earlier Render steps. The buffers grow here, before a counter
  // exists, so this allocation is not charged to the voice.
  const std::size_t at = out.left.size();
  out.left.resize(at + r.frames, 0.0f);
  out.right.resize(at + r.frames, 0.0f);
  bool clean = true;
  for (std::size_t done = 0; done < r.frames; done += r.chunk) {
    // A fresh counter for each chunk covers that one call; a single bad chunk makes the whole
    // result false, but the remaining chunks are still rendered.
    corvina::testing::AudioPathCounter counter;
    render_chunk(out.left.data() + at + done, out.right.data() + at + done, std::min(r.chunk, r.frames - done));
    clean = clean && counter.clean();
  }
  return clean;
}

// Builds its own rig, so generations, ring contents and stream figures start from the same state
// in either run. Steps are carried out strictly in order, which fixes the frame at which each
// record, release or fade takes effect.
Outcome play(const std::vector<Step>& steps, bool frame_by_frame) {
  Rig rig;
  PianoSettings settings;
  // 20 ms is 960 frames at 48 kHz, so the 3000 frames some scenarios render after a Release reach
  // well beyond it.
  settings.release_ms = 20.0f;
  StreamedPianoVoice voice(rig.bank, settings.sanitized(), StreamEndpoint(rig.context, 0), 48000.0f);
  voice.set_frame_by_frame(frame_by_frame);
  VoiceFade fade;
  fade.coefficient = VoiceFade::coefficient_for(48000.0f);
  Outcome out;
  bool clean = true;
  for (const Step& step : steps) {
    if (auto* s = std::get_if<Start>(&step)) {
      voice.start(s->key, s->cents, s->velocity);
      // A new note's tail begins again at the first frame behind the prefix, whatever was fed to
      // the note before.
      rig.fed = kPrefixFrames;
    } else if (rig.feed(step)) {
    } else if (auto* r = std::get_if<Render>(&step)) {
      // The chunks are rendered before clean is looked at. With the operands swapped, one earlier
      // failure would short-circuit the call and leave out all later audio.
      clean = render_chunks(out, *r, [&](float* left, float* right, std::size_t n) {
                // A voice that has ended is not called again; its frames keep the zeros from
                // resize.
                if (voice.sounding()) voice.render(left, right, n, fade);
              }) && clean;
    } else if (std::holds_alternative<Release>(step)) {
      voice.release();
    } else if (std::holds_alternative<Fade>(step)) {
      fade.begin_from_full();
    } else if (auto* t = std::get_if<Retune>(&step)) {
      settings.tune_cents = t->tune_cents;
      settings.tone = t->tone;
      // The settings persist from step to step, and the voice is given a sanitized copy each time.
      voice.apply_settings(settings.sanitized());
    }
  }
  EXPECT_TRUE(clean) << "the voice allocated, freed or locked while rendering";
  out.position = voice.position();
  out.underruns = rig.bank->stats()->underrun_frames();
  out.stale = rig.bank->stats()->stale_frames();
  out.sounding = voice.sounding();
  out.requested = voice.requested();
  return out;
}

void expect_same(const Outcome& spans, const Outcome& frames) {
  // A fatal check, because the loop below indexes both outcomes by the size of the first.
  ASSERT_EQ(spans.left.size(), frames.left.size());
  for (std::size_t i = 0; i < spans.left.size(); ++i) {
    // Comparing bytes is stricter than ==: it tells -0.0 from 0.0, and two NaNs with the same bits
    // still match.
    ASSERT_EQ(std::memcmp(&spans.left[i], &frames.left[i], sizeof(float)), 0) << "left " << i;
    ASSERT_EQ(std::memcmp(&spans.right[i], &frames.right[i], sizeof(float)), 0) << "right " << i;
  }
  EXPECT_EQ(spans.position, frames.position);
  EXPECT_EQ(spans.underruns, frames.underruns);
  EXPECT_EQ(spans.stale, frames.stale);
  EXPECT_EQ(spans.sounding, frames.sounding);
  EXPECT_EQ(spans.requested, frames.requested);
}

// Scenarios place events inside spans and at their edges. At the prefix's end, for example, 12001
// source frames at about 1.002 a frame last some 11977 output frames: after 11950 the fade begins,
// and the next 40 run dry part of the way, before Feed supplies 30 more.
TEST(StreamedVoiceSpans, RenderTheSameBitsAsFrameByFrame) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"own pitch through prefix and tail", {Start{60, 0.0f, 0.8f}, Feed{1, 30000}, Render{36000, 256}}},
      {"octave up, tail in bursts with underruns",
       {Start{72, 0.0f, 1.0f}, Feed{1, 100}, Render{6200, 256}, Feed{1, 700}, Render{900, 128}, Feed{1, 20000},
        Render{5000, 256}}},
      {"fractional pitch, odd blocks",
       {Start{59, -37.25f, 0.5f}, Feed{1, 4000}, Render{15000, 97}, Feed{1, 9000}, Render{5000, 61}}},
      {"far down", {Start{30, -1100.0f, 0.9f}, Render{30000, 256}}},
      {"release inside the prefix and inside the tail",
       {Start{64, 12.0f, 0.7f}, Render{3000, 256}, Release{}, Render{3000, 256}, Start{65, 0.0f, 0.7f},
        Feed{2, 8000}, Render{14000, 200}, Release{}, Render{3000, 64}}},
      {"fade inside a span", {Start{60, 0.0f, 1.0f}, Render{700, 256}, Fade{}, Render{1024, 256}}},
      {"restart over stale records",
       {Start{60, 0.0f, 1.0f}, Render{1000, 256}, Start{62, 5.0f, 0.6f}, Stale{1, 50}, Feed{2, 3000}, Stale{1, 3},
        Render{14000, 256}}},
      {"end record and failure record",
       {Start{61, 0.0f, 1.0f}, Feed{1, 333}, End{1, TailStatus::Ended}, Render{13000, 256}, Start{61, 0.0f, 1.0f},
        Feed{2, 10}, End{2, TailStatus::Failed}, Render{13000, 256}}},
      {"attack and decay span block edges", {Start{60, 0.0f, 1.0f}, Render{3, 1}, Render{200, 7}, Render{500, 256}}},
      {"fade from the first frame of the attack", {Start{60, 0.0f, 1.0f}, Fade{}, Render{400, 256}}},
      {"fade during the release, odd blocks",
       {Start{63, 0.0f, 0.9f}, Feed{1, 6000}, Render{5000, 256}, Release{}, Render{500, 77}, Fade{},
        Render{600, 61}}},
      {"fade across an underrun at the prefix's end",
       {Start{60, 0.0f, 1.0f}, Render{11950, 256}, Fade{}, Render{40, 256}, Feed{1, 30}, Render{200, 256}}},
      {"fade of a slow note", {Start{30, -1100.0f, 0.9f}, Render{2000, 256}, Fade{}, Render{500, 256}}},
      {"retune and tone change while sounding",
       {Start{60, 0.0f, 0.8f}, Feed{1, 20000}, Render{5000, 256}, Retune{-50.0f, 0.4f}, Render{9000, 256},
        Retune{700.0f, 1.0f}, Render{4000, 256}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // False renders in spans, true gives the reference. The two calls share nothing, so their
    // order of evaluation does not matter.
    expect_same(play(c.steps, false), play(c.steps, true));
  }
}

// The auxiliary voices read the same windows with a fixed gain and no
// envelope; they go silent at the sample's end.
struct AuxStart { std::uint8_t key; std::uint8_t root; float keytrack; float cents; float gain; };
using AuxStep = std::variant<AuxStart, Feed, Stale, End, Render>;

// Follows play() without settings, release or fade. active() stands in for sounding(), and the
// request state is read from the endpoint.
Outcome play_aux(const std::vector<AuxStep>& steps, bool frame_by_frame) {
  Rig rig;
  PianoAuxVoice voice(rig.bank, StreamEndpoint(rig.context, 0), 48000.0f);
  voice.set_frame_by_frame(frame_by_frame);
  Outcome out;
  bool clean = true;
  for (const AuxStep& step : steps) {
    if (auto* s = std::get_if<AuxStart>(&step)) {
      voice.start(0, s->key, s->root, s->keytrack, s->cents, s->gain);
      rig.fed = kPrefixFrames;
    } else if (rig.feed(step)) {
    } else if (auto* r = std::get_if<Render>(&step)) {
      // There is no check of active() here, so the voice is also called after it went silent and
      // must cope with that.
      clean = render_chunks(out, *r, [&](float* left, float* right, std::size_t n) { voice.render(left, right, n); }) &&
              clean;
    }
  }
  EXPECT_TRUE(clean) << "the voice allocated, freed or locked while rendering";
  out.position = voice.position();
  out.underruns = rig.bank->stats()->underrun_frames();
  out.stale = rig.bank->stats()->stale_frames();
  out.sounding = voice.active();
  out.requested = voice.endpoint().requested();
  return out;
}

// In the first case 34000 output frames at own pitch outrun the 12001 + 20000 = 32001 source
// frames, which forces underruns. A keytrack of 0 takes the key out of the pitch: key 90 on root
// 30 still plays far down because of its -2400 cents.
TEST(StreamedVoiceSpans, AuxiliaryVoicesRenderTheSameBitsAsFrameByFrame) {
  struct Case {
    const char* name;
    std::vector<AuxStep> steps;
  } cases[] = {
      {"own pitch through prefix and tail into underruns", {AuxStart{60, 60, 100.0f, 0.0f, 1.0f}, Feed{1, 20000}, Render{34000, 256}}},
      {"keytracked up, tail in bursts",
       {AuxStart{67, 60, 100.0f, 13.0f, 0.5f}, Feed{1, 100}, Render{9000, 256}, Feed{1, 500}, Render{700, 97},
        Feed{1, 4000}, Render{3000, 256}}},
      {"far down without keytrack, prefix only", {AuxStart{90, 30, 0.0f, -2400.0f, 2.0f}, Render{20000, 256}}},
      {"single frames", {AuxStart{61, 60, 100.0f, -7.5f, 1.5f}, Render{300, 1}, Render{700, 3}}},
      {"restart over stale records",
       {AuxStart{60, 60, 100.0f, 0.0f, 1.0f}, Render{1000, 256}, AuxStart{62, 60, 100.0f, 5.0f, 0.7f}, Stale{1, 40},
        Feed{2, 2000}, Stale{1, 2}, Render{14000, 256}}},
      {"end record and failure record",
       {AuxStart{60, 60, 100.0f, 0.0f, 1.0f}, Feed{1, 333}, End{1, TailStatus::Ended}, Render{13000, 256},
        AuxStart{64, 60, 50.0f, 0.0f, 1.0f}, Feed{2, 10}, End{2, TailStatus::Failed}, Render{13000, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(play_aux(c.steps, false), play_aux(c.steps, true));
  }
}

}  // namespace
}  // namespace corvina::synth
