#pragma once
// The piano behind the instrument contract: one frame for every source (see
// piano_source.hpp), a voice pool of that source's voices, per-key tables,
// its own sustain pedal and a 15 ms output gain smoother.
//
// Sections: construction (per source) · notes and pedal · bulk operations ·
// settings · render · queries.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "fx/smoother.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/piano/piano_settings.hpp"
#include "synth/instruments/piano/piano_source.hpp"
#include "synth/instruments/piano/piano_voice.hpp"
#include "synth/instruments/piano_streaming/aux_voices.hpp"
#include "synth/instruments/piano_streaming/streaming_runtime.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {

inline constexpr std::string_view kPianoConstructionFatal = "validated piano bank and streaming runtime";

class PianoInstrument final : public Instrument {
 public:
  static constexpr std::size_t kChunkFrames = 256;

  // Control thread; may allocate. Voice count 0 → 1, else at most 64; rate
  // non-finite → 48000, else at least 8000. A source whose voices are not
  // part of this build is refused with its text.
  static std::expected<std::unique_ptr<PianoInstrument>, std::string> create(std::uint64_t voice_count,
                                                                              PianoSource source,
                                                                              const PianoSettings& settings,
                                                                              float rate);
  // The factory's form: a failure is the fatal assertion of kPianoConstructionFatal.
  static std::unique_ptr<Instrument> from_description(std::uint64_t voice_count, PianoSource source,
                                                      const PianoSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  void note_on(std::uint8_t key, float cents, float velocity) override;
  void note_off(std::uint8_t key) override;
  void set_sustain(bool down) override;
  void release_all() override;
  void silence_all() override;
  void apply_settings(const InstrumentSettings& settings) override;
  void render(std::span<float> left, std::span<float> right) override;
  bool is_idle() const override { return pool_.is_idle() && !(aux_ && aux_->any_active()); }
  std::uint64_t active_voice_count() const override {
    return pool_.active_voice_count() + (aux_ ? aux_->active_count() : 0);
  }
  bool key_sounding(std::uint8_t key) const override { return pool_.key_sounding(key > 127 ? 127 : key); }
  bool retrigger_reuses_voice() const override { return pool_.retrigger_reuses_voice(); }
  void reset() override;

  // Inspection (owner thread).
  const PianoSource& source() const noexcept { return source_; }
  const PianoSettings& settings() const noexcept { return settings_; }
  float sample_rate() const noexcept { return rate_; }
  bool sustain_down() const noexcept { return sustain_ != 0; }
  bool key_down(std::uint8_t key) const noexcept { return key_down_[key > 127 ? 127 : key] != 0; }
  std::uint64_t held_frames(std::uint8_t key) const noexcept { return held_frames_[key > 127 ? 127 : key]; }
  const fx::OnePoleSmoother32& output_gain() const noexcept { return gain_; }
  const VoicePool<PianoVoice>& pool() const noexcept { return pool_; }
  // Streamed source only: the worker's runtime, and the auxiliary voices
  // when the bank has them.
  PianoStreamingRuntime* streaming_runtime() const noexcept { return streaming_.get(); }
  const PianoAuxSection* auxiliaries() const noexcept { return aux_.get(); }

 private:
  PianoInstrument(PianoSource source, VoicePool<PianoVoice> pool, const PianoSettings& settings, float rate);
  void clear_key_tables() noexcept;

  PianoSource source_;
  VoicePool<PianoVoice> pool_;
  std::array<std::uint8_t, 128> key_down_{};
  std::array<float, kChunkFrames> scratch_left_{};
  std::array<float, kChunkFrames> scratch_right_{};
  std::array<std::uint8_t, 128> key_velocity_{};
  std::array<std::uint64_t, 128> held_frames_{};
  float rate_;
  PianoSettings settings_;
  fx::OnePoleSmoother32 gain_{};
  std::uint8_t sustain_ = 0;
  // Streamed source. Declared last: destroyed first, so the worker is joined
  // before the voices that talk to it go away.
  std::unique_ptr<PianoStreamingRuntime> streaming_;
  std::unique_ptr<PianoAuxSection> aux_;
};

}  // namespace corvina::synth
