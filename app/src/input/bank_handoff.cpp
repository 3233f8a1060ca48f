/*
 * Runs the bank search on the calling thread and flattens its outcome into one plain
 * DiscoveredPiano. Cancellation gives no value at all, while a bad bank still gives one, with its
 * status and reason. Fields that do not belong to the reported status keep their defaults, so
 * readers must look at the status first.
 */
#include "input/bank_handoff.hpp"

#include <variant>

#include "audio/discovery.hpp"

namespace corvina::app {

namespace {

// Merges the lambdas' call operators into one overload set for std::visit; a status alternative
// that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Any other source leaves external false and both paths empty.
void set_source(DiscoveredPiano& out, const BankSource& source) {
  if (const auto* external = std::get_if<ExternalManifestSource>(&source)) {
    out.external = true;
    out.source_root = external->root;
    out.source_manifest = external->manifest;
  }
}

}  // namespace

std::optional<DiscoveredPiano> discover_piano(const std::function<void(std::uint8_t, std::string_view)>& progress,
                                              const std::function<bool()>& cancelled) {
  std::optional<BankOutcome> outcome = bank_discovery::resolve_bank_location(progress, cancelled);
  if (!outcome) return std::nullopt;
  DiscoveredPiano out;
  // Each link is checked before the next is followed; if one is absent, the source stays
  // default-constructed.
  if (outcome->bank.kind == PianoSource::Kind::Streamed && outcome->bank.streamed && outcome->bank.streamed->piano) {
    out.source = synth::PianoSource::from_streamed(outcome->bank.streamed->piano);
  }
  out.label = outcome->label;
  std::visit(Overloaded{
                 [&](const BankLoading& s) {
                   out.status = DiscoveredPiano::Status::Loading;
                   out.stage = s.stage;
                   out.progress_percent = s.progress_percent;
                 },
                 [&](const BankReady& s) {
                   out.status = DiscoveredPiano::Status::Ready;
                   set_source(out, s.source);
                 },
                 [&](const BankDegraded& s) {
                   out.status = DiscoveredPiano::Status::Degraded;
                   out.reason = s.reason;
                   set_source(out, s.source);
                 },
                 [&](const BankInvalid& s) {
                   out.status = DiscoveredPiano::Status::Invalid;
                   out.root = s.root;
                   out.reason = s.reason;
                 },
             },
             outcome->status);
  return out;
}

}  // namespace corvina::app
