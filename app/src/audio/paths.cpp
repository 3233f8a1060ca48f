/*
 * Turns a bank-relative path into an open descriptor, then checks the bytes behind that descriptor
 * against a pinned length and SHA-256. `resolve_bank_file` runs first and hands its `ResolvedFile`
 * to `verify_pinned_file`, which uses the stored path just for messages and does its reading on
 * the descriptor. Failures come back as finished texts in `std::expected`. The one piece of shared
 * mutable state is the atomic read function, which the verification loop loads before each read.
 */
#include "audio/paths.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "sync/text.hpp"

namespace corvina::app::paths {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Gives `pread` the exact signature of `PreadFunction`, with a `long` offset, so that its address
// can sit in `g_pread`.
long system_pread(int fd, void* buffer, std::size_t count, long offset) {
  return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}

// Relaxed order is enough for this pointer: no other data is published through it.
std::atomic<detail::PreadFunction> g_pread{&system_pread};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char* digest, unsigned length) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first: the byte 0x3a appends '3' (0x3a >> 4) and then 'a' (0x3a & 15 is 10).
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string os_error(int error) {
  // This uses the GNU `strerror_r`, which returns the text and may leave `buffer` untouched, so
  // the returned pointer is what counts. The string copies the text before `buffer` goes out of
  // scope.
  char buffer[256];
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

std::string join(std::string_view base, std::string_view segment) {
  if (!segment.empty() && segment.front() == '/') return std::string(segment);
  if (base.empty()) return std::string(segment);
  // The base is known to be non-empty here, which `back()` requires. An empty segment still gains
  // the separator: "/a" and "" give "/a/".
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += segment;
  return out;
}

// Purely a check of the text; no file system is consulted, so links have to be refused later, by
// the walk.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Doubled and trailing slashes show up as empty pieces. For "a/", the second round starts at
    // 2, the path's size, where `substr` is still valid and gives "", so the path is refused.
    // "a/b" yields "a" and "b" and passes.
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<void, std::string> require_real_directory(std::string_view path) {
  struct stat st {};
  const std::string p(path);
  // `lstat` reports on a final symbolic link itself, so a link that points to a directory fails
  // the `S_ISDIR` test below. Links in earlier components are still followed. The copy in `p`
  // supplies the terminating NUL that a `string_view` need not have.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(sync::fill("cannot inspect directory {}: {}", p, os_error(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sync::fill("resource path must be a real directory: {}", p));
  return {};
}

std::expected<sync::FileDescriptor, std::string> open_real_directory(std::string_view path) {
  const std::string p(path);
  auto dir = sync::open_directory(p);
  if (dir) return std::move(*dir);
  // Only an `Inspect` refusal is reported with its errno; any other refusal gets the same text
  // that `require_real_directory` uses for a path of the wrong type.
  if (dir.error().kind == sync::BeneathRefusal::Inspect)
    return std::unexpected(sync::fill("cannot inspect directory {}: {}", p, os_error(dir.error().error)));
  return std::unexpected(sync::fill("resource path must be a real directory: {}", p));
}

std::expected<ResolvedFile, std::string> resolve_bank_file(std::string_view root, std::string_view relative) {
  const std::string rel(relative);
  // Tested before anything is opened, so a path with ".." never reaches the walk.
  if (!is_safe_relative_path(relative)) return std::unexpected(sync::fill("unsafe resource path: {}", rel));
  const std::string r(root);
  // The root was required to be a real directory by the caller; it is opened
  // without following a final link so that a swap since then is refused too.
  auto dir = sync::open_directory(r);
  if (!dir) {
    if (dir.error().kind == sync::BeneathRefusal::Inspect)
      return std::unexpected(sync::fill("cannot inspect {}: {}", r, os_error(dir.error().error)));
    return std::unexpected(sync::fill("resource path must be a real directory: {}", r));
  }
  // Kept when unreadable, so that a wrong size is reported before the read failure.
  auto file = sync::open_beneath(dir->get(), rel, true);
  if (!file) {
    const sync::BeneathError& e = file.error();
    // `walked` counts the characters of `rel` covered so far, so the message names the component
    // that stopped the walk: with "bank/a.ogg" and 4, it names "bank" beneath the root.
    const std::string walked = join(r, rel.substr(0, e.walked));
    switch (e.kind) {
      case sync::BeneathRefusal::SymbolicLink:
        return std::unexpected(sync::fill("symbolic links are not allowed in the bank: {}", walked));
      case sync::BeneathRefusal::NotRegular:
      case sync::BeneathRefusal::NotDirectory:
        return std::unexpected(sync::fill("resource is not a regular file: {}", walked));
      case sync::BeneathRefusal::UnsafePath: return std::unexpected(sync::fill("unsafe resource path: {}", rel));
      case sync::BeneathRefusal::Inspect:
      case sync::BeneathRefusal::Read:
        // A file that is not there fails the walk's own query of it; any other
        // failure of the file's open stands for the final query that follows links.
        if (e.walked == rel.size() && e.error != ENOENT && e.error != ENOTDIR)
          return std::unexpected(sync::fill("cannot stat {}: {}", walked, os_error(e.error)));
        return std::unexpected(sync::fill("cannot inspect {}: {}", walked, os_error(e.error)));
    }
  }
  // A file that could not be opened for reading still resolves successfully; its errno travels in
  // `read_error` and is reported by `verify_pinned_file`.
  return ResolvedFile(join(r, rel), std::move(file->fd), file->read_error);
}

// Checks run from cheap to costly: the form of the expected digest, the length, the stored open
// error, the digest of the contents, and last the Ogg prefix. The first failure is the one
// returned.
std::expected<void, std::string> verify_pinned_file(const ResolvedFile& file, std::uint64_t expected_bytes,
                                                    std::string_view expected_sha256, bool ogg) {
  const std::string& p = file.path();
  // The length test also keeps the comparison loop further down within `expected_sha256`, since
  // that loop indexes 0 to 63.
  if (expected_sha256.size() != 64) return std::unexpected(sync::fill("invalid expected SHA-256 for {}", p));
  for (char c : expected_sha256)
    if (!hex_digit(c)) return std::unexpected(sync::fill("invalid expected SHA-256 for {}", p));

  struct stat st {};
  // With a negative descriptor `fstat` is not called and errno would be left over from something
  // else, so EBADF is reported instead.
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0)
    return std::unexpected(sync::fill("cannot stat {}: {}", p, os_error(file.fd() < 0 ? EBADF : errno)));
  const auto found = static_cast<std::uint64_t>(st.st_size);
  if (found != expected_bytes)
    return std::unexpected(sync::fill("bank file length mismatch for {}: expected {}, found {}", p, expected_bytes, found));
  if (file.open_error() != 0) return std::unexpected(sync::fill("cannot open {}: {}", p, os_error(file.open_error())));

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(sync::fill("cannot read {}: {}", p, "SHA-256 digest is unavailable"));
  std::vector<unsigned char> buffer(kReadChunk);
  unsigned char magic[4] = {};
  std::uint64_t total = 0;
  // Reads from the start whatever the descriptor's offset.
  while (true) {
    // Each read starts at `total`, the number of bytes already hashed, so a short read needs no
    // special handling: the next one continues where it ended.
    const long n = g_pread.load(std::memory_order_relaxed)(file.fd(), buffer.data(), buffer.size(), static_cast<long>(total));
    if (n < 0) {
      if (errno == EINTR) continue;  // an interrupted read is retried, not a refusal
      return std::unexpected(sync::fill("cannot read {}: {}", p, os_error(errno)));
    }
    if (n == 0) break;
    // Collects the first four bytes even when they arrive in pieces. If the reads return 3 and
    // then 5 bytes, the first fills `magic[0]` to `magic[2]`; the second starts at i = 3, takes
    // `buffer[0]`, and stops at 4.
    for (std::uint64_t i = total; i < 4 && i < total + static_cast<std::uint64_t>(n); ++i) magic[i] = buffer[i - total];
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  const std::string actual = to_hex(digest, length);
  // `to_hex` writes lowercase, so only the expected digest, which may be in either case, is
  // folded.
  for (std::size_t i = 0; i < 64; ++i)
    if (actual[i] != lower(expected_sha256[i])) return std::unexpected(sync::fill("bank file SHA-256 mismatch: {}", p));
  // Reached only once the digest has matched, so altered bytes are reported as a digest mismatch
  // and not as a bad prefix.
  if (ogg && (total < 4 || std::memcmp(magic, "OggS", 4) != 0))
    return std::unexpected(sync::fill("invalid Ogg prefix: {}", p));
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

namespace detail {
void set_pread_for_testing(PreadFunction function) {
  // Storing `system_pread` in place of null keeps `g_pread` callable, so the read loop needs no
  // null test. The replacement applies to the whole process.
  g_pread.store(function ? function : &system_pread, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace corvina::app::paths
