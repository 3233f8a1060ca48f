// Applying a frame's actions: both settings copies, the actor's requests,
// the panic, the NOTICE opening and the sustain-latch rule.
#include <gtest/gtest.h>

#include <cmath>

#include "app/runtime_actions.hpp"

using namespace corvina;
using app::DeviceRequest;
using app::PerformanceCommand;

namespace {

// Applies UI actions to a settings session and checks what changed: the two settings copies, the
// keyboard map, the flags, and the calls that reached the target. FakeTarget records those calls
// in order and can be told to refuse a command or fail an open. Fixture joins it with the state
// through one ActionContext, so a test applies an action and then reads the fixture's members
// directly.
struct FakeTarget : app::ActionTarget {
  std::vector<DeviceRequest> requests;
  std::vector<float> gains;
  std::vector<PerformanceCommand> sent;
  bool accept = true;
  std::optional<std::string> open_error;
  std::vector<std::string> opened;

  void request(const DeviceRequest& r) override { requests.push_back(r); }
  void set_master_gain(app::MasterGain g) override { gains.push_back(g.value()); }
  bool send(PerformanceCommand c) override {
    // The command is recorded before the answer is given, so a refused command shows up in sent
    // too.
    sent.push_back(c);
    return accept;
  }
  std::expected<void, std::string> open_file(const std::string& path) override {
    opened.push_back(path);
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
};

struct Fixture {
  startup::SettingsSession settings = startup::SettingsSession::start(nullptr, {});
  ui::UiDraft committed;
  app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  bool notice_failed = false;
  FakeTarget target;
  // The context works on the members above it, so it must stay declared after them: members are
  // initialised in declaration order. Copying a Fixture would leave the copy's context pointing at
  // the original's state.
  app::ActionContext cx{settings, committed, map, notice_failed, target};
  app::ActionResult apply(ui::UiAction a) { return app::apply_settings_action(a, cx); }
};

}  // namespace

TEST(RuntimeActions, SettingsValuesLandInBothCopies) {
  using namespace ui::action;
  struct Case {
    const char* name;
    ui::UiAction action;
    // A lambda without captures converts to this plain function pointer, which lets one check run
    // on both settings copies.
    bool (*check)(const startup::AppSettings&);
    // Expected theme_affecting result: true for scale, theme and locale, false for the other
    // settings. The scale 1.125 lies halfway between 1.0 and 1.25 and goes to the lower step, and
    // 1.4 goes to 1.5.
    bool theme;
  } cases[] = {
      {"scale tie", SetUiScale{1.125f}, [](const startup::AppSettings& s) { return s.ui_scale == 1.0f; }, true},
      {"scale nan", SetUiScale{std::nanf("")}, [](const startup::AppSettings& s) { return s.ui_scale == 1.0f; },
       true},
      {"scale", SetUiScale{1.4f}, [](const startup::AppSettings& s) { return s.ui_scale == 1.5f; }, true},
      {"velocity low", SetComputerVelocity{0.0f},
       [](const startup::AppSettings& s) { return s.computer_velocity == 0.05f; }, false},
      {"velocity high", SetComputerVelocity{1.3f},
       [](const startup::AppSettings& s) { return s.computer_velocity == 1.0f; }, false},
      {"gain", SetMasterGain{1.4f}, [](const startup::AppSettings& s) { return s.master_gain == 1.25f; }, false},
      {"theme", SetTheme{startup::ThemeChoice::Light},
       [](const startup::AppSettings& s) { return s.theme == startup::ThemeChoice::Light; }, true},
      {"locale", SetLocale{startup::LocaleChoice::German},
       [](const startup::AppSettings& s) { return s.locale == startup::LocaleChoice::German; }, true},
      {"labels", ShowNoteLabels{false}, [](const startup::AppSettings& s) { return !s.show_note_labels; }, false},
      {"hints", ShowKeyboardHints{false}, [](const startup::AppSettings& s) { return !s.show_keyboard_hints; },
       false},
      {"buffer kept as given", SetBufferFrames{700},
       [](const startup::AppSettings& s) { return s.audio_buffer_frames == 700u; }, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one setting from hiding a failure in another.
    Fixture f;
    auto r = f.apply(c.action);
    EXPECT_TRUE(c.check(f.settings.effective())) << c.name;
    EXPECT_TRUE(c.check(f.settings.persisted())) << c.name;
    EXPECT_EQ(r.theme_affecting, c.theme) << c.name;
  }
}

TEST(RuntimeActions, DeviceRequestsAndTheGain) {
  Fixture f;
  f.apply(ui::action::SetBufferFrames{384});
  f.apply(ui::action::SetBufferFrames{768});
  f.apply(ui::action::SelectPatch{startup::PatchId::GlassPiano});
  f.apply(ui::action::SetMidiPort{"port"});
  f.apply(ui::action::ClearMidiPort{});
  f.apply(ui::action::SetMasterGain{1.4f});
  f.apply(ui::action::SetMasterGain{std::nanf("")});
  // Seven actions give five requests, because the two gain changes go through set_master_gain
  // instead.
  ASSERT_EQ(f.target.requests.size(), 5u);
  // The device gets a power of two, and a tie goes down: 384 lies halfway between 256 and 512 and
  // becomes 256, 768 becomes 512.
  EXPECT_EQ(std::get<DeviceRequest::BufferFrames>(f.target.requests[0].value).frames, 256u);
  EXPECT_EQ(std::get<DeviceRequest::BufferFrames>(f.target.requests[1].value).frames, 512u);
  EXPECT_EQ(std::get<DeviceRequest::SelectPatch>(f.target.requests[2].value).patch, app::PatchId::GlassPiano);
  EXPECT_EQ(std::get<DeviceRequest::PreferredMidiPort>(f.target.requests[3].value).name, "port");
  // Clearing the port still sends a request, with no name in it.
  EXPECT_EQ(std::get<DeviceRequest::PreferredMidiPort>(f.target.requests[4].value).name, std::nullopt);
  // The setting keeps the 768 that was asked for although the device was sent 512.
  EXPECT_EQ(f.settings.effective().audio_buffer_frames, 768u);
  // A gain of 1.4 is limited to 1.25, and a gain that is not a number becomes 0.72.
  EXPECT_EQ(f.target.gains, (std::vector<float>{1.25f, 0.72f}));
  EXPECT_EQ(f.settings.effective().selected_patch, startup::PatchId::GlassPiano);
}

TEST(RuntimeActions, OctaveStepsClampAndRebuildTheMap) {
  Fixture f;
  // More steps than there is room for, so that the upper limit of 6 is reached and held; the eight
  // steps down below do the same for the lower limit of 1.
  for (int i = 0; i < 3; ++i) f.apply(ui::action::ShiftOctave{+1});
  EXPECT_EQ(f.settings.effective().computer_base_octave, 6);
  EXPECT_EQ(f.settings.persisted().computer_base_octave, 6);
  // At octave 6 the rows past 108 (9, O, 0, P) are left out.
  EXPECT_EQ(f.map.size(), 25u);
  // The first entry is the C of the base octave, 12 * (6 + 1) = 84. From there to 108 are the 25
  // notes counted above; at octave 1 the first is 24.
  EXPECT_EQ(f.map.front().first, 84);
  for (int i = 0; i < 8; ++i) f.apply(ui::action::ShiftOctave{-1});
  EXPECT_EQ(f.settings.effective().computer_base_octave, 1);
  EXPECT_EQ(f.map.front().first, 24);
}

TEST(RuntimeActions, PanicClearsPointerAndLatch) {
  Fixture f;
  f.committed.pointer_playing = 1;
  f.committed.pointer_note = 60;
  f.committed.sustain_latched = 1;
  f.apply(ui::action::Panic{});
  // One Panic command stands for everything: the playing pointer note gets no NoteOff of its own.
  ASSERT_EQ(f.target.sent.size(), 1u);
  EXPECT_EQ(f.target.sent[0].kind, app::CommandKind::Panic);
  EXPECT_EQ(f.committed.pointer_playing, 0);
  EXPECT_EQ(f.committed.sustain_latched, 0);
}

TEST(RuntimeActions, NoticeFailureSetsAndSuccessClearsTheFlag) {
  Fixture f;
  f.target.open_error = "No such file or directory";
  f.apply(ui::action::OpenNotice{"/bank/NOTICE"});
  EXPECT_TRUE(f.notice_failed);
  // Without an error the fake reports success, and the same action must now clear the flag. The
  // path need not exist, as the fake just records it.
  f.target.open_error.reset();
  f.apply(ui::action::OpenNotice{"/bank/NOTICE"});
  EXPECT_FALSE(f.notice_failed);
  EXPECT_EQ(f.target.opened, (std::vector<std::string>{"/bank/NOTICE", "/bank/NOTICE"}));
}

TEST(RuntimeActions, RefusedLatchClearsOnlyTheLatch) {
  Fixture f;
  f.target.accept = false;
  // The latch is dropped when a refused command is a sustain from on_screen(1). Another on-screen
  // number, a named source or a note from the same source leaves it set.
  struct Case {
    PerformanceCommand command;
    std::uint8_t want_latch;
  } cases[] = {
      {PerformanceCommand::sustain(true, app::CommandSource::on_screen(1)), 0},
      {PerformanceCommand::sustain(true, app::CommandSource::on_screen(0)), 1},
      {PerformanceCommand::sustain(true, app::CommandSource::named("Space")), 1},
      {PerformanceCommand::note_on(60, 0.5f, app::CommandSource::on_screen(1)), 1},
  };
  for (const auto& c : cases) {
    // Set again for each case, because the first one clears it.
    f.committed.sustain_latched = 1;
    app::send_with_latch_rule(c.command, f.target, f.committed);
    EXPECT_EQ(f.committed.sustain_latched, c.want_latch);
  }
  // The command that cleared the latch above leaves it alone when the target accepts it, so the
  // refusal is what matters.
  f.target.accept = true;
  f.committed.sustain_latched = 1;
  app::send_with_latch_rule(PerformanceCommand::sustain(true, app::CommandSource::on_screen(1)), f.target,
                            f.committed);
  EXPECT_EQ(f.committed.sustain_latched, 1);
}
