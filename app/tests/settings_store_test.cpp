/*
 * Settings are taken in both directions here: stored text is loaded and either used or replaced by
 * defaults with a notice, and records are written back as sanitised copies. The first tests call
 * the free functions over a store in memory. The fixture tests then run a session over a real file
 * and reread it through a new StorageFile, so they see what reached the disk. A session keeps an
 * effective copy, with environment overrides applied, and a persisted copy, which is the one
 * saved; several checks keep the two apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "settings_test_support.hpp"
#include "startup/settings_json.hpp"
#include "startup/settings_session.hpp"
#include "startup/settings_store.hpp"
#include "startup/storage.hpp"

namespace corvina::startup {
namespace {

// A store in memory whose reads and writes can be made to fail.
class MemoryStore final : public SettingsStore {
 public:
  std::expected<std::optional<std::string>, std::string> read_text(std::string_view key) override {
    if (read_error) return std::unexpected(*read_error);
    auto it = values.find(std::string(key));
    // A missing key is a success that holds no text, so callers can tell a first start from a
    // failed read.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write_text(std::string_view key, std::string_view text) override {
    ++writes;
    // A failed write returns before the map is touched, so an earlier text under the key survives.
    if (write_error) return std::unexpected(*write_error);
    values[std::string(key)] = std::string(text);
    return {};
  }
  std::map<std::string, std::string> values;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  int writes = 0;
};

// With nullopt the key stays absent, which is not the same as storing an empty string: that one is
// parsed and refused.
StartingSettings start_with(std::optional<std::string> stored) {
  MemoryStore store;
  if (stored) store.values[std::string(kSettingsKey)] = *stored;
  return settings_or_recovery(load_stored_settings(store));
}

TEST(SettingsLoad, OutcomesAndNotices) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> notice_prefix;
  };
  // "oops" fails at its first letter, but "nope" begins like null and so fails only at column 2.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"{}", std::nullopt},
      {"", "saved settings are invalid: EOF while parsing a value at line 1 column 1"},
      {"oops", "saved settings are invalid: expected value at line 1 column 1"},
      {"nope", "saved settings are invalid: expected ident at line 1 column 2"},
      {"{\"theme\": \"Dark\"}", "saved settings are invalid: unknown variant `Dark`"},
  };
  for (const auto& c : cases) {
    StartingSettings start = start_with(c.stored);
    // Refused documents end at the defaults just as "{}" does, so only the notice tells the two
    // outcomes apart.
    EXPECT_EQ(start.settings, AppSettings{}) << c.stored.value_or("<none>");
    if (c.notice_prefix) {
      ASSERT_TRUE(start.notice.has_value()) << *c.stored;
      EXPECT_TRUE(start.notice->starts_with(*c.notice_prefix)) << *start.notice;
    } else {
      EXPECT_EQ(start.notice, std::nullopt);
    }
  }
}

TEST(SettingsLoad, ReadErrorAndSanitisedLoad) {
  MemoryStore broken;
  broken.read_error = "disk on fire";
  StartingSettings failed = settings_or_recovery(load_stored_settings(broken));
  EXPECT_EQ(failed.notice, std::optional<std::string>("settings storage read failed: disk on fire"));

  // A version 2 document is brought to version 3 without a notice. Its values are repaired on the
  // way: the scale 1.5 comes back as 1.0, and 700 frames becomes 512.
  StartingSettings old = start_with("{\"schema_version\": 2, \"ui_scale\": 1.5, \"audio_buffer_frames\": 700}");
  EXPECT_EQ(old.notice, std::nullopt);
  EXPECT_EQ(old.settings.schema_version, 3u);
  EXPECT_EQ(old.settings.ui_scale, 1.0f);
  EXPECT_EQ(old.settings.audio_buffer_frames, 512u);
}

TEST(SettingsStoreDocument, WritesASanitisedCopyAndLeavesTheRecord) {
  MemoryStore store;
  AppSettings s;
  s.ui_scale = 1.1f;
  s.preferred_midi_port = std::string("  Keystation  ");
  ASSERT_TRUE(store_settings_document(store, s).has_value());
  // Sanitising works on a copy: the caller's record keeps 1.1 while the document gets 1.0 and a
  // port name without its outer spaces.
  EXPECT_EQ(s.ui_scale, 1.1f);
  auto written = settings_json::read_document(store.values.at(std::string(kSettingsKey)));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->ui_scale, 1.0f);
  EXPECT_EQ(written->preferred_midi_port, std::optional<std::string>("Keystation"));

  StorageFile storage;
  ReadOnlySettingsStore read_only(storage);
  auto refused = store_settings_document(read_only, s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SettingsSaveError::Kind::StorageWrite);
  EXPECT_EQ(refused.error().text, "read-only settings store cannot persist");
}

TEST(SettingsSaveBookkeeping, FailureKeepsLastCopyAndIsRetried) {
  MemoryStore store;
  std::optional<AppSettings> last;
  std::optional<std::string> error;
  AppSettings current;
  // Having no last copy counts as a difference, so even untouched defaults get a first save.
  EXPECT_TRUE(settings_differ(last, current));

  store.write_error = "no space left";
  remember_saved_settings(last, error, current, store_settings_document(store, current));
  // A failure must leave the last copy alone. If it were updated here, the settings would no
  // longer differ and the retry would never happen.
  EXPECT_EQ(last, std::nullopt);
  EXPECT_EQ(error, std::optional<std::string>("settings storage write failed: no space left"));
  EXPECT_TRUE(settings_differ(last, current));

  store.write_error.reset();
  remember_saved_settings(last, error, current, store_settings_document(store, current));
  EXPECT_EQ(last, std::optional<AppSettings>(current));
  EXPECT_EQ(error, std::nullopt);
  EXPECT_FALSE(settings_differ(last, current));

  // Built by hand to show that the error's kind chooses the words before the colon, while its text
  // is carried over as it is.
  std::expected<void, SettingsSaveError> serial = std::unexpected(SettingsSaveError{SettingsSaveError::Kind::Serialization, "bad"});
  remember_saved_settings(last, error, current, serial);
  EXPECT_EQ(error, std::optional<std::string>("settings serialization failed: bad"));
}

// NaN compares unequal to itself, so a record holding one counts as changed even against itself.
TEST(SettingsSaveBookkeeping, NaNAlwaysDiffers) {
  AppSettings s;
  s.master_gain = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(settings_differ(s, s));
}

TEST(SettingsAssign, PreferredOutputGoesIntoBothCopies) {
  AppSettings effective;
  AppSettings persisted;
  assign_preferred_audio_output(effective, persisted, std::string("hw:2"));
  EXPECT_EQ(effective.preferred_audio_output, std::optional<std::string>("hw:2"));
  EXPECT_EQ(persisted.preferred_audio_output, std::optional<std::string>("hw:2"));
  // Passing nullopt clears the choice in both copies; it does not mean "leave as is".
  assign_preferred_audio_output(effective, persisted, std::nullopt);
  EXPECT_EQ(effective.preferred_audio_output, std::nullopt);
  EXPECT_EQ(persisted.preferred_audio_output, std::nullopt);
}

// The session over a real storage file in a scratch directory.
class SettingsSessionTest : public ::testing::Test {
 protected:
  // Must stay declared before `file`, which is built from it: members are initialised in the order
  // of declaration.
  testing_support::TempDir dir;
  // The "data" folder does not exist at first, so the first save has to create it.
  std::filesystem::path file = dir.path() / "data" / "corvina-v3.ron";

  // Unreadable storage, a missing key and an invalid document all come back as nullopt, so an
  // empty result does not say which it was.
  std::optional<AppSettings> stored_settings() {
    StorageFile reread = StorageFile::open(file);
    auto text = reread.get(kSettingsKey);
    if (!text || !*text) return std::nullopt;
    auto settings = settings_json::read_document(**text);
    if (!settings) return std::nullopt;
    return *settings;
  }
};

TEST_F(SettingsSessionTest, FirstSaveWritesThenOnlyChangesDo) {
  StorageFile storage = StorageFile::open(file);
  SettingsSession session = SettingsSession::start(&storage, {});
  EXPECT_EQ(session.recovery_notice(), std::nullopt);
  session.save(storage);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(stored_settings(), std::optional<AppSettings>(AppSettings{}));

  // With the file gone, a save that wrongly wrote would show itself by bringing the file back.
  std::filesystem::remove(file);
  session.save(storage);  // nothing changed
  EXPECT_FALSE(std::filesystem::exists(file));

  // What counts is the difference from the last saved copy, not that an edit was made: System to
  // Light and back leaves nothing to save.
  session.edit([](AppSettings& s) { s.theme = ThemeChoice::Light; });
  session.edit([](AppSettings& s) { s.theme = ThemeChoice::System; });
  session.save(storage);  // undone before the save
  EXPECT_FALSE(std::filesystem::exists(file));

  session.edit([](AppSettings& s) { s.selected_patch = PatchId::FeltRoom; });
  session.save(storage);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(stored_settings()->selected_patch, PatchId::FeltRoom);
}

TEST_F(SettingsSessionTest, OverridesNeverReachTheStoredDocument) {
  StorageFile seed = StorageFile::open(file);
  AppSettings chosen;
  chosen.theme = ThemeChoice::Light;
  chosen.ui_scale = 1.25f;
  seed.put(kSettingsKey, *settings_json::write_document(chosen));
  // The flush must come before the session's StorageFile opens the same path, or that one would
  // not find the chosen settings.
  ASSERT_TRUE(seed.flush().has_value());

  StorageFile storage = StorageFile::open(file);
  EnvOverrides overrides;
  overrides.theme = ThemeChoice::Dark;
  overrides.ui_scale = 1.6f;
  SettingsSession session = SettingsSession::start(&storage, overrides);
  EXPECT_EQ(session.effective().theme, ThemeChoice::Dark);
  // The override is snapped too: 1.6 becomes 1.5.
  EXPECT_EQ(session.effective().ui_scale, 1.5f);
  EXPECT_EQ(session.persisted().theme, ThemeChoice::Light);
  // An unrelated edit forces a save while the overrides are active. The gain, 1.4 cut to 1.25,
  // must reach the file, but the forced Dark and 1.5 must not.
  session.edit([](AppSettings& s) { s.master_gain = settings_edits::master_gain(1.4f); });
  session.save(storage);
  auto stored = stored_settings();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->theme, ThemeChoice::Light);
  EXPECT_EQ(stored->ui_scale, 1.25f);
  EXPECT_EQ(stored->master_gain, 1.25f);

  // Choosing the theme the override forces writes it into both copies.
  session.edit([](AppSettings& s) { s.theme = ThemeChoice::Dark; });
  EXPECT_EQ(session.effective().theme, ThemeChoice::Dark);
  EXPECT_EQ(session.persisted().theme, ThemeChoice::Dark);
}

// Saving is retried at every save call (every 15 s); each failure is logged
// once, again only when it changes or after a success. Running as root, a
// read-only folder cannot be had, so the failures are a regular file where
// the data folder must be, and a folder where the settings file must be.
TEST_F(SettingsSessionTest, FailedFileWriteIsReportedOnceAndRetried) {
  StorageFile storage = StorageFile::open(file);
  SettingsSession session = SettingsSession::start(&storage, {});
  const std::string warning = "corvina::startup::storage: could not save Corvina preferences to " + file.string() + ": ";
  auto in_the_way = [&] {
    std::filesystem::remove_all(file.parent_path());
    testing_support::write_file(file.parent_path(), "in the way");
  };
  // remove() takes away the single file that in_the_way left, so this step has to follow that one.
  auto folder_at_the_file = [&] {
    std::filesystem::remove(file.parent_path());
    std::filesystem::create_directories(file / "taken");
  };
  auto clear = [&] { std::filesystem::remove_all(file.parent_path()); };
  struct Step {
    const char* name;
    std::function<void()> before;
    const char* logged;  // how the one warning ends, or null for none
    bool saved;
  };
  // These are steps of one sequence, not separate cases: each starts from the disk and the
  // remembered failure that the step before left behind.
  const Step steps[] = {
      {"a file where the folder must be", in_the_way, "Not a directory", false},
      {"the same failure again", [] {}, nullptr, false},
      {"and again", [] {}, nullptr, false},
      {"a different failure", folder_at_the_file, "Is a directory", false},
      {"the way cleared", clear, nullptr, true},
      {"the first failure after a success", in_the_way, "Not a directory", false},
  };
  // Counts 1 to 6, so steps two, four and six set the gain to 0.25, 0.5 and 0.75. Step six needs
  // its edit: step five saved everything, and without a change there would be nothing to write and
  // no failure to see. Step five has no edit and still saves, because step four's is pending.
  int change = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // Every other step also brings a change; a failed save is retried either way.
    if (++change % 2 == 0) session.edit([&](AppSettings& s) { s.master_gain = 0.125f * static_cast<float>(change); });
    ::testing::internal::CaptureStderr();
    session.save(storage);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (step.logged) {
      const std::size_t at = log.find(warning + step.logged + "\n");
      EXPECT_NE(at, std::string::npos) << log;
      // Looks for a second warning after the first. If the first search found nothing, at + 1
      // wraps to 0 and the whole log is searched.
      EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "logged once: " << log;
    } else {
      EXPECT_EQ(log.find(warning), std::string::npos) << log;
    }
    // The error stays readable on the session even in the steps where the log is silent.
    EXPECT_EQ(session.last_save_error().has_value(), !step.saved);
    if (!step.saved) {
      ASSERT_TRUE(session.last_save_error().has_value());
      EXPECT_TRUE(session.last_save_error()->starts_with("settings storage write failed: ")) << *session.last_save_error();
    } else {
      ASSERT_TRUE(stored_settings().has_value());
      EXPECT_EQ(stored_settings()->master_gain, session.persisted().master_gain);
    }
  }
}

// A device name is whatever the system reports, and may not be UTF-8; stored
// raw, it would make the next start refuse the whole file.
TEST_F(SettingsSessionTest, DeviceNamesThatAreNotUtf8AreStoredAsValidText) {
  StorageFile storage = StorageFile::open(file);
  SettingsSession session = SettingsSession::start(&storage, {});
  session.edit([](AppSettings& s) {
    // A lone Latin-1 byte followed by a space is not valid UTF-8 and becomes one U+FFFD.
    s.preferred_audio_output = "hw:Caf\xe9 USB";
    // The first three bytes of a four-byte character, cut off by the space; together they become
    // one U+FFFD, not three.
    s.preferred_midi_port = "Keys \xf0\x9f\x8e port";
  });
  session.save(storage);
  ASSERT_EQ(session.last_save_error(), std::nullopt);

  StorageFile next_start = StorageFile::open(file);
  EXPECT_EQ(next_start.read_error(), std::nullopt);
  SettingsSession restarted = SettingsSession::start(&next_start, {});
  EXPECT_EQ(restarted.recovery_notice(), std::nullopt);
  EXPECT_EQ(restarted.persisted().preferred_audio_output, std::optional<std::string>("hw:Caf\uFFFD USB"));
  EXPECT_EQ(restarted.persisted().preferred_midi_port, std::optional<std::string>("Keys \uFFFD port"));
}

TEST(SettingsSessionNoStorage, StartsFromDefaults) {
  SettingsSession session = SettingsSession::start(nullptr, {});
  EXPECT_EQ(session.persisted(), AppSettings{});
  EXPECT_EQ(session.recovery_notice(), std::nullopt);
  StorageFile memory;
  session.save(memory);
  EXPECT_EQ(session.last_save_error(), std::nullopt);
}

TEST(SettingsEdits, ActionValueRules) {
  EXPECT_EQ(settings_edits::master_gain(std::numeric_limits<float>::quiet_NaN()), 0.72f);
  // Values that are not finite fall back to 0.72 instead of being clamped, so minus infinity does
  // not become 0 as -0.5 does.
  EXPECT_EQ(settings_edits::master_gain(-std::numeric_limits<float>::infinity()), 0.72f);
  EXPECT_EQ(settings_edits::master_gain(-0.5f), 0.0f);
  EXPECT_EQ(settings_edits::master_gain(1.4f), 1.25f);
  EXPECT_EQ(settings_edits::computer_velocity(0.01f), 0.05f);
  EXPECT_EQ(settings_edits::computer_velocity(1.03f), 1.0f);
  EXPECT_EQ(settings_edits::octave_after_step(6, 1), 6);
  EXPECT_EQ(settings_edits::octave_after_step(1, -1), 1);
  // A start far outside 1 to 6 is pulled back into the range as well.
  EXPECT_EQ(settings_edits::octave_after_step(127, 1), 6);
  EXPECT_EQ(settings_edits::octave_after_step(3, 1), 4);
  // 1.125 lies midway between 1.0 and 1.25, as 768 does between 512 and 1024 below; ties go to the
  // smaller value.
  EXPECT_EQ(snap_ui_scale(1.125f), 1.0f);
  EXPECT_EQ(snap_ui_scale(std::numeric_limits<float>::quiet_NaN()), 1.0f);
  EXPECT_EQ(snap_buffer_frames(700), 512u);
  EXPECT_EQ(snap_buffer_frames(768), 512u);
}

}  // namespace
}  // namespace corvina::startup
