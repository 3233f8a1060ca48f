#include "app/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/notice_opener.hpp"
#include "sync/fatal.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "toolkit/ui.hpp"
#include "ui/computer_keyboard_input.hpp"
#include "shell/png.hpp"
#include "ui/icon/window_icon.hpp"
#include "ui/keybed.hpp"
#include "ui/settings/audio/audio_page.hpp"
#include "ui/settings/latency.hpp"
#include "ui/settings/settings_window.hpp"
#include "ui/window_faces.hpp"

namespace corvina::app {

namespace {

constexpr std::string_view kTarget = "corvina::app::runtime";

}  // namespace

AppRuntime::AppRuntime(startup::StorageFile storage, startup::SettingsSession settings)
    : storage_(std::move(storage)), settings_(std::move(settings)) {}

std::unique_ptr<AppRuntime> AppRuntime::create(kit::Context& ctx, RuntimeOptions options) {
  // 1. Settings and their recovery notice, 2. the environment overrides.
  startup::StorageFile storage =
      options.storage_path ? startup::StorageFile::open(*options.storage_path) : startup::StorageFile();
  startup::SettingsSession session = startup::SettingsSession::start(&storage, options.overrides);
  std::unique_ptr<AppRuntime> rt(new AppRuntime(std::move(storage), std::move(session)));
  rt->reduce_motion_ = options.reduce_motion;
  rt->describe_frames_ = options.describe_frames;
  // 5. The system language, detected once; ahead of the fonts, whose
  // fallback is rasterised for the language the window writes in.
  rt->system_language_ = startup::detect_system_locale(startup::LocaleChoice::System);
  rt->fallback_locale_ = rt->interface_locale();
  // 3. Fonts with the CJK fallback.
  rt->cjk_font_path_ = install_app_fonts(ctx, find_cjk_font(options.font_candidates), rt->fallback_locale_);
  // Every face the screens draw with, rasterised together before the first
  // frame rather than one atlas rebuild per screen's first frame.
  ui::prepare_window_faces(ctx);
  // 4. The product logo of the title bar (the About artwork's first image).
  {
    auto logo = kit::decode_png(ui::window_icon_png());
    if (!logo) sync::fatal("bundled product icon 0 is invalid: the PNG does not decode");
    rt->logo_ = ctx.load_texture("corvina-logo", kit::ColorImage::from_rgba_unmultiplied(logo->width, logo->height,
                                                                                         logo->rgba.data()))
                    .id;
  }
  rt->artwork_ = ui::AboutArtwork::load(ctx);
  // 6. Theme.
  rt->refresh_theme(ctx, true);
  // 7. The actor, which asks for a repaint whenever it publishes a change.
  const auto& eff = rt->settings_.effective();
  AudioSettings audio{eff.preferred_audio_output, eff.preferred_midi_port, eff.audio_buffer_frames};
  std::weak_ptr<kit::Waker> waker = ctx.waker();
  rt->handle_.emplace(PerformanceHandle::start(
      audio, eff.selected_patch, MasterGain::clean(eff.master_gain),
      [waker] {
        if (auto w = waker.lock()) w->wake();
      },
      std::move(options.services)));
  // 8. The computer-keyboard map.
  rt->keyboard_map_ = keyboard_map::build(KEY_BINDINGS, eff.computer_base_octave);
  return rt;
}

AppRuntime::~AppRuntime() = default;  // the handle stops the actor

void AppRuntime::refresh_theme(kit::Context& ctx, bool force) {
  const auto& eff = settings_.effective();
  ThemeKey key{eff.ui_scale, eff.theme, reduce_motion_, ctx.theme()};
  if (!force && theme_key_ && *theme_key_ == key) return;
  palette_ = apply_app_theme(ctx, eff.theme, reduce_motion_, eff.ui_scale);
  key.look = ctx.theme();
  theme_key_ = key;
}

void AppRuntime::collect_keyboard(kit::Context& ctx) {
  const bool overlay_open = committed_.overlay != ui::OverlayKind::None;
  const auto focused = ctx.focused();
  const kit::Id keybed = kit::Id::make(ui::keybed::kFocusId);
  // A focused text field keeps every key: letters type, they never play.
  const bool wants_text = ctx.wants_keyboard_input();
  if (focused && *focused == keybed) {
    ctx.set_focus_lock_filter(keybed, {.vertical_arrows = true});
  }
  const bool keyboard_active = !overlay_open && !wants_text && (!focused || *focused == keybed);
  ui::computer_keyboard::Options opts;
  opts.base_octave = settings_.effective().computer_base_octave;
  opts.notes_blocked = wants_text || overlay_open;
  opts.sustain_blocked = !keyboard_active;
  opts.velocity = settings_.effective().computer_velocity;
  const auto& input = ctx.input();
  ui::computer_keyboard::collect(keyboard_, input.viewport().focused, ui::computer_keyboard::key_events(input.events()),
                                 opts, pending_commands_);
  if (!keyboard_active) return;
  for (const auto& e : input.events()) {
    if (e.kind != kit::Event::Kind::Key || !e.pressed) continue;
    const float v = settings_.effective().computer_velocity;
    switch (e.key) {
      case kit::Key::Escape: pending_shortcuts_.push_back(ui::action::Panic{}); break;
      case kit::Key::PageUp: pending_shortcuts_.push_back(ui::action::ShiftOctave{+1}); break;
      case kit::Key::PageDown: pending_shortcuts_.push_back(ui::action::ShiftOctave{-1}); break;
      case kit::Key::ArrowUp:
        pending_shortcuts_.push_back(ui::action::SetComputerVelocity{std::min(1.0f, std::max(0.05f, v + 0.05f))});
        break;
      case kit::Key::ArrowDown:
        pending_shortcuts_.push_back(ui::action::SetComputerVelocity{std::min(1.0f, std::max(0.05f, v - 0.05f))});
        break;
      default: break;
    }
  }
}

std::size_t AppRuntime::interface_locale() const {
  return static_cast<std::size_t>(startup::interface_language(settings_.effective().locale, system_language_));
}

ui::WorkspaceView AppRuntime::frame_view() const {
  ui::WorkspaceView v;
  const auto& status = handle_->status();
  // The bank's directory is known once it is ready or degraded with an
  // external manifest.
  const BankSource* source = nullptr;
  if (const auto* ready = std::get_if<BankReady>(&status.bank)) source = &ready->source;
  if (const auto* degraded = std::get_if<BankDegraded>(&status.bank)) source = &degraded->source;
  if (source) {
    if (const auto* external = std::get_if<ExternalManifestSource>(source); external && !external->root.empty()) {
      v.notice_path = (std::filesystem::path(external->root) / "NOTICE").string();
    }
  }
  v.cjk_font_path = cjk_font_path_;
  v.recovery_notice = settings_.recovery_notice();
  if (const auto& e = settings_.last_save_error()) v.save_failure_notice = *e;
  v.settings = &settings_.effective();
  v.status = &status;
  v.keyboard_map = &keyboard_map_;
  v.ui_language = interface_locale();
  v.notice_open_failed = notice_open_failed_;
  v.reduce_motion = reduce_motion_;
  v.logo = logo_;
  v.artwork = &artwork_;
  return v;
}

// One word per fact, "key=value", values without spaces; lists are
// comma-separated, "-" when empty.
void AppRuntime::describe_frame(kit::Context& ctx) {
  const auto& eff = settings_.effective();
  const auto& status = handle_->status();
  std::string& out = shown_;
  out.clear();
  auto word = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out.append(key).append("=").append(value);
  };
  auto number = [](auto v) { return std::to_string(v); };
  static constexpr std::string_view kOverlays[] = {"settings", "about", "none"};
  word("overlay", kOverlays[std::size_t(committed_.overlay)]);
  word("section", number(int(committed_.settings_section)));
  word("tab", number(int(committed_.about_tab)));
  word("theme", palette_.is_dark() ? "dark" : "light");
  word("lang", startup::kLocaleNames[interface_locale()]);
  word("scale", sync::fill("{}", eff.ui_scale));
  const auto* density = ctx.memory().get_temp<std::uint8_t>(kit::Id::make(ui::kDensityId));
  static constexpr std::string_view kDensities[] = {"roomy", "medium", "compact"};
  word("density", density && *density <= 2 ? kDensities[*density] : "-");
  word("patch", startup::patch_name(eff.selected_patch));
  word("octave", number(int(eff.computer_base_octave)));
  if (const auto* ready = status.audio.ready()) {
    word("audio", "ready");
    word("buffer", number(ready->buffer_frames));
    word("voices", number(ready->active_voices));
    // What the stream reports of the device, and the latency texts the
    // settings window shows from it (spaces as "_").
    word("device", sync::fill("{}/{}@{}", ready->device_period_frames, ready->device_buffer_frames, ready->sample_rate));
  } else {
    word("audio", status.audio.connecting() ? "connecting" : "error");
    word("buffer", "-");
    word("voices", "0");
    word("device", "-");
  }
  {
    auto spaced = [](std::string text) {
      std::replace(text.begin(), text.end(), ' ', '_');
      return text;
    };
    const ui::UiTexts& t = ui::ui_texts_for(interface_locale());
    const auto footer = ui::settings_window::rail_footer(palette_, t, status.audio, eff.audio_buffer_frames);
    word("footer", spaced(footer.line1 + "|" + footer.line2));
    word("summary", spaced(ui::signal_summary(status.audio, eff.audio_buffer_frames, t)));
    std::string cards;
    for (const auto& preset : ui::kBufferPresets) {
      if (!cards.empty()) cards += ',';
      cards += ui::latency_text(ui::preset_held_frames(status.audio, preset.frames), ui::latency_rate(status.audio));
    }
    word("cards", spaced(cards));
    word("chosen", number(ui::requested_buffer_frames(status.audio, eff.audio_buffer_frames)));
  }
  static constexpr std::string_view kScans[] = {"idle", "requested", "ready", "failed"};
  word("scan", kScans[std::size_t(status.output_scan.kind)]);
  static constexpr std::string_view kBanks[] = {"loading", "ready", "degraded", "invalid"};
  word("bank", kBanks[status.bank.index()]);
  word("sustain", status.sustain ? "1" : "0");
  std::string held, kept;
  for (std::size_t i = 0; i < status.keybed.keys.size(); ++i) {
    const auto& k = status.keybed.keys[i];
    if (k.state == 2) continue;
    std::string& list = k.held ? held : kept;
    if (!list.empty()) list += ',';
    list += number(int(performance::KeybedView::kLowest + i));
  }
  word("held", held.empty() ? "-" : held);
  word("kept", kept.empty() ? "-" : kept);
  const auto& input = ctx.input();
  const float ppp = ctx.pixels_per_point();  // window pixels, as the pointer was moved
  const auto pointer = input.pointer_pos();
  word("pointer", pointer ? sync::fill("{},{}", int(std::lround(pointer->x * ppp)), int(std::lround(pointer->y * ppp)))
                          : "-");
  word("button", input.primary_down() ? "down" : "up");
  word("resizing", input.viewport().resizing ? "yes" : "no");
  word("clicks", number(clicks_seen_));
  word("keys", number(keys_seen_));
  word("focused", input.viewport().focused ? "yes" : "no");
  const auto& vp = input.viewport();
  word("window", vp.fullscreen ? "fullscreen" : vp.maximized ? "maximized" : "framed");
  word("tooltip", ctx.tooltip_shown() ? "yes" : "no");
}

