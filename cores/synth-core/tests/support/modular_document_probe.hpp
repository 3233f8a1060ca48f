#pragma once
// A patch document taken the whole way a user's would go: admission, the
// compiler (plain and inside a memory budget), the instrument factory (with
// and without that budget), three notes, rendering and release. The outcome
// is the refusal's text, the same on both roads, or "plays, finite" when
// every frame stays finite and within the bound of the voices that sound.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "synth/engine/factory.hpp"
#include "synth/envelope/envelope_law.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/pooled_compile.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth::test {

inline constexpr std::string_view kPlaysFinite = "plays, finite";

// How a document is played.
struct ProbePlay {
  float rate = 48000.0f;
  std::uint64_t polyphony = 4;
  std::uint8_t keys[3] = {60, 64, 67};
  float velocity = 0.8f;
  std::size_t held_frames = 512;
  std::size_t released_frames = 256;
  std::size_t block = 256;
};

// A voice's frame is at most what the graph return takes times the voice
// gain's ceiling; the return stages may ring over by less than as much again.
inline constexpr float kVoicePeak = 2.0f * GraphReturn::kInputLimit * EnvelopeSettings::kMaxVoiceGain;

namespace probe_detail {

// The refusal text of a road, or the instrument it built.
struct Road {
  std::string refusal;
  std::unique_ptr<Instrument> instrument;
};

inline Road build(const PatchDocument& admitted, const ProbePlay& play, const dsp::SynthesisMemoryBudget* pool) {
  std::optional<SharedProgram> program;
  if (pool) {
    auto compiled = compile_patch_in_pool(admitted, *pool);
    if (!compiled) return {compiled.error().text(), nullptr};
    program.emplace(std::move(*compiled));
  } else {
    auto compiled = compile_patch(admitted);
    if (!compiled) return {compiled.error().display(), nullptr};
    program.emplace(SharedProgram::make(std::move(*compiled), std::nullopt));
  }
  ModularDescription description{std::make_shared<const SharedProgram>(program->clone()), play.polyphony};
  auto built = instrument_factory::build(description, pool, play.rate);
  if (!built) return {built.error().text(), nullptr};
  return {{}, std::move(*built)};
}

// Renders `frames` in blocks; the first frame that is not finite or beyond
// `peak`, as text, or nothing.
inline std::optional<std::string> render(Instrument& instrument, std::size_t frames, std::size_t block,
                                         float peak) {
  std::vector<float> left(block), right(block);
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    instrument.render(std::span(left).first(n), std::span(right).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (const float x : {left[i], right[i]}) {
        if (!std::isfinite(x)) return "plays, not finite at frame " + std::to_string(at + i);
        if (std::fabs(x) > peak)
          return "plays, " + std::to_string(x) + " at frame " + std::to_string(at + i) + " beyond " +
                 std::to_string(peak);
      }
    }
  }
  return std::nullopt;
}

inline std::string play_notes(Instrument& instrument, const ProbePlay& play) {
  const float peak = kVoicePeak * static_cast<float>(std::clamp<std::uint64_t>(play.polyphony, 1, 64));
  for (const std::uint8_t key : play.keys) instrument.note_on(key, 0.0f, play.velocity);
  if (auto fault = render(instrument, play.held_frames, play.block, peak)) return *fault;
  for (const std::uint8_t key : play.keys) instrument.note_off(key);
  if (auto fault = render(instrument, play.released_frames, play.block, peak)) return *fault;
  return std::string(kPlaysFinite);
}

}  // namespace probe_detail

// The outcome of `document` played as `play` says, on both roads.
inline std::string probe_document(const PatchDocument& document, const ProbePlay& play = {}) {
  const auto admitted = document.admit();
  if (!admitted) return admitted.error().display();
  const dsp::SynthesisMemoryBudget pool(dsp::ResourceLimits{std::uint64_t{1} << 32, std::uint64_t{1} << 24});
  probe_detail::Road plain = probe_detail::build(*admitted, play, nullptr);
  probe_detail::Road pooled = probe_detail::build(*admitted, play, &pool);
  if (plain.refusal != pooled.refusal) return "refused apart: \"" + plain.refusal + "\" / \"" + pooled.refusal + "\"";
  if (!plain.instrument) return plain.refusal;
  const std::string a = probe_detail::play_notes(*plain.instrument, play);
  const std::string b = probe_detail::play_notes(*pooled.instrument, play);
  return a == b ? a : "played apart: \"" + a + "\" / \"" + b + "\"";
}

}  // namespace corvina::synth::test
