/*
 * Checks the path from a stereo feed to the device's buffer: splitting into chunks, playback
 * estimates, channel layout and sample conversion. A Fixture builds a CallbackState around a
 * RecordingFeed, which renders constant values and notes how it was called. Most tests call
 * render_callback or the conversion helpers directly; the last goes through OutputDataCallback,
 * which takes the state from a shared handoff. Two tests also count forbidden work on the audio
 * path, so what they need is allocated beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio_output/callback.hpp"
#include "corvina_testing/audio_path_counter.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

// Renders a ramp and records each call's frame count and estimate.
class RecordingFeed final : public CallbackFeed {
 public:
  // Not owned: the feed moves away with the state, while the vectors stay in the Fixture where the
  // test can read them. They must outlive the last render.
  std::vector<std::size_t>* calls;
  std::vector<std::optional<std::chrono::nanoseconds>>* estimates;
  float left_value = 0.25f, right_value = -0.5f;
  std::optional<std::chrono::nanoseconds> pending;
  RecordingFeed(std::vector<std::size_t>* c, std::vector<std::optional<std::chrono::nanoseconds>>* e) : calls(c), estimates(e) {}
  void render_entry(std::span<float> left, std::span<float> right) override {
    calls->push_back(left.size());
    // Pairs the chunk with the estimate set last, so the two lists match only if the estimate is
    // set before the chunk is rendered.
    estimates->push_back(pending);
    for (auto& v : left) v = left_value;
    for (auto& v : right) v = right_value;
  }
  void set_playback_estimate(std::optional<std::chrono::nanoseconds> estimate) override { pending = estimate; }
};

struct Fixture {
  std::vector<std::size_t> calls;
  std::vector<std::optional<std::chrono::nanoseconds>> estimates;
  CallbackState state;
  RecordingFeed* feed = nullptr;
  Fixture(std::uint64_t channels, std::uint64_t chunk) {
    calls.reserve(64);  // the recorder must not allocate on the audio path
    estimates.reserve(64);
    auto f = std::make_unique<RecordingFeed>(&calls, &estimates);
    feed = f.get();
    state.feed = std::move(f);
    state.channels = channels;
    state.chunk_frames = chunk;
    // Room for one chunk per side, so a render call can never be given more than chunk_frames.
    state.left.assign(chunk, 0.0f);
    state.right.assign(chunk, 0.0f);
  }
};

}  // namespace

// 2000 samples in stereo are 1000 frames: three chunks of 256 and a rest of 232.
TEST(RenderCallback, SplitsTheDeviceBufferIntoChunks) {
  Fixture f(2, 256);
  std::vector<float> buffer(2000);
  const auto e = 1'000'000'000ns;
  corvina::testing::AudioPathCounter counter;
  render_callback<SampleFormat::F32>(buffer, f.state, e, 48000);
  // Read before the next check, which builds a vector and so allocates.
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(f.calls, (std::vector<std::size_t>{256, 256, 256, 232}));
  ASSERT_EQ(f.estimates.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    // Chunk k is heard k * 256 frames after the first. The offset is rounded from the start of the
    // buffer, not summed from rounded steps: chunk 2 is at 10666667 ns, while twice the rounded
    // 5333333 would be one short.
    auto expected = e + std::chrono::nanoseconds(static_cast<std::int64_t>(std::round(k * 256.0 / 48000.0 * 1e9)));
    EXPECT_EQ(f.estimates[k], expected) << k;
  }
  EXPECT_EQ(buffer[0], 0.25f);
  EXPECT_EQ(buffer[1], -0.5f);
}

TEST(RenderCallback, ShortBuffersAndOddSampleCounts) {
  {
    Fixture f(2, 256);
    std::vector<float> buffer(200);
    render_callback<SampleFormat::F32>(buffer, f.state, std::nullopt, 48000);
    // 200 samples are 100 frames, less than a chunk, so one shorter call is made and the missing
    // estimate is passed on as missing.
    EXPECT_EQ(f.calls, (std::vector<std::size_t>{100}));
    EXPECT_EQ(f.estimates[0], std::nullopt);
  }
  {
    Fixture f(2, 2000);
    std::vector<std::uint8_t> buffer(2001, 7);
    render_callback<SampleFormat::U8>(buffer, f.state, std::nullopt, 48000);
    EXPECT_EQ(f.calls, (std::vector<std::size_t>{1000}));
    // 2001 samples hold 1000 stereo frames and one sample over. That last one must become silence,
    // 128 in U8, and not keep the 7 it held.
    EXPECT_EQ(buffer.back(), 128);
  }
  {
    Fixture f(2, 256);
    std::vector<std::int16_t> buffer(1, 99);
    render_callback<SampleFormat::I16>(buffer, f.state, std::nullopt, 48000);
    // One sample is not a whole stereo frame: the feed is not asked, yet the buffer is still
    // silenced.
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(buffer[0], 0);
  }
}

TEST(RenderCallback, ChannelLayouts) {
  {
    Fixture f(1, 64);
    std::vector<float> buffer(64);
    render_callback<SampleFormat::F32>(buffer, f.state, std::nullopt, 48000);
    // Mono gets the mean of both sides, here -0.125.
    for (float v : buffer) EXPECT_EQ(v, (0.25f - 0.5f) * 0.5f);
  }
  {
    Fixture f(6, 64);
    std::vector<std::uint16_t> buffer(6 * 10);
    render_callback<SampleFormat::U16>(buffer, f.state, std::nullopt, 48000);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(buffer[i * 6 + 0], convert_sample<SampleFormat::U16>(0.25f));
      EXPECT_EQ(buffer[i * 6 + 1], convert_sample<SampleFormat::U16>(-0.5f));
      // Channels beyond the first two carry silence, which for an unsigned format is the midpoint
      // and not zero.
      for (int j = 2; j < 6; ++j) EXPECT_EQ(buffer[i * 6 + j], 32768);
    }
  }
}

// Covers the mono mean, silence beyond the second channel, NaN turned into 0 even when mixed with
// a valid side, and clamping to the range from -1 to 1.
TEST(OutputChannels, SamplesForEachDeviceLayout) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t channel, channels;
    float left, right, expected;
  };
  const Case cases[] = {
      {0, 1, 0.5f, 0.25f, 0.375f}, {0, 2, 0.5f, 0.25f, 0.5f}, {1, 2, 0.5f, 0.25f, 0.25f},
      {2, 4, 0.5f, 0.25f, 0.0f},   {3, 4, 0.5f, 0.25f, 0.0f}, {0, 2, nan, 0.25f, 0.0f},
      {0, 1, nan, 0.25f, 0.0f},    {0, 2, 3.0f, 0.0f, 1.0f},  {1, 2, 0.0f, -7.0f, -1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_channel_sample(c.channel, c.channels, c.left, c.right), c.expected)
        << c.channel << " of " << c.channels;
  }
}


TEST(SampleConversion, EveryFormatAtTheEnds) {
  EXPECT_EQ(convert_sample<SampleFormat::I8>(1.0f), 127);
  EXPECT_EQ(convert_sample<SampleFormat::I8>(-1.0f), -128);
  // The expected values fit a scale of 128: -1.0 gives -128 and 0.5 gives 64, while 1.0 would give
  // 128 and is held at 127.
  EXPECT_EQ(convert_sample<SampleFormat::I8>(0.5f), 64);
  // -0.384 after scaling must go to 0; rounding down would give -1.
  EXPECT_EQ(convert_sample<SampleFormat::I8>(-0.003f), 0);
  EXPECT_EQ(convert_sample<SampleFormat::I16>(1.0f), 32767);
  EXPECT_EQ(convert_sample<SampleFormat::I16>(-1.0f), -32768);
  EXPECT_EQ(convert_sample<SampleFormat::I32>(1.0f), 2147483647);
  EXPECT_EQ(convert_sample<SampleFormat::I32>(-1.0f), std::numeric_limits<std::int32_t>::min());
  // Full scale would be 2^63, one above the largest value, and converting such a float to the
  // integer type is undefined in C++. The result therefore has to be limited first.
  EXPECT_EQ(convert_sample<SampleFormat::I64>(1.0f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(convert_sample<SampleFormat::I64>(-1.0f), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(convert_sample<SampleFormat::U8>(1.0f), 255);
  EXPECT_EQ(convert_sample<SampleFormat::U8>(-1.0f), 0);
  EXPECT_EQ(convert_sample<SampleFormat::U16>(1.0f), 65535);
  EXPECT_EQ(convert_sample<SampleFormat::U16>(-1.0f), 0);
  EXPECT_EQ(convert_sample<SampleFormat::U32>(1.0f), 4294967295u);
  EXPECT_EQ(convert_sample<SampleFormat::U32>(-1.0f), 0u);
  EXPECT_EQ(convert_sample<SampleFormat::U64>(1.0f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(convert_sample<SampleFormat::U64>(-1.0f), 0u);
  EXPECT_EQ(convert_sample<SampleFormat::F32>(-1.0f), -1.0f);
  EXPECT_EQ(convert_sample<SampleFormat::F64>(1.0f), 1.0);
  // Zero is the lowest sample of an unsigned format, the result for -1.0, so silence lies at half
  // the range.
  EXPECT_EQ(silence_value<SampleFormat::U8>(), 128);
  EXPECT_EQ(silence_value<SampleFormat::U16>(), 32768);
  EXPECT_EQ(silence_value<SampleFormat::U32>(), 2147483648u);
  EXPECT_EQ(silence_value<SampleFormat::U64>(), 9223372036854775808ull);
  EXPECT_EQ(silence_value<SampleFormat::I32>(), 0);
}

namespace {
std::chrono::nanoseconds fixed_now() { return 5'000'000'000ns; }
}  // namespace

TEST(OutputDataCallback, TakesTheStateOnceAndPlaysSilenceBefore) {
  auto handoff = std::make_shared<CallbackHandoff>();
  Fixture f(2, 128);
  // The feed goes along but keeps writing to the vectors in f.
  handoff->state = std::move(f.state);
  OutputDataCallback first(handoff, 48000, &fixed_now);
  OutputDataCallback second(handoff, 48000, &fixed_now);
  std::vector<std::uint8_t> u8(256, 1);
  corvina::testing::AudioPathCounter counter;
  // Taking over the state happens inside this counted call, so it must be as free of allocation as
  // rendering. 256 samples are 128 frames, exactly one chunk.
  first(DeviceBuffer{u8.data(), u8.size(), SampleFormat::U8}, CallbackTimes{10ns, 20ns});
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_TRUE(first.holds_state());
  ASSERT_EQ(f.estimates.size(), 1u);
  // The clock's 5 s plus the 10 ns between callback and playback; the device's own times matter
  // only by their difference.
  EXPECT_EQ(f.estimates[0], 5'000'000'010ns);
  std::vector<std::uint16_t> u16(256, 1);
  second(DeviceBuffer{u16.data(), u16.size(), SampleFormat::U16}, CallbackTimes{10ns, 20ns});
  // The first callback already took the state, so this one finds none and fills its buffer with
  // silence.
  EXPECT_FALSE(second.holds_state());
  for (auto v : u16) EXPECT_EQ(v, 32768);
  // A playback time before the callback time gives no estimate.
  first(DeviceBuffer{u8.data(), u8.size(), SampleFormat::U8}, CallbackTimes{20ns, 10ns});
  EXPECT_EQ(f.estimates.back(), std::nullopt);
}
