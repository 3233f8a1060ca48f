/*
 * Holds a parsed bank manifest against the pinned constants and returns the default program's
 * regions, sorted by index, with the set of their samples. `validate_manifest` works on the parsed
 * data alone, calls `check_region` for each region it keeps and `check_provenance` for origin and
 * licence, and stops at the first mismatch. `verify_legal_artifacts` is the step that touches the
 * file system: it resolves and hashes each legal text. It compares against the sizes and digests
 * in the descriptors it is given, so these count as pinned only after `check_provenance` has
 * accepted them.
 */
#include "audio/validation.hpp"

#include <algorithm>
#include <map>

#include "audio/paths.hpp"
#include "audio/pinned.hpp"
#include "sync/text.hpp"

namespace corvina::app {

namespace bank_validation {

std::expected<void, std::string> check_region(const RegionDescriptor& region) {
  // Testing `high` against 127 is enough, because `low` is already known not to exceed it.
  if (region.velocity.low > region.velocity.high || region.velocity.high > 127)
    return std::unexpected(sync::fill("invalid velocity range in region {}", region.index));
  const std::string& c = region.category;
  if (c == "pedal") {
    // Pedal regions belong to no key, so a key range on one is refused, with the same text as an
    // unknown category.
    if (region.key_range) return std::unexpected(sync::fill("unsupported piano region category: {}", "pedal"));
    return {};
  }
  if (c == "sustain" || c == "release" || c == "resonance") {
    if (!region.key_range) return std::unexpected(sync::fill("region {} requires a key range", region.index));
    const KeyRange& k = *region.key_range;
    // The root only has to be a valid key number; it may lie outside the range. Low 21, high 23
    // and root 60 pass.
    if (k.low > k.high || k.low > 127 || k.high > 127 || k.root > 127)
      return std::unexpected(sync::fill("invalid key range in region {}", region.index));
    return {};
  }
  return std::unexpected(sync::fill("unsupported piano region category: {}", c));
}

namespace {

// The two lists are compared whole, so a bank that offers 48000 and one more sample rate fails, as
// does one with an empty list.
bool capabilities_match(const CapabilityDescriptor& c) {
  return c.audio_encoding == pinned::kAudioEncoding && c.channel_counts == std::vector<std::uint16_t>{pinned::kChannels} &&
         c.sample_rates == std::vector<std::uint32_t>{pinned::kSampleRate} && c.pedal_samples == pinned::kPedalRegions &&
         c.release_samples == pinned::kReleaseRegions && c.resonance_samples == pinned::kResonanceRegions &&
         c.sustain_samples == pinned::kSustainRegions && c.release_trigger == pinned::kReleaseTrigger &&
         c.sustain_pedal_control == pinned::kSustainPedalControl && c.untouched_audio == pinned::kUntouchedAudio;
}

}  // namespace

std::expected<ValidatedBank, std::string> validate_manifest(const BankManifest& m) {
  if (m.schema != pinned::kSchema) return std::unexpected(sync::fill("piano bank manifest schema must be {}", pinned::kSchema));
  if (m.bank.id != pinned::kBankId || m.bank.name != pinned::kBankName || m.bank.version != pinned::kBankVersion)
    return std::unexpected(std::string("piano bank identity/version does not match the pinned bank"));
  // Must come before the loop below, which indexes `programs[0]` and `programs[1]` without
  // checking.
  if (m.programs.size() != pinned::kPrograms || m.sfz_documents.size() != pinned::kPrograms)
    return std::unexpected(std::string("piano bank must contain the two pinned, typed SFZ programs"));
  if (m.files.size() != pinned::kAudioFiles)
    return std::unexpected(sync::fill("piano bank must declare {} audio files, found {}", pinned::kAudioFiles, m.files.size()));
  for (std::size_t i = 0; i < 2; ++i) {
    // `1 - i` is the other program: 1 when i is 0, and 0 when i is 1. This works only for exactly
    // two programs, so the literal 2 and `kPrograms` have to change together.
    if (m.programs[i].id == m.programs[1 - i].id || !paths::is_safe_relative_path(m.programs[i].document))
      return std::unexpected(std::string("program IDs must be unique and document paths must be safe"));
  }
  const ProgramDescriptor* def = nullptr;
  std::size_t defaults = 0;
  for (const auto& p : m.programs) {
    if (p.is_default) {
      ++defaults;
      def = &p;
    }
  }
  // `def` is null when no program is marked as default, but then `defaults` is 0 and the `||`
  // returns before `def` is read. Past this line it is non-null.
  if (defaults != 1 || def->id != m.bank.default_program)
    return std::unexpected(std::string("bank.defaultProgram must identify the sole default program"));
  const SfzDocumentDescriptor* doc = nullptr;
  for (const auto& d : m.sfz_documents) {
    // Both links must agree: the document has to carry the path the program names, and name that
    // program in return.
    if (d.path == def->document && d.program == def->id) {
      doc = &d;
      break;
    }
  }
  if (!doc) return std::unexpected(std::string("default program has no matching typed SFZ document"));
  // This is just the count the document declares; the regions actually listed are counted after
  // they have been filtered below.
  if (doc->region_count != pinned::kAudioFiles)
    return std::unexpected(sync::fill("default SFZ must contain {} regions, found {}", pinned::kAudioFiles, doc->region_count));
  if (!capabilities_match(m.capabilities))
    return std::unexpected(std::string("piano bank capabilities do not match the pinned acoustic contract"));
  if (auto ok = bank_provenance::check_provenance(m.provenance); !ok) return std::unexpected(ok.error());

  ValidatedBank out;
  out.program_name = def->name;
  // Regions of the other program are dropped here without being checked.
  for (const auto& r : m.regions)
    if (r.program == def->id) out.regions.push_back(r);
  // The manifest may list regions in any order. Sorting first lets the loop below demand that each
  // index equals its position.
  std::stable_sort(out.regions.begin(), out.regions.end(),
                   [](const RegionDescriptor& a, const RegionDescriptor& b) { return a.index < b.index; });
  if (out.regions.size() != pinned::kAudioFiles)
    return std::unexpected(sync::fill("default program must expose {} regions, found {}", pinned::kAudioFiles, out.regions.size()));

  std::map<std::string, std::size_t> counts;
  for (std::size_t i = 0; i < out.regions.size(); ++i) {
    const RegionDescriptor& r = out.regions[i];
    // After the sort this proves that the indices run 0 to 640 with no gap or repeat. Indices 0,
    // 1, 1 fail at i = 2, where 1 is found, and 0, 2 fails at i = 1.
    if (r.index != i || r.document != def->document)
      return std::unexpected(std::string("default-program region indices/documents are not canonical"));
    if (!paths::is_safe_relative_path(r.sample)) return std::unexpected(sync::fill("unsafe sample path: {}", r.sample));
    if (auto ok = check_region(r); !ok) return std::unexpected(ok.error());
    // Runs after `check_region`, so only the four supported categories can become keys.
    // `operator[]` starts a new category at 0.
    ++counts[r.category];
    // `insert` reports false in `second` when the sample is already in the set, so each file
    // serves exactly one region.
    if (!out.samples.insert(r.sample).second) return std::unexpected(sync::fill("sample is mapped more than once: {}", r.sample));
  }
  // The four counts add up to the pinned number of files: 480 + 88 + 69 + 4 = 641. A category with
  // no regions has no key in `counts`, so the maps differ in that case too.
  const std::map<std::string, std::size_t> expected = {{"sustain", pinned::kSustainRegions},
                                                       {"release", pinned::kReleaseRegions},
                                                       {"resonance", pinned::kResonanceRegions},
                                                       {"pedal", pinned::kPedalRegions}};
  if (counts != expected || out.samples.size() != pinned::kAudioFiles)
    return std::unexpected(std::string("default program category/sample counts are not the pinned 480/88/69/4 layout"));
  return out;
}

}  // namespace bank_validation

namespace bank_provenance {

std::expected<void, std::string> check_provenance(const ProvenanceDescriptor& p) {
  // The size test stands before the `contributors[0]` reads, and `&&` stops there if the list is
  // empty.
  const bool upstream = p.title == pinned::kTitle && p.original_author == pinned::kOriginalAuthor &&
                        p.contributors.size() == 1 && p.contributors[0].name == pinned::kContributorName &&
                        p.contributors[0].role == pinned::kContributorRole && p.landing_page == pinned::kLandingPage &&
                        p.archive.url == pinned::kArchiveUrl && p.archive.file_name == pinned::kArchiveFileName &&
                        p.archive.bytes == pinned::kArchiveBytes && p.archive.sha256 == pinned::kArchiveSha256;
  if (!upstream) return std::unexpected(std::string("piano bank provenance does not match the pinned upstream archive"));
  const LicenseDescriptor& l = p.license;
  const bool license = l.expression == pinned::kLicenseExpression && l.name == pinned::kLicenseName &&
                       l.url == pinned::kLicenseUrl && l.notice == pinned::kNoticePath &&
                       l.legal_code == pinned::kLegalCodePath && l.artifacts.size() == std::size(pinned::kLegalArtifacts);
  if (!license) return std::unexpected(std::string("piano bank license metadata does not match the pinned CC BY 3.0 contract"));
  // With the artifact count already equal to the number of pinned rows, unique roles that each
  // match a row mean that every pinned legal text is present exactly once.
  std::set<std::string> roles;
  for (const auto& a : l.artifacts) {
    if (!roles.insert(a.role).second) return std::unexpected(sync::fill("duplicate legal artifact role: {}", a.role));
    const pinned::LegalRow* row = nullptr;
    for (const auto& candidate : pinned::kLegalArtifacts)
      if (candidate.role == a.role) row = &candidate;
    if (!row) return std::unexpected(sync::fill("unexpected legal artifact role: {}", a.role));
    // A row without a source URL demands that the manifest omits the field altogether; a row with
    // one demands that exact text.
    const bool source_ok = row->source_url.empty() ? !a.source_url.has_value()
                                                   : (a.source_url.has_value() && *a.source_url == row->source_url);
    if (a.path != row->path || !source_ok || a.bytes != row->bytes || a.sha256 != row->sha256 ||
        !paths::is_safe_relative_path(a.path))
      return std::unexpected(sync::fill("legal artifact {} differs from the pinned byte identity", a.role));
  }
  return {};
}

// Stops at the first failure, and an empty list succeeds. Resolution errors are passed on
// unchanged, while verification errors gain the artifact's role. The final `false` skips the Ogg
// prefix test, as these files are texts.
std::expected<void, std::string> verify_legal_artifacts(const std::string& root,
                                                        const std::vector<LegalArtifactDescriptor>& artifacts) {
  for (const auto& a : artifacts) {
    auto file = paths::resolve_bank_file(root, a.path);
    if (!file) return std::unexpected(file.error());
    if (auto ok = paths::verify_pinned_file(*file, a.bytes, a.sha256, false); !ok)
      return std::unexpected(sync::fill("legal artifact {} failed byte verification: {}", a.role, ok.error()));
  }
  return {};
}

}  // namespace bank_provenance

}  // namespace corvina::app
