// The binary64 carrier: built to the program's size rule, copied between
// twins without allocating, and its layout stops.
#include <gtest/gtest.h>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/wide_carrier.hpp"

namespace corvina::synth {
namespace {

// Builds carriers from hand-written layout programs and holds them to the size rule: the
// allocations measured around make must equal what required_layout predicts. The three counts
// stand for signal cells, seconds (with as many second words) and node words. The first two are
// repeated in the plan given to make, which stops when they disagree with the program. Copies run
// between carriers built beforehand, since copying must not allocate, and they stop when the two
// layouts differ.
CarrierLayoutProgram program_of(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  return CarrierLayoutProgram{true, a, b, d, false, 0, 3, sizeof(WideCarrier), 0};
}

TEST(WideCarrier, BuildsWhatTheSizeRuleCounts) {
  struct Case {
    std::uint64_t a, b, d;
  };
  // The cases include a carrier with no cells at all and one with seconds only, where empty
  // regions must still agree with the rule.
  for (const Case c : {Case{10, 0, 0}, Case{4, 2, 3}, Case{0, 0, 0}, Case{0, 5, 0}, Case{7, 1, 9}}) {
    const CarrierLayoutProgram program = program_of(c.a, c.b, c.d);
    const auto size = voice_storage::required_layout(program);
    ASSERT_TRUE(size && *size);
    // Counting starts after the size is computed, so only make's own allocations are compared with
    // it.
    testing::AudioPathCounter counter;
    const auto carrier = WideCarrier::make(program, {c.a, c.b, false}, 48000.0f);
    const testing::AudioPathCounts counts = counter.counts();
    EXPECT_EQ(counts.allocations, (*size)->allocations) << c.a << " " << c.b << " " << c.d;
    EXPECT_EQ(counts.allocated_bytes, (*size)->bytes) << c.a << " " << c.b << " " << c.d;
    EXPECT_EQ(carrier->signals().size(), c.a);
    EXPECT_EQ(carrier->seconds().size(), c.b);
    EXPECT_EQ(carrier->second_words().size(), c.b);
    EXPECT_EQ(carrier->node_words().size(), c.d);
    for (const double x : carrier->signals()) EXPECT_EQ(x, 0.0);
  }
}

TEST(WideCarrier, TwinCopyTakesEveryCell) {
  const CarrierLayoutProgram program = program_of(4, 2, 3);
  const auto source = WideCarrier::make(program, {4, 2, false}, 48000.0f);
  // Both carriers exist before the counter starts, which leaves the copy as the only thing
  // measured.
  const auto twin = WideCarrier::make(program, {4, 2, false}, 48000.0f);
  for (std::size_t i = 0; i < 4; ++i) source->signals()[i] = 0.5 + static_cast<double>(i);
  source->seconds()[1] = -2.0;
  source->second_words()[0] = 7;
  source->node_words()[2] = 9;
  testing::AudioPathCounter counter;
  WideCarrier::copy_from(*twin, *source);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // These vectors allocate, so they may only be built after the counter has been checked.
  EXPECT_EQ(std::vector<double>(twin->signals().begin(), twin->signals().end()),
            (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
  EXPECT_EQ(twin->seconds()[1], -2.0);
  EXPECT_EQ(twin->second_words()[0], 7.0f);
  EXPECT_EQ(twin->node_words()[2], 9.0f);
  EXPECT_EQ(source->signals()[0], 0.5);
}

TEST(WideCarrier, ATimedLoopGetsItsHistoryRingCountedAndCopied) {
  CarrierLayoutProgram program = program_of(4, 2, 3);
  program.transport = true;
  // Sixteen cells over eight frames give two cells per frame. The mask is 8 - 1 = 7, which keeps a
  // masked position within 0 to 7.
  program.transport_cells = 16;
  program.transport_frames = 8;
  const auto size = voice_storage::required_layout(program);
  ASSERT_TRUE(size && *size);
  testing::AudioPathCounter counter;
  const auto source = WideCarrier::make(program, {4, 2, true}, 48000.0f);
  const testing::AudioPathCounts counts = counter.counts();
  EXPECT_EQ(counts.allocations, (*size)->allocations);
  EXPECT_EQ(counts.allocated_bytes, (*size)->bytes);
  ASSERT_TRUE(source->has_transport());
  EXPECT_EQ(source->transport().cells.size(), 16u);
  EXPECT_EQ(source->transport().mask, 7u);
  const auto twin = WideCarrier::make(program, {4, 2, true}, 48000.0f);
  // Cell 9 lies beyond the first eight, so a copy that took one cell per frame would miss it. The
  // cursor must travel with the cells, or the twin would resume at another place in the ring.
  source->transport_cells()[9] = 2.5;
  source->transport().cursor = 5;
  WideCarrier::copy_from(*twin, *source);
  EXPECT_EQ(twin->transport().cells[9], 2.5);
  EXPECT_EQ(twin->transport().cursor, 5u);
  // This carrier has the same cell counts but no ring, so the copy stops on the transport alone.
  const auto plain = WideCarrier::make(program_of(4, 2, 3), {4, 2, false}, 48000.0f);
  EXPECT_DEATH(WideCarrier::copy_from(*plain, *source),
               "internal error: entered unreachable code: compiled signal domain binds transport");
}

TEST(WideCarrierDeathTest, LayoutStops) {
  CarrierLayoutProgram narrow = program_of(1, 0, 0);
  narrow.wide_carrier = false;
  EXPECT_DEATH((void)WideCarrier::make(narrow, {1, 0, false}, 48000.0f), "compiled wide carrier domain");
  const CarrierLayoutProgram program = program_of(4, 2, 3);
  EXPECT_DEATH((void)WideCarrier::make(program, {5, 2, false}, 48000.0f), "wide carrier signal slots");
  EXPECT_DEATH((void)WideCarrier::make(program, {4, 1, false}, 48000.0f), "wide carrier second slots");
  // The plan asks for timing while the program has transport off; the two flags must agree just as
  // the counts do.
  EXPECT_DEATH((void)WideCarrier::make(program, {4, 2, true}, 48000.0f), "wide timing plan");
  CarrierLayoutProgram timed = program;
  // Counts and flags agree here, so the timing kind is the sole reason for the stop.
  timed.timing_kind = 0;
  EXPECT_DEATH((void)WideCarrier::make(timed, {4, 2, false}, 48000.0f),
               "internal error: entered unreachable code: wide timing plan is not part of this build");
  const auto a = WideCarrier::make(program, {4, 2, false}, 48000.0f);
  const auto b = WideCarrier::make(program_of(3, 2, 3), {3, 2, false}, 48000.0f);
  EXPECT_DEATH(WideCarrier::copy_from(*a, *b), "checkpoint wide signal cells");
  // Signals and seconds match and only the node words differ, 3 against 1, so the copy gets as far
  // as that check.
  const auto c = WideCarrier::make(program_of(4, 2, 1), {4, 2, false}, 48000.0f);
  EXPECT_DEATH(WideCarrier::copy_from(*a, *c), "checkpoint wide node words");
}

}  // namespace
}  // namespace corvina::synth
