// make-test-bank replaces only what it wrote: a mistyped OUT must never cost
// a folder. The bank itself is written by the ctest fixture; here the
// replacement works on small stand-in folders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_bank.hpp"

extern char** environ;

namespace corvina::tools {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MakeTestBank : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "make-test-bank-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A finished bank as the writer leaves it: `staging/bank`, marked.
  fs::path staged_bank(const std::string& content) {
    const fs::path staging = root_ / "staging";
    write(staging / "bank" / "corvina.bank.v1.json", content);
    write(staging / "bank" / std::string(kMarkerFile), std::string(kEarlierMarkerText));
    return staging;
  }

  fs::path root_;
};

// What OUT may be, and what it may not.
TEST_F(MakeTestBank, OnlyANewOrEmptyFolderOrOneThisToolWroteIsAccepted) {
  const fs::path marked = root_ / "marked";
  write(marked / std::string(kMarkerFile), std::string(kEarlierMarkerText));
  write(marked / "bank" / "samples" / "A0v1.ogg", "old");
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  const fs::path foreign = root_ / "photos";
  write(foreign / "holiday.jpg", "jpeg");
  const fs::path forged = root_ / "forged";  // the marker's name, not its text
  write(forged / std::string(kMarkerFile), "");
  write(forged / "thesis.tex", "tex");
  const fs::path marker_link = root_ / "marker-link";
  write(marker_link / "notes.txt", "notes");
  fs::create_symlink(marked / std::string(kMarkerFile), marker_link / std::string(kMarkerFile));
  const fs::path file = root_ / "file";
  write(file, "text");
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(marked, link);

  struct Case {
    fs::path out;
    bool accepted;
    std::string error;
  };
  const Case cases[] = {
      {root_ / "new", true, ""},
      {empty, true, ""},
      {marked, true, ""},
      {foreign, false,
       foreign.string() +
           " holds files this tool did not write (it has no .make-test-bank); it is left as it is: choose an "
           "empty or new folder"},
      {forged, false, ""},
      {marker_link, false, ""},
      {file, false, file.string() + " exists and is not a folder; it is left as it is"},
      {link, false, link.string() + " exists and is not a folder; it is left as it is"},
  };
  for (const Case& c : cases) {
    const auto ok = check_target(c.out.string());
    EXPECT_EQ(ok.has_value(), c.accepted) << c.out;
    if (!ok && !c.error.empty()) {
      EXPECT_EQ(ok.error(), c.error);
    }
  }
}

// A folder as the tool leaves it: these files and a marker listing them.
void marked_bank(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<WrittenFile> listed;
  for (const auto& [path, text] : files) {
    write(dir / path, text);
    listed.push_back({path, text.size()});
  }
  write(dir / std::string(kMarkerFile), marker_text(listed));
}

const std::vector<std::pair<std::string, std::string>> kSmallBank = {
    {"corvina.bank.v1.json", "manifest"}, {"NOTICE", "notice"}, {"bank/samples/A0v1.ogg", "OggS a0"},
    {"bank/samples/C8v16.ogg", "OggS c8"}, {"bank/SalamanderGrandPianoV3.sfz", "<region>"}};

// The marker makes the tool's own files replaceable, never the folder as a
// whole: anything else in it, at the top or in a folder the tool made, keeps
// the folder from being replaced, and the refusal names it.
TEST_F(MakeTestBank, AMarkedFolderHoldingAnythingElseIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // applied to a clean marked bank
    std::string foreign;                           // "" when accepted
  };
  const Case cases[] = {
      {"as written", [](const fs::path&) {}, ""},
      {"a listed file removed", [](const fs::path& d) { fs::remove(d / "NOTICE"); }, ""},
      {"a note at the top", [](const fs::path& d) { write(d / "my-notes.txt", "mine"); }, "my-notes.txt"},
      {"a take among the samples", [](const fs::path& d) { write(d / "bank/samples/my-take.wav", "RIFF"); },
       "bank/samples/my-take.wav"},
      {"a listed file rewritten", [](const fs::path& d) { write(d / "bank/samples/A0v1.ogg", "a recording"); },
       "bank/samples/A0v1.ogg"},
      {"a folder of one's own", [](const fs::path& d) { fs::create_directories(d / "bank/mine"); }, "bank/mine"},
      {"a listed file made a link",
       [](const fs::path& d) {
         fs::remove(d / "NOTICE");
         fs::create_symlink("/etc/hostname", d / "NOTICE");
       },
       "NOTICE"},
      {"the marker's name at depth", [](const fs::path& d) { write(d / "bank" / std::string(kMarkerFile), ""); },
       "bank/.make-test-bank"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root_ / ("bank" + std::to_string(n++));
    marked_bank(out, kSmallBank);
    c.change(out);
    const auto ok = check_target(out.string());
    if (c.foreign.empty()) {
      EXPECT_TRUE(ok) << ok.error();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), out.string() + " holds " + c.foreign +
                              ", which this tool did not write; it is left as it is: choose an empty or new folder");
  }
}