void AppRuntime::update(kit::Context& ctx) {
  refresh_theme(ctx, false);
  // Logical pass: a copy of the status if the lock is free, the keyboard,
  // the working UI state.
  handle_->poll_status();
  if (describe_frames_) {
    // Counted before the layout, which consumes the keys it takes.
    const auto& input = ctx.input();
    if (input.primary_released()) ++clicks_seen_;
    // Releases count too: a step that lets keys go waits for the frame that took it.
    for (const auto& e : input.events()) keys_seen_ += e.kind == kit::Event::Kind::Key;
  }
  pending_commands_.clear();
  pending_shortcuts_.clear();
  // A reader says where the user is as soon as the window has the focus:
  // with no control focused in the main window, the keybed (where the
  // keys play) holds it, as playing works the same there.
  if (ctx.accessibility_active() && ctx.input().viewport().focused)
    ctx.set_default_focus(kit::Id::make(ui::keybed::kFocusId));
  collect_keyboard(ctx);
  // The keys go to the actor as soon as they are read: the frame's layout
  // (and whatever else it takes) never holds back a note. They were the
  // first sends of the dispatch anyway, and never carry the sustain latch.
  for (auto& c : pending_commands_) send(std::move(c));
  draft_ = committed_;

  if (!draft_) sync::fatal("logical UI pass must have a working UiDraft");
  kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("corvina-root"), ctx.screen_rect(), ctx.screen_rect());
  ui::WorkspaceOutput output = ui::workspace::show(root, palette_, frame_view(), *draft_);
  // Before the actions: what they change is drawn from the next frame on.
  if (describe_frames_) describe_frame(ctx);

  // Final pass: commit, then dispatch in order.
  if (!draft_) sync::fatal("final UI pass must commit a working UiDraft");
  // What this frame's actions change shows only from the next frame on, and
  // the loop sleeps unless asked: ask for that frame now.
  if (*draft_ != committed_ || !output.actions.empty() || !pending_shortcuts_.empty() || !output.commands.empty())
    ctx.request_repaint();
  committed_ = *draft_;
  draft_.reset();
  ActionContext cx{settings_, committed_, keyboard_map_, notice_open_failed_, *this};
  bool theme = false;
  for (const auto& a : pending_shortcuts_) theme |= apply_settings_action(a, cx).theme_affecting;
  for (auto& c : output.commands) send_with_latch_rule(std::move(c), *this, committed_);
  for (const auto& a : output.actions) theme |= apply_settings_action(a, cx).theme_affecting;
  if (theme) refresh_theme(ctx, false);
  // A new language gets its glyphs before a frame writes in it.
  if (const std::size_t locale = interface_locale(); locale != fallback_locale_) {
    set_fallback_language(ctx, locale);
    fallback_locale_ = locale;
  }
  // Under a screen reader the note keys of the focused keybed play without
  // waiting for it (no other key does: its commands are keys too).
  if (ctx.accessibility_active() && ctx.focused() == kit::Id::make(ui::keybed::kFocusId) &&
      committed_.overlay == ui::OverlayKind::None && !ctx.wants_keyboard_input())
    ctx.set_played_keys(ui::computer_keyboard::note_scancodes(settings_.effective().computer_base_octave));
}

// The settings store writes the file as it takes the document: one write
// per changed save, and its failure is the session's save error.
void AppRuntime::save() { settings_.save(storage_); }

void AppRuntime::request(const DeviceRequest& r) { handle_->request(r); }

void AppRuntime::set_master_gain(MasterGain gain) { handle_->controls().set_master_gain(gain); }

bool AppRuntime::send(PerformanceCommand command) { return handle_->send(std::move(command)); }

std::expected<void, std::string> AppRuntime::open_file(const std::string& path) { return open_with_xdg_open(path); }

}  // namespace corvina::app
