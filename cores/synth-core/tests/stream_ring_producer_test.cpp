// The tail rings' producer end as the worker drives it: pages brought in ahead
// of a fill are exactly those the fill writes, and tails pushed through rings
// too shallow to hold a packet still arrive bit for bit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include "reference_decode.hpp"
#include "streamed_fixture.hpp"
#include "synth/instruments/piano_streaming/ring_memory.hpp"
#include "synth/instruments/piano_streaming/stream_ring.hpp"
#include "synth/instruments/piano_streaming/streaming_runtime.hpp"

namespace corvina::synth {
namespace {

using namespace std::chrono_literals;
using testing::FixtureDir;
using testing::make_bank;
using testing::make_tone;
using testing::reference_decode;
using testing::write_ogg;

const std::uint64_t kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

std::uint64_t pages_for(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

bool system_populates() {
  void* probe = ring_memory::map(kPage);
  const bool ok = ring_memory::populate(probe, 1);
  ring_memory::unmap(probe, kPage);
  return ok;
}

TEST(TailRingProducer, PagesBroughtInAheadAreExactlyThoseTheNextWritesTouch) {
  if (!system_populates()) GTEST_SKIP() << "this system cannot populate pages ahead of writes";
  struct Case {
    std::uint64_t capacity;
    std::uint64_t written;  // records pushed (and popped again) before
    std::uint64_t count;    // asked for ahead of the next fill
  } cases[] = {
      {16384, 0, 1},       // one record: its page only
      {16384, 0, 256},     // one full page
      {16384, 0, 257},     // one record into the second page
      {16384, 100, 256},   // a fill that starts inside a page and straddles the next
      {16384, 16000, 1000}, // more than the first lap has left: up to the ring's end
      {256, 0, 256},       // a ring of exactly one page
      {2, 0, 2},           // a ring smaller than a page
      {256, 300, 256},     // past the first lap every page is already in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", " << c.written << " written, " << c.count
                                      << " ahead");
    TailRing ring(c.capacity);
    TailRecord out{};
    for (std::uint64_t i = 0; i < c.written; ++i) {
      ASSERT_TRUE(ring.try_push(TailRecord{}));
      ASSERT_EQ(ring.pop(out), RingPop::Item);
    }
    const std::uint64_t touched = std::min(c.written, c.capacity);
    ASSERT_EQ(ring.resident_bytes(), pages_for(touched * sizeof(TailRecord)));

    ring.populate_next(c.count);
    const std::uint64_t ahead = c.written >= c.capacity ? touched : std::min(c.capacity, c.written + c.count);
    EXPECT_EQ(ring.resident_bytes(), pages_for(ahead * sizeof(TailRecord))) << "pages beyond the next writes";

    // The fill itself then needs no page that was not brought in.
    const std::uint64_t fill = std::min(c.count, ring.free_space());
    for (std::uint64_t i = 0; i < fill; ++i) ASSERT_TRUE(ring.try_push(TailRecord{1, 0.5f, -0.5f, 0}));
    EXPECT_EQ(ring.resident_bytes(), pages_for(ahead * sizeof(TailRecord))) << "the fill wrote a page not brought in";
    ring.prefetch_next(256);
    EXPECT_EQ(ring.size(), fill) << "asking for the next slots changed the ring";
  }
}

// Tails through the smallest rings: the reader frees records a batch at a
// time at whatever point it has reached, so every fill starts at an odd slot,
// is cut by the space the reader left, and wraps inside the fill.
TEST(TailRingProducer, TailsThroughShallowRingsMatchThePlainDecodeBitForBit) {
  FixtureDir dir("shallow-rings");
  write_ogg(dir / "stereo.ogg", make_tone(48000, 2, 40000), 48000);
  write_ogg(dir / "mono.ogg", make_tone(48000, 1, 30000, 440.0, 11), 48000);
  const auto stereo = reference_decode(dir / "stereo.ogg");
  const auto mono = reference_decode(dir / "mono.ogg");
  const std::vector<const testing::StereoFrames*> whole = {&stereo, &mono};

  for (const std::uint64_t ring_frames : {256u, 300u}) {
    SCOPED_TRACE(::testing::Message() << ring_frames << " frames per ring");
    auto bank = make_bank({{dir / "stereo.ogg", 48000, 2, stereo.size()}, {dir / "mono.ogg", 48000, 1, mono.size()}},
                          {2, 1, ring_frames, 8, 1u << 30});
    auto runtime = PianoStreamingRuntime::start(bank, 2);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    std::vector<StreamEndpoint> endpoints = {(*runtime)->endpoint(0), (*runtime)->endpoint(1)};
    ASSERT_TRUE(endpoints[0].start(0));
    ASSERT_TRUE(endpoints[1].start(1));

    const std::uint64_t p = bank.assets()[0].prefix->frame_count();
    std::vector<std::vector<StereoFrame>> got(2);
    std::vector<bool> finished(2, false);
    // Reads of odd sizes, so the reader stops at every kind of point.
    const std::size_t reads[] = {1, 7, 128, 3, 61, 100, 2};
    std::size_t turn = 0;
    float left[StreamEndpoint::kBatch], right[StreamEndpoint::kBatch];
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!(finished[0] && finished[1]) && std::chrono::steady_clock::now() < until) {
      bool read_any = false;
      for (std::size_t s = 0; s < 2; ++s) {
        if (finished[s]) continue;
        const std::size_t want = reads[turn++ % std::size(reads)];
        if (const std::size_t n = endpoints[s].peek_frames(left, right, want); n > 0) {
          for (std::size_t i = 0; i < n; ++i) got[s].push_back({left[i], right[i]});
          endpoints[s].skip_frames(n);
          read_any = true;
          continue;
        }
        StereoFrame frame;
        const TailRead r = endpoints[s].next_frame(frame);
        if (r == TailRead::Frame) {
          got[s].push_back(frame);
          read_any = true;
        } else if (r == TailRead::Finished) {
          finished[s] = true;
        }
      }
      if (!read_any) std::this_thread::sleep_for(50us);
    }
    ASSERT_TRUE(finished[0] && finished[1]) << "streams did not finish";
    for (std::size_t s = 0; s < 2; ++s) {
      SCOPED_TRACE(s == 0 ? "stereo" : "mono");
      ASSERT_EQ(got[s].size(), whole[s]->size() - p);
      for (std::size_t i = 0; i < got[s].size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[s][i].left), std::bit_cast<std::uint32_t>(whole[s]->left[p + i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[s][i].right), std::bit_cast<std::uint32_t>(whole[s]->right[p + i])) << i;
      }
    }
    EXPECT_EQ(bank.stats()->decode_errors(), 0u);
    EXPECT_EQ(bank.stats()->stale_frames(), 0u);
  }
}

}  // namespace
}  // namespace corvina::synth
