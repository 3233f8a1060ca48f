// The program's own engine, the four patch tracks as the application builds
// them, with the parts the application leaves off turned on beside them (an
// MPE input on modular tracks, a master effect bus, scheduled records):
// played from the control side through the output's ring and schedule
// channel, every render call under the allocation and lock counter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "synth/api/engine.hpp"
#include "synth/api/instruments.hpp"
#include "synth/api/output.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"

namespace corvina::synth {
namespace {

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 256;
constexpr std::uint8_t kLowerZone = 4;
constexpr std::uint8_t kUpperZone = 5;

// performance → sine → output, with a short release.
SharedProgram sine_program() {
  PatchDocument document = test::nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                           {2, NodeKind::oscillator(OscillatorWaveform::Sine)},
                                           {3, NodeKind::plain(NodeKindTag::Output)}},
                                          3);
  document.cables = {test::wire(1, 0, 2, 0), test::wire(2, 0, 3, 0)};
  document.voice.envelope = AdsrSettings{2.0f, 50.0f, 0.8f, 40.0f};
  auto program = compile_patch(test::admitted(document));
  EXPECT_TRUE(program) << (program ? "" : program.error().message);
  return SharedProgram::make(program ? std::move(*program) : ModularProgram{}, std::nullopt);
}

// The application's four patches in patch order, the first selected (level
// 1, the others 0), and two modular tracks for the MPE zones.
TrackSetSpec program_tracks(const SharedProgram& modular) {
  const PianoSource modal = PianoSource::modal();
  const std::pair<InstrumentDescription, float> patches[] = {
      {PianoDescription{modal, 48, PianoSettings::studio_grand()}, 1.0f},
      {PianoDescription{modal, 48, PianoSettings::felt_room()}, 0.0f},
      {FmDescription{32, FmSettings::classic_ep()}, 0.0f},
      {AdditiveDescription{AdditiveSettings::glass_piano(), 24}, 0.0f},
      {ModularDescription{std::make_shared<const SharedProgram>(modular.clone()), 8}, 0.5f},
      {ModularDescription{std::make_shared<const SharedProgram>(modular.clone()), 8}, 0.5f},
  };
  TrackSetSpec spec;
  spec.voice_limit = 96;
  for (const auto& [description, level] : patches) {
    auto track = instrument_factory::track(description, level);
    EXPECT_TRUE(track) << (track ? "" : track.error().text());
    if (track) spec.tracks.push_back(std::move(*track));
  }
  return spec;
}

// input → gain → output on the master bus.
fx::EffectBusSet master_gain_bus() {
  fx::EffectGraph graph;
  fx::EffectNode input;
  input.id = 1;
  input.kind = fx::EffectNodeKind::plain(fx::EffectKind::input);
  fx::EffectNode gain;
  gain.id = 2;
  gain.kind = fx::EffectNodeKind::plain(fx::EffectKind::gain);
  gain.parameters[fx::EffectParameterId::level] = 0.8;
  gain.inputs = {{1, 1.0}};
  graph.nodes = {input, gain};
  graph.output = 2;
  fx::EffectBusSet buses;
  buses.buses.push_back({fx::EffectBusTarget::master_bus(), std::move(graph)});
  return buses;
}

EngineCommand key(std::uint8_t track, std::uint8_t note, bool down) {
  return EngineCommand::track_event(track, down ? TrackEvent::note_on(note, 0.0f, 0.8f) : TrackEvent::note_off(note));
}

EngineCommand mpe(MpeMessageKind kind, std::uint8_t channel, std::uint8_t first, std::uint8_t second) {
  return EngineCommand::mpe_message(0, pack_mpe_message(kind, channel, first, second));
}

