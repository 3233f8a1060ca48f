#pragma once
// The diagnostic modes' JSON report: sorted camelCase keys, two-space
// indentation, one line feed after it, and the progress lines the modes that
// run bank discovery write to standard error.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "audio/discovery.hpp"

namespace corvina::app {

using DiagnosticReport = nlohmann::json;  // std::map objects: keys in byte order

// The report's text (without the final line feed). Text that is not UTF-8 is
// written with each invalid sequence replaced by U+FFFD. A value that cannot
// be written all the same is a broken invariant: fatal with `invariant`.
std::string render_report(const DiagnosticReport& report, std::string_view invariant);
// Writes the text and a line feed to standard output and flushes it.
void print_report(const DiagnosticReport& report, std::string_view invariant);

// "{prefix}{percent:>3}% {stage}\n"
std::string progress_line(std::string_view prefix, std::uint8_t percent, std::string_view stage);
// A reporter that writes progress lines to standard error.
BankProgress stderr_progress(std::string prefix);
// The check handed to discovery by the diagnostic modes: never cancels.
CancelToken never_cancel();
// Runs discovery with both; a cancelled result is a broken invariant.
BankOutcome run_discovery_for_mode(std::string prefix);

// A path as report text; a path that is not UTF-8 is written as
// "path contains invalid UTF-8 characters".
std::string path_text(const std::string& path);

DiagnosticReport status_json(const BankStatus& status);
DiagnosticReport source_json(const BankSource& source);
DiagnosticReport bank_json(const PianoSource& bank);

}  // namespace corvina::app
