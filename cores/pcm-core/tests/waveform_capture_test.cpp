/*
 * Feeds numbered frames to the capture writer and checks the blocks that come out of the reader,
 * along with the shared generation, drop count and attached flag. Sample values encode frame
 * positions, so a lost, repeated or mixed-up frame shows up as a wrong number. The fixture tests
 * use both ends on one thread with a ring of four blocks; the last test puts the writer on its own
 * thread.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "pcm/waveform_capture.hpp"

namespace p = corvina::pcm;

namespace {

struct CaptureFixture : ::testing::Test {
  std::shared_ptr<p::WaveformCapture> shared = p::WaveformCapture::create(4);
  p::WaveformCaptureWriter writer{shared};
  p::WaveformCaptureReader reader{shared};

  // Writes a ramp so that each sample says which frame it was.
  void write_ramp(std::size_t frames, std::uint32_t rate, float start = 0.0f) {
    std::vector<float> left(frames), right(frames);
    std::iota(left.begin(), left.end(), start);
    for (std::size_t i = 0; i < frames; ++i) right[i] = -left[i];
    ASSERT_TRUE(writer.write(left, right, rate).has_value());
  }
};

}  // namespace

TEST_F(CaptureFixture, ThreeHundredFramesGiveOneBlockAndLeaveFortyFour) {
  // 300 frames make one block of 256 and leave 44 staged. The first accepted write counts as a
  // rate change, hence generation 1.
  write_ramp(300, 48000);
  EXPECT_EQ(writer.fill(), 44u);
  auto block = reader.next_block();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->block_sequence, 1u);
  EXPECT_EQ(block->first_frame, 0u);
  EXPECT_EQ(block->sample_rate, 48000u);
  EXPECT_EQ(block->rate_generation, 1u);
  EXPECT_EQ(block->left[255], 255.0f);
  EXPECT_EQ(block->right[10], -10.0f);
  EXPECT_FALSE(reader.next_block().has_value());

  // 44 + 212 = 256, so this write fills the second block exactly, and starting at 300 continues
  // the ramp without a break.
  write_ramp(212, 48000, 300.0f);
  block = reader.next_block();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->block_sequence, 2u);
  EXPECT_EQ(block->first_frame, 256u);
  EXPECT_EQ(block->left[0], 256.0f) << "the 44 carried frames open the next block";
  EXPECT_EQ(block->left[255], 511.0f);
  EXPECT_EQ(writer.fill(), 0u);
}

TEST_F(CaptureFixture, RateChangeDiscardsThePartialBlockAndRestartsTheCount) {
  write_ramp(100, 48000);
  EXPECT_EQ(shared->rate_generation(), 1u);
  // These 256 frames fill a block by themselves. Had the 100 old frames been kept, the block would
  // open with 0 instead of 1000.
  write_ramp(256, 44100, 1000.0f);
  EXPECT_EQ(shared->rate_generation(), 2u);
  auto block = reader.next_block();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->left[0], 1000.0f) << "frames of the old rate never appear";
  EXPECT_EQ(block->first_frame, 0u);
  EXPECT_EQ(block->sample_rate, 44100u);
  EXPECT_EQ(block->rate_generation, 2u);
  EXPECT_EQ(block->block_sequence, 1u);
}

TEST_F(CaptureFixture, RefusedWritesLeaveTheCaptureUntouched) {
  write_ramp(10, 48000);
  std::vector<float> a(20), b(21);
  EXPECT_EQ(writer.write(a, b, 48000).error(), p::CaptureError::UnequalChannels);
  struct Case {
    std::uint32_t rate;
    bool ok;
  };
  for (const Case c : {Case{7999, false}, Case{8000, true}, Case{384000, true}, Case{384001, false}}) {
    const auto r = writer.write({}, {}, c.rate);
    EXPECT_EQ(r.has_value(), c.ok) << c.rate;
  }
  // The ramp gives generation 1, 8000 Hz gives 2 and 384000 Hz gives 3; the refused rates add
  // nothing. The 10 staged frames went at the first of those changes.
  EXPECT_EQ(shared->rate_generation(), 3u) << "empty writes change only the rate";
  EXPECT_EQ(writer.fill(), 0u);
}

TEST_F(CaptureFixture, EmptyWriteAtTheSameRateChangesNothing) {
  write_ramp(10, 48000);
  ASSERT_TRUE(writer.write({}, {}, 48000).has_value());
  EXPECT_EQ(writer.fill(), 10u);
  EXPECT_EQ(shared->rate_generation(), 1u);
}

TEST_F(CaptureFixture, FullOrBusyRingDropsAndCountsTheBlock) {
  write_ramp(4 * 256, 48000);
  EXPECT_EQ(shared->dropped_blocks(), 0u);
  write_ramp(256, 48000);
  EXPECT_EQ(shared->dropped_blocks(), 1u);
  (void)reader.next_block();
  {
    // Holding the producer turn makes the push fail although a slot was just freed. The scope must
    // end before the next write, or block 7 would be dropped as well.
    corvina::sync::SpscRing<p::CaptureBlock>::ProducerTurn busy(shared->ring());
    write_ramp(256, 48000);
  }
  EXPECT_EQ(shared->dropped_blocks(), 2u);
  write_ramp(256, 48000);
  std::uint64_t last = 0;
  while (auto block = reader.next_block()) last = block->block_sequence;
  // Blocks 1 to 4 filled the ring, 5 met it full, 6 met it busy, and 7 took the slot freed by the
  // pop.
  EXPECT_EQ(last, 7u) << "dropped blocks still count in the sequence, so the reader sees the gap";
}

TEST_F(CaptureFixture, WriteNeitherAllocatesNorLocks) {
  std::vector<float> left(512, 0.25f), right(512, -0.25f);
  corvina::testing::AudioPathCounter counter;
  // Each call completes two blocks and nobody reads, so the ring is full after two calls. The loop
  // therefore covers pushes, drops and, at the seventh call, a rate change.
  for (int i = 0; i < 12; ++i) (void)writer.write(left, right, i < 6 ? 48000 : 44100);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST_F(CaptureFixture, DetachClearsTheAttachedFlag) {
  EXPECT_TRUE(shared->writer_attached());
  writer.detach();
  EXPECT_FALSE(shared->writer_attached());
}

TEST(CaptureThreads, ReaderSeesEveryPublishedBlockIntact) {
  auto shared = p::WaveformCapture::create(8);
  p::WaveformCaptureReader reader(shared);
  constexpr int chunks = 2000;
  std::thread callback([&] {
    // The writer is local to the thread, so its destructor clears the attached flag when the work
    // is done, which ends the reader's loop below.
    p::WaveformCaptureWriter writer(shared);
    std::vector<float> left(300), right(300);
    std::uint64_t frame = 0;
    for (int c = 0; c < chunks; ++c) {
      for (std::size_t i = 0; i < left.size(); ++i, ++frame) {
        left[i] = static_cast<float>(frame % 4096);
        right[i] = -left[i];
      }
      (void)writer.write(left, right, 48000);
      if (c % 8 == 0) std::this_thread::yield();
    }
  });
  bool intact = true;
  std::uint64_t received = 0;
  std::uint64_t last_sequence = 0;
  auto check = [&](const p::CaptureBlock& b) {
    ++received;
    intact &= b.block_sequence > last_sequence;
    last_sequence = b.block_sequence;
    for (std::size_t i = 0; i < p::kCaptureBlockFrames; ++i) {
      // The expected value is worked out from first_frame alone, so it holds across dropped
      // blocks. Values below 4096 are exact in float, which allows the plain comparison.
      intact &= b.left[i] == static_cast<float>((b.first_frame + i) % 4096) && b.right[i] == -b.left[i];
    }
  };
  while (shared->writer_attached()) {
    if (auto b = reader.next_block()) check(*b);
    else std::this_thread::yield();
  }
  // Blocks may have been published between the last pop and the cleared flag, so the ring is
  // emptied once more after the join.
  callback.join();
  while (auto b = reader.next_block()) check(*b);
  EXPECT_TRUE(intact);
  // 2000 * 300 / 256 rounds down to 2343 full blocks; the last 192 frames stay staged and are
  // neither received nor dropped.
  EXPECT_EQ(received + shared->dropped_blocks(), chunks * 300u / 256u);
}
