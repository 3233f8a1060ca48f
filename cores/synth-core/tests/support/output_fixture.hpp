/*
 * Supplies track descriptions, option presets and a rig for tests that drive a real engine output.
 * The two instruments defined here ignore notes and settings values and never report idle; one
 * burns wall-clock time, the other throws once its count of good renders runs out. Each comes
 * wrapped in a description whose build function makes a new instance. OutputRig puts one
 * description into a track set, builds the engine at 48 kHz and keeps the output handle and its
 * feed together.
 */
#pragma once
// An engine output over test instruments, and a deliberately slow
// instrument for the timing tests.
#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/test_tracks.hpp"
#include "synth/output/engine_output.hpp"

namespace corvina::synth::testing_support {

// Spins (no lock, no allocation) for a fixed time in every render and every
// settings change.
class SlowInstrument final : public Instrument {
 public:
  explicit SlowInstrument(std::chrono::microseconds per_render) : per_render_(per_render) {}
  void note_on(std::uint8_t, float, float) override {}
  void note_off(std::uint8_t) override {}
  void release_all() override {}
  void silence_all() override {}
  void apply_settings(const InstrumentSettings&) override { spin(); }
  void render(std::span<float>, std::span<float>) override { spin(); }
  bool is_idle() const override { return false; }
  std::uint64_t active_voice_count() const override { return 1; }
  bool key_sounding(std::uint8_t) const override { return false; }
  void reset() override {}

 private:
  // Busy-waits to a deadline on the steady clock, which clock adjustments cannot move. The time is
  // a lower bound, since a preempted thread returns later.
  void spin() const {
    const auto until = std::chrono::steady_clock::now() + per_render_;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  std::chrono::microseconds per_render_;
};

inline TrackDescription slow_track(std::chrono::microseconds per_render) {
  TrackDescription d;
  d.kind = 6;
  d.build = [per_render](float, const dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
    return std::unique_ptr<Instrument>(std::make_unique<SlowInstrument>(per_render));
  };
  return d;
}

// Renders silence a number of times, then throws from every render.
class ThrowingInstrument final : public Instrument {
 public:
  explicit ThrowingInstrument(std::uint64_t good_renders) : left_(good_renders) {}
  void note_on(std::uint8_t, float, float) override {}
  void note_off(std::uint8_t) override {}
  void release_all() override {}
  void silence_all() override {}
  void apply_settings(const InstrumentSettings&) override {}
  void render(std::span<float>, std::span<float>) override {
    // With good_renders = 2 the first two calls count down to 1 and 0 and the third throws. The
    // count then stays at 0, so later calls throw too.
    if (left_ == 0) throw std::runtime_error("instrument broke");
    --left_;
  }
  bool is_idle() const override { return false; }
  std::uint64_t active_voice_count() const override { return 1; }
  bool key_sounding(std::uint8_t) const override { return false; }
  void reset() override {}

 private:
  std::uint64_t left_;
};

inline TrackDescription throwing_track(std::uint64_t good_renders) {
  TrackDescription d;
  d.kind = 6;
  d.build = [good_renders](float, const dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
    return std::unique_ptr<Instrument>(std::make_unique<ThrowingInstrument>(good_renders));
  };
  return d;
}

inline TestInstrumentOptions sine_options() {
  TestInstrumentOptions o;
  o.signal = Signal::Sine;
  // 65536 recorded calls, eight times the default of 8192.
  o.call_capacity = 1 << 16;
  return o;
}

inline OutputOptions with_capacity(std::uint64_t setting) {
  OutputOptions o;
  o.command_capacity = setting;
  return o;
}
inline OutputOptions with_render_ahead(std::uint64_t block_frames, std::uint64_t ahead_blocks,
                                       std::optional<std::uint64_t> voice_workers = std::nullopt) {
  OutputOptions o;
  // The worker count is the first member here although it is the last parameter; nullopt leaves it
  // unset.
  o.render_ahead = RenderAheadConfig{voice_workers, block_frames, ahead_blocks};
  return o;
}
inline OutputOptions with_frame_clock(std::chrono::nanoseconds first, std::chrono::nanoseconds second) {
  OutputOptions o;
  o.frame_clock = FrameClockBounds{first, second};
  return o;
}

inline OutputOptions with_observation(std::uint64_t packets, std::uint64_t interval_us) {
  OutputOptions o;
  o.observation = ObservationOptions{packets, interval_us};
  return o;
}

// One track of a test instrument (or the given description) behind a real
// output handle and feed.
struct OutputRig {
  // The build function from tracks.track() captures the address of this member, so the rig has to
  // stay in place while that function can still run.
  TestTracks tracks;
  std::optional<EngineOutputParts> parts;

  // Without `only`, the sine instrument takes slot 0 and can be read through tracks[0]. With a
  // given description no slot is registered, and tracks[0] throws std::out_of_range.
  explicit OutputRig(OutputOptions options = {}, std::optional<TrackDescription> only = std::nullopt) {
    TrackSetSpec track_set;
    track_set.tracks.push_back(only ? std::move(*only) : tracks.track(sine_options()));
    auto built = build_engine_output(SynthEngine::ordinary(track_set, 48000.0f), options);
    // A refused build leaves parts empty, so a test has to check parts before it calls the
    // accessors below.
    if (built) parts.emplace(std::move(*built));
  }
  EngineOutput& output() { return parts->output; }
  OutputFeed& feed() { return parts->feed; }
  OutputRenderer& renderer() { return *parts->feed.renderer(); }
};

}  // namespace corvina::synth::testing_support
