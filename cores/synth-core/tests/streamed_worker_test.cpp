/*
 * Exercises the path of a streamed piano note from the voice's side to the decoding worker and
 * back. An endpoint marks its slot in a shared table and pushes a one-word command; the worker
 * pops it, decodes the sample file from where the resident prefix ends, and pushes records into
 * that slot's tail ring, which the endpoint reads frame by frame. A generation number, raised by a
 * start, ties commands and records to one note, so that leftovers of an earlier note can be told
 * apart. The ring and endpoint tests run without a worker and play its part by hand. The runtime
 * tests start a real one on generated Ogg files and judge it by the frames received and by the
 * bank's shared counters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "corvina_testing/audio_path_counter.hpp"
#include "reference_decode.hpp"
#include "streamed_fixture.hpp"
#include "synth/instruments/piano_streaming/streaming_runtime.hpp"

namespace corvina::synth {
namespace {

using namespace std::chrono_literals;
using testing::AssetSpec;
using testing::eventually;
using testing::FixtureDir;
using testing::make_bank;
using testing::make_tone;
using testing::reference_decode;
using testing::WorkerGate;
using testing::write_ogg;

// From the low end, the word holds generation in 32 bits, asset in 16, kind in 8 and slot in 8. In
// the second row 640 is 0x0280 and 63 is 0x3F, which gives 3F, 02, 0280, DEADBEEF from the top
// down. The all-ones row shows that no field spills into its neighbour.
TEST(PianoStreamCommand, PacksFieldsIntoOneLittleEndianWord) {
  struct Case {
    PianoStreamCommand command;
    std::uint64_t word;
  } cases[] = {
      {{1, 0, 1, 0}, 0x0001'0000'0000'0001ull},
      {{0xDEADBEEF, 640, 2, 63}, 0x3F02'0280'DEAD'BEEFull},
      {{0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF}, 0xFFFF'FFFF'FFFF'FFFFull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command.word(), c.word);
    PianoStreamCommand back = PianoStreamCommand::from_word(c.word);
    EXPECT_EQ(back.generation, c.command.generation);
    EXPECT_EQ(back.asset, c.command.asset);
    EXPECT_EQ(back.kind, c.command.kind);
    EXPECT_EQ(back.slot, c.command.slot);
    // The shifts inside word() would give the same value on any machine; looking at the raw bytes
    // also pins the order in memory. These checks hold only on a little-endian host, where the
    // generation is the first four bytes.
    unsigned char bytes[8];
    std::memcpy(bytes, &c.word, 8);
    std::uint32_t generation;
    std::memcpy(&generation, bytes, 4);
    EXPECT_EQ(generation, c.command.generation);
    EXPECT_EQ(bytes[6], c.command.kind);
    EXPECT_EQ(bytes[7], c.command.slot);
  }
}

TEST(StreamRing, FullRingRefusesAndBatchesStopAtCapacity) {
  // Requested sizes go up to a power of two, and to at least 2: 1 becomes 2, 5 becomes 8, and
  // 16384 stays as it is.
  EXPECT_EQ(stream_ring_capacity(1), 2u);
  EXPECT_EQ(stream_ring_capacity(5), 8u);
  EXPECT_EQ(stream_ring_capacity(16384), 16384u);
  StreamRing<std::uint64_t> ring(4);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(ring.try_push(i));
  EXPECT_FALSE(ring.try_push(99));
  EXPECT_EQ(ring.free_space(), 0u);
  std::uint64_t out = 0;
  ASSERT_EQ(ring.pop(out), RingPop::Item);
  EXPECT_EQ(out, 0u);
  // The one pop freed one place and this push takes it, so the ring holds 1, 2, 3, 4 and is full
  // again for the batch below.
  EXPECT_TRUE(ring.try_push(4));
  const std::uint64_t batch[3] = {5, 6, 7};
  // push_batch returns how many values it took. Callers have to advance by that count and not by
  // the count they offered; here it is 0.
  EXPECT_EQ(ring.push_batch(batch, 3), 0u);
  // Discarding frees all four places at once, so the same batch that was refused now fits whole.
  ASSERT_TRUE(ring.discard_all());
  EXPECT_EQ(ring.pop(out), RingPop::Empty);
  EXPECT_EQ(ring.push_batch(batch, 3), 3u);
  for (std::uint64_t expected : {5u, 6u, 7u}) {
    ASSERT_EQ(ring.pop(out), RingPop::Item);
    EXPECT_EQ(out, expected);
  }
}

// Ordered-sequence soak: every value arrives once, in order, across threads.
TEST(StreamRing, DeliversAnOrderedSequenceAcrossThreads) {
  StreamRing<std::uint64_t> ring(64);
  constexpr std::uint64_t kCount = 200000;
  // Mixes both ways of pushing: a multiple of 3 goes alone, other values in batches of up to 7.
  // From 1 the batch is 1 to 7; if only four are taken, next becomes 5 and the batch is rebuilt
  // from there, so nothing is lost or sent twice. Near the end n shrinks, so no value reaches
  // kCount.
  std::thread producer([&] {
    std::uint64_t next = 0;
    std::uint64_t batch[7];
    while (next < kCount) {
      if (next % 3 == 0) {
        if (ring.try_push(next)) ++next;
      } else {
        std::uint64_t n = std::min<std::uint64_t>(7, kCount - next);
        for (std::uint64_t i = 0; i < n; ++i) batch[i] = next + i;
        next += ring.push_batch(batch, n);
      }
    }
  });
  std::uint64_t expected = 0;
  std::uint64_t value;
  // An empty ring is no error here: the loop just asks again until the producer catches up.
  while (expected < kCount) {
    if (ring.pop(value) == RingPop::Item) {
      ASSERT_EQ(value, expected);
      ++expected;
    }
  }
  producer.join();
  // Asked only after the join, when no push can still be under way, so Empty proves that nothing
  // came beyond the expected count.
  EXPECT_EQ(ring.pop(value), RingPop::Empty);
}

// Endpoint and shared context without a worker thread: push() writes tail records as the worker
// would, and pop_command() takes commands off as it would. There are two slots, and the command
// ring holds two commands, small enough for a test to fill it.
class StreamEndpointTest : public ::testing::Test {
 protected:
  StreamEndpointTest()
      : stats(std::make_shared<PianoStreamStats>()),
        context(std::make_shared<StreamWorkerContext>(2, 2, 8, stats, std::make_shared<std::vector<StreamedAsset>>())),
        endpoint(context, 1) {}
  // The right channel is the negated left one, so swapped or doubled channels show in the result.
  void push(std::uint32_t generation, float value, TailStatus status = TailStatus::Frame) {
    ASSERT_TRUE(context->tails[1]->try_push({generation, value, -value, static_cast<std::uint8_t>(status)}));
  }
  std::optional<PianoStreamCommand> pop_command() {
    std::uint64_t word;
    if (context->commands.pop(word) != RingPop::Item) return std::nullopt;
    return PianoStreamCommand::from_word(word);
  }
  // Members are initialised in the order of their declaration: context needs stats and endpoint
  // needs context, so these three must stay in this order.
  std::shared_ptr<PianoStreamStats> stats;
  std::shared_ptr<StreamWorkerContext> context;
  StreamEndpoint endpoint;
};

// A start fills the slot's table entry and sends kind 1 with the asset; a stop clears active and
// sends kind 2 with asset 0. Both carry generation 1, which lets the worker match the stop to the
// stream it ends.
TEST_F(StreamEndpointTest, StartAndStopSpeakToTheWorkerUnderOneGeneration) {
  // Built before the start, so start and both stops all fall within what it counts.
  corvina::testing::AudioPathCounter counter;
  ASSERT_TRUE(endpoint.start(7));
  EXPECT_EQ(endpoint.generation(), 1u);
  EXPECT_EQ(context->table[1].generation.load(), 1u);
  EXPECT_EQ(context->table[1].active.load(), 1);
  auto open = pop_command();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, 1);
  EXPECT_EQ(open->asset, 7);
  EXPECT_EQ(open->slot, 1);
  EXPECT_EQ(open->generation, 1u);

  endpoint.stop();
  EXPECT_FALSE(endpoint.requested());
  EXPECT_EQ(context->table[1].active.load(), 0);
  auto stop = pop_command();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, 2);
  EXPECT_EQ(stop->asset, 0);
  EXPECT_EQ(stop->generation, 1u);
  // A second stop has nothing to cancel.
  endpoint.stop();
  EXPECT_FALSE(pop_command());
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST_F(StreamEndpointTest, FullCommandRingDropsTheStartAndItsStream) {
  // Both starts on slot 0 push a command that nobody pops, which fills the ring of two before the
  // endpoint under test gets its turn.
  StreamEndpoint other(context, 0);
  ASSERT_TRUE(other.start(1));
  ASSERT_TRUE(other.start(2));
  EXPECT_FALSE(endpoint.start(3));
  EXPECT_FALSE(endpoint.requested());
  EXPECT_EQ(context->table[1].active.load(), 0);
  EXPECT_EQ(stats->dropped_starts(), 1u);
  StereoFrame frame;
  // A dropped start reads as Finished and not as Underrun. A voice that kept waiting for frames
  // would wait for ever, as no worker knows of the stream.
  EXPECT_EQ(endpoint.next_frame(frame), TailRead::Finished);
  // A stop that cannot be pushed is counted too.
  other.stop();
  EXPECT_EQ(stats->dropped_cancels(), 1u);
}

// One call to next_frame() has to pass over both records of generation 1 and return the first of
// generation 2. The old Ended record matters most: taken at face value, it would end the new note
// before its first frame. It counts as stale as well, hence 2.
TEST_F(StreamEndpointTest, OlderRecordsAreSkippedAndCountedNeverPlayed) {
  ASSERT_TRUE(endpoint.start(0));
  ASSERT_TRUE(endpoint.start(0));  // restart: generation 2
  pop_command();
  pop_command();
  push(1, 0.5f);
  push(1, 0.6f, TailStatus::Ended);
  push(2, 0.25f);
  // Built after the pushes, so that only the read is measured and not the part played for the
  // worker.
  corvina::testing::AudioPathCounter counter;
  StereoFrame frame;
  ASSERT_EQ(endpoint.next_frame(frame), TailRead::Frame);
  EXPECT_EQ(frame.left, 0.25f);
  EXPECT_EQ(frame.right, -0.25f);
  EXPECT_EQ(stats->stale_frames(), 2u);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST_F(StreamEndpointTest, EmptyRingIsAnUnderrunAndTheEndRecordFinishes) {
  ASSERT_TRUE(endpoint.start(0));
  StereoFrame frame;
  // An empty ring does not end the stream: each call adds one to the count, and frames that come
  // later are still delivered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(endpoint.next_frame(frame), TailRead::Underrun);
  EXPECT_EQ(stats->underrun_frames(), 5u);
  push(1, 0.125f);
  // Failed ends the reading just as an end record does. The reader sees only Finished, and the
  // underrun count stays at 5.
  push(1, 0.0f, TailStatus::Failed);
  ASSERT_EQ(endpoint.next_frame(frame), TailRead::Frame);
  EXPECT_EQ(frame.left, 0.125f);
  EXPECT_EQ(endpoint.next_frame(frame), TailRead::Finished);
  EXPECT_EQ(stats->underrun_frames(), 5u);
}

// The start itself empties the ring, before any read. Records dropped this way never pass through
// next_frame(), so they do not count as stale, unlike those that arrive after the restart.
TEST_F(StreamEndpointTest, StartDiscardsRecordsLeftInTheRing) {
  ASSERT_TRUE(endpoint.start(0));
  pop_command();
  push(1, 0.5f);
  push(1, 0.5f);
  ASSERT_TRUE(endpoint.start(0));
  EXPECT_EQ(context->tails[1]->size(), 0u);
  StereoFrame frame;
  EXPECT_EQ(endpoint.next_frame(frame), TailRead::Underrun);
  EXPECT_EQ(stats->stale_frames(), 0u);
}

// ---- Runtime and worker -----------------------------------------------------

class StreamWorkerTest : public ::testing::Test {
 protected:
  // The files are written once and shared by the tests of the suite, so a test must not change
  // them. Their lengths matter: 48000 and 30000 frames reach past the prefix of 12001 frames,
  // while the 8000 of tiny.ogg do not.
  static void SetUpTestSuite() {
    dir = new FixtureDir("worker");
    write_ogg(*dir / "stereo.ogg", make_tone(48000, 2, 48000), 48000);
    write_ogg(*dir / "mono.ogg", make_tone(48000, 1, 30000), 48000);
    write_ogg(*dir / "cd.ogg", make_tone(44100, 2, 30000), 44100);
    write_ogg(*dir / "tiny.ogg", make_tone(48000, 2, 8000), 48000);
    // The link leads to a good file, so a refusal can only come from the link itself. The text
    // file does open, which separates a failed probe from a failed open.
    std::filesystem::create_symlink(*dir / "stereo.ogg", *dir / "link.ogg");
    std::ofstream(*dir / "text.ogg") << "no container";
  }
  // Runs once per suite name, and StreamWorkerDeathTest is a second name for this class. The
  // directory is therefore built and deleted anew for each of the two.
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static FixtureDir* dir;

  // Reads the stream of `endpoint` to its end the way a voice would, waiting
  // through underruns.
  static std::vector<StereoFrame> drain(StreamEndpoint& endpoint, std::uint64_t& underruns) {
    std::vector<StereoFrame> out;
    underruns = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    StereoFrame frame;
    while (std::chrono::steady_clock::now() < until) {
      TailRead r = endpoint.next_frame(frame);
      if (r == TailRead::Finished) return out;
      if (r == TailRead::Frame) {
        out.push_back(frame);
      } else {
        ++underruns;
        std::this_thread::sleep_for(100us);
      }
    }
    ADD_FAILURE() << "stream did not finish";
    return out;
  }
};
FixtureDir* StreamWorkerTest::dir = nullptr;

TEST_F(StreamWorkerTest, StartRefusesVoiceCountsAndReportsSpawnFailures) {
  // The bank permits 4 voices and its auxiliaries take 2 of them, which leaves room for 2 main
  // voices.
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}}, {4, 1, 256, 2, 1u << 30},
                        *PianoAuxiliaries::build({}, {}, {{0, 0.0f}}, {}, {0, 0, 2}));
  // Zero main voices are refused although 0 + 2 is within the limit, with the same text as 3 + 2 =
  // 5. UINT64_MAX + 2 would wrap round to 1 and pass the limit, so the overflow has to be caught
  // before the comparison.
  struct Case {
    std::uint64_t voices;
    const char* error;
  } cases[] = {
      {0, "streamed piano requested 0 main + 2 auxiliary voices but bank permits at most 4 total voices"},
      {3, "streamed piano requested 3 main + 2 auxiliary voices but bank permits at most 4 total voices"},
      {UINT64_MAX, "streamed piano total voice count overflow"},
  };
  for (const Case& c : cases) {
    auto runtime = PianoStreamingRuntime::start(bank, c.voices);
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error(), c.error);
  }
  // The spawn function passed in always fails. The rings must be given back on that path too, so
  // the bank's count has to be 0 afterwards.
  auto refused = PianoStreamingRuntime::start(bank, 2, [](std::string, std::function<void()>) {
    return std::expected<sync::NamedThread, std::string>(std::unexpected(std::string("Resource temporarily unavailable")));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "failed to spawn piano streaming worker: Resource temporarily unavailable");
  EXPECT_EQ(bank.allocated_ring_bytes(), 0u);

  // Exactly at the limit, 2 + 2 = 4, and on the same bank, so the refused starts have left nothing
  // behind that blocks a later one.
  auto runtime = PianoStreamingRuntime::start(bank, 2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ((*runtime)->slot_count(), 4u);
}

// Frame i of the tail must equal frame p + i of the whole file, bit for bit. With 48000 frames and
// a prefix of 12001, the tail has 35999; a seam off by one frame would miss the length or the
// first comparison.
TEST_F(StreamWorkerTest, TailContinuesExactlyWhereThePrefixEnds) {
  for (const char* name : {"stereo.ogg", "mono.ogg"}) {
    SCOPED_TRACE(name);
    const std::uint16_t channels = std::string(name) == "mono.ogg" ? 1 : 2;
    auto whole = reference_decode(*dir / name);
    auto bank = make_bank({{*dir / name, 48000, channels, whole.size()}});
    auto runtime = PianoStreamingRuntime::start(bank, 1);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    StreamEndpoint endpoint = (*runtime)->endpoint(0);
    ASSERT_TRUE(endpoint.start(0));
    std::uint64_t underruns = 0;
    auto tail = drain(endpoint, underruns);
    const std::uint64_t p = bank.assets()[0].prefix->frame_count();
    EXPECT_EQ(p, 12001u);
    ASSERT_EQ(tail.size(), whole.size() - p);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      ASSERT_EQ(tail[i].left, whole.left[p + i]) << i;
      ASSERT_EQ(tail[i].right, whole.right[p + i]) << i;
    }
    EXPECT_EQ(bank.stats()->decode_errors(), 0u);
    EXPECT_GT(bank.stats()->worker_decode_packets(), 0u);
    // All decoding has to be credited to the worker; a decode on the calling thread would show up
    // here.
    EXPECT_EQ(bank.stats()->non_worker_decode_attempts(), 0u);
  }
}

// The faults lie in the files or in what the asset declares about them, and starting the runtime
// succeeds all the same: they surface when the worker opens or reads the stream. Only the file of
// 48000 frames declared as 60000 gives frames first, as its 48000 reach past the prefix; the 8000
// of tiny.ogg end inside it.
TEST_F(StreamWorkerTest, BrokenStreamsEndWithTheirErrorKind) {
  struct Case {
    const char* name;
    AssetSpec spec;
    StreamDecodeError kind;
    bool frames_before_end;
  } cases[] = {
      {"44.1 kHz declared as 48 kHz", {*dir / "cd.ogg", 48000, 2, 30000}, StreamDecodeError::MetadataMismatch, false},
      {"mono declared as stereo", {*dir / "mono.ogg", 48000, 2, 30000}, StreamDecodeError::MetadataMismatch, false},
      {"shorter than declared", {*dir / "stereo.ogg", 48000, 2, 60000}, StreamDecodeError::Truncated, true},
      {"shorter than its prefix", {*dir / "tiny.ogg", 48000, 2, 30000}, StreamDecodeError::Truncated, false},
      {"missing file", {*dir / "missing.ogg", 48000, 2, 30000}, StreamDecodeError::Open, false},
      // Files are reopened long after the bank was verified: a link that
      // appeared since is refused, never followed.
      {"symbolic link", {*dir / "link.ogg", 48000, 2, 48000}, StreamDecodeError::Open, false},
      {"no container", {*dir / "text.ogg", 48000, 2, 30000}, StreamDecodeError::Probe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bank = make_bank({c.spec});
    auto runtime = PianoStreamingRuntime::start(bank, 1);
    ASSERT_TRUE(runtime.has_value());
    StreamEndpoint endpoint = (*runtime)->endpoint(0);
    ASSERT_TRUE(endpoint.start(0));
    std::uint64_t underruns = 0;
    auto tail = drain(endpoint, underruns);
    EXPECT_EQ(!tail.empty(), c.frames_before_end);
    // Exactly one error per stream: the failure must not be counted again on later passes.
    EXPECT_EQ(bank.stats()->decode_errors(), 1u);
    EXPECT_EQ(bank.stats()->last_decode_error(), c.kind);
  }
}

// The worker reopens its files long after the bank was verified, from the
// descriptor of the checked sample directory: a directory of the bank swapped
// for a link since then is refused (even one that leads back inside), and a
// FIFO swapped in for a sample ends the stream at once instead of stalling
// the worker and with it every streamed voice.
TEST_F(StreamWorkerTest, FilesSwappedAfterTheBuildAreRefusedWithoutStalling) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& bank)> swap;
  } cases[] = {
      {"directory swapped for a link",
       [](const std::filesystem::path& bank) {
         // The moved directory stays inside the bank and still holds the good sample, so only the
         // link in the path can cause the refusal.
         std::filesystem::rename(bank / "s", bank / "moved");
         std::filesystem::create_directory_symlink(bank / "moved", bank / "s");
       }},
      {"sample swapped for a FIFO",
       [](const std::filesystem::path& bank) {
         // Opening a FIFO for reading normally blocks until a writer appears, which would hold the
         // worker in open().
         std::filesystem::remove(bank / "s/a.ogg");
         ASSERT_EQ(::mkfifo((bank / "s/a.ogg").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, since the swap changes it for good.
    FixtureDir tree("worker-swap");
    const auto bank_dir = tree / "bank";
    std::filesystem::create_directories(bank_dir / "s");
    write_ogg(bank_dir / "s/a.ogg", make_tone(48000, 2, 48000), 48000);
    auto asset = testing::make_asset({bank_dir / "s/a.ogg", 48000, 2, 48000});
    // Opened before the swap, so the descriptor keeps naming the checked directory; the relative
    // path is then looked up from it when the stream opens.
    auto root = sync::open_directory(bank_dir.string());
    ASSERT_TRUE(root.has_value());
    asset.root = std::make_shared<const sync::FileDescriptor>(std::move(*root));
    asset.relative = "s/a.ogg";
    StreamedLayer layer;
    auto bank = StreamedPianoBank::build({asset}, {layer}, std::nullopt, {});
    ASSERT_TRUE(bank.has_value()) << bank.error();
    // Has to come between the build and the start of the stream: the bank accepts the good file,
    // and the worker meets the changed one.
    c.swap(bank_dir);

    auto runtime = PianoStreamingRuntime::start(*bank, 1);
    ASSERT_TRUE(runtime.has_value());
    StreamEndpoint endpoint = (*runtime)->endpoint(0);
    ASSERT_TRUE(endpoint.start(0));
    std::uint64_t underruns = 0;
    std::atomic<bool> drained{false};
    std::thread release([&] {
      // A worker stuck in open() waits for a writer: give it one late, so a
      // stall shows as a failure instead of a hung test.
      for (int i = 0; i < 60 && !drained; ++i) std::this_thread::sleep_for(50ms);
      if (drained) return;
      // Without a reader, a non-blocking open for writing fails on a FIFO instead of waiting, so
      // this thread cannot get stuck itself.
      const int writer = ::open((bank_dir / "s/a.ogg").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(drain(endpoint, underruns).empty());
    // Set before the join, so that the helper leaves at its next wake-up, within about 50 ms,
    // instead of using up its 60 rounds.
    drained = true;
    // The helper waits about 3 seconds before it opens the FIFO, so a worker freed only by that is
    // past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the worker stalled";
    release.join();
    EXPECT_EQ(bank->stats()->decode_errors(), 1u);
    EXPECT_EQ(bank->stats()->last_decode_error(), StreamDecodeError::Open);
  }
}

// The bank has one asset, so index 9 is out of range. start() still accepts it; the worker finds
// the mismatch and ends the stream, so the voice gets Finished instead of endless underruns.
TEST_F(StreamWorkerTest, CommandForAMissingAssetFailsTheStream) {
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}});
  auto runtime = PianoStreamingRuntime::start(bank, 1);
  ASSERT_TRUE(runtime.has_value());
  StreamEndpoint endpoint = (*runtime)->endpoint(0);
  ASSERT_TRUE(endpoint.start(9));
  std::uint64_t underruns = 0;
  EXPECT_TRUE(drain(endpoint, underruns).empty());
  EXPECT_EQ(bank.stats()->last_decode_error(), StreamDecodeError::MetadataMismatch);
}

TEST_F(StreamWorkerTest, StopClosesTheStreamWithinOnePassAndShutdownClearsTheCount) {
  // Rings of 256 frames against a tail of tens of thousands: the worker cannot reach the end of a
  // file while nobody reads.
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}}, {4, 1, 256, 16, 1u << 30});
  auto runtime = PianoStreamingRuntime::start(bank, 3);
  ASSERT_TRUE(runtime.has_value());
  std::vector<StreamEndpoint> endpoints;
  for (int i = 0; i < 3; ++i) {
    endpoints.push_back((*runtime)->endpoint(i));
    ASSERT_TRUE(endpoints.back().start(0));
  }
  // Small rings fill quickly and the streams stay open while nothing reads.
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 3; }));
  endpoints[0].stop();
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 2; }));
  // The first endpoint is stopped already, and its second stop sends nothing.
  for (auto& e : endpoints) e.stop();
  const std::uint64_t pass = (*runtime)->worker_passes();
  // The pass under way when the counter was read may have looked at the slots before the stops.
  // Two more counts guarantee that one whole pass began after them.
  ASSERT_TRUE(eventually([&] { return (*runtime)->worker_passes() >= pass + 2; }));
  EXPECT_EQ(bank.stats()->open_streams(), 0u);

  // Shutdown with streams still open joins without waiting for their files.
  ASSERT_TRUE(endpoints[1].start(0));
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 1; }));
  (*runtime)->shutdown();
  EXPECT_FALSE((*runtime)->worker_running());
  EXPECT_EQ(bank.stats()->open_streams(), 0u);
}

// A stop whose command was lost (a full command ring) still closes the
// stream: the worker looks at the slot's entry on each pass while it is open,
// and once nothing is open its passes look at no slot at all.
TEST_F(StreamWorkerTest, LostStopStillClosesTheStreamAndIdlePassesGoOn) {
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}}, {4, 1, 256, 16, 1u << 30});
  auto runtime = PianoStreamingRuntime::start(bank, 2);
  ASSERT_TRUE(runtime.has_value());
  StreamEndpoint first = (*runtime)->endpoint(0);
  StreamEndpoint second = (*runtime)->endpoint(1);
  ASSERT_TRUE(first.start(0));
  ASSERT_TRUE(second.start(0));
  // Both streams must be open before the entry is cleared. Storing 0 by hand pushes no command,
  // which leaves the worker in the same position as a lost stop does.
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 2; }));
  (*runtime)->context()->table[1].active.store(0, std::memory_order_release);
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 1; }));
  first.stop();
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 0; }));
  const std::uint64_t pass = (*runtime)->worker_passes();
  // The counter keeps rising with no stream open, so the worker is still there to take the next
  // command.
  ASSERT_TRUE(eventually([&] { return (*runtime)->worker_passes() >= pass + 3; }));
  // The slot comes back to life with the next start.
  ASSERT_TRUE(second.start(0));
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 1; }));
}

// Out of memory while opening a stream (its 64 KiB read buffer): without the
// worker every streamed voice would underrun for ever, so it is fatal.
using StreamWorkerDeathTest = StreamWorkerTest;
TEST_F(StreamWorkerDeathTest, WorkerThatRunsOutOfMemoryTakesTheProcessDown) {
  // The threadsafe style runs the test afresh in a new process, which a test that starts threads
  // needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}});
  // The block runs in the child process. The allocation limit of 32 KiB is set only after the
  // runtime has started, so it does not hit the start itself, and it lies below the 64 KiB read
  // buffer. The message must match too, so the abort on a failed start does not pass for the
  // expected death.
  EXPECT_DEATH(
      {
        auto runtime = PianoStreamingRuntime::start(bank, 1);
        if (!runtime) std::abort();
        StreamEndpoint endpoint = (*runtime)->endpoint(0);
        {
          corvina::testing::FailLargeAllocations out_of_memory(32 * 1024);
          endpoint.start(0);
          eventually([&] { return !(*runtime)->worker_running(); }, 10s);
        }
        // A worker that ended quietly: the process lives on, the test fails.
      },
      "fatal: piano streaming worker failed: std::bad_alloc");
}

TEST_F(StreamWorkerTest, RestartedSlotNeverReceivesItsOldNote) {
  auto whole_stereo = reference_decode(*dir / "stereo.ogg");
  auto whole_mono = reference_decode(*dir / "mono.ogg");
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, whole_stereo.size()}, {*dir / "mono.ogg", 48000, 1, whole_mono.size()}},
                        {2, 1, 256, 16, 1u << 30});
  auto runtime = PianoStreamingRuntime::start(bank, 1);
  ASSERT_TRUE(runtime.has_value());
  StreamEndpoint endpoint = (*runtime)->endpoint(0);
  ASSERT_TRUE(endpoint.start(0));
  // Frames of the first note must really lie in the ring before the restart; otherwise there would
  // be nothing old to leak into the second note.
  ASSERT_TRUE(eventually([&] { return (*runtime)->tail_ring(0).size() > 0; }));
  // Starts the other asset, so a frame of the old note would differ from the expected ones in
  // value, and the total length would be wrong as well.
  ASSERT_TRUE(endpoint.start(1));
  std::uint64_t underruns = 0;
  auto tail = drain(endpoint, underruns);
  const std::uint64_t p = 12001;
  ASSERT_EQ(tail.size(), whole_mono.size() - p);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    ASSERT_EQ(tail[i].left, whole_mono.left[p + i]) << i;
    // Compared with the left channel on purpose: a mono file feeds both sides with the same
    // samples.
    ASSERT_EQ(tail[i].right, whole_mono.left[p + i]) << i;
  }
}

// Decodes on the test's own thread with a stats object of its own. The decode is credited by the
// thread it runs on, so the worker's packet count stays at 0.
TEST_F(StreamWorkerTest, DecodesOffTheWorkerAreCountedApart) {
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}});
  auto decoder = SampleDecoder::open(bank.assets()[0], 12001);
  ASSERT_TRUE(decoder.has_value());
  EXPECT_TRUE(decoder->jumped_prefix());
  // Frames skipped by the jump count as read, so the position is given from the start of the file
  // and not from the end of the prefix.
  EXPECT_EQ(decoder->frames_read(), 12001u);
  PianoStreamStats stats;
  StereoFrame frames[256];
  auto got = decoder->read(frames, 256, stats);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 256u);
  EXPECT_GT(stats.non_worker_decode_attempts(), 0u);
  EXPECT_EQ(stats.worker_decode_packets(), 0u);
}

TEST_F(StreamWorkerTest, RuntimeCountsTheRingsItReallyAllocated) {
  auto bank = make_bank({{*dir / "stereo.ogg", 48000, 2, 48000}}, {64, 1, 16384, 1024, 1u << 30});
  const std::uint64_t prefixes = bank.prefix_bytes();
  EXPECT_EQ(bank.resident_bytes(), prefixes);
  {
    auto first = PianoStreamingRuntime::start(bank, 48);
    auto second = PianoStreamingRuntime::start(bank, 10);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // 16384 records of 16 bytes for each voice plus 1024 commands of 8 bytes: 12,591,104 bytes for
    // 48 voices and 2,629,632 for 10. The voices asked for count, not the 64 the bank permits.
    const std::uint64_t per_runtime_48 = 48u * 16384u * 16u + 1024u * 8u;
    const std::uint64_t per_runtime_10 = 10u * 16384u * 16u + 1024u * 8u;
    EXPECT_EQ((*first)->ring_bytes(), per_runtime_48);
    EXPECT_EQ(bank.resident_bytes(), prefixes + per_runtime_48 + per_runtime_10);
  }
  // Both runtimes ended with the block above, and their ring bytes must have left the bank's total
  // with them.
  EXPECT_EQ(bank.resident_bytes(), prefixes);
}

}  // namespace
}  // namespace corvina::synth
