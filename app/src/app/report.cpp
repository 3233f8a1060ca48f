/*
 * Builds the JSON reports of the diagnostic modes and the progress lines shown while a bank is
 * being found. The functions ending in _json turn a status, source or bank into a JSON tree, and
 * status_json nests source_json for the states that carry a source. render_report copies a tree
 * with its text repaired before turning it into a string, and print_report writes that string out.
 * Progress goes to standard error, so it does not mix with the report on standard output.
 */
#include "app/report.hpp"

#include <cstdio>

#include "sync/fatal.hpp"
#include "sync/utf8.hpp"

namespace corvina::app {

namespace {

// The report with every text, keys included, made valid UTF-8: a reason can
// hold a path or a device name from outside, and one such text must not cost
// the whole report.
DiagnosticReport with_valid_text(const DiagnosticReport& value) {
  if (value.is_string()) return sync::utf8::to_valid(value.get_ref<const std::string&>());
  if (value.is_array()) {
    DiagnosticReport out = DiagnosticReport::array();
    for (const auto& item : value) out.push_back(with_valid_text(item));
    return out;
  }
  if (value.is_object()) {
    DiagnosticReport out = DiagnosticReport::object();
    // Keys that differ only in their invalid bytes can become equal here; the later one then
    // replaces the earlier.
    for (const auto& [key, item] : value.items()) out[sync::utf8::to_valid(key)] = with_valid_text(item);
    return out;
  }
  // Numbers, booleans and null hold no text, so they are copied as they are.
  return value;
}

}  // namespace

std::string render_report(const DiagnosticReport& report, std::string_view invariant) {
  try {
    // dump throws on invalid UTF-8 by default, so the repair has to come first.
    return with_valid_text(report).dump(2);
  } catch (const nlohmann::json::exception&) {
    sync::fatal(invariant);
  }
}

void print_report(const DiagnosticReport& report, std::string_view invariant) {
  const std::string text = render_report(report, invariant) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string progress_line(std::string_view prefix, std::uint8_t percent, std::string_view stage) {
  std::string number = std::to_string(percent);
  std::string out(prefix);
  // The test keeps the unsigned subtraction from wrapping. A percent of 7 gets two spaces, giving
  // "  7% ", and 100 gets none.
  if (number.size() < 3) out.append(3 - number.size(), ' ');
  out += number;
  out += "% ";
  out += stage;
  out += '\n';
  return out;
}

BankProgress stderr_progress(std::string prefix) {
  // The callback owns its prefix, because it outlives this call.
  return [prefix = std::move(prefix)](std::uint8_t percent, std::string_view stage) {
    const std::string line = progress_line(prefix, percent, stage);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

CancelToken never_cancel() {
  return [] { return false; };
}

BankOutcome run_discovery_for_mode(std::string prefix) {
  auto outcome = bank_discovery::resolve_bank_location(stderr_progress(std::move(prefix)), never_cancel());
  // The token handed over above always answers false, so an empty outcome cannot come from a
  // cancel request.
  if (!outcome) sync::fatal("non-cancellable piano-bank discovery");
  return std::move(*outcome);
}

std::string path_text(const std::string& path) {
  return sync::utf8::is_valid(path) ? path : std::string("path contains invalid UTF-8 characters");
}

DiagnosticReport source_json(const BankSource& source) {
  if (const auto* external = std::get_if<ExternalManifestSource>(&source)) {
    return {{"kind", "external-manifest"}, {"root", path_text(external->root)}, {"manifest", path_text(external->manifest)}};
  }
  return {{"kind", "built-in"}};
}

DiagnosticReport status_json(const BankStatus& status) {
  return std::visit(
      [](const auto& s) -> DiagnosticReport {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, BankLoading>) {
          return {{"kind", "loading"}, {"progressPercent", s.progress_percent}, {"stage", s.stage}};
        } else if constexpr (std::is_same_v<S, BankReady>) {
          return {{"kind", "ready"}, {"source", source_json(s.source)}};
        } else if constexpr (std::is_same_v<S, BankDegraded>) {
          // The reason goes in unrepaired and is mended by render_report, whereas a bad path is
          // replaced as a whole by path_text.
          return {{"kind", "degraded"}, {"source", source_json(s.source)}, {"reason", s.reason}};
        } else {
          // This branch takes whatever is left, so a new bank state without root and reason would
          // not compile here.
          return {{"kind", "invalid"}, {"root", path_text(s.root)}, {"reason", s.reason}};
        }
      },
      status);
}

DiagnosticReport bank_json(const PianoSource& bank) {
  switch (bank.kind) {
    case PianoSource::Kind::BuiltIn: return {{"kind", "built-in"}};
    case PianoSource::Kind::ResidentSampled: return {{"kind", "resident-sampled"}};
    case PianoSource::Kind::Streamed: break;
  }
  DiagnosticReport out = {{"kind", "streamed"}};
  // Without stream data the report keeps its kind and leaves the figures out, rather than showing
  // zeros.
  if (bank.streamed) {
    const StreamedBankFigures& f = bank.streamed->figures;
    out["assets"] = f.assets;
    out["sustainLayers"] = f.sustain_layers;
    out["releaseLayers"] = f.release_layers;
    out["resonanceLayers"] = f.resonance_layers;
    out["pedalDownSamples"] = f.pedal_down_samples;
    out["pedalUpSamples"] = f.pedal_up_samples;
    out["maxVoices"] = f.max_voices;
    out["residentBytes"] = f.resident_bytes;
    out["attackPrefixBytes"] = f.attack_prefix_bytes;
    out["tailRingBytes"] = f.tail_ring_bytes;
  }
  return out;
}

}  // namespace corvina::app
