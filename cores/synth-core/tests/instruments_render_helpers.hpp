#pragma once
// Small helpers for instrument tests: render into fresh buffers, measure
// peaks, find a spectral peak with a direct (windowed) DFT scan, measure a
// component's frequency, and clicks at note starts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth::test_render {

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// What runs before each render call: nothing, or (for an instrument whose
// voices stream) a wait until the next call's frames are at hand.
struct NoPace {
  void operator()(const Instrument&, std::size_t) const {}
};

// Renders `frames` frames in calls of at most `call` frames; pace(instrument,
// n) runs before each call of n frames.
template <class I, class Pace = NoPace>
Stereo render(I& instrument, std::size_t frames, std::size_t call = 256, const Pace& pace = {}) {
  Stereo out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(call, frames - done);
    pace(instrument, n);
    instrument.render(std::span<float>(out.left).subspan(done, n), std::span<float>(out.right).subspan(done, n));
    done += n;
  }
  return out;
}

inline float peak(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float p = 0.0f;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::fabs(v[i]));
  return p;
}

// Magnitude of the Hann-windowed DFT of `v` at frequency `hz`.
inline double dft_magnitude(const std::vector<float>& v, double rate, double hz) {
  double re = 0.0, im = 0.0;
  const double n = static_cast<double>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
    const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += w * v[i] * std::cos(a);
    im -= w * v[i] * std::sin(a);
  }
  return std::hypot(re, im);
}

// The frequency between lo and hi (scanned in `step` Hz) with the largest magnitude.
inline double dft_peak(const std::vector<float>& v, double rate, double lo, double hi, double step) {
  double best = lo, best_magnitude = -1.0;
  for (double hz = lo; hz <= hi; hz += step) {
    const double m = dft_magnitude(v, rate, hz);
    if (m > best_magnitude) {
      best_magnitude = m;
      best = hz;
    }
  }
  return best;
}

// The largest |v[i + 1] - 2 v[i] + v[i - 1]| for i in [from, to): a click
// stands out as a second difference far above the sound's own.
inline float largest_second_difference(const std::vector<float>& v, std::size_t from, std::size_t to) {
  float largest = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < std::min(to, v.size()); ++i)
    largest = std::max(largest, std::fabs(v[i + 1] - 2.0f * v[i] + v[i - 1]));
  return largest;
}

// Clicks at a note start: the largest second difference from 8 frames
// before it to 10 ms (at 48 kHz) after it.
inline constexpr std::size_t kClickWindow = 480;

// The click of `key` struck on a silent instrument made by `make` (velocity
// 1), after 8 frames of silence so that the corner where it begins counts.
template <class Make, class Pace = NoPace>
float fresh_attack_click(const Make& make, std::uint8_t key, const Pace& pace = {}) {
  auto instrument = make();
  std::vector<float> out = render(*instrument, 8, 256, pace).left;
  instrument->note_on(key, 0.0f, 1.0f);
  const auto attack = render(*instrument, kClickWindow, 256, pace).left;
  out.insert(out.end(), attack.begin(), attack.end());
  return largest_second_difference(out, 0, out.size());
}

struct WorstClick {
  float click = 0.0f;
  std::size_t before = 0;  // frames played before the note that clicked most
};

// How a restart is played and measured: with `fading` the instrument is
// silenced 0.5 ms before the new note; with `isolated` the click is that of
// what the new note changes (the output less that of the same play without
// it), for mixes whose own sound moves faster than one note's attack; the
// instruments must then render the same play alike. The held keys play from
// 1 ms to `longest` frames before it, `growth` percent longer each time.
struct RestartPlay {
  bool fading = false;
  bool isolated = false;
  std::size_t longest = 96000;
  std::size_t growth = 25;
};

// The worst click of `next` (velocity 1) on an instrument made by `make`
// that has played the keys `held` (velocity 1) for `before` frames, tried
// for `before` from 1 ms to 2 s, a quarter more each time (or as `how` says).
template <class Make, class Pace = NoPace>
WorstClick worst_restart_click(const Make& make, const std::vector<std::uint8_t>& held, std::uint8_t next,
                               RestartPlay how = {}, const Pace& pace = {}) {
  const auto play = [&](std::size_t before, bool with_next, std::size_t& event) {
    auto instrument = make();
    for (std::uint8_t key : held) instrument->note_on(key, 0.0f, 1.0f);
    std::vector<float> out = render(*instrument, before, 256, pace).left;
    if (how.fading) {
      instrument->silence_all();
      const auto faded = render(*instrument, 24, 256, pace).left;
      out.insert(out.end(), faded.begin(), faded.end());
    }
    event = out.size();
    if (with_next) instrument->note_on(next, 0.0f, 1.0f);
    const auto after = render(*instrument, kClickWindow, 256, pace).left;
    out.insert(out.end(), after.begin(), after.end());
    return out;
  };
  WorstClick worst;
  for (std::size_t before = 48; before < how.longest; before = before * (100 + how.growth) / 100) {
    std::size_t event = 0;
    std::vector<float> out = play(before, true, event);
    if (how.isolated) {
      const std::vector<float> without = play(before, false, event);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] -= without[i];
    }
    const float click = largest_second_difference(out, event - 8, out.size());
    if (click > worst.click) worst = {click, before};
  }
  return worst;
}

// The frequency of the component near `nominal` Hz: the phase it gains
// between two Hann-windowed demodulations of `length` frames, the second
// starting `length` frames after the first (at `start`). Good while the
// component is within rate / (2 length) of nominal and its neighbours are
// several bins away.
inline double measured_frequency(const std::vector<float>& v, double rate, double nominal, std::size_t start,
                                 std::size_t length) {
  const auto demodulate = [&](std::size_t from) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length));
      const double a = 2.0 * std::numbers::pi * nominal * static_cast<double>(from + i) / rate;
      re += w * v[from + i] * std::cos(a);
      im -= w * v[from + i] * std::sin(a);
    }
    return std::pair{re, im};
  };
  const auto [re1, im1] = demodulate(start);
  const auto [re2, im2] = demodulate(start + length);
  // arg(z2 · conj(z1)): the phase gained over `length` frames beyond nominal.
  const double gained = std::atan2(im2 * re1 - re2 * im1, re2 * re1 + im2 * im1);
  return nominal + gained * rate / (2.0 * std::numbers::pi * static_cast<double>(length));
}

}  // namespace corvina::synth::test_render
