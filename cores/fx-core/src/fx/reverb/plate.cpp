/*
 * Turns a stereo pair into a reverberated one in place, using ring buffers whose lengths follow
 * the sample rate. ReverbLayout::make computes the lengths and ReverbState allocates its buffers
 * from them, so the later calls reuse that storage. process cuts a block into stretches, and
 * stretch folds both channels to mono, runs them through the delays and mixes the result with the
 * untouched input. Filter states, ring positions and LFO phases carry over between calls until
 * reset.
 */
#include "fx/reverb/plate.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "fx/flush.hpp"
#include "sync/saturating.hpp"

namespace corvina::fx {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Spread phases keep the four taps from moving together: at 48 kHz, with an excursion of 4, the
// first taps come out as 2, 4, 4 and 2.
constexpr std::array<double, 4> kInitialPhase{0.0, std::numbers::pi / 3.0, 2.0 * std::numbers::pi / 3.0,
                                              std::numbers::pi};
constexpr std::array<float, 4> kDiffusion{0.75f, 0.75f, 0.625f, 0.625f};
// In units of v (the unrounded tap), per unit of excursion; the roundings
// from the sine to v add up to well below 1e-6.
constexpr double kLfoMargin = 1e-4;

// The finiteness test comes first because a NaN fails both comparisons and would pass through. An
// infinite rate becomes 48000, not the nearer bound.
float clamp_rate(float rate) noexcept {
  if (!std::isfinite(rate)) rate = 48000.0f;
  return rate < 8000.0f ? 8000.0f : (rate > 384000.0f ? 384000.0f : rate);
}

// The allpass step; `read` is the position read (c for a plain allpass).
inline float allpass(ReverbBuffer& b, std::uint64_t read, float coeff, float x) noexcept {
  // Read before the write below: a plain allpass reads the slot it is about to overwrite, which
  // holds the sample from one full buffer length ago.
  const float v = b.z[read];
  const float out = v - coeff * x;
  b.write(b.pos, flush_tiny(x + coeff * out));
  b.pos = ring_next(b.pos, b.z.size());
  return out;
}

std::uint64_t frames_of(float ms, float rate) noexcept {
  return sync::sat_cast<std::uint64_t>(std::floor(ms * rate / 1000.0f));
}

// More damping lowers the cutoff: 0 gives 11000 Hz and 0.4 gives 0.6 * 9500 + 1500 = 7200 Hz, a
// coefficient of about 0.61 at 48 kHz.
float damping_coefficient(float damping, float rate) noexcept {
  const float cutoff = (1.0f - damping) * 9500.0f + 1500.0f;
  return 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / rate);
}

}  // namespace

std::expected<ReverbLayout, dsp::StorageLayoutError> ReverbLayout::make(float sample_rate) {
  ReverbLayout l;
  l.rate = clamp_rate(sample_rate);
  const double r = l.rate;
  auto len = [r](double n) -> std::uint64_t {
    // Lengths are given in frames at 48 kHz; 4 becomes round(0.667) = 1 at 8 kHz. The minimum of 1
    // keeps a ring from being empty.
    const double v = std::round(n * r / 48000.0);
    return v < 1.0 ? 1 : sync::sat_cast<std::uint64_t>(v);
  };
  // The second term is 200 ms, the longest time apply_parameters accepts. At 48 kHz the sum is
  // 3072 + 9600 = 12672 frames.
  l.predelay = len(3072) + sync::sat_cast<std::uint64_t>(std::floor(std::trunc(r) / 5.0));
  l.diffusers = {len(147), len(112), len(384), len(282)};
  l.lines = {len(672), len(4453), len(1800), len(3720)};
  l.excursion = len(4);
  l.line_bases = {len(142), len(107), len(379), len(277)};
  for (std::size_t i = 0; i < 4; ++i) l.line_allpasses[i] = l.line_bases[i] + l.excursion + 1;
  l.output_a = len(677);
  l.output_b = len(913);
  const double scale = 48000.0 / r;
  // Radians per frame, scaled so the LFO speed in seconds stays the same: at 96 kHz 0.00053
  // becomes 0.000265.
  l.increments = {scale * 0.00053, scale * 0.00089, scale * 0.00101, scale * 0.00121};
  // Every length is at most a few hundred thousand frames at a clamped rate;
  // the byte total is checked anyway so a change of the table cannot wrap.
  std::uint64_t frames = l.predelay + 2 * l.output_a + 2 * l.output_b;
  for (std::size_t i = 0; i < 4; ++i) frames += l.diffusers[i] + l.lines[i] + l.line_allpasses[i];
  // Dividing the limit, not multiplying the frames, keeps this test from wrapping; 4 is the size
  // of a float in history_bytes.
  if (frames > std::numeric_limits<std::uint64_t>::max() / 4) return std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
  return l;
}