// A marker of the tool's earliest versions (their first line alone) stands
// for the files this version writes, so such a bank is replaced, but no more;
// one of the versions after, which listed the files under that line, lists
// them as this version does.
TEST_F(MakeTestBank, AnEarlierMarkerStandsForTheFilesThisVersionWrites) {
  const fs::path out = root_ / "test-bank";
  write(out / std::string(kMarkerFile), std::string(kEarlierMarkerText));
  for (const std::string& path : bank_paths()) write(out / path, "any size");
  EXPECT_TRUE(check_target(out.string()));
  write(out / "bank/samples/take.ogg", "mine");
  const auto refused = check_target(out.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(" holds bank/samples/take.ogg, "), std::string::npos) << refused.error();

  const fs::path listed = root_ / "listed";
  write(listed / "NOTICE", "notice");
  write(listed / std::string(kMarkerFile), std::string(kEarlierMarkerText) + "6 NOTICE\n");
  EXPECT_TRUE(check_target(listed.string()));
  write(listed / "LICENSE-CC-BY-3.0.txt", "not listed there");
  const auto not_listed = check_target(listed.string());
  ASSERT_FALSE(not_listed);
  EXPECT_NE(not_listed.error().find(" holds LICENSE-CC-BY-3.0.txt, "), std::string::npos) << not_listed.error();
}

// A marker the tool cannot read as its own makes nothing in the folder its
// to replace, and the refusal says what is wrong with it.
TEST_F(MakeTestBank, AMarkerThatIsNotThisToolsIsRefusedWithWhatIsWrongWithIt) {
  const std::string marker(kMarkerText);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // the marker, in a folder that holds NOTICE
    std::string why;
  } cases[] = {
      {"a size alone", [&](const fs::path& d) { write(d / ".make-test-bank", marker + "12\n"); },
       "its line 2 is not \"<bytes> <path>\""},
      {"no number", [&](const fs::path& d) { write(d / ".make-test-bank", marker + "x NOTICE\n"); },
       "its line 2 is not \"<bytes> <path>\""},
      {"a path from the root", [&](const fs::path& d) { write(d / ".make-test-bank", marker + "12 /etc/passwd\n"); },
       "its line 2 is not \"<bytes> <path>\""},
      {"a path out of the folder",
       [&](const fs::path& d) { write(d / ".make-test-bank", marker + "6 NOTICE\n12 bank/../../x\n"); },
       "its line 3 is not \"<bytes> <path>\""},
      {"an unfinished line", [&](const fs::path& d) { write(d / ".make-test-bank", marker + "6 NOTICE"); },
       "its line 2 has no line feed"},
      {"empty", [](const fs::path& d) { write(d / ".make-test-bank", ""); },
       "its first line is not the one this tool writes"},
      {"another tool's", [](const fs::path& d) { write(d / ".make-test-bank", "6 NOTICE\n"); },
       "its first line is not the one this tool writes"},
      {"over a mebibyte",
       [&](const fs::path& d) { write(d / ".make-test-bank", marker + std::string(1u << 20, '#')); },
       "it is larger than 1048576 bytes"},
      {"a folder", [](const fs::path& d) { fs::create_directories(d / ".make-test-bank"); }, "it is not a regular file"},
      {"a link to a marker",
       [&](const fs::path& d) {
         write(d.parent_path() / "elsewhere", marker + "6 NOTICE\n");
         fs::create_symlink(d.parent_path() / "elsewhere", d / ".make-test-bank");
       },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root_ / "forged";
    fs::remove_all(out);
    write(out / "NOTICE", "notice");
    c.make(out);
    const auto ok = check_target(out.string());
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), out.string() + " holds a .make-test-bank that is not this tool's marker (" + c.why +
                              "), so nothing in it counts as written by this tool; it is left as it is: choose an "
                              "empty or new folder");
    EXPECT_EQ(read(out / "NOTICE"), "notice");
  }
  EXPECT_FALSE(parse_marker(marker + "12\n"));
  EXPECT_TRUE(parse_marker(marker + "6 NOTICE\n"));
}

