/*
 * Holds one of three voice kinds in a variant and passes start, reset and render on to whichever
 * one is present. The fade lives outside the variant and is lent to the held voice on start and
 * render, so a fade begun through this type acts on the next render whatever the kind.
 */
#include "synth/instruments/piano/piano_voice.hpp"

namespace corvina::synth {

PianoVoice PianoVoice::build_modal(const PianoSettings& settings, float rate) {
  return PianoVoice(Kind(std::in_place_type<ModalPianoVoice>, settings, rate), rate);
}

PianoVoice PianoVoice::build_streamed(std::shared_ptr<const StreamedPianoBank> bank, const PianoSettings& settings,
                                      StreamEndpoint endpoint, float rate) {
  return PianoVoice(Kind(std::in_place_type<StreamedPianoVoice>, std::move(bank), settings, std::move(endpoint), rate),
                    rate);
}

PianoVoice PianoVoice::build_resident(std::shared_ptr<const ResidentPianoTables> tables, const PianoSettings& settings,
                                      float rate) {
  return PianoVoice(Kind(std::in_place_type<ResidentPianoVoice>, std::move(tables), settings, rate), rate);
}

void PianoVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  // Every kind fades out what it still sounds, the running fade included.
  std::visit([&](auto& v) { v.start(key, cents, velocity, fade_); }, kind_);
}

void PianoVoice::reset() noexcept {
  std::visit([](auto& v) { v.reset(); }, kind_);
  fade_.clear();
}

void PianoVoice::render(float* left, float* right, std::size_t frames) noexcept {
  std::visit([&](auto& v) { v.render(left, right, frames, fade_); }, kind_);
  // Once the voice has gone silent its fade is dropped, so the next start is not handed one left
  // over from a finished sound.
  if (!sounding()) fade_.clear();
}

}  // namespace corvina::synth