std::uint64_t ReverbLayout::history_bytes() const noexcept {
  std::uint64_t frames = predelay + 2 * output_a + 2 * output_b;
  for (std::size_t i = 0; i < 4; ++i) frames += diffusers[i] + lines[i] + line_allpasses[i];
  return frames * sizeof(float);
}

// The count must return to zero together with the samples, since write only adjusts it by the
// difference.
void ReverbBuffer::clear() noexcept {
  for (float& s : z) s = 0.0f;
  pos = 0;
  nonzero = 0;
}

ReverbState::ReverbState(const ReverbLayout& l)
    : predelay_buffer(l.predelay),
      diffusers{ReverbBuffer(l.diffusers[0]), ReverbBuffer(l.diffusers[1]), ReverbBuffer(l.diffusers[2]),
                ReverbBuffer(l.diffusers[3])},
      lines{ReverbBuffer(l.lines[0]), ReverbBuffer(l.lines[1]), ReverbBuffer(l.lines[2]), ReverbBuffer(l.lines[3])},
      line_allpasses{ReverbBuffer(l.line_allpasses[0]), ReverbBuffer(l.line_allpasses[1]),
                     ReverbBuffer(l.line_allpasses[2]), ReverbBuffer(l.line_allpasses[3])},
      line_bases(l.line_bases),
      outputs{ReverbBuffer(l.output_a), ReverbBuffer(l.output_a), ReverbBuffer(l.output_b),
              ReverbBuffer(l.output_b)},
      phase(kInitialPhase),
      excursion(l.excursion),
      increments(l.increments),
      rate(l.rate) {
  damping_coeff = damping_coefficient(0.4f, rate);
  dc_coeff = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 25.0f / rate);
  predelay_frames = frames_of(predelay_ms, rate);
}

// A non-finite argument leaves the earlier setting in place. The decay stops at 0.999 so that the
// feedback gain stays below one. Both derived values are formed again here because stretch reads
// them and not the settings.
void ReverbState::apply_parameters(double d, double damp, double m, double pre) noexcept {
  if (std::isfinite(d)) decay = static_cast<float>(std::fmin(0.999, std::fmax(0.0, d)));
  if (std::isfinite(damp)) damping = static_cast<float>(std::fmin(0.999, std::fmax(0.0, damp)));
  damping_coeff = damping_coefficient(damping, rate);
  if (std::isfinite(m)) mix = static_cast<float>(std::fmin(1.0, std::fmax(0.0, m)));
  if (std::isfinite(pre)) predelay_ms = static_cast<float>(std::fmin(200.0, std::fmax(0.0, pre)));
  predelay_frames = frames_of(predelay_ms, rate);
}

void ReverbState::process(float& left, float& right) noexcept { process(&left, &right, 1); }

void ReverbState::process(float* left, float* right, std::size_t count) noexcept {
  // A block of 70 frames runs as 32, 32 and 6; the cap keeps stretch within its fixed stack
  // arrays.
  for (std::size_t at = 0; at < count; at += kStretch) {
    stretch(left + at, right + at, count - at < kStretch ? count - at : kStretch);
  }
}