TEST_F(MakeTestBank, ABankThisToolWroteIsReplacedWhole) {
  const fs::path out = root_ / "test-bank";
  // Files of an older layout are the tool's as long as its marker lists them.
  marked_bank(out, {{"bank/samples/stale.ogg", "from an older layout"}, {"NOTICE", "notice"}});
  const fs::path staging = staged_bank("new manifest");

  ASSERT_TRUE(install_bank(staging.string(), out.string()));
  EXPECT_EQ(read(out / "corvina.bank.v1.json"), "new manifest");
  EXPECT_FALSE(fs::exists(out / "bank" / "samples" / "stale.ogg"));
  EXPECT_FALSE(fs::exists(staging / "replaced"));  // the old bank is gone
}

TEST_F(MakeTestBank, AUserFileInAGeneratedBankSurvivesTheInstall) {
  const fs::path out = root_ / "test-bank";
  marked_bank(out, kSmallBank);
  write(out / "bank" / "samples" / "my-take.wav", "RIFF");
  const fs::path staging = staged_bank("new manifest");

  ASSERT_FALSE(install_bank(staging.string(), out.string()));
  EXPECT_EQ(read(out / "bank" / "samples" / "my-take.wav"), "RIFF");
  EXPECT_EQ(read(out / "corvina.bank.v1.json"), "manifest");
}

TEST_F(MakeTestBank, AForeignFolderSurvivesTheInstall) {
  const fs::path out = root_ / "photos";
  write(out / "holiday.jpg", "jpeg");
  const fs::path staging = staged_bank("new manifest");

  const auto ok = install_bank(staging.string(), out.string());
  ASSERT_FALSE(ok);
  EXPECT_EQ(read(out / "holiday.jpg"), "jpeg");
  EXPECT_FALSE(fs::exists(out / "corvina.bank.v1.json"));
}

// Another run may install its bank while this one works: a bank that went
// meanwhile is simply not replaced; one made meanwhile is left as it is, and
// the refusal says so rather than what rename(2) said.
TEST_F(MakeTestBank, AnotherRunsBankInstalledMeanwhileIsLeftAsItIs) {
  {
    SCOPED_TRACE("made meanwhile");
    const fs::path out = root_ / "made";
    const fs::path staging = staged_bank("this run's manifest");
    const auto ok = install_bank(staging.string(), out.string(), [&] { marked_bank(out, kSmallBank); });
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), out.string() +
                              " was made again while this run moved its bank in (by another run of this tool, or by "
                              "anything else); it is left as it is: run again to replace it");
    EXPECT_EQ(read(out / "corvina.bank.v1.json"), "manifest");
    fs::remove_all(staging);
  }
  {
    SCOPED_TRACE("gone meanwhile");
    const fs::path out = root_ / "gone";
    marked_bank(out, kSmallBank);
    const fs::path staging = staged_bank("this run's manifest");
    const auto ok = install_bank(staging.string(), out.string(), [&] { fs::rename(out, root_ / "moved-away"); });
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read(out / "corvina.bank.v1.json"), "this run's manifest");
    EXPECT_EQ(read(root_ / "moved-away" / "corvina.bank.v1.json"), "manifest");
  }
}

// The tool itself: refused before any encoding, with the reason on stderr
// and the folder as it was.
TEST_F(MakeTestBank, TheToolRefusesAForeignFolderAndSaysWhy) {
  const fs::path out = root_ / "photos";
  write(out / "holiday.jpg", "jpeg");
  write(out / "album" / "beach.jpg", "jpeg");
  const fs::path err = root_ / "stderr";
  const std::string command = std::string("'") + MAKE_TEST_BANK_BINARY + "' '" + out.string() + "' 2>'" +
                              err.string() + "'";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(read(err), "make-test-bank: " + out.string() +
                           " holds files this tool did not write (it has no .make-test-bank); it is left as it is: "
                           "choose an empty or new folder\n");
  EXPECT_EQ(read(out / "holiday.jpg"), "jpeg");
  EXPECT_EQ(read(out / "album" / "beach.jpg"), "jpeg");
  // No staging folder is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2);  // photos and stderr
}

