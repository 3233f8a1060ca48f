#include "sync/stale_temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sync/open_beneath.hpp"

namespace corvina::sync {
namespace {

// A folder nested deeper than this is left, rather than holding a descriptor
// for every level of a tree someone else made.
constexpr int kMaxDepth = 64;

// Whether `name` in `dir` is still the entry that `held` describes.
bool still(int dir, const std::string& name, const struct stat& held) {
  struct stat now;
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
         now.st_ino == held.st_ino;
}

// Removes everything in the folder `folder`; true when it is empty after.
// An entry that went meanwhile counts as removed. A folder in it is entered
// only as what openat reaches without following a link.
bool empty_folder(int folder, int depth) {
  if (depth > kMaxDepth) return false;
  const auto names = folder_names(folder);
  if (!names) return false;
  bool empty = true;
  for (const std::string& name : *names) {
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      empty = empty && errno == ENOENT;
      continue;
    }
    int flags = 0;
    if (S_ISDIR(info.st_mode)) {
      const FileDescriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner || !empty_folder(inner.get(), depth + 1)) {
        empty = false;
        continue;
      }
      flags = AT_REMOVEDIR;
    }
    if (::unlinkat(folder, name.c_str(), flags) != 0 && errno != ENOENT) empty = false;
  }
  return empty;
}

bool locked_by_nobody(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// One temporary of `kind`, removed when nobody holds it; the lock is kept
// until it is gone, so that no other run removes it at the same time.
bool remove_if_unlocked(int dir, const std::string& name, const Temporaries& kind) {
  if (kind.lock_file.empty()) {
    const auto file = open_beneath(dir, name);
    if (!file) return false;
    struct stat info;
    if (::fstat(file->fd.get(), &info) != 0 || !locked_by_nobody(file->fd.get()) || !still(dir, name, info))
      return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0;
  }
  const FileDescriptor folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  const auto lock = open_beneath(folder.get(), kind.lock_file);
  if (!lock) return false;
  struct stat info;
  if (::fstat(folder.get(), &info) != 0 || !locked_by_nobody(lock->fd.get()) || !still(dir, name, info)) return false;
  return empty_folder(folder.get(), 1) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kTemporaryNameLength && name.starts_with(prefix) &&
         name.substr(prefix.size()).find_first_not_of(kTemporaryNameLetters) == std::string_view::npos;
}

std::vector<std::string> remove_unlocked_temporaries(int dir, const Temporaries& kind) {
  auto names = folder_names(dir);
  std::vector<std::string> removed;
  if (!names) return removed;
  for (std::string& name : *names) {
    if (is_temporary_name(name, kind.prefix) && remove_if_unlocked(dir, name, kind)) removed.push_back(std::move(name));
  }
  return removed;
}

}  // namespace corvina::sync
