#pragma once
// Holds a read manifest against the one bank the program is built for, and
// the provenance and licence records against their pinned values. Touches no
// file.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "audio/manifest.hpp"

namespace corvina::app {

struct ValidatedBank {
  std::string program_name;               // the default program's name
  std::vector<RegionDescriptor> regions;  // the default program's 641, by index
  std::set<std::string> samples;          // their sample paths, byte order
};

namespace bank_validation {
// any thread
std::expected<ValidatedBank, std::string> validate_manifest(const BankManifest& manifest);
std::expected<void, std::string> check_region(const RegionDescriptor& region);
}  // namespace bank_validation

namespace bank_provenance {
// any thread
std::expected<void, std::string> check_provenance(const ProvenanceDescriptor& provenance);
// discovery thread; blocking file reads under `root`.
std::expected<void, std::string> verify_legal_artifacts(const std::string& root,
                                                        const std::vector<LegalArtifactDescriptor>& artifacts);
}  // namespace bank_provenance

}  // namespace corvina::app
