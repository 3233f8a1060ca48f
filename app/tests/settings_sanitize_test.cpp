/*
 * Checks how sanitize brings a settings record into usable limits. It works in place and returns
 * no error: finite numbers are clamped or snapped to a permitted step, non-finite ones get the
 * default, and blank device names become absent. Most tests change one field of a default record,
 * whose current schema version matters because an older one would reset the scale as well. The
 * last test covers record equality, on which the whole-record comparisons depend.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "startup/settings.hpp"

namespace corvina::startup {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Takes a copy, so the caller's record stays as it was and can be compared with the result.
AppSettings sanitized(AppSettings s) {
  s.sanitize();
  return s;
}

// Below version 3 the scale goes back to 1.0 even when it is a permitted step, as 0.8 from version
// 0 shows. A newer version such as 7 is also set to 3 but keeps its scale.
TEST(SettingsSanitize, SchemaVersionResetsOnlyOlderScales) {
  struct Case {
    std::uint32_t version;
    float scale;
    float expected_scale;
  };
  const Case cases[] = {{2, 1.5f, 1.0f}, {0, 0.8f, 1.0f}, {3, 1.5f, 1.5f}, {7, 1.25f, 1.25f}};
  for (const auto& c : cases) {
    AppSettings s;
    s.schema_version = c.version;
    s.ui_scale = c.scale;
    AppSettings out = sanitized(s);
    EXPECT_EQ(out.schema_version, 3u) << c.version;
    EXPECT_EQ(out.ui_scale, c.expected_scale) << c.version;
  }
}

// The steps are 0.8, 1.0, 1.25 and 1.5. Both 1.125 and 1.375 are exact in binary, so they are true
// ties and go to 1.0 and 1.25. Infinity gives the default 1.0, whereas the huge but finite 3e38
// gives the top step.
TEST(SettingsSanitize, ScaleSnapsToNearestStepTiesGoDown) {
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {{0.9f, 0.8f},  {0.95f, 1.0f}, {1.125f, 1.0f}, {1.13f, 1.25f}, {1.375f, 1.25f},
                        {1.4f, 1.5f},  {0.0f, 0.8f},  {-3.0f, 0.8f},  {0.5f, 0.8f},   {2.0f, 1.5f},
                        {3e38f, 1.5f}, {kNaN, 1.0f},  {kInf, 1.0f},   {-kInf, 1.0f},  {1.25f, 1.25f}};
  for (const auto& c : cases) {
    AppSettings s;
    s.ui_scale = c.in;
    EXPECT_EQ(sanitized(s).ui_scale, c.out) << c.in;
  }
}

// The ranges are 1 to 6 for the octave, 0.05 to 1.0 for velocity and 0 to 1.25 for gain.
// Non-finite input is replaced before clamping could apply: minus infinity as velocity gives 0.78,
// not 0.05.
TEST(SettingsSanitize, OctaveVelocityAndGainAreBounded) {
  struct OctaveCase {
    std::int8_t in, out;
  };
  for (const auto& c : {OctaveCase{-128, 1}, OctaveCase{0, 1}, OctaveCase{1, 1}, OctaveCase{4, 4},
                        OctaveCase{6, 6}, OctaveCase{7, 6}, OctaveCase{127, 6}}) {
    AppSettings s;
    s.computer_base_octave = c.in;
    // The cast makes a failure print a number, as an int8_t would be streamed as a character.
    EXPECT_EQ(sanitized(s).computer_base_octave, c.out) << int(c.in);
  }
  struct FloatCase {
    float in, out;
  };
  for (const auto& c : {FloatCase{0.0f, 0.05f}, FloatCase{2.0f, 1.0f}, FloatCase{kNaN, 0.78f},
                        FloatCase{-kInf, 0.78f}, FloatCase{0.5f, 0.5f}}) {
    AppSettings s;
    s.computer_velocity = c.in;
    EXPECT_EQ(sanitized(s).computer_velocity, c.out) << c.in;
  }
  for (const auto& c : {FloatCase{-1.0f, 0.0f}, FloatCase{0.0f, 0.0f}, FloatCase{3.0f, 1.25f},
                        FloatCase{kInf, 0.72f}, FloatCase{kNaN, 0.72f}, FloatCase{1.1f, 1.1f}}) {
    AppSettings s;
    s.master_gain = c.in;
    EXPECT_EQ(sanitized(s).master_gain, c.out) << c.in;
  }
}

// The extremes guard the distance arithmetic. With a plain unsigned subtraction, 0 - 256 wraps to
// 4294967040 and 0 - 2048 to 4294965248, so 0 would wrongly pick 2048.
TEST(SettingsSanitize, BufferSnapsToNearestSizeTiesGoDown) {
  struct Case {
    std::uint32_t in, out;
  };
  const Case cases[] = {{0, 256},     {300, 256},   {384, 256},   {400, 512},   {512, 512},
                        {768, 512},   {769, 1024},  {1536, 1024}, {1537, 2048}, {4294967295u, 2048}};
  for (const auto& c : cases) {
    AppSettings s;
    s.audio_buffer_frames = c.in;
    EXPECT_EQ(sanitized(s).audio_buffer_frames, c.out) << c.in;
  }
}

TEST(SettingsSanitize, DeviceNamesLoseOuterWhiteSpaceOnly) {
  struct Case {
    std::optional<std::string> in, out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xE3\x80\x80", std::nullopt},                  // U+3000 alone
      {"  USB  Audio\tOut\t", "USB  Audio\tOut"},      // inner blanks stay
      {"\xC2\xA0" "Scarlett\xE2\x80\xAF", "Scarlett"},  // U+00A0 and U+202F
      {"\xE2\x80\x8B" "Zero", "\xE2\x80\x8B" "Zero"},  // U+200B is not white space
      {"Kanal \xC3\xBC", "Kanal \xC3\xBC"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.preferred_audio_output = c.in;
    s.preferred_midi_port = c.in;
    AppSettings out = sanitized(s);
    EXPECT_EQ(out.preferred_audio_output, c.out) << c.in.value_or("<none>");
    EXPECT_EQ(out.preferred_midi_port, c.out) << c.in.value_or("<none>");
  }
}

// Mixes values that need repair with ones that must pass through, such as theme and locale.
TEST(SettingsSanitize, SanitisingTwiceChangesNothing) {
  AppSettings wild;
  wild.schema_version = 1;
  wild.theme = ThemeChoice::Dark;
  wild.locale = LocaleChoice::Korean;
  wild.ui_scale = kNaN;
  wild.computer_velocity = -kInf;
  wild.computer_base_octave = -100;
  wild.master_gain = kNaN;
  wild.selected_patch = PatchId::FeltRoom;
  wild.show_keyboard_hints = false;
  wild.preferred_audio_output = std::string(" \xE3\x80\x80 hw:1,0 \n");
  wild.audio_buffer_frames = 1536;
  wild.preferred_midi_port = std::string("\t");
  AppSettings once = sanitized(wild);
  // This would also fail if a NaN survived, because NaN is unequal to itself.
  EXPECT_EQ(sanitized(once), once);
  EXPECT_EQ(once.theme, ThemeChoice::Dark);
  EXPECT_EQ(once.locale, LocaleChoice::Korean);
  EXPECT_EQ(once.selected_patch, PatchId::FeltRoom);
  EXPECT_FALSE(once.show_keyboard_hints);
  EXPECT_EQ(once.preferred_audio_output, std::optional<std::string>("hw:1,0"));
  EXPECT_EQ(once.preferred_midi_port, std::nullopt);
  EXPECT_EQ(sanitized(AppSettings{}), AppSettings{});
}

// Two records that both hold NaN in the same field differ, so comparing records before sanitising
// can report a change where there is none. An empty device name also differs from an absent one.
TEST(SettingsRecord, EqualityComparesFloatsByValue) {
  AppSettings a;
  AppSettings b;
  EXPECT_EQ(a, b);
  a.master_gain = kNaN;
  b.master_gain = kNaN;
  EXPECT_NE(a, b);
  AppSettings c;
  c.preferred_midi_port = std::string();
  EXPECT_NE(c, AppSettings{});
}

}  // namespace
}  // namespace corvina::startup
