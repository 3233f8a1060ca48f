#pragma once
// A complete piano bank made of synthesized tones: the manifest, 641 Ogg
// Vorbis files, the two SFZ documents and the legal texts, laid out exactly
// as the program expects the real bank.
#include <expected>
#include <string>
#include <string_view>

namespace corvina::tools {

// The file in a bank's root that says this tool wrote the folder, and so may
// replace it. Nothing else may be replaced: a mistyped OUT must not cost
// anyone a folder.
inline constexpr std::string_view kMarkerFile = ".make-test-bank";
inline constexpr std::string_view kMarkerText = "written by make-test-bank, which may replace this folder\n";

// Writes the bank into `out`, which must not exist yet. Encodes in parallel.
std::expected<void, std::string> write_test_bank(const std::string& out, unsigned threads);

// Whether `out` may receive a bank: it does not exist, or is an empty folder,
// or a folder holding this tool's marker. The error says why not.
std::expected<void, std::string> check_target(const std::string& out);

// Puts the finished bank `staging/bank` at `out`, after checking `out`
// again. What `out` held goes into `staging` first and is removed with it,
// so nothing outside `staging` is ever removed recursively.
std::expected<void, std::string> install_bank(const std::string& staging, const std::string& out);

}  // namespace corvina::tools
