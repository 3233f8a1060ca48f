#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio_output/callback.hpp"
#include "corvina_testing/audio_path_counter.hpp"
#include "input/engine_sender.hpp"
#include "input/output_start.hpp"
#include "input/patches.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"

namespace corvina::app {
namespace {

using namespace std::chrono_literals;

// Names no device and leaves gain and piano source at their defaults, so requests made here differ
// in the selected patch alone.
OpenRequest performance_request(PatchId selected = PatchId::StudioGrand) {
  return build_open_request(std::nullopt, 256, MasterGain{}, selected, PianoSource{});
}

// Takes magnitudes, so a negative swing counts as well; an empty span gives 0.
float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float s : samples) p = std::max(p, std::abs(s));
  return p;
}

// One prepared performance output at 48 kHz: the audio side and the control
// side that the hand-off carried.
struct Prepared {
  audio::AudioSide audio;
  EngineHandoff::ControlSide control;
};

// Preparation and receipt run on one thread: the control side must already be in the hand-off when
// prepare_plain_output returns, which is why receive is given no time to wait. Both sides are
// moved out and outlive the local handoff.
Prepared prepare(PatchId selected) {
  EngineHandoff handoff;
  audio::OutputStreamInfo info{"test", 48000, 256, 2};
  auto audio_side = prepare_plain_output(info, false, performance_request(selected), handoff);
  EXPECT_TRUE(audio_side.has_value()) << (audio_side ? "" : audio_side.error().display());
  auto control = handoff.receive(0ms);
  EXPECT_TRUE(control.has_value());
  return {std::move(*audio_side), std::move(*control)};
}

TEST(OutputStart, EngineRecordsBecomeEngineCommands) {
  using synth::EngineCommandKind;
  using synth::TrackEventKind;
  struct Case {
    EngineRecord record;
    EngineCommandKind kind;
    // Empty for the two level commands, which carry no track event to compare.
    std::optional<TrackEventKind> event;
  };
  const Case cases[] = {
      {EngineRecord::note_on(1, 60, 0.5f), EngineCommandKind::TrackEvent, TrackEventKind::NoteOn},
      {EngineRecord::note_off(2, 61), EngineCommandKind::TrackEvent, TrackEventKind::NoteOff},
      {EngineRecord::sustain(3, true), EngineCommandKind::TrackEvent, TrackEventKind::Sustain},
      {EngineRecord::release_all(0), EngineCommandKind::TrackEvent, TrackEventKind::Reset},
      {EngineRecord::silence(1), EngineCommandKind::TrackEvent, TrackEventKind::Silence},
      {EngineRecord::track_level(2, 0.25f), EngineCommandKind::TrackLevel, std::nullopt},
      {EngineRecord::master_gain(1.1f), EngineCommandKind::MasterGain, std::nullopt},
  };
  for (const auto& c : cases) {
    const synth::EngineCommand command = to_engine_command(c.record);
    EXPECT_EQ(command.kind, static_cast<std::uint32_t>(c.kind)) << int(c.record.kind);
    // A master gain belongs to no single track, so its track field is not compared.
    if (c.record.kind != EngineRecord::Kind::MasterGain) {
      EXPECT_EQ(command.track, c.record.track);
    }
    if (c.event) {
      EXPECT_EQ(command.event.kind, static_cast<std::uint8_t>(*c.event)) << int(c.record.kind);
    }
  }
  // The table compares kinds and tracks; the values carried along are checked here. A plain note
  // has no detuning, hence zero cents.
  const auto on = to_engine_command(EngineRecord::note_on(1, 60, 0.5f));
  EXPECT_EQ(on.event.key, 60);
  EXPECT_EQ(on.event.velocity, 0.5f);
  EXPECT_EQ(on.event.cents, 0.0f);
  EXPECT_EQ(to_engine_command(EngineRecord::sustain(3, true)).event.down, 1);
  EXPECT_EQ(to_engine_command(EngineRecord::track_level(2, 0.25f)).level.value, 0.25f);
  // A gain above 1 must come through without being clamped.
  EXPECT_EQ(to_engine_command(EngineRecord::master_gain(1.1f)).level.value, 1.1f);
}

