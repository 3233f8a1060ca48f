#pragma once
// Windowed-sinc sample readers: the addressing of one band-limited stereo read
// (the 64-frame window around a position, clamped or periodic edges, and the
// kernel row for the position's fraction and the read step) for one position
// or a batch of four or eight. The arithmetic over the window belongs to the
// evaluators supplied with the kernel set.
// audio thread; no alloc, no lock (scratch windows live on the stack). The
// readers keep no state: any number of threads may read at once.
#include <cstdint>
#include <span>

namespace corvina::dsp {

inline constexpr std::size_t kSincTaps = 64;
inline constexpr std::size_t kSincRows = 513;
inline constexpr std::size_t kSincLevels = 32;
inline constexpr std::size_t kSincTableFloats = kSincLevels * kSincRows * kSincTaps;

enum class SincEdgeMode : std::uint8_t { Clamp = 0, Periodic = 1 };

struct SincStereo {
  float left = 0.0f;
  float right = 0.0f;
};

// What an evaluator receives per lane.
struct SincAddress {
  const float* row = nullptr;   // 64 taps of level t, row r
  double phase_fraction = 0.0;  // 0 <= f < 1
  double level_fraction = 0.0;  // 0 <= g <= 1
  std::uint32_t level = 0;
  std::uint32_t phase_row = 0;
};

struct SincLane {
  std::span<const float> channel0;
  std::span<const float> channel1;
  double position = 0.0;  // frames of this source
  double step = 1.0;      // source frames per output frame
};

// The evaluators and the optional eight-lane address hook get `context` back.
using SincEvaluate1 = SincStereo (*)(const void* context, const SincAddress& address, const float* window0,
                                     const float* window1);
using SincEvaluate4 = void (*)(const void* context, const SincAddress* addresses, const float* const* windows0,
                               const float* const* windows1, SincStereo* out);
using SincEvaluate8 = SincEvaluate4;
// Fills eight addresses and window starts and answers true, or answers false.
using SincAddressHook8 = bool (*)(const void* context, std::span<const float> table, const SincLane* lanes,
                                  SincAddress* addresses, std::int64_t* window_starts);

struct SincKernelSet {
  std::span<const float> table;  // kSincTableFloats: level t, row r at (t * 513 + r) * 64
  SincEvaluate1 evaluate_one = nullptr;
  SincEvaluate4 evaluate_x4 = nullptr;
  SincEvaluate8 evaluate_x8 = nullptr;
  SincAddressHook8 address_hook_x8 = nullptr;
  const void* context = nullptr;
};

struct SincPlacement {
  SincAddress address;
  std::int64_t window_start = 0;  // n - 31 for the integer part n
};

struct SampleSincReader {
  // A position of magnitude 2^63 or more brought where it reads the edge
  // (clamp) or into the source (periodic); others are left as they are.
  static double sanitise(double position, std::size_t length, SincEdgeMode mode) noexcept;
  static SincPlacement address(std::span<const float> table, double position, double step) noexcept;

  static SincStereo read_one(const SincKernelSet& kernels, std::span<const float> channel0,
                             std::span<const float> channel1, SincEdgeMode mode, double position, double step) noexcept;
  static void read_x4(SincStereo* out, const SincKernelSet& kernels, const SincLane* lanes, SincEdgeMode mode) noexcept;
  static void read_x8(SincStereo* out, const SincKernelSet& kernels, const SincLane* lanes, SincEdgeMode mode) noexcept;
};

}  // namespace corvina::dsp
