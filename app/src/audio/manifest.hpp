/*
 * Plain value records that mirror the JSON tree, with BankManifest at the root owning the others
 * by value. Links between sections, such as the document and sample of a region, are strings that
 * the reader does not resolve. parse_bank_manifest fills the members through field tables in its
 * source file, so a new member stays at its default until it gets a row there. A failed read
 * returns a ManifestReadError and no partial manifest.
 */
#pragma once
// The piano bank manifest "corvina.bank.v1.json" as records, and its reader.
// Reading checks shape only (keys, JSON kinds, integer ranges); whether the
// values make the pinned bank is decided by validation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvina::app {

// The reader lets each bound be 0 to 255 and does not check that low is at most high or that root
// lies between them.
struct KeyRange {
  std::uint8_t low = 0;
  std::uint8_t high = 0;
  std::uint8_t root = 0;
  bool operator==(const KeyRange&) const = default;
};

struct VelocityRange {
  std::uint8_t low = 0;
  std::uint8_t high = 0;
  bool operator==(const VelocityRange&) const = default;
};

struct BankDescriptor {
  std::string id;
  std::string name;
  std::string version;
  std::string default_program;
};

struct ProgramDescriptor {
  std::string id;
  std::string name;
  std::string document;
  bool is_default = false;
};

struct SfzDocumentDescriptor {
  std::string path;
  std::string program;
  std::size_t region_count = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct FileDescriptor {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;
  std::vector<std::string> categories;
};

struct RegionDescriptor {
  std::size_t index = 0;
  std::string program;
  std::string document;
  std::string category;
  std::string sample;
  // Empty when keyRange is absent or null, which is different from a range of zeros.
  std::optional<KeyRange> key_range;
  VelocityRange velocity;
  // Values stay text: a bare JSON number as an opcode value is refused by the reader.
  std::map<std::string, std::string> opcodes;  // byte order of the names
};

struct CapabilityDescriptor {
  std::string audio_encoding;
  std::vector<std::uint16_t> channel_counts;
  std::vector<std::uint32_t> sample_rates;
  std::size_t pedal_samples = 0;
  std::size_t release_samples = 0;
  std::size_t resonance_samples = 0;
  std::size_t sustain_samples = 0;
  bool release_trigger = false;
  bool sustain_pedal_control = false;
  bool untouched_audio = false;
  // Compares the lists element by element, so order counts: sample rates {44100, 48000} and
  // {48000, 44100} are not equal.
  bool operator==(const CapabilityDescriptor&) const = default;
};

struct ContributorDescriptor {
  std::string name;
  std::string role;
};

struct ArchiveDescriptor {
  std::string url;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct LegalArtifactDescriptor {
  std::string role;
  std::string path;
  // Empty when sourceUrl is absent or null; an empty JSON string still counts as set.
  std::optional<std::string> source_url;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct LicenseDescriptor {
  std::string expression;
  std::string name;
  std::string url;
  std::string legal_code;
  std::string notice;
  std::vector<LegalArtifactDescriptor> artifacts;
};

struct ProvenanceDescriptor {
  std::string title;
  std::string original_author;
  std::vector<ContributorDescriptor> contributors;
  std::string landing_page;
  ArchiveDescriptor archive;
  LicenseDescriptor license;
};

// The lists keep the order of the text, and the reader does not look for duplicate entries in
// them.
struct BankManifest {
  std::string schema;
  BankDescriptor bank;
  std::vector<ProgramDescriptor> programs;
  std::vector<SfzDocumentDescriptor> sfz_documents;
  std::vector<FileDescriptor> files;
  std::vector<RegionDescriptor> regions;
  CapabilityDescriptor capabilities;
  ProvenanceDescriptor provenance;
};

// Describes the first problem only, since reading stops there.
struct ManifestReadError {
  std::string message;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes within the line
  // "{message} at line {line} column {column}"
  std::string display() const;
};

// any thread; pure. `text` is the whole manifest, already known to be UTF-8.
std::expected<BankManifest, ManifestReadError> parse_bank_manifest(std::string_view text);

}  // namespace corvina::app