TEST(ProgramTracks, PlayThroughTheOutputWithoutAllocationOrLockAndEndIdle) {
  const SharedProgram modular = sine_program();
  EngineConfig config;
  config.effect_buses = master_gain_bus();
  config.mpe_zones = {MpeZoneSpec{7, 7, 0, kLowerZone, kUpperZone}};
  auto engine = SynthEngine::create(config, program_tracks(modular), nullptr, kRate);
  ASSERT_TRUE(engine) << engine.error().text();
  ASSERT_NE(engine->master_effects(), nullptr);
  ASSERT_EQ(engine->tracks().size(), 6u);

  OutputOptions options;
  options.command_capacity = 2048;
  // The schedule channel's sender is kept beside a frame clock.
  options.frame_clock = FrameClockBounds{std::chrono::seconds(1), std::chrono::seconds(1)};
  auto parts = build_engine_output(std::move(*engine), options);
  ASSERT_TRUE(parts) << parts.error().text;
  EngineOutput& output = parts->output;
  OutputFeed& feed = parts->feed;
  ASSERT_TRUE(output.schedule_sender());
  ScheduleSender& schedule = *output.schedule_sender();
  const SynthEngine& rendered = feed.renderer()->engine();

  std::vector<float> left(kBlock), right(kBlock);
  testing::AudioPathCounts total{};
  std::uint64_t host_frame = 0, sequence = 0, blocks = 0;
  bool finite = true;
  double peak = 0.0;
  const auto render = [&] {
    {
      testing::AudioPathCounter counter;
      output_render_entry(feed, left, right);
      const testing::AudioPathCounts c = counter.counts();
      total.allocations += c.allocations;
      total.frees += c.frees;
      total.locks += c.locks;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]);
      peak = std::max(peak, static_cast<double>(std::fabs(left[i])));
    }
    host_frame += kBlock;
    ++blocks;
  };
  const auto at = [&](const EngineCommand& command, std::uint64_t offset) {
    ScheduleRecord r;
    r.command = command;
    r.frame = host_frame + offset;
    r.sequence = sequence++;
    ASSERT_TRUE(schedule.try_push(r));
  };
  const auto send = [&](const EngineCommand& command) { ASSERT_TRUE(output.try_send(command)); };

  // A chord on the selected piano with the pedal down; the other patches
  // come up by their track levels, as a patch switch brings them.
  send(EngineCommand::track_event(0, TrackEvent::sustain(true)));
  for (const std::uint8_t note : {60, 64, 67}) send(key(0, note, true));
  for (std::uint8_t t = 1; t < 4; ++t) send(EngineCommand::track_level(t, 0.5f));
  render();
  // Scheduled notes inside the next blocks, on every patch.
  for (std::uint8_t t = 1; t < 4; ++t) {
    at(key(t, 62, true), 37 * t);
    at(key(t, 69, true), kBlock + 11 * t);
  }
  // An MPE note on the lower zone's first member channel, bent and pressed.
  send(mpe(MpeMessageKind::NoteOn, 1, 72, 100));
  send(mpe(MpeMessageKind::PitchBend, 1, 0, 80));
  send(mpe(MpeMessageKind::ChannelPressure, 1, 90, 0));
  send(EngineCommand::master_gain(0.9f));
  for (int i = 0; i < 40; ++i) render();
  for (std::size_t t = 0; t <= kLowerZone; ++t)
    EXPECT_GT(rendered.tracks()[t].instrument->active_voice_count(), 0u) << "track " << t << " sounds";

  // A full release: every key up, the pedal up, the MPE note off, part of
  // it scheduled.
  for (const std::uint8_t note : {60, 64, 67}) send(key(0, note, false));
  send(EngineCommand::track_event(0, TrackEvent::sustain(false)));
  send(mpe(MpeMessageKind::NoteOff, 1, 72, 0));
  for (std::uint8_t t = 1; t < 4; ++t) {
    at(key(t, 62, false), 5 * t);
    at(key(t, 69, false), 9 * t);
  }
  const auto all_idle = [&] {
    for (const TrackSlot& track : rendered.tracks())
      if (!track.instrument->is_idle() || track.instrument->active_voice_count() != 0) return false;
    return true;
  };
  // At most a minute of audio for the longest tail.
  while (!all_idle() && blocks < 60 * 48000 / kBlock) render();

  EXPECT_TRUE(all_idle()) << "after " << blocks << " blocks";
  for (std::size_t t = 0; t < rendered.tracks().size(); ++t)
    EXPECT_EQ(rendered.tracks()[t].instrument->active_voice_count(), 0u) << "track " << t;
  EXPECT_TRUE(finite);
  EXPECT_GT(peak, 0.01);
  EXPECT_EQ(total.allocations, 0u);
  EXPECT_EQ(total.frees, 0u);
  EXPECT_EQ(total.locks, 0u);
  EXPECT_EQ(rendered.refused_note_ons(), 0u);
  EXPECT_FALSE(output.source_status().has_value());
}

}  // namespace
}  // namespace corvina::synth
