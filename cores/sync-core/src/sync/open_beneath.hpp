#pragma once
// Opening a file that lies beneath a checked directory, so that nothing
// swapped into the tree after the check can redirect or stall the open: the
// walk starts at a descriptor of the directory and opens one component at a
// time relative to the last, with O_NOFOLLOW on every component; the file
// itself is opened non-blocking and kept only when fstat says it is a regular
// file. A path holding NUL, an empty, "." or ".." component is refused before
// anything is opened.
//
// Any thread; blocking file-system calls, never on the audio path.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvina::sync {

// One owned descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A checked directory that later opens start from; shared by whoever keeps
// opening files beneath it (a streamed bank and its workers).
using SharedDirectory = std::shared_ptr<const FileDescriptor>;

enum class BeneathRefusal : unsigned char {
  UnsafePath,    // NUL, empty, "." or ".." component, or a leading "/"
  Inspect,       // a component could not be opened (`error` says why)
  SymbolicLink,  // a component is a symbolic link
  NotDirectory,  // a directory was asked for and this is something else
  NotRegular,    // the file is a directory, FIFO, device or socket
  Read,          // the file is regular but cannot be opened for reading
};

struct BeneathError {
  BeneathRefusal kind;
  int error = 0;            // errno of Inspect and Read
  std::size_t walked = 0;   // bytes of the relative path up to the end of the refused component

  // Inspect and Read: the system's error; a link: ELOOP, what the kernel says
  // for O_NOFOLLOW; the other refusals: this module's own category.
  std::error_code code() const;
};

// Opens the directory at `path` as a walk's starting point. Components before
// the last are resolved as the system does; the last must be a directory and
// is not followed if it is a link.
std::expected<FileDescriptor, BeneathError> open_directory(const std::string& path);

// The file `relative` beneath the directory `dir` (AT_FDCWD: the current
// directory). On success the descriptor reads from the start, blocking.
// With `keep_unreadable`, a regular file that cannot be opened for reading
// still succeeds through a path-only descriptor and `read_error` says why,
// so a caller can check the file's size before reporting that.
struct OpenedBeneath {
  FileDescriptor fd;
  int read_error = 0;
};
std::expected<OpenedBeneath, BeneathError> open_beneath(int dir, std::string_view relative, bool keep_unreadable = false);

// For a file named by a plain path: its directory is opened as the system
// resolves it, the file beneath it with the rules above.
std::expected<FileDescriptor, BeneathError> open_regular_file(const std::string& path);

// The names in the directory `dir` (a descriptor; O_PATH will do), "." and
// ".." aside, in the order the file system gives them. The error is errno.
std::expected<std::vector<std::string>, int> folder_names(int dir);

}  // namespace corvina::sync