// Asked for help, or given an option or no folder, the tool writes nothing.
TEST_F(MakeTestBank, OptionsAreNeverTakenForTheFolder) {
  struct Case {
    std::string args;
    int status;
    std::string out, err;
  } cases[] = {
      {"--help", 0, "usage: make-test-bank OUT\n", ""},
      {"-h", 0, "usage: make-test-bank OUT\n", ""},
      {"--verbose", 2, "", "usage: make-test-bank OUT\n"},
      {"-", 2, "", "usage: make-test-bank OUT\n"},
      {"''", 2, "", "usage: make-test-bank OUT\n"},
      {"", 2, "", "usage: make-test-bank OUT\n"},
      {"a b", 2, "", "usage: make-test-bank OUT\n"},
  };
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command = "cd '" + work.string() + "' && '" + MAKE_TEST_BANK_BINARY + "' " + c.args + " >'" +
                                (root_ / "stdout").string() + "' 2>'" + (root_ / "stderr").string() + "'";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    EXPECT_EQ(read(root_ / "stdout"), c.out);
    EXPECT_EQ(read(root_ / "stderr"), c.err);
    EXPECT_TRUE(fs::is_empty(work)) << "nothing is written";
  }
}

// ---- a run stopped or killed ------------------------------------------------

// The tool run on `out` in the background.
pid_t start_tool(const fs::path& out) {
  const std::string binary = MAKE_TEST_BANK_BINARY;
  const std::string target = out.string();
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Polls every 20 ms, a minute at most, until `ready` holds.
bool wait_for(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<fs::path> stagings(const fs::path& out) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    if (e.path().filename().string().starts_with(out.filename().string() + ".partial-")) found.push_back(e.path());
  return found;
}

// A staging folder that is this tool's, with samples being encoded into it.
std::optional<fs::path> encoding_staging(const fs::path& out, const std::optional<fs::path>& other = std::nullopt) {
  for (const fs::path& s : stagings(out)) {
    if (s == other || !fs::exists(s / std::string(kStagingMarkerFile))) continue;
    std::error_code ec;
    if (fs::directory_iterator(s / "bank" / "bank" / "samples", ec) != fs::directory_iterator()) return s;
  }
  return std::nullopt;
}

TEST_F(MakeTestBank, AStoppedRunRemovesItsStagingAndEndsByTheSignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const fs::path out = root_ / "new-bank";
    const pid_t pid = start_tool(out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for([&] { return encoding_staging(out).has_value(); })) << "no staging folder came";
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(stagings(out).empty());
    EXPECT_FALSE(fs::exists(out));
  }
}

// A killed run cannot clean up: the next run removes what it left, and only
// staging folders of this tool that no running run holds.
TEST_F(MakeTestBank, TheNextRunRemovesTheStagingOfAKilledRun) {
  const fs::path out = root_ / "new-bank";
  const pid_t killed = start_tool(out);
  ASSERT_GT(killed, 0);
  std::optional<fs::path> left;
  ASSERT_TRUE(wait_for([&] { return (left = encoding_staging(out)).has_value(); }));
  ::kill(killed, SIGKILL);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  ASSERT_TRUE(fs::exists(*left));
  // A folder of that name without the marker, and a staging folder whose run
  // still works (its marker locked), are not the next run's to remove.
  const fs::path lookalike = root_ / "new-bank.partial-mine12";
  write(lookalike / "notes.txt", "mine");
  const fs::path working = root_ / "new-bank.partial-Work12";
  write(working / std::string(kStagingMarkerFile), "held");
  const int held = ::open((working / std::string(kStagingMarkerFile)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const pid_t next = start_tool(out);
  ASSERT_GT(next, 0);
  ASSERT_TRUE(wait_for([&] { return encoding_staging(out, left).has_value(); }));
  EXPECT_FALSE(fs::exists(*left));
  ::kill(next, SIGTERM);
  ASSERT_EQ(::waitpid(next, nullptr, 0), next);
  EXPECT_EQ(read(lookalike / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(working / std::string(kStagingMarkerFile)));
  ::close(held);
  EXPECT_EQ(stagings(out).size(), 2u);  // the two above
}

}  // namespace
}  // namespace corvina::tools
