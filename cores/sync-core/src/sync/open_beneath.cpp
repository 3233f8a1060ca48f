/*
 * Opens directories and regular files one path component at a time, with each step relative to a
 * descriptor already held, and reports a refusal as a BeneathError value. open_directory yields a
 * starting descriptor, and open_beneath first checks the whole relative path as text, then walks
 * it and inspects what it opened with fstat. open_regular_file splits a plain path and hands its
 * last component to open_beneath. FileDescriptor owns the descriptors along the way, so an early
 * return closes whatever was open.
 */
#include "sync/open_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvina::sync {
namespace {

// A signal can interrupt an open before it completes; only that case is repeated, and any other
// failure leaves errno for the caller to read at once.
int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class BeneathCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvina.open-beneath"; }
  std::string message(int value) const override {
    switch (static_cast<BeneathRefusal>(value)) {
      case BeneathRefusal::UnsafePath: return "unsafe relative path";
      case BeneathRefusal::NotRegular: return "not a regular file";
      default: return "refused file";
    }
  }
};

// Error categories compare by address, so every code has to refer to this one object.
const BeneathCategory& beneath_category() {
  static const BeneathCategory category;
  return category;
}

BeneathError refuse(BeneathRefusal kind, std::size_t walked, int error = 0) { return BeneathError{kind, error, walked}; }

// A NUL matters because c_str() would end the name there, and the kernel would open something
// other than what was checked.
bool unsafe_component(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test, moving a descriptor onto itself would close it.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// The caller owns the result and must close it; the object is left empty, so its destructor closes
// nothing.
int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code BeneathError::code() const {
  switch (kind) {
    case BeneathRefusal::Inspect:
    case BeneathRefusal::Read: return std::error_code(error, std::system_category());
    case BeneathRefusal::SymbolicLink: return std::error_code(ELOOP, std::system_category());
    case BeneathRefusal::NotDirectory: return std::error_code(ENOTDIR, std::system_category());
    default: return std::error_code(static_cast<int>(kind), beneath_category());
  }
}

std::expected<FileDescriptor, BeneathError> open_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(refuse(BeneathRefusal::UnsafePath, 0));
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing, which lets fstat below
  // tell a link from another non-directory. An empty path means the current directory.
  FileDescriptor dir(open_retrying(AT_FDCWD, path.empty() ? "." : path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(refuse(BeneathRefusal::Inspect, 0, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(refuse(BeneathRefusal::Inspect, 0, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(refuse(BeneathRefusal::SymbolicLink, 0));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refuse(BeneathRefusal::NotDirectory, 0));
  return dir;
}

std::expected<OpenedBeneath, BeneathError> open_beneath(int dir, std::string_view relative, bool keep_unreadable) {
  if (relative.empty() || relative.front() == '/') return std::unexpected(refuse(BeneathRefusal::UnsafePath, 0));
  // Every component is checked before the first is opened.
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    // For "a//b" the second round starts at 2 and finds a slash at 2, so the component is empty
    // and the path is refused. A trailing slash ends the same way.
    if (unsafe_component(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return std::unexpected(refuse(BeneathRefusal::UnsafePath, 0));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  FileDescriptor held;  // the directory reached so far, once past `dir`
  int at = dir;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    // Offset just past this component, reported as `walked`: in "a/b/c" a refusal at "b" gives 3.
    const std::size_t end = last ? relative.size() : slash;
    const std::string name(relative.substr(start, end - start));

    if (!last) {
      FileDescriptor next(open_retrying(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::unexpected(refuse(BeneathRefusal::Inspect, end, errno));
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(refuse(BeneathRefusal::Inspect, end, errno));
      // Only links are refused here. A regular file in the middle passes, and the next openat
      // fails with ENOTDIR, reported as Inspect at the component after it.
      if (S_ISLNK(st.st_mode)) return std::unexpected(refuse(BeneathRefusal::SymbolicLink, end));
      // The previous directory is closed here, after `next` was opened relative to it; `at` must
      // then be taken from `held` again, as its old number is no longer open.
      held = std::move(next);
      at = held.get();
      start = slash + 1;
      continue;
    }

    // Non-blocking, so that a FIFO or a device cannot stall the open; when
    // reading is refused, a path-only descriptor still tells what it is.
    int read_error = 0;
    FileDescriptor file(open_retrying(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
      read_error = errno;
      // A symbolic link also lands here, since O_NOFOLLOW makes the first open fail with ELOOP;
      // the path-only open then succeeds on the link itself and fstat names it.
      file = FileDescriptor(open_retrying(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!file) return std::unexpected(refuse(BeneathRefusal::Inspect, end, errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(refuse(BeneathRefusal::Inspect, end, errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(refuse(BeneathRefusal::SymbolicLink, end));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refuse(BeneathRefusal::NotRegular, end));
    // The type checks come first, so a link or socket is reported as such and not as a read error.
    // A readable file has O_NONBLOCK cleared again, as it was needed only for the open.
    if (read_error != 0) {
      if (!keep_unreadable) return std::unexpected(refuse(BeneathRefusal::Read, end, read_error));
    } else if (const int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) {
      ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return OpenedBeneath{std::move(file), read_error};
  }
}

std::expected<FileDescriptor, BeneathError> open_regular_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "x" splits into "." and "x", "/x" into "/" and "x", "a/b" into "a" and "b". "a/" leaves an
  // empty name, which open_beneath refuses.
  const std::string dir_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // Checked on the whole path before the open, because open_beneath sees only the last component.
  if (path.find('\0') != std::string::npos) return std::unexpected(refuse(BeneathRefusal::UnsafePath, 0));
  FileDescriptor dir(open_retrying(AT_FDCWD, dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(refuse(BeneathRefusal::Inspect, 0, errno));
  // `walked` in an error from here counts from the start of the last component, not of `path`.
  auto opened = open_beneath(dir.get(), name);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

std::expected<std::vector<std::string>, int> folder_names(int dir) {
  // An O_PATH descriptor cannot be listed, so "." is opened afresh for reading; the caller's `dir`
  // stays open and its own.
  const int listed = open_retrying(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listed);
  if (!listing) {
    // Saved first, as close may overwrite errno. Once fdopendir succeeds, the stream owns the
    // descriptor and closedir closes it.
    const int error = errno;
    ::close(listed);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(listing);
  // A listing that broke off is reported as an error, and the names gathered so far are dropped.
  if (error != 0) return std::unexpected(error);
  return names;
}

}  // namespace corvina::sync
