/*
 * Covers what happens to the data directory before the settings are opened: choosing the path,
 * carrying settings over from older files, and clearing away temporary files left by killed saves.
 * Each fixture test lays out files below a scratch directory, calls prepare(), and checks the
 * returned path, the log and the resulting files. An empty log is part of the expected result
 * wherever nothing went wrong. Migration tries candidates in order, stops at the first usable one
 * and leaves the old files alone. The last two tests call the directory naming and the atomic
 * write directly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "settings_test_support.hpp"
#include "startup/ron.hpp"
#include "startup/settings_json.hpp"
#include "startup/settings_store.hpp"
#include "startup/storage.hpp"

namespace corvina::startup {
namespace {

namespace fs = std::filesystem;
using testing_support::entries_starting_with;
using testing_support::read_file;
using testing_support::write_file;

// A scratch XDG_DATA_HOME and HOME for each test.
class StorageMigrationTest : public ::testing::Test {
 protected:
  // Both variables must point into the scratch directory before prepare() runs, because the
  // storage set-up finds its paths through them.
  void SetUp() override {
    env.set("XDG_DATA_HOME", (scratch.path() / "data").string());
    env.set("HOME", (scratch.path() / "home").string());
  }

  fs::path current_dir() const { return scratch.path() / "data" / "org.corvina.corvina"; }
  // An older directory name beside the current one; its files are candidates too.
  fs::path legacy_dir() const { return scratch.path() / "data" / "net.corvina.corvinapiano"; }
  fs::path target() const { return current_dir() / "corvina-v3.ron"; }

  // Carries a second key besides the settings, so that a migration copying the whole file would be
  // noticed by migrated().
  static std::string old_file(const std::string& settings_json) {
    return ron::write_text_map({{"corvina.settings.v1", settings_json}, {"egui", "{\"window\": 1}"}});
  }
  static std::string old_file_with_theme(const char* theme) {
    return old_file(std::string("{\"theme\": \"") + theme + "\"}");
  }

  // The settings in the target file, which must hold nothing else.
  std::optional<AppSettings> migrated() const {
    // No target file gives an empty result without a failure, so the calling test decides whether
    // that is wrong. A target that exists but cannot be parsed does fail the test.
    if (!fs::exists(target())) return std::nullopt;
    auto map = ron::read_text_map(read_file(target()));
    EXPECT_TRUE(map.has_value());
    if (!map) return std::nullopt;
    EXPECT_EQ(map->size(), 1u);
    auto entry = map->find(kSettingsKey);
    if (entry == map->end()) return std::nullopt;
    auto settings = settings_json::read_document(entry->second);
    EXPECT_TRUE(settings.has_value());
    return settings ? std::optional<AppSettings>(*settings) : std::nullopt;
  }

  // Runs the storage set-up and gives what it logged.
  std::string prepare() {
    ::testing::internal::CaptureStderr();
    // Kept in the fixture because the function returns the log; tests look at both.
    path = prepare_storage_path();
    return ::testing::internal::GetCapturedStderr();
  }

  testing_support::TempDir scratch;
  testing_support::ScopedEnv env;
  std::optional<fs::path> path;
};

TEST_F(StorageMigrationTest, NothingToMigrateGivesTheTargetPath) {
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(path, std::optional<fs::path>(target()));
  // Only the path is handed back; with nothing to migrate, no file is made in advance.
  EXPECT_FALSE(fs::exists(target()));
}

// Each of the three candidates has its own theme, so the migrated theme tells which was used: dark
// means the v2 file in the current directory.
TEST_F(StorageMigrationTest, NewerOldFileWinsAndOldFilesStay) {
  write_file(current_dir() / "corvina-v2.ron", old_file_with_theme("dark"));
  write_file(current_dir() / "corvina.ron", old_file_with_theme("light"));
  write_file(legacy_dir() / "corvina-v2.ron", old_file_with_theme("system"));
  EXPECT_EQ(prepare(), "");
  auto settings = migrated();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->theme, ThemeChoice::Dark);
  EXPECT_TRUE(fs::exists(current_dir() / "corvina-v2.ron"));
  EXPECT_TRUE(fs::exists(current_dir() / "corvina.ron"));
  EXPECT_TRUE(entries_starting_with(current_dir(), ".corvina-storage-").empty());
}

TEST_F(StorageMigrationTest, MigratedFileHoldsOnlyTheSanitisedSettings) {
  // Shows the clean-up on the way: a scale of 1.1 becomes 1.0 and " Keys " loses its outer spaces.
  write_file(legacy_dir() / "corvina.ron", old_file("{\"ui_scale\": 1.1, \"preferred_midi_port\": \" Keys \"}"));
  EXPECT_EQ(prepare(), "");
  AppSettings expected;
  expected.ui_scale = 1.0f;
  expected.preferred_midi_port = std::string("Keys");
  EXPECT_EQ(migrated(), std::optional<AppSettings>(expected));
  // Compared as bytes, so the migrated file must look exactly like one written from the cleaned
  // settings.
  EXPECT_EQ(read_file(target()),
            ron::write_text_map({{"corvina.settings.v1", *settings_json::write_document(expected)}}));
  struct stat info;
  ASSERT_EQ(::stat(current_dir().c_str(), &info), 0);
  // The source was in the legacy directory, so the migration had to create this one, and did so
  // for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StorageMigrationTest, AnExistingTargetMeansNoMigration) {
  enum class Kind { File, Directory, DanglingLink };
  for (Kind kind : {Kind::File, Kind::Directory, Kind::DanglingLink}) {
    // Clears the previous kind of target; otherwise the next one could not be created at the same
    // path.
    fs::remove_all(current_dir());
    write_file(current_dir() / "corvina-v2.ron", old_file_with_theme("dark"));
    write_file(legacy_dir() / "corvina.ron", old_file_with_theme("dark"));
    switch (kind) {
      case Kind::File: write_file(target(), "mine"); break;
      case Kind::Directory: fs::create_directory(target()); break;
      // A check that follows links would call this target absent and start a migration. The link
      // itself has to count as existing.
      case Kind::DanglingLink: fs::create_symlink(scratch.path() / "nowhere", target()); break;
    }
    EXPECT_EQ(prepare(), "");
    EXPECT_EQ(path, std::optional<fs::path>(target()));
    switch (kind) {
      case Kind::File: EXPECT_EQ(read_file(target()), "mine"); break;
      case Kind::Directory: EXPECT_TRUE(fs::is_directory(target())); break;
      case Kind::DanglingLink:
        EXPECT_TRUE(fs::is_symlink(target()));
        // Writing through the link would have created this file.
        EXPECT_FALSE(fs::exists(scratch.path() / "nowhere"));
        break;
    }
  }
}

TEST_F(StorageMigrationTest, FileWithoutTheKeyIsPassedOverSilently) {
  // A sound file without the settings key has nothing to offer but is not broken, so the next
  // candidate is used without a warning.
  write_file(current_dir() / "corvina-v2.ron", ron::write_text_map({{"egui", "{}"}}));
  write_file(current_dir() / "corvina.ron", old_file_with_theme("light"));
  EXPECT_EQ(prepare(), "");
  auto settings = migrated();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->theme, ThemeChoice::Light);
}

TEST_F(StorageMigrationTest, EachBrokenCandidateWarnsOnceAndTheNextIsTried) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;  // how the warning's text ends
  };
  // Each cause names the exact spot. In {"theme": "Dark"} the refused value fills columns 11 to
  // 16, and column 17 is the closing brace. In the RON case the quoted key ends at column 22, so
  // the equals sign where a colon belongs is at 24.
  const Case cases[] = {
      {"invalid JSON", old_file("{\"theme\": \"Dark\"}"), "at line 1 column 17"},
      {"invalid RON", "{\"corvina.settings.v1\" = 1}", "1:24: expected `:`"},
      {"not UTF-8", "{\"corvina.settings.v1\": \"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Also removes the target migrated by the previous case, which would stop any further
    // migration.
    fs::remove_all(scratch.path() / "data");
    write_file(current_dir() / "corvina-v2.ron", c.bytes);
    write_file(current_dir() / "corvina.ron", old_file_with_theme("light"));
    std::string log = prepare();
    std::string expected = "corvina::startup::storage: could not migrate Corvina preferences from " +
                           (current_dir() / "corvina-v2.ron").string() + ": ";
    auto first = log.find(expected);
    ASSERT_NE(first, std::string::npos) << c.name << ": " << log;
    // Searching again from just after the first match shows that the warning came only once.
    EXPECT_EQ(log.find(expected, first + 1), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find(std::string(c.cause) + "\n"), std::string::npos) << c.name << ": " << log;
    // The second candidate is good, so no warning may name it.
    EXPECT_EQ(log.find("corvina.ron:"), std::string::npos) << c.name;
    auto settings = migrated();
    ASSERT_TRUE(settings.has_value()) << c.name;
    EXPECT_EQ(settings->theme, ThemeChoice::Light) << c.name;
  }
}

TEST_F(StorageMigrationTest, UnwritableDataDirectoryWarnsAndLeavesNoTemporaryFile) {
  write_file(legacy_dir() / "corvina.ron", old_file_with_theme("dark"));
  // A regular file now stands where the directory belongs, so nothing can be created below it and
  // the system answers "Not a directory".
  write_file(current_dir(), "a file where the directory should be");
  std::string log = prepare();
  EXPECT_NE(log.find("could not migrate Corvina preferences from " + (legacy_dir() / "corvina.ron").string() +
                     ": Not a directory"),
            std::string::npos)
      << log;
  EXPECT_TRUE(entries_starting_with(scratch.path() / "data", ".corvina-storage-").empty());
  EXPECT_TRUE(entries_starting_with(legacy_dir(), ".corvina-storage-").empty());
}

// A save killed before its rename leaves its temporary file, a full copy
// of the settings. The next start removes such files, and only them: not a
// name that merely looks alike, nor one a running save still holds.
TEST_F(StorageMigrationTest, StaleTemporariesOfKilledSavesAreRemovedAtStart) {
  const std::string settings = old_file_with_theme("light");
  write_file(target(), settings);
  // The names to be removed have exactly six ASCII letters or digits after the prefix.
  const char* stale[] = {".corvina-storage-Ab3dE9", ".corvina-storage-000000", ".corvina-storage-zZzZzZ"};
  for (const char* name : stale) write_file(current_dir() / name, settings);
  // Near misses: too short, too long, other characters among the six, no leading dot, nothing
  // after the prefix, an unrelated name, and a matching name with more behind it.
  const char* kept_files[] = {".corvina-storage-abc",    ".corvina-storage-abcdefg", ".corvina-storage-ab_d-f",
                              "corvina-storage-abcdef",  ".corvina-storage-",        "notes.txt",
                              ".corvina-storage-abcdef.unreadable"};
  for (const char* name : kept_files) write_file(current_dir() / name, "mine");
  // A save of another instance, still writing: its file is locked.
  const fs::path running = current_dir() / ".corvina-storage-Run123";
  write_file(running, "half");
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file, not to the process, so the clean-up meets this lock although
  // it runs in the same process. It must stay held until prepare() has returned.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Entries of the name that are no regular file.
  write_file(scratch.path() / "elsewhere.txt", "elsewhere");
  // The link, directory and FIFO all have six fitting characters at the end, so only their type
  // can spare them.
  fs::create_symlink(scratch.path() / "elsewhere.txt", current_dir() / ".corvina-storage-Link12");
  fs::create_directory(current_dir() / ".corvina-storage-Dir123");
  ASSERT_EQ(::mkfifo((current_dir() / ".corvina-storage-Fifo12").c_str(), 0600), 0);

  EXPECT_EQ(prepare(), "");
  // symlink_status looks at the entry itself instead of following it.
  for (const char* name : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(current_dir() / name))) << name;
  for (const char* name : kept_files) EXPECT_EQ(read_file(current_dir() / name), "mine") << name;
  EXPECT_EQ(read_file(running), "half");
  ::close(held);
  EXPECT_TRUE(fs::is_symlink(current_dir() / ".corvina-storage-Link12"));
  EXPECT_EQ(read_file(scratch.path() / "elsewhere.txt"), "elsewhere");
  EXPECT_TRUE(fs::is_directory(current_dir() / ".corvina-storage-Dir123"));
  EXPECT_TRUE(fs::is_fifo(current_dir() / ".corvina-storage-Fifo12"));
  EXPECT_EQ(read_file(target()), settings);
}

TEST_F(StorageMigrationTest, RelativeDataHomeIsIgnored) {
  // A relative value is treated as if the variable were unset, so the path falls back to
  // .local/share below HOME, as the unset case at the end confirms.
  env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(path, std::optional<fs::path>(scratch.path() / "home" / ".local" / "share" / "org.corvina.corvina" /
                                          "corvina-v3.ron"));
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(data_base_directory(), std::optional<fs::path>(scratch.path() / "home" / ".local" / "share"));
}

TEST(StorageDirectoryName, LowerCasedWithoutAsciiWhiteSpace) {
  EXPECT_EQ(data_directory_name("Org.Corvina. Corvina\t\n"), "org.corvina.corvina");
  // Lower-casing goes beyond ASCII: an umlaut, a Cyrillic and a Greek letter all change. The
  // capital sigma becomes the ordinary small one (CF 83), even at the end of the word.
  EXPECT_EQ(data_directory_name("Dev.\xC3\x84ther.\xD0\x9F\xCE\xA3"), "dev.\xC3\xA4ther.\xD0\xBF\xCF\x83");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xA0
  // escape.
  EXPECT_EQ(data_directory_name("a\xC2\xA0" "b"), "a\xC2\xA0" "b");  // not ASCII white space
}

TEST(StorageAtomicWrite, FailuresLeaveNoTemporaryFile) {
  testing_support::TempDir dir;
  fs::path target = dir.path() / "store.ron";
  write_file(target, "old");
  // With false as the last argument an existing target is refused, and target_exists lets the
  // caller tell this from a real write error.
  auto refused = write_file_atomically(target, "new", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().target_exists);
  EXPECT_EQ(read_file(target), "old");

  fs::path blocked = dir.path() / "blocked.ron";
  // A file cannot be renamed over a directory, so this write fails even though replacing is
  // allowed, and the error is not reported as an existing target.
  fs::create_directory(blocked);
  write_file(blocked / "keep", "x");
  auto failed = write_file_atomically(blocked, "new", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().target_exists);

  ASSERT_TRUE(write_file_atomically(target, "new", true).has_value());
  EXPECT_EQ(read_file(target), "new");
  // Checked once at the end, which covers the refused, the failed and the successful write
  // together.
  EXPECT_TRUE(entries_starting_with(dir.path(), ".corvina-storage-").empty());
}

}  // namespace
}  // namespace corvina::startup
