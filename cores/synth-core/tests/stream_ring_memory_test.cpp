// The streaming rings' memory: a ring is address space until its producer
// writes it, and every live ring is in the process's figures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <vector>

#include "reference_decode.hpp"
#include "streamed_fixture.hpp"
#include "synth/instruments/piano_streaming/ring_memory.hpp"
#include "synth/instruments/piano_streaming/stream_ring.hpp"
#include "synth/instruments/piano_streaming/streaming_runtime.hpp"

namespace corvina::synth {
namespace {

const std::uint64_t kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

std::uint64_t pages_for(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

template <typename T>
void check_ring(std::uint64_t capacity, std::uint64_t pushes) {
  SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " x " << sizeof(T) << " B, " << pushes << " pushed");
  const ring_memory::Figures before = ring_memory::figures();
  {
    StreamRing<T> ring(capacity);
    EXPECT_EQ(ring.storage_bytes(), capacity * sizeof(T));
    EXPECT_EQ(ring.resident_bytes(), 0u) << "a fresh ring holds no memory";
    const ring_memory::Figures alive = ring_memory::figures();
    EXPECT_EQ(alive.mappings, before.mappings + 1);
    EXPECT_EQ(alive.mapped_bytes, before.mapped_bytes + pages_for(capacity * sizeof(T)));
    EXPECT_EQ(alive.resident_bytes, before.resident_bytes);
    for (std::uint64_t i = 0; i < pushes; ++i) ASSERT_TRUE(ring.try_push(T{}));
    // Writing a zero value still makes its page the ring's own.
    EXPECT_EQ(ring.resident_bytes(), pages_for(pushes * sizeof(T)));
    EXPECT_EQ(ring_memory::figures().resident_bytes, before.resident_bytes + pages_for(pushes * sizeof(T)));
    T out{};
    for (std::uint64_t i = 0; i < pushes; ++i) ASSERT_EQ(ring.pop(out), RingPop::Item);
  }
  const ring_memory::Figures after = ring_memory::figures();
  EXPECT_EQ(after.mappings, before.mappings);
  EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
  EXPECT_EQ(after.resident_bytes, before.resident_bytes);
}

TEST(StreamRingMemory, PagesBecomeResidentOnlyAsTheProducerWritesThem) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t pushes;
  };
  // Tail rings at the shipped depth, a ring smaller than a page, a ring
  // written into its second page, and one written through.
  for (const Case c : {Case{16384, 0}, Case{16384, 1}, Case{16384, 257}, Case{2, 2}, Case{256, 256}}) {
    check_ring<TailRecord>(c.capacity, c.pushes);
  }
  for (const Case c : {Case{1024, 0}, Case{1024, 1}, Case{1024, 1024}}) check_ring<std::uint64_t>(c.capacity, c.pushes);
}

