// Bank path rules and the pinned file check.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/paths.hpp"

namespace corvina::app::paths {
namespace {

namespace fs = std::filesystem;

// Runs the bank path rules and the pinned file check against real files, links and a FIFO in a
// temporary directory made for each test and deleted with its TempDir. Control follows the order
// the code under test needs: resolve_bank_file walks a relative path below a root and returns the
// file it found, and verify_pinned_file then checks that file's size, digest and optional Ogg
// prefix. The helpers resolve_error() and verify() reduce each outcome to one string, so the case
// tables compare exact messages. The last test also swaps the read function through a hook that is
// not tied to one file and has to be put back.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string. The pointer it
    // returns leads into that same buffer, which is why path_ takes a copy before pattern goes
    // away.
    std::string pattern = (fs::temp_directory_path() / "corvina-paths-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports filesystem failures without throwing. An exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins by plain concatenation, leaving links and dots as written, because the expected messages
  // quote paths in exactly this form.
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  // The stream is a temporary that is flushed and closed at the end of its statement, so the bytes
  // can be read back as soon as this returns. Writing to an existing name replaces its content.
  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

std::string resolve_error(const std::string& root, const std::string& rel) {
  auto r = resolve_bank_file(root, rel);
  return r ? "(resolved)" : r.error();
}

// Errors from the walk and from the check come back through the same string, so a case can expect
// either. The check is not reached if the walk fails.
std::string verify(const std::string& root, const std::string& rel, std::uint64_t bytes, const std::string& sha, bool ogg) {
  auto file = resolve_bank_file(root, rel);
  if (!file) return file.error();
  auto ok = verify_pinned_file(*file, bytes, sha, ogg);
  return ok ? "(accepted)" : ok.error();
}

TEST(BankPaths, SafeRelativePaths) {
  // Dots are judged by whole component: "..." and ".b" are ordinary names, while "." and ".." are
  // refused wherever they stand.
  for (const char* safe : {"bank/a.ogg", "a b/c.ogg", "a", "...", "a/.b/c"}) EXPECT_TRUE(is_safe_relative_path(safe)) << safe;
  // "a//b.ogg" and "a/" fail for their empty component, and a backslash is refused even though
  // Linux allows it in a name.
  for (const char* unsafe : {"", "./a.ogg", "a/../b.ogg", "/a.ogg", "a//b.ogg", "a/", "a\\b.ogg", "..", ".", "a/."})
    EXPECT_FALSE(is_safe_relative_path(unsafe)) << unsafe;
  // The system ends a name at NUL, so "..\0" would climb out of the bank.
  using namespace std::string_view_literals;
  // The sv suffix keeps what follows the NUL: "a.ogg\0"sv has six characters, where a plain C
  // string would stop after five and test a harmless name.
  for (std::string_view unsafe : {"..\0/a.ogg"sv, "a.ogg\0"sv, "\0"sv, "a/\0/b.ogg"sv})
    EXPECT_FALSE(is_safe_relative_path(unsafe)) << testing::PrintToString(std::string(unsafe));
}

TEST(BankPaths, Join) {
  // Exactly one slash ends up between the parts, an empty left side adds none, and an absolute
  // right side replaces the left. No safety rule is applied here.
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "/b"), "/b");
}

TEST(BankPaths, ResolveRefusals) {
  TempDir dir;
  dir.write("inside/a.ogg", "OggS");
  dir.write("real/b.ogg", "OggS");
  // Both links lead to places inside the bank, so the refusals below show that a link is refused
  // for being a link and not for where it goes.
  fs::create_directory_symlink(dir.at("real"), dir.at("linked"));
  fs::create_symlink(dir.at("real/b.ogg"), dir.at("inside/link.ogg"));
  fs::create_directories(dir.at("inside/sub"));
  ::mkfifo(dir.at("inside/fifo").c_str(), 0600);
  const std::string& r = dir.path();
  // The path with a NUL leaves through the parent and comes back by the directory's own name, so
  // without the refusal it could reach a file that exists. Its lengths are given by hand because
  // the literal would otherwise end at the NUL: 4 for "..", NUL and slash, and 22 + 4 = 26 with
  // the message. Opening a FIFO for reading normally waits for a writer, so resolving one
  // carelessly would hang this test. Where the walk stops early, the message names the component
  // reached: "missing", not the full path.
  struct Case {
    std::string rel, error;
  } cases[] = {
      {"inside/a.ogg", "(resolved)"},
      {"../a.ogg", "unsafe resource path: ../a.ogg"},
      {std::string("..\0/", 4) + fs::path(r).filename().string() + "/inside/a.ogg",
       std::string("unsafe resource path: ..\0/", 26) + fs::path(r).filename().string() + "/inside/a.ogg"},
      {"linked/b.ogg", "symbolic links are not allowed in the bank: " + r + "/linked"},
      {"inside/link.ogg", "symbolic links are not allowed in the bank: " + r + "/inside/link.ogg"},
      {"inside/sub", "resource is not a regular file: " + r + "/inside/sub"},
      {"inside/fifo", "resource is not a regular file: " + r + "/inside/fifo"},
      {"missing/deeper/a.ogg", "cannot inspect " + r + "/missing: No such file or directory"},
      {"inside/a.ogg/x", "cannot inspect " + r + "/inside/a.ogg/x: Not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_error(r, c.rel), c.error) << c.rel;
}

// The walk found the file, but opening it failed: that is the final query's
// failure, not the walk's. Out of descriptors, in a child, after the root's own.
TEST(BankPaths, AFileFoundButNotOpenedCannotBeStated) {
  TempDir dir;
  dir.write("a.ogg", "OggS");
  const std::string expected = "cannot stat " + dir.at("a.ogg") + ": Too many open files";
  // The lowered limit applies to the whole process and, for an ordinary user, cannot be raised
  // again, so it is confined to a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // dup returns the lowest free descriptor number. Once closed, that number is the one the next
    // open will get.
    const int lowest = ::dup(0);
    ::close(lowest);
    // The limit is one above the highest number allowed. If lowest is 3, the limit is 4: the root
    // takes descriptor 3 and the next open fails with "Too many open files".
    const rlimit limit{rlim_t(lowest + 1), rlim_t(lowest + 1)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // _Exit runs no destructors, so the child does not delete the directory the parent still owns.
    // The result travels back as the exit status, because a failed expectation in the child would
    // not reach the parent's test run.
    std::_Exit(resolve_error(dir.path(), "a.ogg") == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The status holds an exit code only after a normal exit, so a child killed by a signal counts
  // as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected: " << expected;
}

TEST(BankPaths, RealDirectory) {
  TempDir dir;
  dir.write("file", "x");
  fs::create_directories(dir.at("d"));
  fs::create_directory_symlink(dir.at("d"), dir.at("link"));
  // A link to a directory is refused with the same message as a plain file. A missing path has a
  // message of its own that carries the system's reason.
  EXPECT_TRUE(require_real_directory(dir.at("d")).has_value());
  EXPECT_EQ(require_real_directory(dir.at("link")).error(), "resource path must be a real directory: " + dir.at("link"));
  EXPECT_EQ(require_real_directory(dir.at("file")).error(), "resource path must be a real directory: " + dir.at("file"));
  EXPECT_EQ(require_real_directory(dir.at("none")).error(),
            "cannot inspect directory " + dir.at("none") + ": No such file or directory");
}

TEST(BankPaths, PinnedFileCheck) {
  TempDir dir;
  const std::string ogg = "OggS and then some bytes";
  // Same length as the other text and different in the case of one letter, so the prefix test has
  // to be exact.
  const std::string not_ogg = "oggs and then some bytes";
  dir.write("a.ogg", ogg);
  dir.write("b.ogg", not_ogg);
  dir.write("empty.ogg", "");
  const std::string sha = sha256_hex(ogg);
  std::string upper = sha;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string p = dir.at("a.ogg");
  // The results also fix the order of the checks. "digest before magic" is wrong in both ways and
  // must report the digest, while "wrong magic" passes a matching digest to get as far as the
  // prefix. The size case expects 25 bytes and finds 24. An empty file is fine by itself and fails
  // just when the prefix is asked for.
  struct Case {
    const char* name;
    std::string rel;
    std::uint64_t bytes;
    std::string sha;
    bool ogg;
    std::string result;
  } cases[] = {
      {"accepted", "a.ogg", ogg.size(), sha, true, "(accepted)"},
      {"capital digest", "a.ogg", ogg.size(), upper, true, "(accepted)"},
      {"63 digits", "a.ogg", ogg.size(), sha.substr(1), true, "invalid expected SHA-256 for " + p},
      {"65 digits", "a.ogg", ogg.size(), sha + "0", true, "invalid expected SHA-256 for " + p},
      {"not hexadecimal", "a.ogg", ogg.size(), "g" + sha.substr(1), true, "invalid expected SHA-256 for " + p},
      {"size first", "a.ogg", ogg.size() + 1, sha, true,
       "bank file length mismatch for " + p + ": expected " + std::to_string(ogg.size() + 1) + ", found " + std::to_string(ogg.size())},
      {"digest before magic", "b.ogg", not_ogg.size(), sha, true, "bank file SHA-256 mismatch: " + dir.at("b.ogg")},
      {"wrong magic", "b.ogg", not_ogg.size(), sha256_hex(not_ogg), true, "invalid Ogg prefix: " + dir.at("b.ogg")},
      {"wrong magic without the Ogg check", "b.ogg", not_ogg.size(), sha256_hex(not_ogg), false, "(accepted)"},
      {"empty with the Ogg check", "empty.ogg", 0, sha256_hex(""), true, "invalid Ogg prefix: " + dir.at("empty.ogg")},
      {"empty without it", "empty.ogg", 0, sha256_hex(""), false, "(accepted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(dir.path(), c.rel, c.bytes, c.sha, c.ogg), c.result) << c.name;
}

TEST(BankPaths, LargeFileIsHashedAcrossReads) {
  TempDir dir;
  std::string bytes = "OggS";
  // Because 7 is odd, the low byte of i * 7 runs through all 256 values (0, 7, 14, ...) before it
  // repeats, so neighbouring bytes differ. The loop stops at exactly 200000 bytes.
  for (int i = 0; bytes.size() < 200000; ++i) bytes += static_cast<char>(i * 7);
  dir.write("big.ogg", bytes);
  EXPECT_EQ(verify(dir.path(), "big.ogg", bytes.size(), sha256_hex(bytes), true), "(accepted)");
}

TEST(BankPaths, ReadsTheFileTheWalkChecked) {
  // A link swapped in after the walk does not redirect the check.
  TempDir dir;
  // Both contents are 9 bytes long, so the size check could not tell them apart and the digest has
  // to decide.
  const std::string good = "OggS good";
  dir.write("a.ogg", good);
  dir.write("other.ogg", "OggS evil");
  auto file = resolve_bank_file(dir.path(), "a.ogg");
  ASSERT_TRUE(file.has_value());
  // Removing a name does not take away a file that is already open. The check below can pass only
  // by reading what the walk opened, since the name now leads to the other content.
  fs::remove(dir.at("a.ogg"));
  fs::create_symlink(dir.at("other.ogg"), dir.at("a.ogg"));
  EXPECT_TRUE(verify_pinned_file(*file, good.size(), sha256_hex(good), true).has_value());
}

// Kept outside the function because the hook takes a plain function pointer, which cannot carry
// state.
int g_interruptions = 0;
// Fails with EINTR as long as the countdown lasts, then hands over to the real pread, so a caller
// that retries gets correct data in the end.
long interrupting_pread(int fd, void* buffer, std::size_t count, long offset) {
  if (g_interruptions > 0) {
    --g_interruptions;
    errno = EINTR;
    return -1;
  }
  return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}

long failing_pread(int, void*, std::size_t, long) {
  errno = EIO;
  return -1;
}

TEST(BankPaths, InterruptedReadsAreRetried) {
  TempDir dir;
  const std::string bytes = "OggS interrupted";
  dir.write("a.ogg", bytes);
  g_interruptions = 3;
  detail::set_pread_for_testing(&interrupting_pread);
  const std::string interrupted = verify(dir.path(), "a.ogg", bytes.size(), sha256_hex(bytes), true);
  // EIO, unlike EINTR, must not be retried. This function fails on each call, so a loop that
  // retried it would never end.
  detail::set_pread_for_testing(&failing_pread);
  const std::string failed = verify(dir.path(), "a.ogg", bytes.size(), sha256_hex(bytes), true);
  // Resets the hook before the expectations. Left in place, it would make later reads in this
  // program fail.
  detail::set_pread_for_testing(nullptr);
  EXPECT_EQ(interrupted, "(accepted)");
  // Zero shows that the three interruptions were really met, and not that the reads went round the
  // hook.
  EXPECT_EQ(g_interruptions, 0);
  EXPECT_EQ(failed, "cannot read " + dir.at("a.ogg") + ": Input/output error");
}

}  // namespace
}  // namespace corvina::app::paths
