// Temporaries a killed run left: only those of the name that nobody holds
// are removed, never through a link, and never what a link points at.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/open_beneath.hpp"
#include "sync/stale_temporaries.hpp"

namespace corvina::sync {
namespace {

namespace fs = std::filesystem;

// A fresh directory for each test, deleted with its contents by the destructor, with helpers that
// take paths relative to it.
struct Scratch {
  fs::path root;
  Scratch() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "corvina-stale-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const fs::path& rel, const std::string& bytes) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
  // Holds an flock on the file, as a running run does.
  FileDescriptor hold(const fs::path& rel) const {
    // An flock belongs to the open file description, so it also conflicts with a second open in
    // this same process. It ends when the returned descriptor closes, so callers must keep the
    // result for as long as the file should count as held.
    FileDescriptor fd(::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
    return fd;
  }
  std::vector<std::string> remove(const Temporaries& kind) const {
    const auto dir = open_directory(root.string());
    EXPECT_TRUE(dir.has_value());
    auto removed = remove_unlocked_temporaries(dir->get(), kind);
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(removed.begin(), removed.end());
    return removed;
  }
  std::string read(const fs::path& rel) const {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks at the entry itself without following it, so a link counts as present even if its target
  // is gone.
  bool exists(const fs::path& rel) const { return fs::exists(fs::symlink_status(root / rel)); }
};

TEST(TemporaryName, IsThePrefixAndSixLettersOrDigits) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".t-Ab3dE9", true},   {".t-000000", true},  {".t-zZzZzZ", true},  {".t-abc", false},
      {".t-abcdefg", false}, {".t-ab_d-f", false}, {"t-abcdef", false},  {".t-", false},
      {".t-abcdef.x", false}, {".t-abc\xC3\xA9", false}, {".T-abcdef", false},
  };
  // The case with an underscore and a hyphen has the right length and fails on its characters
  // alone; others are too short, too long or differ in the prefix.
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name, ".t-"), c.temporary) << c.name;
}

// Each temporary a regular file, locked itself.
TEST(StaleTemporaries, FilesNobodyHoldsAreRemovedAndNothingElse) {
  Scratch s;
  for (const char* name : {".t-Stale1", ".t-Stale2"}) s.write(name, "a killed run's copy");
  s.write(".t-Held12", "a running run's copy");
  // Has to stay alive across the removal below, or the file would count as abandoned.
  const FileDescriptor held = s.hold(".t-Held12");
  // These two are near misses, one with three characters after the prefix and one without the
  // leading dot.
  s.write(".t-abc", "mine");
  s.write("t-Stale3", "mine");
  s.write("elsewhere", "kept");
  // The link and the folder below have fully matching names, so only their file type keeps them
  // from being removed.
  fs::create_symlink(s.root / "elsewhere", s.root / ".t-Link12");
  fs::create_directory(s.root / ".t-Dir123");
  ASSERT_EQ(::mkfifo((s.root / ".t-Fifo12").c_str(), 0600), 0);  // opened without blocking, or the test hangs

  EXPECT_EQ(s.remove({.prefix = ".t-"}), (std::vector<std::string>{".t-Stale1", ".t-Stale2"}));
  EXPECT_FALSE(s.exists(".t-Stale1"));
  EXPECT_FALSE(s.exists(".t-Stale2"));
  for (const char* kept : {".t-Held12", ".t-abc", "t-Stale3", "elsewhere", ".t-Link12", ".t-Dir123", ".t-Fifo12"})
    EXPECT_TRUE(s.exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(s.root / ".t-Link12"));
}

// Each temporary a folder whose lock file carries the lock: removed with
// all it holds, the links in it but not what they point at.
TEST(StaleTemporaries, FoldersNobodyHoldsAreRemovedWithTheirContent) {
  Scratch s;
  // With a lock file named, a temporary is a folder, and the lock that matters sits on that file
  // inside it.
  const Temporaries kind{.prefix = "out.partial-", .lock_file = ".lock"};
  s.write("out.partial-Stale1/.lock", "");
  s.write("out.partial-Stale1/bank/samples/A0v1.ogg", "OggS");
  s.write("outside/precious.txt", "precious");
  // Removal has to unlink this without descending into it, or the file outside would be lost; its
  // content is read back below.
  fs::create_directory_symlink(s.root / "outside", s.root / "out.partial-Stale1/bank/linked");
  fs::create_symlink(s.root / "outside/precious.txt", s.root / "out.partial-Stale1/precious-link");
  ASSERT_EQ(::mkfifo((s.root / "out.partial-Stale1/bank/fifo").c_str(), 0600), 0);
  s.write("out.partial-Held12/.lock", "");
  s.write("out.partial-Held12/bank/corvina.bank.v1.json", "being written");
  const FileDescriptor held = s.hold("out.partial-Held12/.lock");
  s.write("out.partial-mine12/notes.txt", "no lock file: not a temporary");
  s.write("out.partial-Link12/notes.txt", "its lock file is a link");
  // The target is a lock file nobody holds, so following the link would make this folder look
  // abandoned.
  fs::create_symlink(s.root / "out.partial-Stale1/.lock", s.root / "out.partial-Link12/.lock");
  s.write("out.partial-Dirlk1/.lock/x", "its lock file is a folder");
  s.write("out.partial-File12", "a file of the name");
  fs::create_directory_symlink(s.root / "outside", s.root / "out.partial-Linkd1");
  // Gives the target of the linked folder an unheld lock file, so that only the refusal to follow
  // the link protects it.
  s.write("outside/.lock", "");

  // Every out.partial- name here ends in six letters or digits, so the kept ones are spared by
  // their lock or file type, not by their name.
  EXPECT_EQ(s.remove(kind), (std::vector<std::string>{"out.partial-Stale1"}));
  EXPECT_FALSE(s.exists("out.partial-Stale1"));
  EXPECT_EQ(s.read("outside/precious.txt"), "precious");
  for (const char* kept : {"out.partial-Held12/bank/corvina.bank.v1.json", "out.partial-mine12/notes.txt",
                           "out.partial-Link12/notes.txt", "out.partial-Dirlk1/.lock/x", "out.partial-File12",
                           "out.partial-Linkd1", "outside/.lock"})
    EXPECT_TRUE(s.exists(kept)) << kept;
}

}  // namespace
}  // namespace corvina::sync
