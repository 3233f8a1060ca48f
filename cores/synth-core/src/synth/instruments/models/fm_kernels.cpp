/*
 * Computes phase-modulated sine operators in vector lanes of two, four or eight doubles. One macro
 * walks a single operator's frames, another steps up to sixteen self-modulating chains side by
 * side, and each is expanded once per width. Both take their constants and sine from shared
 * macros, so the vector arithmetic is written in one place. The two functions at the end pick an
 * expansion by KernelPath and pass their arguments on. State between calls lives in the caller's
 * lane histories, so consecutive spans of one voice must run in order.
 */
#include "synth/instruments/models/fm_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <numbers>

#include "synth/instruments/models/fast_sine.hpp"

namespace corvina::synth {

namespace {

// Turns to radians. The scalar tail and the vector constants both use this value, so a frame's
// angle is formed from the same factor whether it falls in a full block or in the remainder.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

inline float scalar_frame(double phase, float modulation, float level, float amplitude) noexcept {
  // The angle is summed in double, then the sine is narrowed to float before the two gains are
  // applied, level first. The vector loops round at the same points and in the same order;
  // changing it here alone would make the tail differ from the blocks.
  return static_cast<float>(fast_sine::sin(kTwoPi * phase + static_cast<double>(modulation))) * level * amplitude;
}

// Frames per pass of the feedback lanes: their inputs are laid out lane by
// lane for this many frames at a time, on the stack.
constexpr std::size_t kFeedbackStretch = 64;

// fast_sine::sin lane by lane: branches become selects, the operations and
// their order stay as they are. Declares R, the sine of the F64 value X.
#define CORVINA_FM_SINE(R, X)                                                         \
  const F64 R##_t0 = (X) * inv_two_pi;                                                \
  const I64 R##_usable = (R##_t0 > -huge) & (R##_t0 < huge);                          \
  F64 R##_t = R##_t0 - ((R##_t0 + round) - round);                                    \
  R##_t = (R##_t > 0.25) ? 0.5 - R##_t : R##_t;                                       \
  R##_t = (R##_t < -0.25) ? -0.5 - R##_t : R##_t;                                     \
  const F64 R##_y = R##_t * two_pi;                                                   \
  const F64 R##_y2 = R##_y * R##_y; /* fast_sine::detail::odd_series, written out */  \
  F64 R##_q = R##_y2 * (-1.0 / 1307674368000.0) + (1.0 / 6227020800.0);              \
  R##_q = R##_q * R##_y2 + (-1.0 / 39916800.0);                                       \
  R##_q = R##_q * R##_y2 + (1.0 / 362880.0);                                          \
  R##_q = R##_q * R##_y2 + (-1.0 / 5040.0);                                           \
  R##_q = R##_q * R##_y2 + (1.0 / 120.0);                                             \
  R##_q = R##_q * R##_y2 + (-1.0 / 6.0);                                              \
  const F64 R##_s = R##_y + R##_y * R##_y2 * R##_q;                                   \
  const F64 R = R##_usable ? R##_s : ((R##_t0 != R##_t0) ? R##_t0 : zero);

// Constants the sine macro expects in scope, spread to all lanes by adding a scalar to a zero
// vector. round is 1.5 · 2^52, where doubles are spaced 1 apart, so adding and subtracting it
// leaves the nearest integer; reassociating that pair would cancel it. For 0.7 turns the integer
// is 1, the remainder -0.3 folds to -0.2, and both angles have sine -0.951. huge keeps the sum
// within the range of that spacing: at or beyond ±1e15 turns the result is zero, while NaN passes
// through.
#define CORVINA_FM_CONSTANTS                                       \
  const F64 zero = F64{};                                          \
  const F64 inv_two_pi = zero + 0.15915494309189533577;            \
  const F64 two_pi = zero + kTwoPi;                                \
  const F64 round = zero + 6755399441055744.0, huge = zero + 1e15;

// Defines one width's vector types and its operator loop. The types sit outside the function
// because the feedback kernel of the same width borrows them; the 64-bit integers hold comparison
// masks. Loads and stores go through memcpy, so the arrays need no vector alignment. With n = 11
// and WIDTH 4, blocks start at 0 and 4, and frames 8 to 10 take the scalar tail. A block reads its
// inputs before it writes, so out may be exactly the modulation or level array, but an overlap
// shifted by a few frames would make results depend on the width.
#define CORVINA_FM_LANES(NAME, TARGET, WIDTH)                                                                   \
  typedef double NAME##_f64 __attribute__((vector_size(8 * WIDTH)));                                           \
  typedef float NAME##_f32 __attribute__((vector_size(4 * WIDTH)));                                            \
  typedef long long NAME##_i64 __attribute__((vector_size(8 * WIDTH)));                                        \
  TARGET void NAME(const double* phase, const float* modulation, const float* level, float amplitude,          \
                   float* out, std::size_t n) noexcept {                                                       \
    using F64 = NAME##_f64;                                                                                    \
    using F32 = NAME##_f32;                                                                                    \
    using I64 = NAME##_i64;                                                                                    \
    CORVINA_FM_CONSTANTS                                                                                       \
    std::size_t i = 0;                                                                                         \
    for (; i + WIDTH <= n; i += WIDTH) {                                                                       \
      F64 p;                                                                                                   \
      F32 mf, lf;                                                                                              \
      std::memcpy(&p, phase + i, sizeof p);                                                                    \
      std::memcpy(&mf, modulation + i, sizeof mf);                                                             \
      std::memcpy(&lf, level + i, sizeof lf);                                                                  \
      const F64 x = two_pi * p + __builtin_convertvector(mf, F64);                                             \
      CORVINA_FM_SINE(r, x)                                                                                    \
      const F32 o = __builtin_convertvector(r, F32) * lf * amplitude;                                          \
      std::memcpy(out + i, &o, sizeof o);                                                                      \
    }                                                                                                          \
    for (; i < n; ++i) out[i] = scalar_frame(phase[i], modulation[i], level[i], amplitude);                   \
  }

// The lanes' inputs are copied into frame-major stretches (a lane past its
// own n reads zeros, and its results are dropped), then every group of WIDTH
// lanes steps its chain one frame; the groups' chains are independent, so
// they overlap in time.
#define CORVINA_FM_FEEDBACK(NAME, TARGET, WIDTH, TYPES)                                                         \
  TARGET void NAME(FmFeedbackLane* lanes, std::size_t count) noexcept {                                        \
    using F64 = TYPES##_f64;                                                                                   \
    using F32 = TYPES##_f32;                                                                                   \
    using I64 = TYPES##_i64;                                                                                   \
    constexpr std::size_t kGroups = kFmFeedbackLanes / WIDTH;                                                  \
    CORVINA_FM_CONSTANTS                                                                                       \
    F32 h0[kGroups], h1[kGroups], feedback[kGroups], amplitude[kGroups];                                       \
    std::size_t frames = 0;                                                                                    \
    for (std::size_t g = 0; g < kGroups; ++g) {                                                                \
      for (std::size_t w = 0; w < WIDTH; ++w) {                                                                \
        const std::size_t v = g * WIDTH + w;                                                                   \
        const bool on = v < count;                                                                             \
        h0[g][w] = on ? lanes[v].history0 : 0.0f;                                                              \
        h1[g][w] = on ? lanes[v].history1 : 0.0f;                                                              \
        feedback[g][w] = on ? lanes[v].feedback : 0.0f;                                                        \
        amplitude[g][w] = on ? lanes[v].amplitude : 0.0f;                                                      \
        if (on) frames = std::max(frames, lanes[v].n);                                                         \
      }                                                                                                        \
    }                                                                                                          \
    alignas(32) double phase[kFeedbackStretch][kFmFeedbackLanes];                                              \
    alignas(32) float level[kFeedbackStretch][kFmFeedbackLanes];                                               \
    alignas(32) float out[kFeedbackStretch][kFmFeedbackLanes];                                                 \
    for (std::size_t start = 0; start < frames; start += kFeedbackStretch) {                                   \
      const std::size_t len = std::min(kFeedbackStretch, frames - start);                                      \
      for (std::size_t v = 0; v < kFmFeedbackLanes; ++v) {                                                     \
        const std::size_t have = v < count && lanes[v].n > start ? std::min(lanes[v].n - start, len) : 0;      \
        std::size_t i = 0;                                                                                     \
        for (; i < have; ++i) {                                                                                \
          phase[i][v] = lanes[v].phase[start + i];                                                             \
          level[i][v] = lanes[v].level[start + i];                                                             \
        }                                                                                                      \
        for (; i < len; ++i) {                                                                                 \
          phase[i][v] = 0.0;                                                                                   \
          level[i][v] = 0.0f;                                                                                  \
        }                                                                                                      \
      }                                                                                                        \
      for (std::size_t i = 0; i < len; ++i) {                                                                  \
        _Pragma("GCC unroll 8") for (std::size_t g = 0; g < kGroups; ++g) {                                    \
          F64 p;                                                                                               \
          F32 lf;                                                                                              \
          std::memcpy(&p, &phase[i][g * WIDTH], sizeof p);                                                     \
          std::memcpy(&lf, &level[i][g * WIDTH], sizeof lf);                                                   \
          const F32 m = feedback[g] * (h0[g] + h1[g]);                                                         \
          const F64 x = two_pi * p + __builtin_convertvector(m, F64);                                          \
          CORVINA_FM_SINE(r, x)                                                                                \
          const F32 o = __builtin_convertvector(r, F32) * lf * amplitude[g];                                   \
          std::memcpy(&out[i][g * WIDTH], &o, sizeof o);                                                       \
          h1[g] = h0[g];                                                                                       \
          h0[g] = o;                                                                                           \
        }                                                                                                      \
      }                                                                                                        \
      for (std::size_t v = 0; v < count; ++v) {                                                                \
        const std::size_t have = lanes[v].n > start ? std::min(lanes[v].n - start, len) : 0;                  \
        for (std::size_t i = 0; i < have; ++i) lanes[v].out[start + i] = out[i][v];                            \
      }                                                                                                        \
    }                                                                                                          \
    /* Where each lane's own chain ended: its last two outputs. */                                             \
    for (std::size_t v = 0; v < count; ++v) {                                                                  \
      FmFeedbackLane& lane = lanes[v];                                                                         \
      if (lane.n >= 2) {                                                                                       \
        lane.history0 = lane.out[lane.n - 1];                                                                  \
        lane.history1 = lane.out[lane.n - 2];                                                                  \
      } else if (lane.n == 1) {                                                                                \
        lane.history1 = lane.history0;                                                                         \
        lane.history0 = lane.out[0];                                                                           \
      }                                                                                                        \
    }                                                                                                          \
  }

// Each LANES expansion must precede the FEEDBACK expansion that names it, since that one uses its
// vector types. An empty target builds for the baseline instruction set; the others enable wider
// instructions for that function alone, so the rest of the file still runs on older processors.
// Widths 2, 4 and 8 split the sixteen feedback lanes into 8, 4 and 2 groups. A new width must
// divide sixteen evenly, or the integer division would leave lanes out.
CORVINA_FM_LANES(fm_frames_sse2, , 2)
CORVINA_FM_LANES(fm_frames_avx2, __attribute__((target("avx2"))), 4)
CORVINA_FM_FEEDBACK(fm_feedback_sse2, , 2, fm_frames_sse2)
CORVINA_FM_FEEDBACK(fm_feedback_avx2, __attribute__((target("avx2"))), 4, fm_frames_avx2)
CORVINA_FM_LANES(fm_frames_avx512, __attribute__((target("avx512f"))), 8)
CORVINA_FM_FEEDBACK(fm_feedback_avx512, __attribute__((target("avx512f"))), 8, fm_frames_avx512)
#undef CORVINA_FM_FEEDBACK
#undef CORVINA_FM_LANES
#undef CORVINA_FM_CONSTANTS
#undef CORVINA_FM_SINE

}  // namespace

// Overwrites out rather than adding to it, and leaves it untouched when n is 0. The processor is
// not checked here: the caller must pass a path whose instructions it supports, or the call can
// stop on an illegal instruction.
void fm_operator_frames(KernelPath path, const double* phase, const float* modulation, const float* level,
                        float amplitude, float* out, std::size_t n) noexcept {
  if (path == KernelPath::Avx512) return fm_frames_avx512(phase, modulation, level, amplitude, out, n);
  if (path == KernelPath::Avx2) return fm_frames_avx2(phase, modulation, level, amplitude, out, n);
  // Any path other than the two wider ones lands here, so a new KernelPath value without a branch
  // of its own still gets a working kernel.
  fm_frames_sse2(phase, modulation, level, amplitude, out, n);
}

// Advances all lanes together for as many frames as the longest needs. With n = 100 and n = 30
// there are stretches of 64 and 36 frames; the shorter lane gets zero inputs from frame 30 on, and
// those results are not copied out. Its history is then read back from its own out[29] and
// out[28], which is why lanes must not share output memory. With n = 1 the old history0 moves to
// history1, and with n = 0 both stay as they were and no pointer is read.
void fm_feedback_frames(KernelPath path, FmFeedbackLane* lanes, std::size_t count) noexcept {
  // The stack arrays have sixteen columns, and the copy-out loop indexes them by lane up to count,
  // so a larger count would read past a row. Given 20 lanes, the last four are neither rendered
  // nor advanced.
  count = std::min(count, kFmFeedbackLanes);
  if (path == KernelPath::Avx512) return fm_feedback_avx512(lanes, count);
  if (path == KernelPath::Avx2) return fm_feedback_avx2(lanes, count);
  // As on the wider paths, all sixteen lanes are stepped even when count is 1, so the arithmetic
  // cost follows the longest n and not the number of voices. Filling more lanes per call is what
  // makes it pay.
  fm_feedback_sse2(lanes, count);
}

}  // namespace corvina::synth