TEST(OutputStart, TheFourPatchTracksWithTheSelectedOneAudible) {
  // All four tracks are present whichever patch is selected, and the selection shows in the
  // levels: ClassicEp gives 0, 0, 1, 0.
  const synth::TrackSetSpec spec = engine_track_set(performance_request(PatchId::ClassicEp));
  ASSERT_EQ(spec.tracks.size(), 4u);
  EXPECT_EQ(spec.voice_limit, 96u);
  EXPECT_EQ(spec.master_gain, 0.72f);
  // The built-in piano (kind 0) twice, then FM (6) and additive (5).
  const std::uint32_t kinds[] = {0, 0, 6, 5};
  const float levels[] = {0.0f, 0.0f, 1.0f, 0.0f};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spec.tracks[i].kind, kinds[i]) << i;
    EXPECT_EQ(spec.tracks[i].level, levels[i]) << i;
  }
  // Building a real engine shows that it accepts the specification, beyond the numbers matching.
  synth::SynthEngine engine = synth::SynthEngine::ordinary(spec, 48000.0f);
  ASSERT_EQ(engine.tracks().size(), 4u);
}

TEST(OutputStart, ANoteSentThroughTheControlSideSoundsOnItsTrack) {
  for (PatchId patch : {PatchId::StudioGrand, PatchId::FeltRoom, PatchId::ClassicEp, PatchId::GlassPiano}) {
    Prepared p = prepare(patch);
    // A patch's enum value is also its track number, so the note goes to the track whose level is
    // 1.
    const auto track = static_cast<std::uint8_t>(patch);
    ASSERT_TRUE(p.control.engine.try_send(to_engine_command(EngineRecord::note_on(track, 60, 0.8f))));
    std::vector<float> left(256), right(256);
    float loudest = 0.0f;
    // 40 blocks of 256 frames are 10240 frames, about 213 ms at 48 kHz, which gives the note time
    // to rise above the threshold.
    for (int block = 0; block < 40; ++block) {
      p.audio.feed->render_entry(left, right);
      loudest = std::max({loudest, peak(left), peak(right)});
    }
    EXPECT_GT(loudest, 0.01f) << int(track);
    EXPECT_GT(p.control.engine.telemetry().active_voices(), 0u) << int(track);
  }
}

TEST(OutputStart, TheCommandRingHoldsTheRequestedCapacityAndRefusesWhenFull) {
  Prepared p = prepare(PatchId::StudioGrand);
  const OpenRequest request = performance_request();
  ASSERT_EQ(request.command_capacity, 2048u);
  // A level change fills the ring without starting any voices.
  const synth::EngineCommand level = synth::EngineCommand::track_level(1, 0.5f);
  // Counts up to 5000 at most, so the loop below ends even if the ring never refuses; that is well
  // above the 2048 expected.
  std::uint32_t accepted = 0;
  while (accepted < 5000 && p.control.engine.try_send(level)) ++accepted;
  EXPECT_EQ(accepted, 2048u);
  EXPECT_FALSE(p.control.engine.try_send(level));
  // One render call takes at most 256 records; room opens again.
  std::vector<float> left(256), right(256);
  p.audio.feed->render_entry(left, right);
  EXPECT_TRUE(p.control.engine.try_send(level));
}

TEST(OutputStart, MutedTracksStaySilent) {
  Prepared p = prepare(PatchId::GlassPiano);
  // GlassPiano is the selected patch, so track 0 has level 0. The note is accepted all the same,
  // but must add nothing to the output.
  ASSERT_TRUE(p.control.engine.try_send(to_engine_command(EngineRecord::note_on(0, 60, 0.8f))));
  std::vector<float> left(256), right(256);
  float loudest = 0.0f;
  for (int block = 0; block < 20; ++block) {
    p.audio.feed->render_entry(left, right);
    loudest = std::max({loudest, peak(left), peak(right)});
  }
  // Exactly zero rather than merely quiet, so even a short fade from an audible level would fail.
  EXPECT_EQ(loudest, 0.0f);
}

