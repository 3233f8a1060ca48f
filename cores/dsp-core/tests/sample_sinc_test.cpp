/*
 * Checks how SampleSincReader turns a position and a step into a table row, a level, two fractions
 * and a 64-frame window for each channel. The fixture supplies a made-up table and simple
 * evaluators in place of real filtering. The single evaluator copies its arguments into seen
 * through the context pointer, and tests compare that with expected frames. The batch evaluators
 * record nothing, so batches are judged by whether their results equal those of read_one. Since
 * seen holds just the latest single read, it must be inspected before the next one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/sample_sinc/reader.hpp"

namespace corvina::dsp {
namespace {

// What the test evaluators saw: the last address and windows of lane 0.
struct Seen {
  SincAddress address;
  // Copies, because the window pointers need not stay valid after the evaluator returns.
  std::array<float, kSincTaps> window0{}, window1{};
  // Kept for comparing addresses only: it tells whether the window was read in place from the
  // source.
  const float* pointer0 = nullptr;
};

// A deterministic stand-in for the prepared reads' arithmetic: the row's taps
// against the window, mixed with both fractions, in float.
SincStereo weigh(const SincAddress& a, const float* w0, const float* w1) {
  // The factor 3 makes swapped fractions visible: 0.5 and 0 start the sum at 0.5, but 0 and 0.5
  // start it at 1.5. Halving the sum at each tap makes the result depend on tap order as well.
  float l = static_cast<float>(a.phase_fraction) + 3.0f * static_cast<float>(a.level_fraction);
  float r = l;
  for (std::size_t j = 0; j < kSincTaps; ++j) {
    l = l * 0.5f + a.row[j] * w0[j];
    r = r * 0.5f + a.row[j] * w1[j];
  }
  return {l, r};
}

SincStereo evaluate_one(const void* context, const SincAddress& a, const float* w0, const float* w1) {
  // The object behind the context is the fixture's non-const seen, which is why writing after the
  // const_cast is allowed.
  auto* seen = static_cast<Seen*>(const_cast<void*>(context));
  seen->address = a;
  std::copy(w0, w0 + kSincTaps, seen->window0.begin());
  std::copy(w1, w1 + kSincTaps, seen->window1.begin());
  seen->pointer0 = w0;
  return weigh(a, w0, w1);
}

// Does lane by lane what the single evaluator returns, in the same float operations, so equal
// addresses and windows give equal bits.
template <int N>
void evaluate_n(const void*, const SincAddress* a, const float* const* w0, const float* const* w1, SincStereo* out) {
  for (int i = 0; i < N; ++i) out[i] = weigh(a[i], w0[i], w1[i]);
}

class SincReader : public ::testing::Test {
 protected:
  SincReader() : table(kSincTableFloats) {
    // Scatters values from 0 to 0.999 over the table, for example 0.761 at index 1 and 0.522 at
    // index 2, so that a wrong neighbouring row changes the result.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
    // The set refers to the storage of table and to seen, so table must not be resized afterwards.
    // The null entry is the eight-lane address hook, which one test fills in.
    kernels = {table, evaluate_one, evaluate_n<4>, evaluate_n<8>, nullptr, &seen};
  }
  // A frame's value is its index plus the offset, so the contents of a window reveal which frames
  // were fetched and from which channel.
  static std::vector<float> ramp(std::size_t n, float offset) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = offset + static_cast<float>(i);
    return v;
  }
  std::vector<float> table;
  SincKernelSet kernels;
  Seen seen;
};

TEST_F(SincReader, WindowsAndRows) {
  // The row is the whole part of the position's fraction times 512: 0.25 gives 128, and 1.5 / 512
  // gives row 1 with 0.5 left over. The levels in these cases follow (step - 1) * 32, so 1.25
  // gives 8 and 1.5 gives 16. Steps below 1 stay at level 0, and step 3 stops at level 31 with
  // fraction 1.
  const struct {
    const char* name;
    SincEdgeMode mode;
    std::size_t length;
    double position, step;
    std::vector<int> frames;  // source frame of each window frame
    // Left empty where the loop below can work the frames out. The cases at 1e300 list them, since
    // such a position does not fit in a long.
    std::uint32_t row, level;
    double phase_fraction, level_fraction;
  } cases[] = {
      {"clamp before the start", SincEdgeMode::Clamp, 100, 10.25, 1.0, {}, 128, 0, 0.0, 0.0},
      {"periodic wraps the start", SincEdgeMode::Periodic, 40, 5.0, 1.0, {}, 0, 0, 0.0, 0.0},
      {"periodic shorter than a window", SincEdgeMode::Periodic, 10, 31.0, 1.0, {}, 0, 0, 0.0, 0.0},
      {"clamp far beyond the end", SincEdgeMode::Clamp, 100, 1e300, 1.0, std::vector<int>(64, 99), 0, 0, 0.0, 0.0},
      {"clamp far before the start", SincEdgeMode::Clamp, 100, -1e300, 1.0, std::vector<int>(64, 0), 0, 0, 0.0, 0.0},
      {"in place, step 1.5", SincEdgeMode::Clamp, 200, 100.75, 1.5, {}, 384, 16, 0.0, 0.0},
      {"step 3", SincEdgeMode::Clamp, 200, 100.5, 3.0, {}, 256, 31, 0.0, 1.0},
      {"step below 1", SincEdgeMode::Clamp, 200, 100.0, 0.25, {}, 0, 0, 0.0, 0.0},
      {"step 1.25, phase row fraction", SincEdgeMode::Clamp, 200, 100.0 + 1.5 / 512.0, 1.25, {}, 1, 8, 0.5, 0.0},
      {"last phase row", SincEdgeMode::Clamp, 200, 100.0 + 511.75 / 512.0, 1.0, {}, 511, 0, 0.75, 0.0},
  };
  // Taken by value because the loop fills in the frames.
  for (auto c : cases) {
    if (c.frames.empty()) {
      const auto n = static_cast<long>(std::floor(c.position));
      for (long i = 0; i < 64; ++i) {
        // The window begins 31 frames before the whole part of the position, which puts that frame
        // at index 31.
        long at = n - 31 + i;
        const auto len = static_cast<long>(c.length);
        // The remainder of a negative number is negative in C++, so the length is added and the
        // remainder taken again: -26 with length 40 gives -26, then 14.
        at = c.mode == SincEdgeMode::Clamp ? std::clamp(at, 0L, len - 1) : ((at % len) + len) % len;
        c.frames.push_back(static_cast<int>(at));
      }
    }
    const auto left = ramp(c.length, 0.0f);
    const auto right = ramp(c.length, 1000.0f);
    const SincStereo got = SampleSincReader::read_one(kernels, left, right, c.mode, c.position, c.step);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(seen.window0[i], static_cast<float>(c.frames[i])) << c.name << " frame " << i;
      EXPECT_EQ(seen.window1[i], 1000.0f + static_cast<float>(c.frames[i])) << c.name << " frame " << i;
    }
    EXPECT_EQ(seen.address.phase_row, c.row) << c.name;
    EXPECT_EQ(seen.address.level, c.level) << c.name;
    // A level has 513 rows of 64 taps. Level 16 and row 384 give (16 * 513 + 384) * 64 = 549888
    // floats from the start.
    EXPECT_EQ(seen.address.row, table.data() + (c.level * 513 + c.row) * 64) << c.name;
    EXPECT_EQ(seen.address.phase_fraction, c.phase_fraction) << c.name;
    EXPECT_EQ(seen.address.level_fraction, c.level_fraction) << c.name;
    EXPECT_EQ(got.left, weigh(seen.address, seen.window0.data(), seen.window1.data()).left) << c.name;
  }
}

TEST_F(SincReader, SpelledOutWindows) {
  // Clamp, length 100, position 10.25: frame 0 twenty-one times, then 0..42.
  const auto source = ramp(100, 0.0f);
  SampleSincReader::read_one(kernels, source, source, SincEdgeMode::Clamp, 10.25, 1.0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(seen.window0[i], i < 21 ? 0.0f : static_cast<float>(i - 21)) << i;
  // Periodic, length 40, position 5: frames 14..39, then 0..37.
  const auto forty = ramp(40, 0.0f);
  SampleSincReader::read_one(kernels, forty, forty, SincEdgeMode::Periodic, 5.0, 1.0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(seen.window0[i], static_cast<float>(i < 26 ? 14 + i : i - 26)) << i;
  // Periodic, length 10, from frame 0: 0..9 six times, then 0..3.
  const auto ten = ramp(10, 0.0f);
  SampleSincReader::read_one(kernels, ten, ten, SincEdgeMode::Periodic, 31.0, 1.0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(seen.window0[i], static_cast<float>(i % 10)) << i;
  // Periodic 1e300 reads at fmod(1e300, 40).
  SampleSincReader::read_one(kernels, forty, forty, SincEdgeMode::Periodic, 1e300, 1.0);
  // Doubles of this size are whole numbers and fmod is exact, so p is whole, and the expected row
  // and fraction both come out as 0.
  const double p = std::fmod(1e300, 40.0);
  const double x = (p - std::trunc(p)) * 512.0;
  EXPECT_EQ(seen.window0[31], static_cast<float>(std::trunc(p)));
  EXPECT_EQ(seen.address.phase_row, static_cast<std::uint32_t>(x));
  EXPECT_EQ(seen.address.phase_fraction, x - std::trunc(x));
}

TEST_F(SincReader, WindowsInsideTheSourceAreReadInPlaceWithoutAllocation) {
  const auto source = ramp(300, 0.0f);
  corvina::testing::AudioPathCounter counter;
  // The lowest position whose window needs no edge handling: 31 - 31 = 0.
  SampleSincReader::read_one(kernels, source, source, SincEdgeMode::Clamp, 31.0, 1.0);
  const float* first = seen.pointer0;
  // The highest such position for 300 frames: 267 - 31 = 236, and the window ends at frame 299.
  // Periodic mode must also read in place here.
  SampleSincReader::read_one(kernels, source, source, SincEdgeMode::Periodic, 299.0 - 32.0, 1.0);
  const float* last = seen.pointer0;
  SincLane lanes[8];
  for (auto& lane : lanes) lane = {source, source, 150.0, 1.0};
  SincStereo out[8];
  SampleSincReader::read_x8(out, kernels, lanes, SincEdgeMode::Clamp);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(first, source.data());
  EXPECT_EQ(last, source.data() + 236);
}

// Batches of lanes with their own sources, positions near and far from the
// ends, huge positions and steps: every lane of x4 and x8 equals read_one.
TEST_F(SincReader, BatchesEqualSingleReadsBitwise) {
  std::mt19937_64 rng(104);
  std::vector<std::vector<float>> sources;
  // Lengths around the window size matter: below 64 no window fits, 64 has one start that fits and
  // 65 has two.
  for (std::size_t length : {1u, 7u, 63u, 64u, 65u, 200u, 1000u}) {
    std::vector<float> v(length);
    for (auto& f : v) f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    sources.push_back(v);
  }
  auto random_lane = [&] {
    const auto& src = sources[rng() % sources.size()];
    const double len = static_cast<double>(src.size());
    double position = std::uniform_real_distribution<double>(-80.0, len + 80.0)(rng);
    // About one position in sixteen has a magnitude from 2^63 to 2^962, beyond the range of a
    // 64-bit integer.
    if (rng() % 16 == 0) position = (rng() & 1 ? 1.0 : -1.0) * std::ldexp(1.0, 63 + static_cast<int>(rng() % 900));
    const double step = std::uniform_real_distribution<double>(0.0, 3.0)(rng);
    // The lane refers to the samples in sources, which must stay unchanged while lanes are in use.
    return SincLane{src, src, position, step};
  };
  for (int round = 0; round < 2000; ++round) {
    const SincEdgeMode mode = (round & 1) ? SincEdgeMode::Periodic : SincEdgeMode::Clamp;
    SincLane lanes[8];
    for (auto& lane : lanes) lane = random_lane();
    SincStereo four[4], eight[8];
    SampleSincReader::read_x4(four, kernels, lanes, mode);
    SampleSincReader::read_x8(eight, kernels, lanes, mode);
    for (int i = 0; i < 8; ++i) {
      const SincStereo one = SampleSincReader::read_one(kernels, lanes[i].channel0, lanes[i].channel1, mode,
                                                        lanes[i].position, lanes[i].step);
      // Comparing bytes also tells 0.0 from -0.0, which == does not.
      ASSERT_EQ(std::memcmp(&one, &eight[i], sizeof one), 0) << "x8 lane " << i << " round " << round;
      if (i < 4) {
        ASSERT_EQ(std::memcmp(&one, &four[i], sizeof one), 0) << "x4 lane " << i << " round " << round;
      }
    }
  }
}

TEST_F(SincReader, EightLaneHookIsUsedWhenItAnswersYes) {
  // Static, because functions of a local struct cannot use the automatic variables of the
  // enclosing test.
  static int calls = 0;
  struct Hook {
    static bool yes(const void*, std::span<const float> t, const SincLane*, SincAddress* a, std::int64_t* starts) {
      ++calls;
      for (int i = 0; i < 8; ++i) {
        a[i] = {t.data(), 0.25, 0.0, 0, 0};
        // Distinct starts show that each lane gets its own window, and not the one its position of
        // 100 would give.
        starts[i] = i;  // frame i of the source
      }
      return true;
    }
    static bool no(const void*, std::span<const float>, const SincLane*, SincAddress*, std::int64_t*) {
      ++calls;
      return false;
    }
  };
  const auto source = ramp(200, 0.0f);
  SincLane lanes[8];
  for (auto& lane : lanes) lane = {source, source, 100.0, 1.0};
  SincStereo hooked[8], plain[8];
  kernels.address_hook_x8 = Hook::yes;
  SampleSincReader::read_x8(hooked, kernels, lanes, SincEdgeMode::Clamp);
  const SincAddress given{table.data(), 0.25, 0.0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hooked[i].left, weigh(given, source.data() + i, source.data() + i).left) << i;
  kernels.address_hook_x8 = Hook::no;
  // After a refusal the reader must work out the addresses itself, so the result equals a normal
  // single read. The hook is still asked, which brings calls to 2.
  SampleSincReader::read_x8(plain, kernels, lanes, SincEdgeMode::Clamp);
  const SincStereo one = SampleSincReader::read_one(kernels, source, source, SincEdgeMode::Clamp, 100.0, 1.0);
  EXPECT_EQ(plain[0].left, one.left);
  EXPECT_EQ(calls, 2);
}

TEST_F(SincReader, BrokenSourcesAreFatal) {
  const std::vector<float> empty, three(3, 0.0f), four(4, 0.0f);
  EXPECT_DEATH(SampleSincReader::read_one(kernels, empty, empty, SincEdgeMode::Clamp, 0.0, 1.0), "without frames");
  // Neither channel is empty here, so it is the difference between 3 and 4 frames that must be
  // reported.
  EXPECT_DEATH(SampleSincReader::read_one(kernels, three, four, SincEdgeMode::Periodic, 0.0, 1.0), "unequal length");
}

}  // namespace
}  // namespace corvina::dsp
