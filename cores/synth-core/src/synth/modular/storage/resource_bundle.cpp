/*
 * Prepares per-node resource records and derives a second bundle from an existing one. The comb
 * and grain-window builders return one element per node, whether used or not, so a node's index
 * finds its entry directly. Cloning checks the owner's vector lengths against the layout before it
 * takes any backing.
 */
#include "synth/modular/storage/resource_bundle.hpp"

#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/plan_checks.hpp"

namespace corvina::synth {

namespace {

[[noreturn]] void comb_fatal() noexcept { sync::fatal("prepared comb construction and bounded internal sample rate"); }

}  // namespace

ResourceBundle ResourceBundle::clone_shared(const ResourceBundle& owner, Layout layout) {
  plan_checks::equal(owner.grain_windows.size(), layout.grain_windows, "shared resource layout");
  plan_checks::equal(owner.combs.size(), layout.combs, "shared resource layout");
  plan_checks::equal(owner.templates.size(), layout.templates, "shared resource layout");
  ResourceBundle twin{std::nullopt, std::nullopt, std::nullopt, {}, {}, {}, owner.identity.clone(),
                      owner.window_value_bytes, owner.internal_rate};
  if (owner.kernel_tables) twin.kernel_tables = owner.kernel_tables->clone();
  if (owner.decimator_tables) twin.decimator_tables = owner.decimator_tables->clone();
  if (owner.kernel_companion) twin.kernel_companion = owner.kernel_companion->clone();
  twin.grain_windows.reserve(owner.grain_windows.size());
  for (const GrainWindowSlot& slot : owner.grain_windows)
    twin.grain_windows.push_back(slot ? GrainWindowSlot{slot->clone()} : GrainWindowSlot{});
  twin.combs = owner.combs;
  twin.templates = owner.templates;
  return twin;
}

namespace CombEntries {

std::vector<CombEntry> build(std::size_t node_count, const ModularProgram& program, float internal_rate) {
  std::vector<CombEntry> entries(node_count);
  const double rate = internal_rate;
  // NaN and infinity fail here too, but only a comb node acts on the result: a program without
  // combs builds at any rate.
  const bool rate_ok = std::isfinite(rate) && rate >= 8000.0 && rate <= 1536000.0;
  for (std::size_t i = 0; i < node_count; ++i) {
    sync::ensure(i < program.nodes.size(), "index out of bounds: compiled node");
    const NodeKind& kind = program.nodes[i].kind;
    if (kind.tag != NodeKindTag::CombResonator) continue;
    if (!rate_ok) comb_fatal();
    const std::uint16_t f = kind.minimum_frequency_hz;
    if (f < 20 || f > 1000) comb_fatal();
    const double quotient = std::ceil(rate / f);
    // Tested before the cast, because converting a double of 2^64 or more to a 64-bit integer is
    // undefined.
    if (!(quotient < 0x1p64)) comb_fatal();
    const std::uint64_t d = static_cast<std::uint64_t>(quotient);
    // Keeps 8 * d + 32 within 64 bits: the largest d allowed gives 2^64 - 8.
    if (d > (std::uint64_t{1} << 61) - 5) comb_fatal();
    // At 48000 Hz with f = 50, d is 960, so the capacity is 964 samples and the history 7712
    // bytes, eight per sample.
    entries[i] = {1, rate, d + 4, 8 * d + 32, f};
  }
  return entries;
}

}  // namespace CombEntries

namespace GrainWindowSlots {

std::vector<GrainWindowSlot> empty(std::size_t node_count) {
  std::vector<GrainWindowSlot> slots;
  slots.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) slots.emplace_back();
  return slots;
}

}  // namespace GrainWindowSlots

}  // namespace corvina::synth
