// The host's binding of wavetable geometries while it assembles an
// instrument: the slot per plan entry, the exact cuts of the bound record
// and the lease from the instrument's reservation, and the recorded codes.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <vector>

#include "synth/modular/storage/assembly.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

constexpr double kKey = 48000.0 * 2 * 32;

std::shared_ptr<const MixtureGeometry> two_levels() {
  const SpectralFrame sine{{{0.0, -0.5}}};
  auto g = build_mixture_geometry(std::vector<SpectralLevel>{{{sine}, 4}, {{sine}, 2}});
  EXPECT_TRUE(g);
  return *g;
}

// A hand-made geometry whose second level holds no harmonics: binding it
// gives NonfiniteBounds.
std::shared_ptr<const MixtureGeometry> unbindable() {
  auto g = std::make_shared<MixtureGeometry>(*two_levels());
  g->levels[1].harmonics = 0;
  return g;
}

WavetablePlanRecord bound_entry(std::shared_ptr<const MixtureGeometry> g) {
  const std::uint64_t levels = g->levels.size();
  return {true, WavetableTemplateView{g.get(), levels, std::move(g)}, kKey, levels, levels * sizeof(RateBinding),
          ReconstructionSetupError::InvalidRate};
}

WavetablePlanRecord failed_entry(ReconstructionSetupError code) {
  WavetablePlanRecord r;
  r.present = true;
  r.code = code;
  return r;
}

dsp::StorageSize slot_size(const WavetablePlanRecord& r) {
  return {TemplateBacking::block_size + r.bytes, r.bytes != 0 ? 2u : 1u};
}

TEST(WavetableGeometryBinding, SlotsCodesAndTheExactSplit) {
  const std::vector<WavetablePlanRecord> entries = {
      {}, bound_entry(two_levels()), failed_entry(ReconstructionSetupError::UnsupportedArithmetic),
      bound_entry(unbindable()), failed_entry(ReconstructionSetupError::InvalidRate)};
  const dsp::StorageSize one = slot_size(entries[1]);
  const dsp::SynthesisMemoryBudget budget({1 << 20, 64});
  auto whole = budget.reserve(2 * one.bytes + 100, 2 * one.allocations + 3);
  ASSERT_TRUE(whole);
  std::optional<dsp::SynthesisReservation> reservation = std::move(*whole);
  {
    std::vector<TemplateSlot> slots = bind_wavetable_geometries(entries, reservation);
    ASSERT_EQ(slots.size(), entries.size());
    const struct {
      TemplateTag tag;
      std::uint8_t code;
    } expected[] = {{TemplateTag::Absent, 0}, {TemplateTag::Present, 0}, {TemplateTag::Failed, 1},
                    {TemplateTag::Failed, 5}, {TemplateTag::Failed, 0}};
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i].tag, expected[i].tag) << i;
      EXPECT_EQ(slots[i].code, expected[i].code) << i;
      EXPECT_EQ(slots[i].backing.has_value(), expected[i].tag == TemplateTag::Present) << i;
    }
    // Both bound entries took their cuts; the failed one gave its back.
    EXPECT_EQ(reservation->size(), (dsp::StorageSize{100, 3}));
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{one.bytes + 100, one.allocations + 3}));

    const RateBoundGeometry& bound = slots[1].backing->payload();
    EXPECT_EQ(bound.geometry, entries[1].template_ref->geometry);
    EXPECT_EQ(bound.rate, kKey);
    ASSERT_EQ(bound.bindings.size(), 2u);
    EXPECT_EQ(bound.bindings[1].harmonics, 2u);
    EXPECT_EQ(bound.bindings[0].band_start, 0.45 * kKey / 4 * 0.5);
    EXPECT_EQ(slots[1].backing->budget_identity(), budget.identity());
    // A twin's copy shares the backing.
    const std::vector<TemplateSlot> copy = slots;
    EXPECT_EQ(slots[1].backing->strong_count(), 2u);
  }
  // The last holder gives the bound record and its lease back.
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{100, 3}));
}

TEST(WavetableGeometryBinding, UnbudgetedBindingAndAFloatEnvironmentChangedSincePlanning) {
  const std::vector<WavetablePlanRecord> entries = {bound_entry(two_levels())};
  std::optional<dsp::SynthesisReservation> none;
  const std::vector<TemplateSlot> slots = bind_wavetable_geometries(entries, none);
  ASSERT_EQ(slots[0].tag, TemplateTag::Present);
  EXPECT_EQ(slots[0].backing->budget_identity(), nullptr);

  const dsp::SynthesisMemoryBudget budget({1 << 20, 64});
  auto whole = budget.reserve(slot_size(entries[0]).bytes, slot_size(entries[0]).allocations);
  ASSERT_TRUE(whole);
  std::optional<dsp::SynthesisReservation> reservation = std::move(*whole);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(0x1f80 | 0x8000);  // flush-to-zero
  const std::vector<TemplateSlot> refused = bind_wavetable_geometries(entries, reservation);
  _mm_setcsr(saved);
  EXPECT_EQ(refused[0].tag, TemplateTag::Failed);
  EXPECT_EQ(refused[0].code, static_cast<std::uint8_t>(ReconstructionSetupError::UnsupportedArithmetic));
  EXPECT_EQ(reservation->size(), dsp::StorageSize{});
  EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
}

TEST(WavetableGeometryBindingDeathTest, CutsAreExact) {
  const WavetablePlanRecord entry = bound_entry(two_levels());
  const dsp::SynthesisMemoryBudget budget({1 << 20, 64});
  // One byte short of the bindings: the split itself fails.
  EXPECT_DEATH(
      {
        auto whole = budget.reserve(slot_size(entry).bytes - 1, slot_size(entry).allocations);
        std::optional<dsp::SynthesisReservation> r = std::move(*whole);
        (void)bind_wavetable_geometries(std::vector<WavetablePlanRecord>{entry}, r);
      },
      "consumed resource layout split");
  // A plan entry whose bytes do not match its levels: the lease is refused.
  WavetablePlanRecord wrong = entry;
  wrong.bytes += 32;
  EXPECT_DEATH(
      {
        auto whole = budget.reserve(slot_size(wrong).bytes, slot_size(wrong).allocations);
        std::optional<dsp::SynthesisReservation> r = std::move(*whole);
        (void)bind_wavetable_geometries(std::vector<WavetablePlanRecord>{wrong}, r);
      },
      "rate binding geometry lease mismatch");
}

}  // namespace
}  // namespace corvina::synth
