#pragma once
// One main piano voice: the voice kind of the instrument's source plus the
// fast fade every piano voice carries. The pool sees only this type.
#include <cstdint>
#include <variant>

#include "synth/instruments/models/voice_fade.hpp"
#include "synth/instruments/piano/modal_voice.hpp"
#include "synth/instruments/piano/piano_settings.hpp"
#include "synth/instruments/piano/piano_source.hpp"
#include "synth/instruments/piano_streaming/resident_voice.hpp"
#include "synth/instruments/piano_streaming/streamed_voice.hpp"

namespace corvina::synth {

class PianoVoice {
 public:
  // One alternative per source kind that is built; each offers sounding,
  // released, start (handed the fade, which it continues or clears),
  // release, reset, apply_settings and render.
  using Kind = std::variant<ModalPianoVoice, StreamedPianoVoice, ResidentPianoVoice>;

  // Control thread; may allocate. Voice `index` of the instrument (the
  // streamed voices take the stream endpoint of the same index).
  static PianoVoice build_modal(const PianoSettings& settings, float rate);
  static PianoVoice build_streamed(std::shared_ptr<const StreamedPianoBank> bank, const PianoSettings& settings,
                                   StreamEndpoint endpoint, float rate);
  static PianoVoice build_resident(std::shared_ptr<const ResidentPianoTables> tables, const PianoSettings& settings,
                                   float rate);

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept {
    return std::visit([](const auto& v) { return v.sounding(); }, kind_);
  }
  // Released for the pool: in its release, or fading (so a steal prefers it
  // and a note-off leaves it alone).
  bool released() const noexcept {
    return sounding() && (fade_.active || std::visit([](const auto& v) { return v.released(); }, kind_));
  }
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept {
    std::visit([](auto& v) { v.release(); }, kind_);
  }
  void begin_fade() noexcept { fade_.begin_from_full(); }
  void reset() noexcept;
  void apply_settings(const PianoSettings& settings) noexcept {
    std::visit([&](auto& v) { v.apply_settings(settings); }, kind_);
  }
  void render(float* left, float* right, std::size_t frames) noexcept;

  const VoiceFade& fade() const noexcept { return fade_; }
  Kind& kind() noexcept { return kind_; }
  const Kind& kind() const noexcept { return kind_; }

 private:
  PianoVoice(Kind kind, float rate) noexcept : kind_(std::move(kind)) {
    fade_.coefficient = VoiceFade::coefficient_for(rate);
  }

  Kind kind_;
  VoiceFade fade_{};
};

}  // namespace corvina::synth
