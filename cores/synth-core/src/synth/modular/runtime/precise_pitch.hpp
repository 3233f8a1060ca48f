#pragma once
// The binary64 pitch of a voice whose graph signals are binary64: the note a
// voice was given (frequency and offset), an optional glide between
// successive notes of a monophonic voice, and a cache so that an unchanged
// (base, semitones) pair never recomputes its power of two.
// Construction on the control thread (the glide record is allocated there);
// everything else: audio thread; no alloc, no lock.
#include <cstdint>
#include <memory>
#include <optional>

#include "synth/instrument/effective_state.hpp"
#include "synth/voice/glide.hpp"

namespace corvina::synth {

struct PreciseGlide {
  VoiceConfiguration configuration{};
  GlideState law{};
  double anchor = 440.0;  // Hz the glide is measured from
  double current = 0.0;   // semitones from the anchor
  double start = 0.0;     // semitones from the anchor to the delivered note
  bool legato = false;
  bool started = false;
  bool settled = true;
};

struct PitchDelivery {
  double frequency = 440.0;
  double offset_semitones = 0.0;
  double note_pitch = 69.0;
  std::uint64_t cached_base = ~std::uint64_t{0};  // bit patterns; all ones: nothing cached
  std::uint64_t cached_semitones = ~std::uint64_t{0};
  double cached_frequency = 0.0;
  std::unique_ptr<PreciseGlide> glide{};

  // Control thread; allocates the glide for a monophonic configuration. A
  // configuration whose times its law refuses becomes law off with the
  // default options.
  static PitchDelivery make(std::optional<VoiceConfiguration> configuration, float graph_rate);
  // Audio thread; no alloc, no lock. Once per binary64 graph step; bend and
  // tuning offset in semitones (non-finite → 0).
  double step(double bend_semitones, double tuning_offset_semitones) noexcept;
  // Audio thread; no alloc, no lock. Fatal when only one side has a glide.
  static void copy_checkpoint(PitchDelivery& destination, const PitchDelivery& source) noexcept;
};

namespace precise_pitch {
// The configuration a voice glides by: one whose times its law refuses
// (linear: finite 0..1e9, exponential: finite 0.01..60000) becomes law off
// with the default options. Any thread; no alloc.
VoiceConfiguration admitted_configuration(const VoiceConfiguration& configuration) noexcept;
// The glide law state of an admitted configuration at the graph rate: law
// off glides (when asked to) by the linear defaults 24 and 36.
GlideState glide_state(const VoiceConfiguration& admitted, float graph_rate) noexcept;
// Audio thread; no alloc, no lock. Returns the note pitch min(key, 127) + offset.
double deliver_note(PitchDelivery& state, std::uint8_t key, bool legato, double frequency,
                    double offset_semitones) noexcept;
// a + b + c with the rounding error of each partial sum added back; the
// plain sum when all three are 0 (so the sign of zero is the plain one).
double compensated_sum3(double a, double b, double c) noexcept;
}  // namespace precise_pitch

}  // namespace corvina::synth
