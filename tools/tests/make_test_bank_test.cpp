// make-test-bank replaces only what it wrote: a mistyped OUT must never cost
// a folder. The bank itself is written by the ctest fixture; here the
// replacement works on small stand-in folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <sys/wait.h>

#include "test_bank.hpp"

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
    write(staging / "bank" / std::string(kMarkerFile), std::string(kMarkerText));
    return staging;
  }

  fs::path root_;
};

// What OUT may be, and what it may not.
TEST_F(MakeTestBank, OnlyANewOrEmptyFolderOrOneThisToolWroteIsAccepted) {
  const fs::path marked = root_ / "marked";
  write(marked / std::string(kMarkerFile), std::string(kMarkerText));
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

TEST_F(MakeTestBank, ABankThisToolWroteIsReplacedWhole) {
  const fs::path out = root_ / "test-bank";
  write(out / std::string(kMarkerFile), std::string(kMarkerText));
  write(out / "bank" / "samples" / "stale.ogg", "from an older layout");
  const fs::path staging = staged_bank("new manifest");

  ASSERT_TRUE(install_bank(staging.string(), out.string()));
  EXPECT_EQ(read(out / "corvina.bank.v1.json"), "new manifest");
  EXPECT_FALSE(fs::exists(out / "bank" / "samples" / "stale.ogg"));
  EXPECT_FALSE(fs::exists(staging));  // the old bank went with it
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

}  // namespace
}  // namespace corvina::tools
