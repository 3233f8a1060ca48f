// The additive and spectral morph nodes through the row builder and the
// frame dispatcher: the alias fade, the envelope amount, the shared envelope
// cache, the bank's frame position and representation, and twin copies.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_node_row_fixture.hpp"

namespace corvina::synth {
namespace {

using row_fixture::RowSpec;
using Overrides = std::vector<std::pair<std::size_t, float>>;

// Control slots before the first partial block for the two node kinds, and the slots per partial.
// Block i starts at head + 14 · i, so partial 1 starts at slot 21 in an additive row and at slot
// 25 in a spectral one.
constexpr std::size_t kAdditiveHead = 7, kSpectralHead = 11, kP = 14;

// Partial i's block: ratio, level, phase offset, envelope amount; the
// envelope is instant (all stages 0 ms, sustain 1).
void add_partial(Overrides& o, std::size_t head, std::size_t i, float ratio, float level, float offset, float amount) {
  // The first ten of the block's fourteen slots are set; the other four are left to the row
  // builder. A test that wants a slower envelope pushes another pair for the same slot afterwards
  // and relies on the later one winning.
  const std::size_t b = head + kP * i;
  for (const auto& kv : Overrides{{b, ratio}, {b + 1, level}, {b + 2, offset}, {b + 3, amount}, {b + 4, 0},
                                  {b + 5, 0}, {b + 6, 0}, {b + 7, 0}, {b + 8, 1}, {b + 9, 0}})
    o.push_back(kv);
}

// The head values are appended after the caller's pairs. The order does not matter here, since
// callers pass slots from 7 upwards and the head takes slots 0 to 5.
NodeStorageRow additive_row(std::size_t partials, Overrides o) {
  for (const auto& kv : Overrides{{0, 1}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 0}}) o.push_back(kv);
  return row_fixture::build(RowSpec{NodeKind::counted(NodeKindTag::Additive, static_cast<std::uint8_t>(partials)),
                                    NodeVariant::Additive, 0, partials, std::move(o)});
}

// Renders a single frame with the pitch on port 0 and the gate on port 4. The node's state carries
// over, so repeated calls on one row produce consecutive samples.
double additive_frame(NodeStorageRow& row, double hz, double gate) {
  return row_fixture::frame(row, {hz, 0, 0, 0, gate}, 1)[0];
}

// At 4800 Hz and a rate of 48000, the ratios 4, 4.25 and 4.5 put the partial at 0.4, 0.425 and
// 0.45 of the rate. The fade falls from 1 to 0 across that span, so the middle ratio gives 0.5,
// and ratio 6 at 0.6 of the rate stays silent.
TEST(ModularAdditiveNode, AliasFadeKeepsSilentPartialsRunning) {
  struct Case {
    float ratio;
    double fade;
  } cases[] = {{4.0f, 1.0}, {4.25f, 0.5}, {4.5f, 0.0}, {6.0f, 0.0}};
  for (const Case& c : cases) {
    Overrides o;
    add_partial(o, kAdditiveHead, 0, c.ratio, 1, 0.25f, 0);  // sin(2π·0.25) = 1 on the first frame
    NodeStorageRow row = additive_row(1, o);
    EXPECT_NEAR(additive_frame(row, 4800, 1), c.fade, 1e-6) << c.ratio;
    const PartialAdapter& a = std::get<PartialAdapter>(row.node.state);
    // A partial faded to nothing still has to step its envelope and phase, or it would come back
    // at the wrong place once its pitch falls. With ratio 6 the silent partial has moved to phase
    // 0.6 after one frame.
    EXPECT_EQ(a.partials()[0].envelope.stage(), ContourStage::Sustain) << c.ratio;
    EXPECT_NEAR(a.partials()[0].phase, std::fmod(4800.0 * c.ratio / 48000.0, 1.0), 1e-12) << c.ratio;
  }
  // The argument is the partial's frequency in cycles per sample, and its sign is ignored, so a
  // partial running backwards fades like one running forwards.
  EXPECT_EQ(partial_adapter::alias_fade(0.4), 1.0);
  EXPECT_EQ(partial_adapter::alias_fade(-0.45), 0.0);
}

TEST(ModularAdditiveNode, EnvelopeAmountAndSumOfPartials) {
  Overrides o;
  add_partial(o, kAdditiveHead, 0, 1, 0.5f, 0.25f, 0);  // unaffected by its envelope
  add_partial(o, kAdditiveHead, 1, 2, -1, 0.25f, 1);    // follows it exactly
  // This pair follows the zero that add_partial wrote for the same slot, so it replaces the
  // instant attack with one of 10 ms.
  o.push_back({kAdditiveHead + kP + 5, 10});             // partial 1 attacks over 480 samples
  NodeStorageRow row = additive_row(2, o);
  const PartialAdapter& a = std::get<PartialAdapter>(row.node.state);
  // Phases from before the frame: a partial sounds at the phase it holds and advances afterwards,
  // so the expected value cannot use the phase read after rendering.
  double old0 = 0.0, old1 = 0.0;
  for (int n = 0; n < 100; ++n) {
    const double out = additive_frame(row, 480, 1);
    // The level is read after the frame because the envelope steps before its partial sounds.
    // Reading it earlier would be off by about 1/480, far beyond the tolerance.
    const double level1 = static_cast<float>(a.partials()[1].envelope.level());
    const double want = 0.5 * std::sin(2 * std::numbers::pi * (old0 + 0.25)) -
                        level1 * std::sin(2 * std::numbers::pi * (old1 + 0.25));
    EXPECT_NEAR(out, want, 1e-6) << n;
    old0 = a.partials()[0].phase;
    old1 = a.partials()[1].phase;
  }
  // The 100 frames end well inside the 480-sample attack, so the comparison above ran against a
  // moving level and not a settled one.
  EXPECT_EQ(a.partials()[1].envelope.stage(), ContourStage::Attack);
}

// Rows of three and four partials lie on either side of the point where the envelopes begin to
// share a cache. A copied row has to go on sample for sample like its source in both arrangements,
// even after the source is destroyed.
TEST(ModularAdditiveNode, SharedCacheFromFourPartialsAndTwins) {
  for (const std::size_t partials : {3u, 4u}) {
    Overrides o;
    for (std::size_t i = 0; i < partials; ++i) {
      add_partial(o, kAdditiveHead, i, static_cast<float>(i + 1), 0.25f, 0, 1);
      o.push_back({kAdditiveHead + kP * i + 5, 5});
      o.push_back({kAdditiveHead + kP * i + 7, 20});
      o.push_back({kAdditiveHead + kP * i + 8, 0.5f});
    }
    NodeStorageRow row = additive_row(partials, o), twin = additive_row(partials, o);
    EXPECT_EQ(std::get<PartialAdapter>(row.node.state).shares_cache(), partials >= 4);
    // A hundred frames stop short of the 240 samples in the 5 ms attack, so the state is copied
    // while the envelopes are moving.
    for (int n = 0; n < 100; ++n) additive_frame(row, 300, 1);
    state_copy::copy_node_row(twin, row);
    {
      // The source goes; the twin's envelopes step through its own cache.
      auto moved = std::make_unique<NodeStorageRow>(std::move(row));
      // row has been moved from, so it is built afresh before it takes the state back. Both row
      // and twin then hold the state of frame 100, and moved is destroyed at the end of the block,
      // which would expose a cache pointer still aimed at it.
      row = additive_row(partials, o);
      state_copy::copy_node_row(row, *moved);
    }
    // The loop writes into fixed arrays so that the test's own code adds no allocation to the
    // count.
    const double in[5] = {300, 0, 0, 0, 1};
    double a[1], b[1];
    corvina::testing::AudioPathCounter counter;
    for (int n = 0; n < 3000; ++n) {
      row_fixture::frame_into(row, in, a);
      row_fixture::frame_into(twin, in, b);
      // Leaving at the first difference keeps the unequal pair in a and b for the check after the
      // loop, so no assertion has to run while the counter is active. A NaN also ends the loop, as
      // it differs from itself.
      if (a[0] != b[0]) break;
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(a[0], b[0]) << partials;
  }
}

TEST(ModularAdditiveNodeDeathTest, LayoutStops) {
  // Thirteen values are one short of the fourteen that a single partial needs.
  const float block[13] = {};
  EXPECT_DEATH((void)PartialAdapter::make(1, false, block, 48000.0f), "compiled partial controls match storage layout");
  const std::vector<float> controls(4 * kP, 0.0f);
  PartialAdapter three = PartialAdapter::make(3, false, controls, 48000.0f);
  PartialAdapter four = PartialAdapter::make(4, true, controls, 48000.0f);
  // This adapter has as many partials as the one above and differs in the second argument of make.
  // That argument is part of the shape as well, so equal partial counts alone do not permit a
  // copy.
  PartialAdapter four_alone = PartialAdapter::make(4, false, controls, 48000.0f);
  EXPECT_DEATH(PartialAdapter::copy_checkpoint(three, four), "checkpoint construction shape");
  EXPECT_DEATH(PartialAdapter::copy_checkpoint(four_alone, four),
               "internal error: entered unreachable code: checkpoint construction shape");
}

// F frames of one partial each: ratio r_f, magnitude 1, bank phase 0.25.
SpectralBankHandle bank_of(std::vector<float> ratios, std::size_t partials = 1) {
  SpectralBank bank;
  for (const float r : ratios) {
    std::vector<SpectralEntry> frame;
    // The leading pair serves the Cartesian reading and the closing pair the polar one. They
    // disagree on purpose: 1 and 0 describe a plain sine, while phase 0.25 describes a cosine, so
    // the first sample tells which of them was used.
    for (std::size_t i = 0; i < partials; ++i) frame.push_back({1.0, 0.0, r, 1.0f, 0.25f});
    bank.frames.push_back(frame);
  }
  return SpectralBankHandle(std::make_shared<const SpectralBank>(std::move(bank)));
}

NodeStorageRow spectral_row(const SpectralBankHandle& bank, std::size_t partials, SpectralInterpolation interpolation,
                            const Overrides& extra) {
  // The head comes first, then the partial blocks, then the caller's pairs, so extra can replace a
  // head value such as the start phase in slot 5.
  Overrides o{{0, 1}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 0}};
  for (std::size_t i = 0; i < partials; ++i) add_partial(o, kSpectralHead, i, 1, 1, 0, 0);
  o.insert(o.end(), extra.begin(), extra.end());
  RowSpec spec{NodeKind::spectral_morph(static_cast<std::uint8_t>(partials), 0, interpolation),
               NodeVariant::SpectralMorph, 0, partials, o};
  // The spec holds just the address of the caller's handle, so the handle has to stay alive while
  // the row is built.
  spec.resources.spectral_bank = &bank;
  return row_fixture::build(spec);
}

TEST(ModularSpectralMorphNode, ScanPicksTheFramePosition) {
  const SpectralBankHandle three = bank_of({1, 2, 3}), one = bank_of({1.5f});
  struct Case {
    const char* name;
    const SpectralBankHandle* bank;
    float morph, cv_amount, scan_start, scan_end;
    double morph_input, ratio;
  };
  // The morph control plus the input times its amount is clamped to 0..1, mapped between scan
  // start and end, and multiplied by the last frame index. In the first case 0.2 + 0.5 · 0.6 =
  // 0.5, times 2 gives frame 1 and ratio 2. An input of 0.75 gives position 1.5, halfway between
  // ratios 2 and 3. In the clamped case 0.5 + 4 · 1 becomes 1, the last frame.
  const Case cases[] = {
      {"scan 0.2..0.8 at 0.5", &three, 0.5f, 1, 0.2f, 0.8f, 0.0, 2.0},
      {"morph 0 reads the start", &three, 0.0f, 1, 0.0f, 1.0f, 0.0, 1.0},
      {"morph input", &three, 0.0f, 1, 0.0f, 1.0f, 0.75, 2.5},
      {"clamped morph", &three, 0.5f, 4, 0.0f, 1.0f, 1.0, 3.0},
      {"one frame", &one, 0.7f, 1, 0.0f, 1.0f, 0.0, 1.5},
  };
  for (const Case& c : cases) {
    NodeStorageRow row = spectral_row(*c.bank, 1, SpectralInterpolation::Polar,
                                      {{7, c.morph}, {8, c.cv_amount}, {9, c.scan_start}, {10, c.scan_end}});
    // The bank phase 0.25 makes the first sample cos(0) = 1.
    const double out = row_fixture::frame(row, {480, 0, 0, 0, 1, c.morph_input}, 1)[0];
    EXPECT_NEAR(out, 1.0, 1e-7) << c.name;
    // The first sample is the same whatever frame is read, so the ratio has to be taken from the
    // phase advance: ratio 2.5 at 480 Hz moves the phase by 0.025.
    EXPECT_NEAR(std::get<SpectralMorphNode>(row.node.state).adapter.partials()[0].phase, c.ratio * 480.0 / 48000.0,
                1e-8)
        << c.name;
  }
}

TEST(ModularSpectralMorphNode, RepresentationsAndPendingPhase) {
  const SpectralBankHandle bank = bank_of({1});
  NodeStorageRow polar = spectral_row(bank, 1, SpectralInterpolation::Polar, {{5, 0.5f}});
  NodeStorageRow cartesian = spectral_row(bank, 1, SpectralInterpolation::Cartesian, {{5, 0.5f}});
  auto& node = std::get<SpectralMorphNode>(polar.node.state);
  // The start phase is not applied at construction. It waits as pending until the first rendered
  // frame, which takes it and clears the mark.
  EXPECT_EQ(node.phase_pending, 1u);
  const double p = row_fixture::frame(polar, {480, 0, 0, 0, 1, 0}, 1)[0];
  const double c = row_fixture::frame(cartesian, {480, 0, 0, 0, 1, 0}, 1)[0];
  EXPECT_EQ(node.phase_pending, 0u);
  // Start phase 0.5: polar sin(2π(0.5 + 0.25)) = −1; cartesian a·sin(2π·0.5) ≈ 0.
  EXPECT_NEAR(p, -1.0, 1e-7);
  EXPECT_NEAR(c, 0.0, 1e-7);
  // The new twin still has its own start phase pending. The copy has to clear that too, or the
  // twin would begin again at 0.5 while the source has already moved on to 0.51.
  NodeStorageRow twin = spectral_row(bank, 1, SpectralInterpolation::Polar, {{5, 0.5f}});
  state_copy::copy_node_row(twin, polar);
  for (int n = 0; n < 50; ++n)
    EXPECT_EQ(row_fixture::frame(twin, {480, 0, 0, 0, 1, 0}, 1), row_fixture::frame(polar, {480, 0, 0, 0, 1, 0}, 1));
}

TEST(ModularSpectralMorphNodeDeathTest, BankStops) {
  // The frames of this bank hold one partial and the row asks for two. Building the row succeeds;
  // the mismatch stops the first frame. A row given no bank at all, as in the last check, already
  // stops in the builder.
  const SpectralBankHandle short_bank = bank_of({1, 2}, 1);
  NodeStorageRow row = spectral_row(short_bank, 2, SpectralInterpolation::Polar, {});
  EXPECT_DEATH(row_fixture::frame(row, {480, 0, 0, 0, 1, 0}, 1), "compiled spectral bank matches partial controls");
  EXPECT_DEATH(row_fixture::build(RowSpec{NodeKind::spectral_morph(1, 0, SpectralInterpolation::Polar),
                                          NodeVariant::SpectralMorph, 0, 1}),
               "prepared spectral bank");
}

}  // namespace
}  // namespace corvina::synth
