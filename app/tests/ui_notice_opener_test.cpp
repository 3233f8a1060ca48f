// Opening the NOTICE file: no shell, checked path, no inherited descriptors,
// and no zombie left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/notice_opener.hpp"

namespace fs = std::filesystem;
using corvina::app::open_with_program;

namespace {

// Runs the opener against real child processes and judges it from outside. Each test works in its
// own TempDir, which is removed with its contents when the test ends. What a child received is
// learned from files it writes, awaited with wait_for_file, and whether it was reaped is read from
// /proc, which ties these tests to Linux.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/corvina-opener-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries without a readable stat file, such as non-process entries or a process that has just
    // ended, are skipped.
    if (!std::getline(stat, line)) continue;
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are counted from the last: in "42 (a) b) Z 7" the state is Z and the parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

// Polls every 10 ms for about 5 s at most, since the child runs on its own schedule.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

}  // namespace

TEST(NoticeOpener, RefusesPathsThatAreNotAbsoluteRegularFiles) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "not an absolute path"},
      {"NOTICE", "not an absolute path"},
      {"-n /etc/passwd", "not an absolute path"},
      {dir.path.string(), "not a regular file"},
      {(dir.path / "missing").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The program exists, so a refusal comes from the path.
    auto r = open_with_program("/bin/true", c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST(NoticeOpener, MissingProgramIsAnError) {
  TempDir dir;
  std::ofstream(dir.path / "NOTICE") << "x";
  // Here the path is valid and the program is the missing part.
  auto r = open_with_program("corvina-no-such-opener", (dir.path / "NOTICE").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(NoticeOpener, PassesThePathAsOneArgumentWithoutInheritedDescriptors) {
  TempDir dir;
  // A path with spaces and shell characters reaches the program unchanged.
  const fs::path notice = dir.path / "a NOTICE; $(x)";
  std::ofstream(notice) << "x";
  const fs::path script = dir.path / "opener";
  // The script writes its shell's open descriptors to one file and its argument count to another,
  // both named after the first argument.
  std::ofstream(script) << "#!/bin/sh\nls /proc/$$/fd > \"$1.fds\"\nprintf '%s' \"$#\" > \"$1.argc\"\n";
  fs::permissions(script, fs::perms::owner_all);
  // A descriptor this process leaves open without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // A descriptor made by dup2 does not carry close-on-exec, so 57 would stay open in the child
  // unless the opener deals with it.
  ASSERT_EQ(::dup2(leaked, 57), 57);

  ASSERT_TRUE(open_with_program(script.string(), notice.string()));
  const fs::path fds = notice.string() + ".fds";
  const fs::path argc = notice.string() + ".argc";
  // The script writes the count after ls has finished, so once this file exists the descriptor
  // list is complete.
  ASSERT_TRUE(wait_for_file(argc));
  std::ifstream in(fds);
  std::string listed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(listed.find("57"), std::string::npos) << listed;
  std::ifstream a(argc);
  std::string n;
  a >> n;
  // A path split at its spaces would arrive as three arguments.
  EXPECT_EQ(n, "1");
  ::close(57);
  ::close(leaked);
}

TEST(NoticeOpener, RepeatedOpensLeaveNoZombie) {
  TempDir dir;
  std::ofstream(dir.path / "NOTICE") << "x";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open_with_program("/bin/true", (dir.path / "NOTICE").string()));
  // Starts above zero so that the loop polls at least once; it ends as soon as no zombie is left.
  int zombies = 1;
  for (int i = 0; i < 500 && zombies > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zombies = zombie_children();
  }
  EXPECT_EQ(zombies, 0);
}
