/*
 * Exercises the settings file on disk together with the session on top of it. StorageFile reads a
 * RON text map once at opening and remembers any read error; SettingsSession takes its settings
 * from there, falls back to defaults with a recovery notice, and writes on save only after a
 * change. Most cases plant a file, open the storage, start a session, edit, save, and then look at
 * the bytes left in the directory. The order matters: storage must be opened after the file is
 * planted, and the notice is extended by the first save that replaces an unusable file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "settings_test_support.hpp"
#include "startup/ron.hpp"
#include "startup/settings_json.hpp"
#include "startup/settings_session.hpp"
#include "startup/settings_store.hpp"
#include "startup/storage.hpp"
#include "sync/open_beneath.hpp"

namespace corvina::startup {
namespace {

namespace fs = std::filesystem;
using testing_support::entries_starting_with;
using testing_support::read_file;
using testing_support::write_file;

TEST(StorageFile, KeepsOtherKeysAndWritesPrivately) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "corvina-v3.ron";
  // Planted with a foreign key, so that the later write has something it could lose.
  write_file(file, ron::write_text_map({{"window", "geometry"}}));
  StorageFile storage = StorageFile::open(file);
  EXPECT_EQ(storage.read_error(), std::nullopt);
  // The result has two layers: the outer one says whether the storage could be read, the inner one
  // whether the key is there. An absent key is therefore a success holding nothing.
  auto missing = storage.get(kSettingsKey);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  ToolkitSettingsStore store(storage);
  // The file is read back straight afterwards, so write_text has to reach the disk by itself, with
  // no separate flush.
  ASSERT_TRUE(store.write_text(kSettingsKey, "{}").has_value());
  auto map = ron::read_text_map(read_file(file));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (ron::TextMap{{"corvina.settings.v1", "{}"}, {"window", "geometry"}}));
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(entries_starting_with(dir.path(), ".corvina-storage-").empty());
}

TEST(StorageFile, MissingDirectoriesAreMadePrivate) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "share" / "org.corvina.corvina" / "corvina-v3.ron";
  StorageFile storage = StorageFile::open(file);
  // put alone is not relied on to write; flush is the call whose result says that the file and its
  // directories were made.
  storage.put(kSettingsKey, "{}");
  ASSERT_TRUE(storage.flush().has_value());
  // Checks both levels that had to be created, not just the innermost one.
  for (const fs::path& made : {file.parent_path(), file.parent_path().parent_path()}) {
    struct stat info;
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
}

TEST(StorageFile, MissingFileIsAnEmptyStore) {
  testing_support::TempDir dir;
  StorageFile storage = StorageFile::open(dir.path() / "absent" / "corvina-v3.ron");
  // A file that does not exist is an ordinary first start, not a read error, so the session begins
  // with defaults and gives no notice.
  EXPECT_EQ(storage.read_error(), std::nullopt);
  SettingsSession session = SettingsSession::start(&storage, {});
  EXPECT_EQ(session.recovery_notice(), std::nullopt);
  EXPECT_EQ(session.persisted(), AppSettings{});
}

// A storage file the program cannot use must survive until the user changes
// a setting: it may be one typo away from their settings.
class StorageBadFileTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // Built from dir, so dir has to be declared before it.
  fs::path file = dir.path() / "corvina-v3.ron";
};

// Takes each kind of bad file through a whole life: defaults and a notice at the start, saves that
// write nothing, a first real change that copies the old bytes aside, a second change that does
// not, and a reopening that finds good settings.
TEST_F(StorageBadFileTest, BadFilesGiveTheNoticeAndStayUntilAChange) {
  std::string good = ron::write_text_map({{"corvina.settings.v1", *settings_json::write_document(AppSettings{})}});
  struct Case {
    const char* name;
    // A function instead of a string, so the huge file's bytes are built only when its turn comes.
    std::function<std::string()> bytes;
    const char* notice_prefix;
  };
  // The first four cannot be read as a text map. In the UTF-8 case, C3 opens a two-byte sequence
  // but 28 is no continuation byte. The last two are valid maps whose settings text is bad, hence
  // the other notice. In {"ui_scale": } the key fills columns 2 to 11, the colon is 12, the space
  // 13, and the brace found instead of a value is 14.
  const Case cases[] = {
      {"corrupt", [] { return std::string("\x01\x02garbage{{{"); }, "settings storage read failed: could not read "},
      {"truncated", [&] { return good.substr(0, good.size() / 2); }, "settings storage read failed: could not read "},
      {"huge", [] { return "{\"corvina.settings.v1\": \"{}\", \"pad\": \"" + std::string(kMaxStorageFileBytes, 'x') + "\"}"; },
       "settings storage read failed: could not read "},
      {"not UTF-8", [] { return std::string("{\"corvina.settings.v1\": \"{\xC3\x28}\"}"); },
       "settings storage read failed: could not read "},
      {"invalid settings", [] { return ron::write_text_map({{"corvina.settings.v1", "{\"ui_scale\": }"}}); },
       "saved settings are invalid: expected value at line 1 column 14"},
      {"empty settings", [] { return ron::write_text_map({{"corvina.settings.v1", ""}}); },
       "saved settings are invalid: "},
  };
  const fs::path kept = dir.path() / "corvina-v3.ron.unreadable";
  for (const auto& c : cases) {
    std::string bytes = c.bytes();
    write_file(file, bytes);
    StorageFile storage = StorageFile::open(file);
    SettingsSession session = SettingsSession::start(&storage, {});
    ASSERT_TRUE(session.recovery_notice().has_value()) << c.name;
    EXPECT_TRUE(session.recovery_notice()->starts_with(c.notice_prefix)) << c.name << ": " << *session.recovery_notice();
    EXPECT_EQ(session.persisted(), AppSettings{}) << c.name;
    EXPECT_EQ(session.effective(), AppSettings{}) << c.name;
    // Copied now because the first real save appends the place of the kept copy to the session's
    // notice.
    const std::string notice = *session.recovery_notice();

    // Saved twice without an edit: neither call may replace the file, since the defaults in memory
    // are not the user's choice.
    session.save(storage);
    session.save(storage);
    EXPECT_TRUE(read_file(file) == bytes) << c.name << ": the file was overwritten without a change";
    EXPECT_FALSE(fs::exists(kept)) << c.name << ": nothing is kept before something is written";

    // The first write keeps the old bytes beside the new file, and says where.
    session.edit([](AppSettings& s) { s.show_note_labels = false; });
    ::testing::internal::CaptureStderr();
    session.save(storage);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.last_save_error(), std::nullopt) << c.name;
    EXPECT_TRUE(read_file(kept) == bytes) << c.name << ": the kept copy differs from the file that failed to load";
    EXPECT_EQ(session.recovery_notice(), notice + "; the unreadable file was kept as " + kept.string()) << c.name;
    EXPECT_NE(log.find("corvina::startup::storage: the settings file " + file.string() +
                       " could not be loaded; its bytes were kept in " + kept.string()),
              std::string::npos)
        << c.name << ": " << log;
    // By now the file holds settings written by this session, so another copy would only bury the
    // original bytes.
    session.edit([](AppSettings& s) { s.show_note_labels = true; });
    session.save(storage);
    EXPECT_TRUE(read_file(kept) == bytes) << c.name << ": kept once, then left alone";
    EXPECT_EQ(entries_starting_with(dir.path(), "corvina-v3.ron.unreadable").size(), 1u) << c.name;
    EXPECT_EQ(session.recovery_notice(), notice + "; the unreadable file was kept as " + kept.string()) << c.name;
    // Frees the plain name for the next case, which would otherwise get a numbered copy.
    fs::remove(kept);
    StorageFile reread = StorageFile::open(file);
    EXPECT_EQ(reread.read_error(), std::nullopt) << c.name;
    auto text = reread.get(kSettingsKey);
    ASSERT_TRUE(text.has_value() && text->has_value()) << c.name;
    auto saved = settings_json::read_document(**text);
    ASSERT_TRUE(saved.has_value()) << c.name;
    // True is the value from the second edit, so the last save is the one that was stored.
    EXPECT_TRUE(saved->show_note_labels) << c.name;
  }
  EXPECT_TRUE(entries_starting_with(dir.path(), ".corvina-storage-").empty());
}

// Copies kept from earlier starts stay as they are, whatever stands at
// their names; the next copy takes the next free number.
TEST_F(StorageBadFileTest, KeptCopiesAreNeverOverwritten) {
  write_file(dir.path() / "corvina-v3.ron.unreadable", "an older copy");
  // A link at a kept name must neither be followed nor replaced.
  fs::create_symlink(dir.path() / "victim", dir.path() / "corvina-v3.ron.unreadable.1");
  // A readable map whose ui_scale has the wrong type, so the settings are refused while the
  // storage itself loads.
  const std::string bytes = ron::write_text_map({{"corvina.settings.v1", "{\"ui_scale\": \"big\"}"}});
  write_file(file, bytes);
  StorageFile storage = StorageFile::open(file);
  SettingsSession session = SettingsSession::start(&storage, {});
  ASSERT_TRUE(session.recovery_notice().has_value());
  session.edit([](AppSettings& s) { s.theme = ThemeChoice::Light; });
  ::testing::internal::CaptureStderr();
  session.save(storage);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(session.last_save_error(), std::nullopt);

  EXPECT_EQ(read_file(dir.path() / "corvina-v3.ron.unreadable"), "an older copy");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "corvina-v3.ron.unreadable.1"));
  // The link pointed at a path that does not exist; writing through it would have created that
  // file.
  EXPECT_FALSE(fs::exists(dir.path() / "victim"));
  // The plain name and number 1 are taken, so the copy lands at number 2.
  EXPECT_EQ(read_file(dir.path() / "corvina-v3.ron.unreadable.2"), bytes);
  EXPECT_EQ(storage.kept_copy(), dir.path() / "corvina-v3.ron.unreadable.2");
  auto reread = StorageFile::open(file).get(kSettingsKey);
  ASSERT_TRUE(reread.has_value() && reread->has_value());
  EXPECT_EQ(settings_json::read_document(**reread)->theme, ThemeChoice::Light);
}

// A file too large to copy aside is not replaced at all: the save fails,
// says why, and the file stays as it was.
TEST_F(StorageBadFileTest, AFileTooLargeToKeepIsNotReplaced) {
  {
    // The inner scope closes the descriptor before the storage opens the file.
    const sync::FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // One byte over the limit, which the message below gives as 268435456.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kMaxKeptFileBytes + 1)), 0);  // sparse: no disk used
  }
  StorageFile storage = StorageFile::open(file);
  SettingsSession session = SettingsSession::start(&storage, {});
  session.edit([](AppSettings& s) { s.theme = ThemeChoice::Light; });
  ::testing::internal::CaptureStderr();
  session.save(storage);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(session.last_save_error(),
            "settings storage write failed: could not keep a copy of the unreadable settings file: file is larger "
            "than 268435456 bytes");
  EXPECT_NE(log.find("could not save Corvina preferences to " + file.string()), std::string::npos) << log;
  // The length is unchanged, so the failed save neither replaced nor truncated the file.
  EXPECT_EQ(fs::file_size(file), kMaxKeptFileBytes + 1);
  EXPECT_TRUE(entries_starting_with(dir.path(), "corvina-v3.ron.unreadable").empty());
  EXPECT_TRUE(entries_starting_with(dir.path(), ".corvina-storage-").empty());
}

TEST_F(StorageBadFileTest, LimitAndReasonAreInTheNotice) {
  // 16777217 spaces, one more than the limit. The reason must be the size, not the content.
  write_file(file, std::string(kMaxStorageFileBytes + 1, ' '));
  StorageFile storage = StorageFile::open(file);
  ASSERT_TRUE(storage.read_error().has_value());
  EXPECT_EQ(*storage.read_error(), "could not read " + file.string() + ": file is larger than 16777216 bytes");
  // The byte FF cannot occur anywhere in UTF-8.
  write_file(file, "{\"k\": \"\xFF\"}");
  EXPECT_EQ(*StorageFile::open(file).read_error(),
            "could not read " + file.string() + ": stream did not contain valid UTF-8");
}

// A FIFO (or device) at the settings path must not stall the start waiting
// for a writer: it is no settings file, and the start goes on with the notice.
TEST_F(StorageBadFileTest, FifoAtTheSettingsPathNeitherBlocksNorIsRead) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A plain read-only open of a FIFO waits for a writer. Opening on another thread lets the test
  // notice that instead of hanging itself.
  auto pending = std::async(std::launch::async, [&] { return StorageFile::open(file); });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the settings storage blocked on a FIFO";
    // Opening the write end releases a reader stuck in open, so that pending.get() can return.
    // O_NONBLOCK keeps this call from waiting in turn when nobody is reading.
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  StorageFile storage = pending.get();
  ASSERT_TRUE(storage.read_error().has_value());
  EXPECT_EQ(*storage.read_error(), "could not read " + file.string() + ": not a regular file");
  SettingsSession session = SettingsSession::start(&storage, {});
  EXPECT_EQ(session.recovery_notice(),
            std::optional<std::string>("settings storage read failed: could not read " + file.string() + ": not a regular file"));
}

}  // namespace
}  // namespace corvina::startup
