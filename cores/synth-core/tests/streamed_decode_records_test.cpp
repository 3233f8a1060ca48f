// Decoded frames written as tail records: the record writer against its
// definition over awkward sample values, and the worker's record reads against
// plain frame reads of the same file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "reference_decode.hpp"
#include "streamed_fixture.hpp"
#include "synth/instruments/piano_streaming/sample_decoder.hpp"

namespace corvina::synth {
namespace {

using testing::AssetSpec;
using testing::FixtureDir;
using testing::make_asset;
using testing::make_tone;
using testing::reference_decode;
using testing::write_ogg;

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// What every record must hold: the sample itself when finite, else +0.
std::uint32_t expected_bits(float v) { return std::isfinite(v) ? bits(v) : 0u; }

TEST(FrameRecords, EveryLaneKeepsFiniteSamplesBitForBitAndSilencesTheRest) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Special values meet every lane of a four-frame group and the scalar tail.
  const std::vector<float> specials = {-0.0f, 0.0f, nan, inf, -inf, std::numeric_limits<float>::denorm_min(),
                                       -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::lowest(), std::bit_cast<float>(0xFFC00001u),
                                       1.0f, -0.5f, 0.25f};
  struct Case {
    std::size_t frames;
    std::size_t offset;  // into the source planes, to misalign them
    std::uint32_t generation;
    bool mono;
  } cases[] = {
      {0, 0, 1, false},          {1, 0, 1, false},   {3, 1, 7, false},  {4, 0, 0xFFFFFFFFu, false},
      {5, 3, 0x80000000u, false}, {13, 2, 42, true},  {256, 1, 9, false}, {257, 0, 0x7F800001u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames at offset " << c.offset << ", generation "
                                      << c.generation << (c.mono ? ", mono" : ""));
    std::vector<float> left(c.frames + c.offset), right(c.frames + c.offset);
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = specials[i % specials.size()];
      right[i] = specials[(i * 5 + 3) % specials.size()];
    }
    const float* l = left.data() + c.offset;
    const float* r = c.mono ? l : right.data() + c.offset;
    // One sentinel record on each side catches a write outside the run.
    std::vector<TailRecord> out(c.frames + 2);
    std::memset(static_cast<void*>(out.data()), 0xAB, out.size() * sizeof(TailRecord));
    write_frame_records(out.data() + 1, l, r, c.frames, c.generation);
    for (std::size_t i = 0; i < c.frames; ++i) {
      const TailRecord& got = out[i + 1];
      ASSERT_EQ(got.generation, c.generation) << i;
      ASSERT_EQ(bits(got.left), expected_bits(l[i])) << i;
      ASSERT_EQ(bits(got.right), expected_bits(r[i])) << i;
      ASSERT_EQ(got.status, static_cast<std::uint8_t>(TailStatus::Frame)) << i;
    }
    for (const TailRecord* sentinel : {&out.front(), &out.back()}) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(sentinel);
      for (std::size_t b = 0; b < sizeof(TailRecord); ++b) ASSERT_EQ(bytes[b], 0xAB) << "byte " << b;
    }
  }
}

class DecoderRecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new FixtureDir("decode-records");
    write_ogg(*dir / "stereo.ogg", make_tone(48000, 2, 40000, 330.0, 11), 48000);
    write_ogg(*dir / "mono.ogg", make_tone(48000, 1, 20000, 220.0, 5), 48000);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static FixtureDir* dir;
};
FixtureDir* DecoderRecordsTest::dir = nullptr;

// Reads of every size, packet boundaries falling inside and between them,
// hand out the frames a front-to-back decode gives after the prefix, each as a
// record of the stream's generation, and end together with plain reads.
TEST_F(DecoderRecordsTest, RecordReadsDeliverThePlainFramesInOrder) {
  struct Case {
    const char* file;
    std::uint16_t channels;
    std::uint64_t skip;
    std::size_t chunk;
  } cases[] = {
      {"stereo.ogg", 2, 12001, 256}, {"stereo.ogg", 2, 12001, 7}, {"stereo.ogg", 2, 0, 4096},
      {"stereo.ogg", 2, 12001, 1},   {"mono.ogg", 1, 12001, 256},  {"mono.ogg", 1, 3, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << " skipping " << c.skip << " in reads of " << c.chunk);
    const auto whole = reference_decode(*dir / c.file);
    const StreamedAsset asset = make_asset(AssetSpec{*dir / c.file, 48000, c.channels, whole.size()});
    auto by_records = SampleDecoder::open(asset, c.skip);
    auto by_frames = SampleDecoder::open(asset, c.skip);
    ASSERT_TRUE(by_records.has_value() && by_frames.has_value());
    PianoStreamStats stats;
    const std::uint32_t generation = 0x9E3779B9u;
    std::vector<TailRecord> records(c.chunk);
    std::vector<StereoFrame> frames(c.chunk);
    std::uint64_t at = c.skip;
    for (;;) {
      auto got = by_records->read_records(records.data(), c.chunk, generation, stats);
      auto plain = by_frames->read(frames.data(), c.chunk, stats);
      ASSERT_TRUE(got.has_value() && plain.has_value());
      ASSERT_EQ(*got, *plain) << "at frame " << at;
      if (*got == 0) break;
      for (std::size_t i = 0; i < *got; ++i, ++at) {
        ASSERT_LT(at, whole.size());
        ASSERT_EQ(records[i].generation, generation) << at;
        ASSERT_EQ(records[i].status, static_cast<std::uint8_t>(TailStatus::Frame)) << at;
        ASSERT_EQ(bits(records[i].left), bits(whole.left[at])) << at;
        ASSERT_EQ(bits(records[i].right), bits(whole.right[at])) << at;
        ASSERT_EQ(bits(frames[i].left), bits(whole.left[at])) << at;
        ASSERT_EQ(bits(frames[i].right), bits(whole.right[at])) << at;
      }
    }
    EXPECT_EQ(at, whole.size());
  }
}

}  // namespace
}  // namespace corvina::synth
