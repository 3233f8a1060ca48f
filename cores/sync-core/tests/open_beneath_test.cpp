// Opening files beneath a checked directory: what is refused, and that a
// FIFO never stalls the open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "sync/open_beneath.hpp"

namespace corvina::sync {
namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "corvina-beneath-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
};

// Runs `open` on its own thread: a blocked open is a failure, released by
// opening the FIFO's other end so that the test can end.
template <typename F>
auto without_stalling(F open, const fs::path& fifo) {
  auto pending = std::async(std::launch::async, open);
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the open blocked on " << fifo;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return pending.get();
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(OpenBeneath, RefusesWhatIsNotAPlainFileBeneathTheRoot) {
  Tree t;
  t.write("in/a.ogg", "inside");
  t.write("other/a.ogg", "outside");
  fs::create_directory_symlink(t.root / "other", t.root / "linked");
  fs::create_symlink(t.root / "in/a.ogg", t.root / "in/link.ogg");
  fs::create_directories(t.root / "in/dir");
  ASSERT_EQ(::mkfifo((t.root / "in/fifo").c_str(), 0600), 0);
  auto root = open_directory(t.root.string());
  ASSERT_TRUE(root.has_value());

  using R = BeneathRefusal;
  struct Case {
    std::string rel;
    std::optional<R> refusal;  // none: opened
    std::size_t walked;
  } cases[] = {
      {"in/a.ogg", std::nullopt, 0},
      {"linked/a.ogg", R::SymbolicLink, 6},
      {"in/link.ogg", R::SymbolicLink, 11},
      {"in/dir", R::NotRegular, 6},
      {"in/fifo", R::NotRegular, 7},
      {"in/missing/a.ogg", R::Inspect, 10},
      {"in/a.ogg/x", R::Inspect, 10},
      {"../" + t.root.filename().string() + "/in/a.ogg", R::UnsafePath, 0},
      {std::string("..\0/in/a.ogg", 12), R::UnsafePath, 0},  // NUL would cut the name to ".."
      {std::string("in/a.ogg\0x", 10), R::UnsafePath, 0},
      {"in//a.ogg", R::UnsafePath, 0},
      {"in/./a.ogg", R::UnsafePath, 0},
      {"/etc/passwd", R::UnsafePath, 0},
      {"", R::UnsafePath, 0},
  };
  for (const auto& c : cases) {
    auto opened = without_stalling([&] { return open_beneath(root->get(), c.rel); }, t.root / "in/fifo");
    const std::string label = testing::PrintToString(c.rel);
    if (!c.refusal) {
      ASSERT_TRUE(opened.has_value()) << label;
      EXPECT_EQ(read_all(opened->fd.get()), "inside") << label << ": reads blocking from the start";
      continue;
    }
    ASSERT_FALSE(opened.has_value()) << label;
    EXPECT_EQ(opened.error().kind, *c.refusal) << label;
    if (c.refusal != R::UnsafePath) {
      EXPECT_EQ(opened.error().walked, c.walked) << label;
    }
  }
}

// The root descriptor is what the walk trusts: swapping a directory of the
// tree for a link after the root was opened is refused, even when the link
// leads back inside the tree, and a FIFO swapped in for the file is refused
// without waiting for a writer.
TEST(OpenBeneath, SwapsAfterTheRootWasOpenedAreRefused) {
  Tree t;
  t.write("bank/s/a.ogg", "sample");
  auto root = open_directory((t.root / "bank").string());
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(open_beneath(root->get(), "s/a.ogg").has_value());

  fs::rename(t.root / "bank/s", t.root / "bank/moved");
  fs::create_directory_symlink(t.root / "bank/moved", t.root / "bank/s");
  auto through_link = open_beneath(root->get(), "s/a.ogg");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, BeneathRefusal::SymbolicLink);
  EXPECT_EQ(through_link.error().code(), std::error_code(ELOOP, std::system_category()));

  ASSERT_EQ(::mkfifo((t.root / "bank/moved/b.ogg").c_str(), 0600), 0);
  auto fifo = without_stalling([&] { return open_beneath(root->get(), "moved/b.ogg"); }, t.root / "bank/moved/b.ogg");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, BeneathRefusal::NotRegular);
  EXPECT_EQ(fifo.error().code().message(), "not a regular file");
}

TEST(OpenBeneath, DirectoriesAndPlainPaths) {
  Tree t;
  t.write("d/f", "x");
  fs::create_directory_symlink(t.root / "d", t.root / "dl");
  ASSERT_EQ(::mkfifo((t.root / "d/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(open_directory((t.root / "d").string()).has_value());
  EXPECT_EQ(open_directory((t.root / "dl").string()).error().kind, BeneathRefusal::SymbolicLink);
  EXPECT_EQ(open_directory((t.root / "d/f").string()).error().kind, BeneathRefusal::NotDirectory);
  EXPECT_EQ(open_directory((t.root / "none").string()).error().code().value(), ENOENT);

  // A plain path: its directories resolve as usual, the file itself follows the rules.
  auto plain = open_regular_file((t.root / "dl/f").string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(read_all(plain->get()), "x");
  const auto fifo_path = t.root / "d/fifo";
  auto fifo = without_stalling([&] { return open_regular_file(fifo_path.string()); }, fifo_path);
  EXPECT_EQ(fifo.error().kind, BeneathRefusal::NotRegular);
  EXPECT_EQ(open_regular_file((t.root / "d/none").string()).error().code().value(), ENOENT);
}

// Runs `f` on a thread of its own without the capabilities that let root
// read any file (Linux keeps capabilities per thread), so that a file's
// permissions hold there even when the tests run as root.
template <typename F>
auto without_read_override(F f) {
  std::optional<decltype(f())> result;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    result.emplace(f());
  }).join();
  return result;
}

TEST(OpenBeneath, UnreadableFilesAreKeptOnlyWhenAsked) {
  Tree t;
  t.write("locked", "secret");
  fs::permissions(t.root / "locked", fs::perms::none);
  auto root = open_directory(t.root.string());
  ASSERT_TRUE(root.has_value());
  auto opened = without_read_override([&] {
    return std::pair(open_beneath(root->get(), "locked"), open_beneath(root->get(), "locked", true));
  });
  ASSERT_TRUE(opened.has_value()) << "the thread could not give up its read override";
  auto& [refused, kept] = *opened;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BeneathRefusal::Read);
  EXPECT_EQ(refused.error().error, EACCES);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->read_error, EACCES);
  struct stat st {};
  EXPECT_EQ(::fstat(kept->fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
}

}  // namespace
}  // namespace corvina::sync
