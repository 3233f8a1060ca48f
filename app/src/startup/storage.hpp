#pragma once
// The settings storage file: where it lives, how older files are migrated
// into it once, and the key-value store kept in it.
//
//   data_directory / prepare_storage_path  - locating the file, migration
//   write_file_atomically                  - temporary file, fsync, rename
//   StorageFile                            - the key-value store on disk
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "startup/ron.hpp"

namespace corvina::startup {

inline constexpr std::string_view kLogTarget = "corvina::startup::storage";
inline constexpr std::string_view kStorageFileName = "corvina-v3.ron";
inline constexpr std::string_view kApplicationId = "org.corvina.Corvina";
inline constexpr std::string_view kLegacyApplicationId = "net.corvina.CorvinaPiano";
// Far above anything this program writes; a larger file is not read at all,
// so a runaway file cannot exhaust memory at start-up.
inline constexpr std::size_t kMaxStorageFileBytes = 16u * 1024u * 1024u;

// The identifier lower-cased without ASCII white space.
std::string data_directory_name(std::string_view identifier);

// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share
// (the password database's home when HOME is unset); none when neither.
std::optional<std::filesystem::path> data_base_directory();
std::optional<std::filesystem::path> data_directory(std::string_view identifier);

// The path of "corvina-v3.ron" in the current data directory, after
// migrating an older file once; none without a data directory. Never fails:
// a failed candidate is logged as a warning and the next one is tried.
std::optional<std::filesystem::path> prepare_storage_path();

enum class MigrationOutcome { Migrated, NoSettings, TargetExists };

// Moves the settings key of one older storage file, sanitised, into a new
// file at `target`; other keys are dropped. The error is the failure's text.
std::expected<MigrationOutcome, std::string> migrate_storage_file(const std::filesystem::path& candidate,
                                                                  const std::filesystem::path& target);

// Reads a whole file as UTF-8 text of at most `limit` bytes.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t limit = kMaxStorageFileBytes);

struct AtomicWriteError {
  bool target_exists = false;  // only when replacing was not allowed
  std::string text;
};

// Writes `bytes` to a ".corvina-storage-XXXXXX" file beside `target`, flushes
// it to stable storage and renames it over `target` (or, without `replace`,
// only when `target` does not exist). Missing directories are made 0700.
// The temporary file never outlives a failure.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes, bool replace);

// The key-value store kept in the storage file. A file that cannot be read
// leaves the store empty and remembers why; the file itself is untouched
// until the next flush.
class StorageFile {
 public:
  // A store that lives in memory only (no data directory).
  StorageFile() = default;
  // Reads the file at `path`; a missing file is an empty store.
  static StorageFile open(std::filesystem::path path);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::optional<std::string>& read_error() const { return read_error_; }

  // The value under `key`, none when absent, or the read error of the file.
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) const;
  void put(std::string_view key, std::string value);

  // Writes every entry to the file atomically. A failure is logged as a
  // warning and returned; the entries stay, so the next flush tries again.
  std::expected<void, std::string> flush();

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> read_error_;
  ron::TextMap entries_;
};

}  // namespace corvina::startup