// Each stage over the whole stretch before the next: every buffer and state
// belongs to one stage and a stage reads only earlier stages' samples of the
// same frame, so this is the frame-by-frame order of operations per buffer,
// with the stages' iterations free to overlap.
void ReverbState::stretch(float* left, float* right, std::size_t count) noexcept {
  float s[kStretch];
  // 1. predelay
  ReverbBuffer& p = predelay_buffer;
  const std::uint64_t n = p.z.size();
  // A delay of n frames would land on the slot just written, so n - 1 is the longest possible.
  const std::uint64_t h = predelay_frames < n - 1 ? predelay_frames : n - 1;
  for (std::size_t t = 0; t < count; ++t) {
    // Written before it is read, so a predelay of zero returns the current frame.
    p.write(p.pos, (left[t] + right[t]) * 0.5f);
    s[t] = p.z[ring_back(p.pos, h, n)];
    p.pos = ring_next(p.pos, n);
  }
  // 2. diffusers
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t t = 0; t < count; ++t) s[t] = allpass(diffusers[i], diffusers[i].pos, kDiffusion[i], s[t]);
  }
  // 3. lines
  float wl[kStretch];
  float wr[kStretch];
  for (std::size_t t = 0; t < count; ++t) {
    const float d = s[t];
    std::array<float, 4> j{};
    for (std::size_t i = 0; i < 4; ++i) {
      ReverbBuffer& line = lines[i];
      const float x = line.z[line.pos];
      lowpass[i] = flush_tiny(lowpass[i] + (x - lowpass[i]) * damping_coeff);
      dc[i] = flush_tiny(dc[i] + (lowpass[i] - dc[i]) * dc_coeff);
      const float y = lowpass[i] - dc[i];
      const double phi = phase[i];
      phase[i] += increments[i];
      if (phase[i] > kTwoPi) phase[i] -= kTwoPi;
      std::uint64_t m = lfo_taps[i];
      // The initial slack of -1 forces an evaluation on the first frame. The negated comparison
      // also evaluates when either side is NaN.
      if (!(lfo_travel[i] <= lfo_slack[i])) {
        const float k = static_cast<float>(excursion);
        const float v = (static_cast<float>(std::sin(phi)) + 1.0f) * 0.5f * k;
        m = sync::sat_cast<std::uint64_t>(std::round(v));
        if (m > excursion) m = excursion;
        lfo_taps[i] = m;
        lfo_travel[i] = 0.0;
        // v moves by at most k/2 per radian; the margin covers every rounding
        // between the sine and v many times over.
        const double edge = std::fabs(static_cast<double>(v) - (std::floor(static_cast<double>(v)) + 0.5));
        // With k = 4 and v = 2 the nearest rounding edge is 0.5 away, giving (0.5 - 0.0005) / 2 =
        // 0.24975 radians, about 471 frames at 0.00053. Close to an edge the slack is negative and
        // the sine is taken on the next frame too.
        lfo_slack[i] = k > 0.0f ? (edge - kLfoMargin * (1.0 + static_cast<double>(k))) / (0.5 * static_cast<double>(k))
                                : std::numeric_limits<double>::infinity();
      }
      lfo_travel[i] += std::fabs(increments[i]);
      ReverbBuffer& ap = line_allpasses[i];
      const std::uint64_t len = ap.z.size();
      // b_i + m is at most b_i + K, below the length b_i + K + 1.
      j[i] = allpass(ap, ring_back(ap.pos, m + line_bases[i], len), 0.618f, y);
    }
    // 4. Householder feedback
    const float g = decay;
    const float h0 = 0.5f * j[0], h1 = 0.5f * j[1], h2 = 0.5f * j[2], h3 = 0.5f * j[3];
    const std::array<float, 4> feed{g * (-h0 + h1 + h2 + h3) + d, g * (h0 - h1 + h2 + h3),
                                    g * (h0 + h1 - h2 + h3) + d, g * (h0 + h1 + h2 - h3)};
    for (std::size_t i = 0; i < 4; ++i) {
      ReverbBuffer& line = lines[i];
      line.write(line.pos, flush_tiny(feed[i]));
      line.pos = ring_next(line.pos, line.z.size());
    }
    wl[t] = 0.7f * (j[0] + j[1]);
    wr[t] = 0.7f * (j[2] + j[3]);
  }
  // 5. output allpasses
  for (std::size_t t = 0; t < count; ++t) wl[t] = allpass(outputs[0], outputs[0].pos, 0.5f, wl[t]);
  for (std::size_t t = 0; t < count; ++t) wl[t] = allpass(outputs[2], outputs[2].pos, 0.5f, wl[t]);
  for (std::size_t t = 0; t < count; ++t) wr[t] = allpass(outputs[1], outputs[1].pos, 0.5f, wr[t]);
  for (std::size_t t = 0; t < count; ++t) wr[t] = allpass(outputs[3], outputs[3].pos, 0.5f, wr[t]);
  for (std::size_t t = 0; t < count; ++t) {
    // The earlier stages worked in s, wl and wr, so left and right still hold the dry input here.
    left[t] = wl[t] * mix + left[t] * (1.0f - mix);
    right[t] = wr[t] * mix + right[t] * (1.0f - mix);
  }
}

void ReverbState::reset() noexcept {
  predelay_buffer.clear();
  for (auto* group : {&diffusers, &lines, &line_allpasses, &outputs}) {
    for (ReverbBuffer& b : *group) b.clear();
  }
  lowpass = {};
  dc = {};
  phase = kInitialPhase;
  // Forces a fresh sine for the restarted phases; otherwise taps from before the reset could be
  // reused. The parameters are kept.
  lfo_slack = {-1.0, -1.0, -1.0, -1.0};
}

// The running counts spare a scan of the samples. The filter states are checked as well, because
// they can still hold a tail once the buffers are zero.
bool ReverbState::is_silent() const noexcept {
  if (predelay_buffer.nonzero != 0) return false;
  for (const auto* group : {&diffusers, &lines, &line_allpasses, &outputs}) {
    for (const ReverbBuffer& b : *group) {
      if (b.nonzero != 0) return false;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (lowpass[i] != 0.0f || dc[i] != 0.0f) return false;
  }
  return true;
}

}  // namespace corvina::fx
