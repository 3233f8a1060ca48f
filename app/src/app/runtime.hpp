#pragma once
// The application object the window shell drives: one per window, built
// once when the loop starts, called for every frame, asked to save, and
// destroyed when the window closes (which stops the actor with its 250 ms).
// GUI thread only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime_actions.hpp"
#include "app/runtime_theme.hpp"
#include "input/actor.hpp"
#include "input/handle.hpp"
#include "input/keyboard_map.hpp"
#include "startup/env_overrides.hpp"
#include "startup/settings_session.hpp"
#include "startup/storage.hpp"
#include "toolkit/context.hpp"
#include "ui/computer_keyboard.hpp"
#include "ui/palette.hpp"
#include "ui/workspace.hpp"

namespace corvina::app {

struct RuntimeOptions {
  std::optional<std::filesystem::path> storage_path;  // none: settings live for this run only
  startup::EnvOverrides overrides;
  bool reduce_motion = false;
  ActorServices services;
  std::vector<FontCandidate> font_candidates = cjk_font_candidates();
  // Each frame writes what it shows into shown() (see describe_frame).
  bool describe_frames = false;
};

class AppRuntime final : ActionTarget {
 public:
  static std::unique_ptr<AppRuntime> create(kit::Context& ctx, RuntimeOptions options);
  ~AppRuntime() override;

  // One frame: theme refresh, status copy, keyboard (its commands go to the
  // actor at once), layout, then the other commands and actions in their
  // order, and the fallback font for a language newly chosen.
  void update(kit::Context& ctx);
  // The save hook: writes the settings only when they changed since the last
  // write (the first call always writes).
  void save();

  const startup::SettingsSession& settings() const { return settings_; }
  const ui::Palette& palette() const { return palette_; }
  const ui::UiDraft& ui_state() const { return committed_; }
  const PerformanceStatus& status() const { return handle_->status(); }
  const KeyboardMap& keyboard_map() const { return keyboard_map_; }
  // What the computer keyboard holds: the notes it started and the pedal.
  const ui::computer_keyboard::State& computer_keyboard() const { return keyboard_; }
  const std::optional<std::string>& cjk_font_path() const { return cjk_font_path_; }
  PerformanceHandle& handle() { return *handle_; }
  // What the last frame drew, as words a test can wait for ("overlay=about
  // theme=dark held=60,64 ..."); empty unless the options asked for it.
  const std::string& shown() const { return shown_; }

 private:
  AppRuntime(startup::StorageFile storage, startup::SettingsSession settings);
  struct ThemeKey {
    float scale;
    startup::ThemeChoice choice;
    bool reduced_motion;
    kit::ThemeLook look;
    friend bool operator==(const ThemeKey&, const ThemeKey&) = default;
  };
  void refresh_theme(kit::Context& ctx, bool force);
  void collect_keyboard(kit::Context& ctx);
  // The locale index of the language the window writes in.
  std::size_t interface_locale() const;
  ui::WorkspaceView frame_view() const;
  void describe_frame(kit::Context& ctx);

  // ActionTarget
  void request(const DeviceRequest& request) override;
  void set_master_gain(MasterGain gain) override;
  bool send(PerformanceCommand command) override;
  std::expected<void, std::string> open_file(const std::string& path) override;

  startup::StorageFile storage_;
  startup::SettingsSession settings_;
  std::optional<std::string> cjk_font_path_;
  std::size_t fallback_locale_ = 1;  // what the CJK fallback is rasterised for
  startup::LocaleChoice system_language_ = startup::LocaleChoice::English;
  bool reduce_motion_ = false;
  std::optional<kit::TextureId> logo_;
  ui::AboutArtwork artwork_;
  ui::Palette palette_ = ui::Palette::dark();
  std::optional<ThemeKey> theme_key_;
  std::optional<PerformanceHandle> handle_;
  KeyboardMap keyboard_map_;
  ui::computer_keyboard::State keyboard_;
  std::vector<PerformanceCommand> pending_commands_;
  std::vector<ui::UiAction> pending_shortcuts_;
  ui::UiDraft committed_;
  std::optional<ui::UiDraft> draft_;
  bool notice_open_failed_ = false;
  bool describe_frames_ = false;
  std::string shown_;  // written by the layout pass when describe_frames_, kept until the next
  std::uint64_t clicks_seen_ = 0, keys_seen_ = 0;  // primary releases and key events the frames took
};

}  // namespace corvina::app
