#include "startup/storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include "startup/settings_json.hpp"
#include "startup/settings_store.hpp"
#include "sync/log.hpp"
#include "sync/open_beneath.hpp"
#include "sync/stale_temporaries.hpp"
#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::startup {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::system_category().message(code); }

// Lower-cases one scalar value: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic, which covers every identifier this program can be given.
char32_t lower_scalar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// mkdir -p with 0700 for every directory it makes.
std::expected<void, std::string> make_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  fs::path probe = dir;
  while (!probe.empty()) {
    struct stat info;
    if (::stat(probe.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    missing.push_back(probe);
    fs::path parent = probe.parent_path();
    if (parent == probe) break;
    probe = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return {};
}

constexpr std::string_view kTemporaryPrefix = ".corvina-storage-";

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, sync::kTemporaryNameLetters.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < sync::kTemporaryNameLength; ++i) out += sync::kTemporaryNameLetters[pick(device)];
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Renames without replacing; falls back to link + unlink on file systems
// that cannot rename that way (both fail when the target exists).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

bool entry_exists(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_regular(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string data_directory_name(std::string_view identifier) {
  std::string out;
  std::size_t pos = 0;
  while (pos < identifier.size()) {
    const auto scalar = sync::utf8::decode(identifier, pos);
    if (!scalar) {
      // Bytes that are not UTF-8 are kept as they are, as many at once as
      // their first byte announces.
      const auto lead = static_cast<unsigned char>(identifier[pos]);
      const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
      const std::string_view piece = identifier.substr(pos, length);
      out += piece;
      pos += piece.size();
      continue;
    }
    pos += scalar->length;
    const char32_t c = scalar->scalar;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    sync::utf8::append(out, lower_scalar(c));
  }
  return out;
}

std::optional<fs::path> data_base_directory() {
  if (auto xdg = env_text("XDG_DATA_HOME")) {
    fs::path path(*xdg);
    if (path.is_absolute()) return path;
  }
  std::optional<std::string> home = env_text("HOME");
  if (!home) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
      home = std::string(found->pw_dir);
    }
  }
  if (!home) return std::nullopt;
  return fs::path(*home) / ".local" / "share";
}

std::optional<fs::path> data_directory(std::string_view identifier) {
  auto base = data_base_directory();
  if (!base) return std::nullopt;
  return *base / data_directory_name(identifier);
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO or a device at the path cannot stall the
  // start; only a regular file is read.
  const sync::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > limit)
    return std::unexpected(sync::fill("file is larger than {} bytes", limit));
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > limit)
      return std::unexpected(sync::fill("file is larger than {} bytes", limit));
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!sync::utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                            bool replace) {
  auto failure = [](std::string text) { return std::unexpected(AtomicWriteError{false, std::move(text)}); };
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = make_private_directories(dir); !made) return failure(made.error());

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = dir / (std::string(kTemporaryPrefix) + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failure(os_error(errno));
  }
  if (fd < 0) return failure(os_error(EEXIST));
  // Held until the file is renamed or removed (closing releases it): a start
  // that finds it unlocked knows the write that made it is gone.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }

  auto abandon = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{false, os_error(code)});
  };
  if (!write_all(fd, bytes)) return abandon(errno);
  if (!sync_fd(fd)) return abandon(errno);
  // The lock stays with a second descriptor until the file has its name.
  const sync::FileDescriptor lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);

  int moved = replace ? ::rename(temp.c_str(), target.c_str()) : rename_no_replace(temp, target);
  if (moved != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    if (!replace && code == EEXIST) return std::unexpected(AtomicWriteError{true, os_error(code)});
    return failure(os_error(code));
  }
  // The rename itself reaches the disk with the directory.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    sync_fd(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::size_t remove_stale_temporaries(const fs::path& dir) {
  const auto dir_fd = sync::open_directory(dir.string());
  if (!dir_fd) return 0;
  const auto removed = sync::remove_unlocked_temporaries(dir_fd->get(), {.prefix = kTemporaryPrefix});
  for (const std::string& name : removed)
    sync::log::info(kLogTarget, sync::fill("removed {}, left by a save that did not finish", (dir / name).string()));
  return removed.size();
}

std::expected<MigrationOutcome, std::string> migrate_storage_file(const fs::path& candidate, const fs::path& target) {
  auto text = read_utf8_file(candidate);
  if (!text) return std::unexpected(text.error());
  auto map = ron::read_text_map(*text);
  if (!map) return std::unexpected(map.error());
  auto entry = map->find(kSettingsKey);
  if (entry == map->end()) return MigrationOutcome::NoSettings;
  auto settings = settings_json::read_document(entry->second);
  if (!settings) return std::unexpected(settings.error());
  settings->sanitize();
  auto document = settings_json::write_document(*settings);
  if (!document) return std::unexpected(document.error());
  ron::TextMap fresh;
  fresh.emplace(std::string(kSettingsKey), std::move(*document));
  auto written = write_file_atomically(target, ron::write_text_map(fresh), false);
  if (!written) {
    if (written.error().target_exists) return MigrationOutcome::TargetExists;
    return std::unexpected(written.error().text);
  }
  return MigrationOutcome::Migrated;
}