TEST(StreamRingMemory, OnlyTheRingsOfSoundingVoicesAreResident) {
  testing::FixtureDir dir{"ring-memory"};
  testing::write_ogg(dir / "long.ogg", testing::make_tone(48000, 2, 48000), 48000);
  auto bank = testing::make_bank({{dir / "long.ogg", 48000, 2, 48000}}, {64, 1, 16384, 1024, 1u << 30});
  auto runtime = PianoStreamingRuntime::start(bank, 48);
  ASSERT_TRUE(runtime.has_value());
  PianoStreamingRuntime& r = **runtime;
  const std::uint64_t idle_passes = r.worker_passes();
  ASSERT_TRUE(testing::eventually([&] { return r.worker_passes() >= idle_passes + 3; }));
  // The command ring, which the audio thread writes, is in memory from the
  // start; the 48 silent voices' tail rings are not.
  EXPECT_EQ(r.context()->commands.resident_bytes(), 1024u * 8u);
  EXPECT_EQ(r.resident_ring_bytes(), 1024u * 8u);
  EXPECT_EQ(r.ring_bytes(), 48u * 16384u * 16u + 1024u * 8u);

  // One note streams; the tail is longer than the ring, so the worker fills
  // that one ring to the top and touches no other.
  StreamEndpoint endpoint = r.endpoint(7);
  ASSERT_TRUE(endpoint.start(0));
  const TailRing& tail = r.tail_ring(7);
  ASSERT_TRUE(testing::eventually([&] { return tail.size() == tail.capacity(); }));
  EXPECT_EQ(r.resident_ring_bytes(), 16384u * 16u + 1024u * 8u) << "one tail ring and the command ring";
  EXPECT_EQ(r.tail_ring(6).resident_bytes(), 0u);
  EXPECT_EQ(r.tail_ring(8).resident_bytes(), 0u);

  // Stopped, the voice's ring goes back; notes taken by every voice in turn,
  // as the voice pool hands them out, leave no ring behind.
  endpoint.stop();
  ASSERT_TRUE(testing::eventually([&] { return r.resident_ring_bytes() == 1024u * 8u; })) << r.resident_ring_bytes();
  for (std::uint64_t slot = 0; slot < 48; ++slot) {
    SCOPED_TRACE(::testing::Message() << "slot " << slot);
    StreamEndpoint voice = r.endpoint(slot);
    ASSERT_TRUE(voice.start(0));
    const TailRing& ring = r.tail_ring(slot);
    ASSERT_TRUE(testing::eventually([&] { return ring.size() == ring.capacity(); }));
    voice.stop();
    ASSERT_TRUE(testing::eventually([&] { return ring.resident_bytes() == 0; })) << ring.resident_bytes();
  }
  EXPECT_EQ(r.resident_ring_bytes(), 1024u * 8u);
}

TEST(StreamRingMemory, ARingWhosePagesWentBackStreamsItsNextNoteWhole) {
  testing::FixtureDir dir{"ring-memory-again"};
  testing::write_ogg(dir / "long.ogg", testing::make_tone(48000, 2, 48000), 48000);
  const testing::StereoFrames whole = testing::reference_decode(dir / "long.ogg");
  // A ring smaller than the tail: the restarted note laps it many times.
  auto bank = testing::make_bank({{dir / "long.ogg", 48000, 2, whole.size()}}, {1, 1, 1024, 16, 1u << 30});
  auto runtime = PianoStreamingRuntime::start(bank, 1);
  ASSERT_TRUE(runtime.has_value());
  PianoStreamingRuntime& r = **runtime;
  StreamEndpoint endpoint = r.endpoint(0);
  const TailRing& ring = r.tail_ring(0);
  const std::uint64_t p = bank.assets()[0].prefix->frame_count();
  // Stopped at once, after a part of a lap and after several laps: the next
  // note's pages come in again and carry every frame of its tail.
  for (const std::uint64_t read_first : {0u, 300u, 5000u}) {
    SCOPED_TRACE(::testing::Message() << read_first << " frames read before the stop");
    ASSERT_TRUE(endpoint.start(0));
    StereoFrame frame;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::uint64_t got = 0; got < read_first;) {
      if (endpoint.next_frame(frame) == TailRead::Frame) ++got;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the stream stalled";
    }
    endpoint.stop();
    ASSERT_TRUE(testing::eventually([&] { return ring.resident_bytes() == 0; }));
    ASSERT_TRUE(endpoint.start(0));
    std::vector<StereoFrame> tail;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (TailRead got; (got = endpoint.next_frame(frame)) != TailRead::Finished;) {
      if (got == TailRead::Frame) tail.push_back(frame);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stream did not finish";
    }
    ASSERT_EQ(tail.size(), whole.size() - p);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      ASSERT_EQ(tail[i].left, whole.left[p + i]) << i;
      ASSERT_EQ(tail[i].right, whole.right[p + i]) << i;
    }
    endpoint.stop();
  }
  EXPECT_EQ(bank.stats()->decode_errors(), 0u);
}

}  // namespace
}  // namespace corvina::synth