TEST(OutputStart, TheRenderCallbackNeitherAllocatesNorLocksInSteadyState) {
  Prepared p = prepare(PatchId::StudioGrand);
  audio::CallbackState state;
  // The callback's state is built by hand, with scratch buffers already as long as one chunk, so
  // the callback has no reason to grow them.
  state.feed = std::move(p.audio.feed);
  state.sample_rate = 48000;
  state.left.assign(256, 0.0f);
  state.right.assign(256, 0.0f);
  state.channels = 2;
  state.chunk_frames = 256;
  // Keys 48 to 71 give 24 held notes, so the counted calls do real voice work.
  for (std::uint8_t key = 48; key < 72; ++key) {
    ASSERT_TRUE(p.control.engine.try_send(to_engine_command(EngineRecord::note_on(0, key, 0.7f))));
  }
  // 1024 stereo frames per call against chunks of 256, so one callback works through four chunks.
  std::vector<float> device(1024 * 2);
  // The first calls take the commands and start the voices.
  for (int i = 0; i < 4; ++i) audio::render_callback<audio::SampleFormat::F32>(device, state, std::nullopt, 48000);
  {
    // The counter lives in its own scope around the 50 steady calls, which leaves the setup and
    // the first four calls out of the count.
    corvina::testing::AudioPathCounter counter;
    for (int i = 0; i < 50; ++i) {
      // The first calls passed no time; these pass 1 ms, so handling of a playback time is counted
      // too.
      audio::render_callback<audio::SampleFormat::F32>(device, state, std::chrono::nanoseconds(1'000'000), 48000);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // Guards against a hollow pass, in which the counted calls did no work and left silence.
  EXPECT_GT(peak(device), 0.0f);
}

TEST(OutputStart, ScopeCaptureOnlyAtAudioRates) {
  struct Case {
    std::uint32_t rate;
    bool ok;
  };
  // 8000 and 384000 are the limits themselves and are accepted; 4000 and 400000 lie outside them.
  for (const Case c : {Case{4000, false}, Case{8000, true}, Case{48000, true}, Case{384000, true}, Case{400000, false}}) {
    EngineHandoff handoff;
    audio::OutputStreamInfo info{"test", c.rate, 256, 2};
    // The second argument asks for scope capture; prepare() above passes false.
    auto audio_side = prepare_plain_output(info, true, performance_request(), handoff);
    ASSERT_EQ(audio_side.has_value(), c.ok) << c.rate;
    if (!c.ok) {
      EXPECT_EQ(audio_side.error().display(), "invalid input: output scope requires an 8..=384 kHz sample rate");
      EXPECT_FALSE(handoff.receive(0ms).has_value()) << "nothing is handed over after a failure";
      continue;
    }
    // Capture has two halves, one on the audio side and one in the control side handed over, and
    // both must be there.
    EXPECT_NE(audio_side->capture, nullptr);
    auto control = handoff.receive(0ms);
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->capture.has_value());
  }
}

TEST(EngineHandoff, OneDeliveryAndNoneAfterTheReceiverGaveUp) {
  // Makes a fresh control side for each send, since sending moves it away. The audio side is
  // dropped when the lambda returns, as these cases never render.
  auto control = [] {
    Prepared p = prepare(PatchId::StudioGrand);
    return std::move(p.control);
  };
  {
    EngineHandoff handoff;
    EXPECT_TRUE(handoff.send(control()));
    EXPECT_FALSE(handoff.send(control())) << "a second control side is refused";
    // The refused second send must leave the first delivery in place.
    EXPECT_TRUE(handoff.receive(0ms).has_value());
  }
  {
    EngineHandoff handoff;
    const auto before = std::chrono::steady_clock::now();
    // A receive that times out ends the hand-off for good. Otherwise a later send would succeed
    // and leave a control side that nobody collects.
    EXPECT_FALSE(handoff.receive(30ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
    // A late hand-off is refused at once and freed by the sender.
    EXPECT_FALSE(handoff.send(control()));
  }
  {
    EngineHandoff handoff;
    std::thread late([&] {
      std::this_thread::sleep_for(20ms);
      handoff.send(control());
    });
    EXPECT_TRUE(handoff.receive(10s).has_value());
    // The thread uses handoff by reference, so it must finish before this block ends.
    late.join();
  }
}

// ---- start_output over a stand-in device ------------------------------------

class TickingStream final : public audio::OutputStreamHandle {
 public:
  explicit TickingStream(audio::DataCallback data) : data_(std::move(data)) {}
  // The thread uses this object's members, so the flag is set and the thread joined before they
  // are destroyed. If play() never ran there is no thread, and joining would throw.
  ~TickingStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, std::string> play() override {
    thread_ = std::thread([this] {
      // 512 stereo frames last about 11.6 ms at 44100 Hz, so a call every 10 ms or slightly later
      // comes close to real playback speed.
      std::vector<float> buffer(512 * 2);
      while (!stop_) {
        data_(audio::DeviceBuffer{buffer.data(), buffer.size(), audio::SampleFormat::F32}, audio::CallbackTimes{});
        std::this_thread::sleep_for(10ms);
      }
    });
    return {};
  }

 private:
  audio::DataCallback data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Offers a single stereo F32 range with a default rate of 44100, which differs from the 48000 used
// in the tests above, so a test can tell that the device's rate was taken. The error callback is
// ignored, so this device never reports a stream failure.
class StandInDevice final : public audio::OutputDevice {
 public:
  std::expected<std::string, std::string> name() const override { return std::string("stand-in"); }
  std::expected<std::vector<audio::SupportedOutputConfig>, std::string> supported_output_configs() const override {
    return std::vector<audio::SupportedOutputConfig>{{2, audio::SampleFormat::F32, 8000, 96000, std::nullopt}};
  }
  std::expected<audio::OutputFormat, std::string> default_output_config() const override {
    return audio::OutputFormat{2, 44100, std::nullopt, audio::SampleFormat::F32};
  }
  std::expected<std::unique_ptr<audio::OutputStreamHandle>, std::string> build_output_stream(
      const audio::StreamConfig&, audio::DataCallback data, audio::ErrorCallback) const override {
    ++streams;
    return std::unique_ptr<audio::OutputStreamHandle>(new TickingStream(std::move(data)));
  }
  // Counts the streams built. It is mutable because building is a const method, and atomic so the
  // count can be read from a thread other than the one that builds.
  mutable std::atomic<int> streams{0};
};

// The same device is the whole list and the default, so its stream count is right whichever way it
// is looked up.
class StandInLayer final : public audio::OutputLayer {
 public:
  std::shared_ptr<StandInDevice> device = std::make_shared<StandInDevice>();
  std::expected<std::vector<std::shared_ptr<audio::OutputDevice>>, std::string> devices() const override {
    return std::vector<std::shared_ptr<audio::OutputDevice>>{device};
  }
  std::shared_ptr<audio::OutputDevice> default_output_device() const override { return device; }
};

// The environment holds a plain pointer to the layer, so the layer must outlive the start. Tests
// declare it first, and it is therefore destroyed last.
StartEnvironment stand_in(const StandInLayer& layer) {
  StartEnvironment environment;
  environment.worker.layer = &layer;
  environment.worker.realtime_client = [] {
    return std::make_unique<audio::RealtimeKitClient>(std::string("unix:path=/nonexistent/corvina"));
  };
  return environment;
}

TEST(StartOutput, HandsBackARunningEngineForTheDeviceRate) {
  StandInLayer layer;
  OpenRequest request = performance_request();
  // With realtime off, this test does not depend on the scheduler that the environment makes
  // unreachable.
  request.stream.realtime = false;
  auto output = start_output(request, stand_in(layer));
  ASSERT_TRUE(output) << output.error().display();
  // Rate and channels come from the device's default format, while the 256 frames come from the
  // request.
  const OutputStreamInfo info = (*output)->info();
  EXPECT_EQ(info.device_name, "stand-in");
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.buffer_frames, 256u);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_TRUE((*output)->try_send(EngineRecord::note_on(0, 60, 0.8f)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Blocks are rendered on the stream's thread, so the count is awaited, with a deadline in case
  // it never moves.
  while ((*output)->telemetry().rendered_blocks == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT((*output)->telemetry().rendered_blocks, 0u);
  EXPECT_EQ((*output)->failure_text(), std::nullopt);
  stop_output(**output);
  EXPECT_FALSE((*output)->try_send(EngineRecord::note_off(0, 60))) << "a stopped output takes no commands";
}

TEST(StartOutput, AnEngineThatNeverArrivesStopsTheStream) {
  StandInLayer layer;
  StartEnvironment environment = stand_in(layer);
  // Shortened so that the wait for the missing control side costs the test a tenth of a second.
  environment.handoff_wait = 100ms;
  // This replacement never touches its EngineHandoff, so the stream opens and plays silence while
  // no control side arrives.
  environment.prepare = [](const audio::OutputStreamInfo&,
                           EngineHandoff&) -> std::expected<audio::AudioSide, audio::OutputError> {
    class Quiet final : public audio::CallbackFeed {
      void render_entry(std::span<float> l, std::span<float> r) override {
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
      }
      void set_playback_estimate(std::optional<std::chrono::nanoseconds>) override {}
    };
    return audio::AudioSide{std::make_unique<Quiet>(), nullptr};
  };
  auto output = start_output(performance_request(), environment);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(),
            "audio device error: output stream started but the engine telemetry handoff never arrived");
  // One stream was built, so the error came after the device had opened, and no second open was
  // tried.
  EXPECT_EQ(layer.device->streams.load(), 1);
}

TEST(StartOutput, StreamFailuresPassThroughUnchanged) {
  StandInLayer layer;
  OpenRequest request = performance_request();
  // No device has this name. The start must fail with the text that lists the available outputs,
  // and must not fall back to the default device.
  request.stream.device = "no-such-output";
  auto output = start_output(request, stand_in(layer));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(),
            "audio device error: output device not found: no-such-output; available output devices: stand-in");
}

}  // namespace
}  // namespace corvina::app