std::optional<fs::path> prepare_storage_path() {
  auto current = data_directory(kApplicationId);
  if (!current) return std::nullopt;
  fs::path target = *current / std::string(kStorageFileName);
  remove_stale_temporaries(*current);
  std::vector<fs::path> candidates = {*current / "corvina-v2.ron", *current / "corvina.ron"};
  if (auto legacy = data_directory(kLegacyApplicationId)) {
    candidates.push_back(*legacy / "corvina-v2.ron");
    candidates.push_back(*legacy / "corvina.ron");
  }
  for (const auto& candidate : candidates) {
    // A dangling symbolic link counts as an existing target.
    if (entry_exists(target)) break;
    if (!is_regular(candidate)) continue;
    auto outcome = migrate_storage_file(candidate, target);
    if (!outcome) {
      sync::log::warn(kLogTarget, sync::fill("could not migrate Corvina preferences from {}: {}",
                                             candidate.string(), outcome.error()));
      continue;
    }
    if (*outcome == MigrationOutcome::Migrated) break;
  }
  return target;
}

std::expected<std::optional<fs::path>, std::string> keep_unreadable_copy(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  auto dir_fd = sync::open_directory(dir.string());
  if (!dir_fd) {
    if (dir_fd.error().kind == sync::BeneathRefusal::Inspect && dir_fd.error().error == ENOENT)
      return std::optional<fs::path>();
    return std::unexpected(dir_fd.error().code().message());
  }
  auto source = sync::open_beneath(dir_fd->get(), name);
  if (!source) {
    const sync::BeneathError& e = source.error();
    const bool nothing_to_copy = (e.kind == sync::BeneathRefusal::Inspect && e.error == ENOENT) ||
                                 e.kind == sync::BeneathRefusal::SymbolicLink ||
                                 e.kind == sync::BeneathRefusal::NotRegular;
    if (nothing_to_copy) return std::optional<fs::path>();
    return std::unexpected(e.code().message());
  }
  const int from = source->fd.get();
  struct stat info;
  if (::fstat(from, &info) != 0) return std::unexpected(os_error(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxKeptFileBytes)
    return std::unexpected(sync::fill("file is larger than {} bytes", kMaxKeptFileBytes));

  // O_EXCL never opens an existing entry, a symbolic link included.
  std::string kept;
  sync::FileDescriptor to;
  for (int n = 0; n < 1000 && !to; ++n) {
    kept = name + ".unreadable" + (n == 0 ? std::string() : "." + std::to_string(n));
    to = sync::FileDescriptor(
        ::openat(dir_fd->get(), kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (!to) return std::unexpected(os_error(EEXIST));
  auto abandon = [&](int code) {
    to.reset();
    ::unlinkat(dir_fd->get(), kept.c_str(), 0);
    return std::unexpected(os_error(code));
  };
  std::uint64_t copied = 0;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // A file still growing is not followed past the limit.
    if (copied > kMaxKeptFileBytes) return abandon(EFBIG);
    if (!write_all(to.get(), std::string_view(buffer, static_cast<std::size_t>(got)))) return abandon(errno);
  }
  if (!sync_fd(to.get())) return abandon(errno);
  if (::close(to.release()) != 0) return abandon(errno);
  sync_fd(dir_fd->get());
  return std::optional<fs::path>(dir / kept);
}

StorageFile StorageFile::open(fs::path path) {
  StorageFile store;
  store.path_ = path;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return store;
  // Whatever stands there and cannot be used is kept before it is replaced.
  auto text = read_utf8_file(path);
  if (!text) {
    store.read_error_ = sync::fill("could not read {}: {}", path.string(), text.error());
    store.keep_before_replacing_ = true;
    return store;
  }
  auto map = ron::read_text_map(*text);
  if (!map) {
    store.read_error_ = sync::fill("could not read {}: {}", path.string(), map.error());
    store.keep_before_replacing_ = true;
    return store;
  }
  store.entries_ = std::move(*map);
  return store;
}

std::expected<std::optional<std::string>, std::string> StorageFile::get(std::string_view key) const {
  auto entry = entries_.find(key);
  if (entry != entries_.end()) return std::optional<std::string>(entry->second);
  if (read_error_) return std::unexpected(*read_error_);
  return std::optional<std::string>();
}

void StorageFile::put(std::string_view key, std::string value) { entries_.insert_or_assign(std::string(key), std::move(value)); }

std::expected<void, std::string> StorageFile::fail(std::string text) {
  // Saving is retried every few seconds: the same failure is logged once.
  const std::string line =
      sync::utf8::to_valid(sync::fill("could not save Corvina preferences to {}: {}", path_->string(), text));
  if (logged_failure_ != line) {
    sync::log::warn(kLogTarget, line);
    logged_failure_ = line;
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> StorageFile::flush() {
  if (!path_) return {};
  if (keep_before_replacing_) {
    auto kept = keep_unreadable_copy(*path_);
    if (!kept) return fail(sync::fill("could not keep a copy of the unreadable settings file: {}", kept.error()));
    keep_before_replacing_ = false;
    if (*kept) {
      kept_copy_ = **kept;
      const std::string line = sync::fill("the settings file {} could not be loaded; its bytes were kept in {}",
                                          path_->string(), kept_copy_->string());
      sync::log::warn(kLogTarget, sync::utf8::to_valid(line));
    }
  }
  auto written = write_file_atomically(*path_, ron::write_text_map(entries_), true);
  if (!written) return fail(written.error().text);
  logged_failure_.reset();
  read_error_.reset();
  return {};
}

}  // namespace corvina::startup
