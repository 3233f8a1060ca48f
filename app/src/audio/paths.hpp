#pragma once
// How every bank file is reached: plain relative paths, a walk that passes no
// symbolic link, regular files only, and pinned size, SHA-256 and Ogg magic.
//
// The walk opens each component relative to the previous one with O_NOFOLLOW
// (sync/open_beneath.hpp) and keeps the final descriptor, and the pinned check
// reads through that same descriptor, so a link swapped in after the walk
// cannot redirect the read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/open_beneath.hpp"

namespace corvina::app::paths {

// A bank file reached by `resolve_bank_file`, held open.
class ResolvedFile {
 public:
  ResolvedFile() = default;
  ResolvedFile(std::string path, sync::FileDescriptor fd, int open_error)
      : path_(std::move(path)), fd_(std::move(fd)), open_error_(open_error) {}

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // errno of opening the file for reading (0 when it is open for reading);
  // the walk itself still succeeded through a path-only descriptor.
  int open_error() const { return open_error_; }

 private:
  std::string path_;
  sync::FileDescriptor fd_;
  int open_error_ = 0;
};

// "/" between the two unless `base` already ends in one; an empty base gives
// `segment`; a segment starting with "/" replaces the base.
std::string join(std::string_view base, std::string_view segment);

// any thread. A NUL byte is unsafe: the system would end the name there.
bool is_safe_relative_path(std::string_view path);

// any thread; blocking file system queries.
std::expected<ResolvedFile, std::string> resolve_bank_file(std::string_view root, std::string_view relative);

// any thread
std::expected<void, std::string> require_real_directory(std::string_view path);
// The same check, keeping the directory open for later opens beneath it.
std::expected<sync::FileDescriptor, std::string> open_real_directory(std::string_view path);

// any thread; reads the whole file in 64 KiB pieces.
std::expected<void, std::string> verify_pinned_file(const ResolvedFile& file, std::uint64_t expected_bytes,
                                                    std::string_view expected_sha256, bool ogg);

// The operating system's text for an errno value.
std::string os_error(int error);

// Lowercase hexadecimal SHA-256 of the bytes (OpenSSL EVP).
std::string sha256_hex(std::string_view bytes);

namespace detail {
// The read call of the pinned check, replaceable so tests can interrupt it.
using PreadFunction = long (*)(int fd, void* buffer, std::size_t count, long offset);
void set_pread_for_testing(PreadFunction function);  // nullptr restores pread
}  // namespace detail

}  // namespace corvina::app::paths
