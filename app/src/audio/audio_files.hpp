#pragma once
// The bank's SFZ documents and 641 sample files held against the manifest.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "audio/manifest.hpp"
#include "audio/progress.hpp"
#include "audio/validation.hpp"

namespace corvina::app {

struct AudioFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::vector<std::string> categories;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;
};

using AudioFileIndex = std::map<std::string, AudioFileEntry>;

namespace audio_files {

// discovery thread; blocking reads.
std::expected<void, std::string> verify_sfz_documents(const std::string& sample_dir,
                                                      const std::vector<SfzDocumentDescriptor>& documents);

// discovery thread; blocking reads. Reports 6..44 %, polls `cancel` before every file.
std::expected<AudioFileIndex, std::string> verify_audio_files(const std::string& sample_dir,
                                                              const std::vector<FileDescriptor>& files,
                                                              const ValidatedBank& bank, const BankProgress& progress,
                                                              const CancelToken& cancel);

}  // namespace audio_files

}  // namespace corvina::app
