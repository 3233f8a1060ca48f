#pragma once
// The settings storage file: where it lives, how older files are migrated
// into it once, and the key-value store kept in it.
//
//   data_directory / prepare_storage_path  - locating the file, migration
//   write_file_atomically                  - temporary file, fsync, rename
//   remove_stale_temporaries               - what an interrupted write left
//   keep_unreadable_copy                   - a failed file's bytes, kept aside
//   StorageFile                            - the key-value store on disk
#include <cstddef>
#include <cstdint>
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
// A file that failed to load is copied aside up to this size; a larger one
// is never replaced (the save fails and says why).
inline constexpr std::uint64_t kMaxKeptFileBytes = 256u * 1024u * 1024u;

// The identifier lower-cased without ASCII white space.
std::string data_directory_name(std::string_view identifier);

// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share
// (the password database's home when HOME is unset); none when neither.
std::optional<std::filesystem::path> data_base_directory();
std::optional<std::filesystem::path> data_directory(std::string_view identifier);

// The path of "corvina-v3.ron" in the current data directory, after
// removing the temporary files that killed saves left there and migrating
// an older file once; none without a data directory. Never fails: a failed
// candidate is logged as a warning and the next one is tried.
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

// Removes the temporary files that writes into `dir` left when they were
// killed (each a full copy of the settings): regular files named as above
// (".corvina-storage-" and six letters or digits) that no running write
// holds (a write keeps its file locked until it is renamed or removed), on
// sync::remove_unlocked_temporaries' rules. Nothing else is touched. Gives
// how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// Copies the bytes of the file at `target` to the first free name of
// "<name>.unreadable", "<name>.unreadable.1", ... beside it, never over an
// existing entry. The directory is opened once and both files are opened
// beneath it without following links. Gives the kept copy's path, or none
// when there is nothing to copy: no entry, or one that is no regular file
// (a symbolic link, whose replacement leaves the file it names alone; a
// FIFO or a device, which hold no bytes).
std::expected<std::optional<std::filesystem::path>, std::string> keep_unreadable_copy(
    const std::filesystem::path& target);

// The key-value store kept in the storage file. A file that cannot be read
// leaves the store empty and remembers why; the file itself is untouched
// until the next flush, which first keeps a copy of it.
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

  // The file loaded, but what it holds was refused: the next flush keeps a
  // copy of it first, as for a file that could not be read.
  void keep_before_replacing() { keep_before_replacing_ = true; }
  // Where the copy of the file that failed to load went, once made.
  const std::optional<std::filesystem::path>& kept_copy() const { return kept_copy_; }

  // Writes every entry to the file atomically, after keeping a copy of a file
  // that failed to load (no copy, no write). A failure is returned and logged
  // as a warning once: again only when it changes or after a success. The
  // entries stay, so the next flush tries again.
  std::expected<void, std::string> flush();

 private:
  std::expected<void, std::string> fail(std::string text);

  std::optional<std::filesystem::path> path_;
  std::optional<std::string> read_error_;
  ron::TextMap entries_;
  bool keep_before_replacing_ = false;
  std::optional<std::filesystem::path> kept_copy_;
  std::optional<std::string> logged_failure_;
};

}  // namespace corvina::startup
