/*
 * Checks the bank's files on disk against their declared sizes and SHA-256 sums, stopping at the
 * first mismatch with an error text. verify_sfz_documents handles the SFZ documents;
 * verify_audio_files handles the samples and builds the index that the bank build looks them up
 * in. Each sample's declaration is tested before its file is read, and after the last file the
 * index is compared with the validated bank's samples and regions.
 */
#include "audio/audio_files.hpp"

#include <set>

#include "audio/paths.hpp"
#include "audio/pinned.hpp"
#include "sync/text.hpp"

namespace corvina::app::audio_files {
namespace {

// The text after the last "." of the final component, unless that component
// is a bare dot-name such as ".ogg".
bool has_ogg_extension(const std::string& path) {
  // Only the final component counts, so the dot in v1.0/A0 is no extension. The comparison is
  // case-sensitive: A0.OGG is refused.
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "ogg";
}

}  // namespace

std::expected<void, std::string> verify_sfz_documents(const std::string& sample_dir,
                                                      const std::vector<SfzDocumentDescriptor>& documents) {
  std::set<std::string> programs;
  for (const auto& d : documents) {
    if (!programs.insert(d.program).second) return std::unexpected(std::string("SFZ document program tags must be unique"));
    auto file = paths::resolve_bank_file(sample_dir, d.path);
    if (!file) return std::unexpected(file.error());
    if (auto ok = paths::verify_pinned_file(*file, d.bytes, d.sha256, false); !ok) return std::unexpected(ok.error());
  }
  return {};
}

std::expected<AudioFileIndex, std::string> verify_audio_files(const std::string& sample_dir,
                                                              const std::vector<FileDescriptor>& files,
                                                              const ValidatedBank& bank, const BankProgress& progress,
                                                              const CancelToken& cancel) {
  AudioFileIndex index;
  const std::size_t n = files.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const FileDescriptor& f = files[k - 1];
    if (cancel && cancel()) return std::unexpected(std::string(kCancelledText));
    if (!paths::is_safe_relative_path(f.path) || !has_ogg_extension(f.path))
      return std::unexpected(sync::fill("unsafe or non-Ogg bank file path: {}", f.path));
    if (f.sample_rate != pinned::kSampleRate || f.channels != pinned::kChannels || f.frames < pinned::kMinFrames ||
        f.categories.empty())
      return std::unexpected(sync::fill("invalid audio metadata for {}", f.path));
    AudioFileEntry entry{f.path, f.sha256, f.bytes, f.categories, f.sample_rate, f.channels, f.frames};
    // The map doubles as the duplicate check: a path declared twice is refused before it is hashed
    // again.
    if (!index.emplace(f.path, std::move(entry)).second)
      return std::unexpected(sync::fill("duplicate audio file declaration: {}", f.path));
    auto file = paths::resolve_bank_file(sample_dir, f.path);
    if (!file) return std::unexpected(file.error());
    if (auto ok = paths::verify_pinned_file(*file, f.bytes, f.sha256, true); !ok) return std::unexpected(ok.error());
    // Reports on the first file, each eighth after it and the last. With 641 files the integer
    // division gives 6 for k = 1, 25 for k = 321 and 44 for k = 641.
    if ((k - 1) % 8 == 0 || k == n) {
      const std::size_t percent = std::min<std::size_t>(k * 38 / n + 6, 44);
      if (progress) progress(static_cast<std::uint8_t>(percent), "hashing pinned Salamander audio");
    }
  }
  // Pairs index and samples by position, so bank.samples must come in the map's ascending path
  // order. Comparing sizes first keeps the iterator from running past the end.
  bool same = index.size() == bank.samples.size();
  if (same) {
    auto a = index.begin();
    for (const auto& s : bank.samples) {
      if (a->first != s) {
        same = false;
        break;
      }
      ++a;
    }
  }
  if (!same) return std::unexpected(std::string("audio files must exactly equal the default program's 641 samples"));
  for (const auto& r : bank.regions) {
    auto it = index.find(r.sample);
    if (it == index.end()) return std::unexpected(sync::fill("region sample is undeclared: {}", r.sample));
    // A file can serve several categories; the region's own must be among them.
    bool listed = false;
    for (const auto& c : it->second.categories) listed = listed || c == r.category;
    if (!listed) return std::unexpected(sync::fill("file category metadata does not include {} for {}", r.category, r.sample));
  }
  return index;
}

}  // namespace corvina::app::audio_files
