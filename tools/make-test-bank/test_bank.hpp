#pragma once
// A complete piano bank made of synthesized tones: the manifest, 641 Ogg
// Vorbis files, the two SFZ documents and the legal texts, laid out exactly
// as the program expects the real bank.
#include <expected>
#include <string>

namespace corvina::tools {

// Writes the bank into `out`, which must not exist yet. Encodes in parallel.
std::expected<void, std::string> write_test_bank(const std::string& out, unsigned threads);

}  // namespace corvina::tools
