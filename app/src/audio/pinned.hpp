#pragma once
// Every value the one accepted piano bank is held against, in one place: its
// identity and layout, the acoustic contract, the provenance and the legal
// texts (sizes and digests computed by the build from resources/legal).
//
// The upstream sample set's identifying values are placeholders of the pinned
// widths on the reserved ".invalid" domain; the licence values are the
// standard CC BY 3.0 ones.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/legal_pins.hpp"

namespace corvina::app::pinned {

inline constexpr std::string_view kManifestFile = "corvina.bank.v1.json";
inline constexpr std::string_view kSampleDir = "bank";
inline constexpr std::string_view kBankDirName = "salamander-grand-v3";

inline constexpr std::string_view kSchema = "corvina.bank.v1";
inline constexpr std::string_view kBankId = "salamander-grand-v3";
inline constexpr std::string_view kBankName = "Salamander Grand Piano V3";
inline constexpr std::string_view kBankVersion = "3";

inline constexpr std::size_t kPrograms = 2;
inline constexpr std::size_t kAudioFiles = 641;
inline constexpr std::size_t kSustainRegions = 480;
inline constexpr std::size_t kReleaseRegions = 88;
inline constexpr std::size_t kResonanceRegions = 69;
inline constexpr std::size_t kPedalRegions = 4;
inline constexpr std::size_t kPedalDownSamples = 2;
inline constexpr std::size_t kPedalUpSamples = 2;

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint16_t kChannels = 2;
inline constexpr std::uint64_t kMinFrames = 12002;

// Acoustic contract.
inline constexpr std::string_view kAudioEncoding = "Ogg Vorbis";
inline constexpr bool kReleaseTrigger = true;
inline constexpr bool kSustainPedalControl = true;
inline constexpr bool kUntouchedAudio = true;

// Provenance of the upstream sample set (placeholders of the pinned widths).
inline constexpr std::string_view kTitle = "Salamander Grand Piano V3";
inline constexpr std::string_view kOriginalAuthor = "Example Author";
inline constexpr std::string_view kContributorName = "Example Mapper";
inline constexpr std::string_view kContributorRole = "retuned-sfz-mapping";
inline constexpr std::string_view kLandingPage = "https://samples.invalid/salamander-grand-piano-v3/";
inline constexpr std::string_view kArchiveUrl =
    "https://samples.invalid/salamander-grand-piano-v3/d/salamander-grand-v3-upstream-archive.tar";
inline constexpr std::string_view kArchiveFileName = "salamander-grand-v3-upstream-archive.tar";
inline constexpr std::uint64_t kArchiveBytes = 1073741824;
inline constexpr std::string_view kArchiveSha256 = "ee65b6e30170a21620171d42bbf6d3436b9547a72900d2bc99317370dda4934a";

// Licence.
inline constexpr std::string_view kLicenseExpression = "CC-BY-3.0";
inline constexpr std::string_view kLicenseName = "Creative Commons Attribution 3.0 Unported";
inline constexpr std::string_view kLicenseUrl = "https://creativecommons.org/licenses/by/3.0/";
inline constexpr std::string_view kLegalCodeUrl = "https://creativecommons.org/licenses/by/3.0/legalcode.txt";
inline constexpr std::string_view kNoticePath = "NOTICE";
inline constexpr std::string_view kLegalCodePath = "LICENSE-CC-BY-3.0.txt";
inline constexpr std::string_view kEvidencePath = "bank/SalamanderGrandPianoV3_OggVorbis/README";

struct LegalRow {
  std::string_view role;
  std::string_view path;
  std::string_view source_url;  // empty: none
  std::uint64_t bytes;
  std::string_view sha256;
};

inline constexpr LegalRow kLegalArtifacts[] = {
    {"notice", kNoticePath, "", kNoticeBytes, kNoticeSha256},
    {"legal-code", kLegalCodePath, kLegalCodeUrl, kLegalCodeBytes, kLegalCodeSha256},
    {"upstream-license-evidence", kEvidencePath, "", kEvidenceBytes, kEvidenceSha256},
};

static_assert(kOriginalAuthor.size() == 14 && kContributorName.size() == 14);
static_assert(kLandingPage.size() == 50 && kArchiveUrl.size() == 92 && kArchiveFileName.size() == 40);
static_assert(kArchiveSha256.size() == 64 && kLicenseExpression.size() == 9 && kLicenseName.size() == 41);
static_assert(kLicenseUrl.size() == 44 && kLegalCodeUrl.size() == 57);

}  // namespace corvina::app::pinned
