#pragma once
// The built-in piano voice that needs no sample data: a struck string as
// twelve stretched partials, each a pair of slightly detuned phasors decaying
// exponentially, plus a short filtered noise burst for the hammer.
#include <array>
#include <cstdint>
#include <memory>

#include "synth/instruments/models/sine_kernels.hpp"
#include "synth/instruments/models/voice_fade.hpp"
#include "synth/instruments/piano/piano_settings.hpp"

namespace corvina::synth {

inline constexpr std::size_t kModalPartials = 12;

struct ModalPianoState {
  using Partials = std::array<float, kModalPartials>;
  Partials smoothed{};
  Partials amplitude{};
  Partials held_decay{};
  Partials released_decay{};
  Partials a_re{}, a_im{}, a_sin{}, a_cos{};
  Partials b_re{}, b_im{}, b_sin{}, b_cos{};
  float rate = 48000.0f;
  PianoSettings settings{};
  float cents = 0.0f;
  float noise_level = 0.0f;
  float smoothing = 0.0f;
  float pan_left = 1.0f;
  float pan_right = 1.0f;
  std::uint32_t noise_position = 0;
  std::uint32_t noise_length = 0;
  float previous_noise = 0.0f;
  float filtered_noise = 0.0f;
  std::uint32_t noise_state = 1;
  std::uint32_t strike_counter = 0;
  std::uint16_t audible = 0;  // bit i: partial i lies below 0.47 × rate
  std::uint8_t key = 60;
  std::uint8_t active = 0;
  std::uint8_t released = 0;
};

class ModalPianoVoice {
 public:
  // Control thread; allocates the voice's state.
  ModalPianoVoice(const PianoSettings& settings, float rate);

  // Audio thread; no alloc, no lock. A voice sounds while its string or the
  // one a steal replaced does; the replaced one alone counts as released.
  bool sounding() const noexcept { return state_->active != 0 || tail_fade_.active() || residue_.active(); }
  bool released() const noexcept { return state_->active != 0 ? state_->released != 0 : sounding(); }
  // A repeated key strikes its sounding string again; another key, or a
  // voice fading out, hands the sounding string to the tail, which fades it
  // out over 3 ms (at `fade`'s gain when `fade` runs) while the new string
  // starts from rest; `fade` is cleared. A tail still fading plays on in
  // the residue.
  void start(std::uint8_t key, float cents, float velocity, VoiceFade& fade) noexcept;
  void release() noexcept {
    if (state_->active) state_->released = 1;
  }
  // Silent at once, the tails too.
  void silence() noexcept;
  // Silent and back to the built state.
  void reset() noexcept;
  void apply_settings(const PianoSettings& settings) noexcept;
  // Adds `frames` frames into the scratch pair, through the surrounding fade.
  void render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept;

  const ModalPianoState& state() const noexcept { return *state_; }
  // Whether a string a steal replaced is still fading out.
  bool tail_sounding() const noexcept { return tail_fade_.active() || residue_.active(); }

  // Control thread. Every path renders the same bits; false (and no change)
  // when this host cannot run it.
  bool use_kernel_path(KernelPath path) noexcept;
  KernelPath kernel_path() const noexcept { return kernel_path_; }

 private:
  static constexpr std::size_t kModalSpan = 64;

  // Renders up to `frames` ≤ kModalSpan frames of `s`, each frame through
  // gain.apply(left, right), which returns true on the last; returns how
  // many sounded (`s` is silent after its last).
  template <class Gain>
  static std::size_t render_span(ModalPianoState& s, KernelPath path, float* left, float* right, std::size_t frames,
                                 Gain& gain) noexcept;
  void render_tail(float* left, float* right, std::size_t frames) noexcept;
  // Hands the sounding string to the tail (the running tail to the residue).
  void hand_over(const VoiceFade& fade) noexcept;
  void set_up_partials() noexcept;
  void strike(float velocity) noexcept;

  std::unique_ptr<ModalPianoState> state_;
  std::unique_ptr<ModalPianoState> tail_;  // the string a steal replaced
  RestartFade tail_fade_{};
  FadeResidue residue_;
  KernelPath kernel_path_ = default_kernel_path();
};

}  // namespace corvina::synth
