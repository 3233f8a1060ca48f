// The Diagnostics page's strings and health, and the About page: its
// layout figures, the NOTICE button and callout, tabs and closing.
#include <gtest/gtest.h>

#include <map>

#include "input/keyboard_map.hpp"
#include "app/runtime_theme.hpp"
#include "theme/theme.hpp"
#include "ui/color.hpp"
#include "ui/about/about_modal.hpp"
#include "ui/settings/diagnostics_page.hpp"
#include "ui/workspace.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;

namespace {

// Checks the diagnostics page's rows and health tiles by calling its functions directly, then
// drives the About dialog through headless frames of the whole workspace. DiagView owns the
// settings and status its view points at, so a test changes a figure and asks for the rows again.
// WindowRig rebuilds its view from its own fields in each frame, gathers the returned actions and
// lets the UI write to the draft. The dialog tests must open the page first, then find widgets in
// the last frame's accessibility records and measure what it painted.
struct DiagView {
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  ui::WorkspaceView view;
  DiagView() {
    view.settings = &settings;
    view.status = &status;
  }
  std::vector<ui::diagnostics_page::Row> rows() { return ui::diagnostics_page::rows(view, ui::ui_texts_for(1)); }
  std::string value(std::string_view label, std::size_t nth = 0) {
    for (const auto& r : rows())
      if (r.label == label && nth-- == 0) return r.value;
    return "<none>";
  }
};

}  // namespace

TEST(DiagnosticsRows, StringsOfEveryRow) {
  DiagView d;
  auto& f = d.status.figures;
  // The counters all get different numbers, so a figure read from the wrong field shows up in the
  // text.
  f.output_scans_started = 4;
  f.output_scan_running = true;
  f.output_scan_stale = true;
  f.ui_events_dropped = 1;
  f.midi_packets_dropped = 2;
  f.midi_overflow_recoveries = 3;
  f.engine_commands_dropped = 5;
  f.engine_push_failures = 6;
  f.engine_resyncs_delivered = 7;
  f.engine_resyncs = 8;
  f.engine_queue_length = 9;
  f.audio_opens_succeeded = 10;
  f.blocks_rendered = 11;
  f.overrun_blocks = 12;
  f.skipped_note_ons = 13;
  f.stream_worker_packets = 14;
  f.stream_dropped_starts = 15;
  f.stream_dropped_cancels = 16;
  f.stream_decode_errors = 17;
  f.stream_callback_decodes = 18;
  d.status.bank = app::BankReady{};
  EXPECT_EQ(d.value("velmora piano"), "Connected");
  EXPECT_EQ(d.value("Output device"), "4 · in progress · pending");
  EXPECT_EQ(d.value("MIDI input"), "Disconnected");
  EXPECT_EQ(d.value("Dropped / backpressure"), "UI 1 · MIDI 2 (recovered 3) · Engine 5/6");
  // This row mixes sources: 7/8 is resyncs delivered over resyncs, "pending" is the engine queue
  // length, and the stream number is the count of successful audio opens.
  EXPECT_EQ(d.value("Recoveries"), "7/8 · pending 9 · Stream #10");
  EXPECT_EQ(d.value("Audio renderer"), "11 blocks · 12 overruns · 13 skipped note-ons");
  EXPECT_EQ(d.value("Piano streaming"),
            "14 packets · 15/16 start/cancel drops · 17 decode errors · 18 callback decodes");
  // From here the same status object moves through other bank states. Percentage and step print in
  // the reverse of the order in which they are given.
  d.status.bank = app::BankLoading{"Reading samples", 40};
  EXPECT_EQ(d.value("velmora piano"), "40% · Reading samples");
  d.status.bank = app::BankDegraded{"no bank", {}};
  EXPECT_EQ(d.value("velmora piano"), "Fallback piano active · no bank");
  d.status.bank = app::BankInvalid{"/x", "bad manifest"};
  EXPECT_EQ(d.value("velmora piano"), "Piano samples need attention · bad manifest");
  d.status.midi = app::MidiLifecycleStatus::connected("Keystation 49:Keystation 49 MIDI 1 20:0");
  EXPECT_EQ(d.value("MIDI input"), "Connected · Keystation 49:Keystation 49 MIDI 1 20:0") << "not shortened";
  d.status.midi = app::MidiLifecycleStatus::interrupted("Synth", "MIDI device disconnected: Synth; reconnecting");
  EXPECT_EQ(d.value("MIDI input"),
            "MIDI keyboard connection interrupted · Synth · MIDI device disconnected: Synth; reconnecting");
  d.status.midi = app::MidiLifecycleStatus::idle("could not enumerate MIDI devices: No such file or directory");
  EXPECT_EQ(d.value("MIDI input"), "Disconnected · could not enumerate MIDI devices: No such file or directory")
      << "why MIDI is unavailable is a diagnostic detail";
  d.status.midi = app::MidiLifecycleStatus::connecting("midi:keys", "selected MIDI device is unavailable: midi:keys");
  EXPECT_EQ(d.value("MIDI input"), "Connecting… · midi:keys · selected MIDI device is unavailable: midi:keys");
}

TEST(DiagnosticsRows, AudioOutputTailAndOptionalRows) {
  struct Case {
    bool opening;
    std::uint64_t retry;
    const char* value;
  } cases[] = {
      {true, 250, "output opens 3 · reconnect failures 2 · in progress"},
      {false, 250, "output opens 3 · reconnect failures 2 · retry in 250 ms"},
      {false, 0, "output opens 3 · reconnect failures 2"},
  };
  // An attempt in progress wins over a planned retry: the first case sets both and shows only "in
  // progress". A retry time of 0 adds no tail at all.
  for (const auto& c : cases) {
    DiagView d;
    d.status.figures.audio_opens_started = 3;
    d.status.figures.audio_open_failures = 2;
    d.status.figures.audio_opening = c.opening;
    d.status.figures.audio_retry_in_ms = c.retry;
    EXPECT_EQ(d.value("Audio output"), c.value);
  }
  DiagView d;
  EXPECT_EQ(d.rows().size(), 8u);
  EXPECT_EQ(d.rows().back().label, "Piano streaming") << "the last row, so no rule under it";
  app::AudioState::Ready r;
  r.sample_rate = 48000;
  r.device_period_frames = 512;
  r.device_buffer_frames = 2048;
  d.status.audio = {r};
  d.status.figures.device_underruns = 3;
  // A ready output adds a ninth row, and its note is the first one labelled "Audio output". That
  // repeated label is why value() takes an index.
  EXPECT_EQ(d.value("Audio output", 0), "device buffer 2048 frames in periods of 512 (~42.7 ms) · 3 underruns");
  EXPECT_EQ(d.rows().size(), 9u);
  d.view.save_failure_notice = "settings storage write failed: full";
  EXPECT_EQ(d.rows().back().label, "Settings recovery");
  d.view.cjk_font_path = "/usr/share/fonts/wqy.ttc";
  d.view.recovery_notice = "recovered";
  // Three more rows follow the nine: font path, recovery notice, save failure. The order is fixed
  // by the page and not by when a field was set, since the save failure was set first and still
  // comes last.
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[9].value, "/usr/share/fonts/wqy.ttc");
  EXPECT_EQ(rows[10].value, "recovered");
  EXPECT_EQ(rows[11].value, "settings storage write failed: full");
}

// The running output's note: what the device holds and its latency, the
// underruns, the stream's warning; worded in the page's language.
TEST(DiagnosticsRows, OutputNoteTellsWhatTheDeviceHoldsAndItsLatency) {
  // The latency covers the whole buffer, not one period: 2048 / 48000 s is 42.7 ms, and 1024 /
  // 44100 s is 23.2 ms. If the rate is zero, or period and buffer are, the device part is left out
  // whole and only the underruns remain. The German text keeps the decimal point.
  struct Case {
    std::uint32_t rate, period, buffer;
    std::uint64_t underruns;
    std::optional<std::string> detail;
    std::size_t locale;
    const char* note;
  } cases[] = {
      {48000, 512, 2048, 0, std::nullopt, 1, "device buffer 2048 frames in periods of 512 (~42.7 ms) · 0 underruns"},
      {44100, 256, 1024, 3, std::nullopt, 1, "device buffer 1024 frames in periods of 256 (~23.2 ms) · 3 underruns"},
      {48000, 512, 1024, 1, std::string("realtime audio scheduling unavailable: no bus"), 1,
       "device buffer 1024 frames in periods of 512 (~21.3 ms) · 1 underruns · realtime audio scheduling "
       "unavailable: no bus"},
      // A layer that cannot tell what the device holds.
      {48000, 0, 0, 4, std::nullopt, 1, "4 underruns"},
      {0, 512, 2048, 0, std::nullopt, 1, "0 underruns"},
      {48000, 512, 2048, 2, std::nullopt, 6, "Gerätepuffer 2048 Frames in Perioden zu 512 (~42.7 ms) · 2 Unterläufe"},
      {48000, 512, 2048, 2, std::nullopt, 4, "デバイスバッファ 2048 フレーム 周期 512 (~42.7 ms) · 2 回のアンダーラン"},
  };
  for (const Case& c : cases) {
    app::AudioState::Ready r;
    r.sample_rate = c.rate;
    r.device_period_frames = c.period;
    r.device_buffer_frames = c.buffer;
    r.output_detail = c.detail;
    EXPECT_EQ(ui::diagnostics_page::output_note(r, c.underruns, ui::ui_texts_for(c.locale)), c.note);
  }
}

TEST(DiagnosticsHealth, TilesFlagsAndWidths) {
  app::PerformanceFigures f;
  auto h = ui::diagnostics_page::health(f);
  EXPECT_TRUE(h.renderer && h.streaming && h.stream) << "all zero before the first report";
  // Skipped note-ons alone lower the renderer flag, although the tile's detail line counts
  // overruns and still reads 0.
  f.skipped_note_ons = 2;
  h = ui::diagnostics_page::health(f);
  EXPECT_FALSE(h.renderer);
  EXPECT_EQ(ui::diagnostics_page::tile_texts(f, ui::ui_texts_for(1)).details[0], "0 overruns");
  // Figures go back to zero before the next cause is tried, so a fallen flag can be put down to a
  // single counter.
  f = {};
  f.stream_underrun_frames = 1;
  EXPECT_FALSE(ui::diagnostics_page::health(f).streaming);
  f = {};
  f.device_underruns = 1;
  EXPECT_FALSE(ui::diagnostics_page::health(f).stream) << "the device ran out of frames";
  EXPECT_TRUE(ui::diagnostics_page::health(f).renderer);
  f = {};
  f.midi_packets_dropped = 1;
  EXPECT_FALSE(ui::diagnostics_page::health(f).stream);
  f.audio_opens_succeeded = 3;
  f.engine_resyncs_delivered = 1;
  f.engine_resyncs = 2;
  const auto tt = ui::diagnostics_page::tile_texts(f, ui::ui_texts_for(1));
  EXPECT_EQ(tt.values[2], "#3");
  EXPECT_EQ(tt.details[2], "1/2 Recoveries");
  // Below 380, or for NaN, there is no tile width. The two wanted widths fit three tiles with 16
  // points between them in total, rounded down: (616 - 16) / 3 = 200, and (380 - 16) / 3 = 121.33
  // gives 121.
  EXPECT_EQ(ui::diagnostics_page::tile_width(379), std::nullopt);
  EXPECT_EQ(ui::diagnostics_page::tile_width(NAN), std::nullopt);
  EXPECT_EQ(ui::diagnostics_page::tile_width(380), 121.0f);
  EXPECT_EQ(ui::diagnostics_page::tile_width(616), 200.0f);
  // From 360 up, label and value stand side by side with 12 points between them: 112 + 236 = 348
  // and 168 + 420 = 588. Below that they are stacked and both take the full width, but not less
  // than 160, as the 100-point case shows.
  struct Row {
    float w;
    bool stacked;
    float label, value;
  } rows[] = {{359, true, 359, 359}, {360, false, 112, 236}, {600, false, 168, 420}, {100, true, 160, 160}};
  for (const auto& r : rows) {
    const auto l = ui::diagnostics_row::layout(r.w);
    EXPECT_EQ(l.stacked, r.stacked) << r.w;
    EXPECT_FLOAT_EQ(l.label, r.label) << r.w;
    EXPECT_FLOAT_EQ(l.value, r.value) << r.w;
  }
}

TEST(AboutLayout, GridIconsFooterAndTextures) {
  // Two columns start at 420 and share what an 8-point gap leaves: (420 - 8) / 2 = 206. A single
  // column takes the full width, with 160 as the least; NaN ends there too.
  struct Case {
    float w;
    int columns;
    float tile;
  } cases[] = {{419, 1, 419}, {420, 2, 206}, {100, 1, 160}, {NAN, 1, 160}};
  for (const auto& c : cases) {
    const auto g = ui::overview::capability_grid(c.w);
    EXPECT_EQ(g.columns, c.columns) << c.w;
    EXPECT_FLOAT_EQ(g.tile_width, c.tile) << c.w;
  }
  const ui::Rgba tile = ui::Rgba::from_rgb(99, 102, 241);
  EXPECT_EQ(ui::overview::tile_icon_color(tile, false), tile);
  // The wanted colour lies a quarter of the way to white: 99 + 0.25 * 156 = 138, 102 + 0.25 * 153
  // = 140 and 241 + 0.25 * 14 = 245, rounded.
  EXPECT_EQ(ui::overview::tile_icon_color(tile, true), ui::Rgba::from_rgb(138, 140, 245));
  EXPECT_EQ(ui::overview::footer_line(ui::ui_texts_for(1)),
            std::string(ui::ui_texts_for(1).footer_lead) + " · " + std::string(ui::ui_texts_for(1).sample_set_credit));
  ui::AboutArtwork art;
  art.own = kit::TextureId{1};
  // One key is a prefix of the other, so a lookup by prefix would mix them up. Only an exact
  // match, case and blanks included, finds a related texture; anything else falls back to the
  // app's own.
  art.related = {{"app-1", kit::TextureId{2}}, {"app-12", kit::TextureId{3}}};
  EXPECT_EQ(art.texture_for("app-1"), kit::TextureId{2});
  EXPECT_EQ(art.texture_for("app-12"), kit::TextureId{3});
  for (std::string_view other : {"app-", "app-1 ", "app-123", "", "APP-1"})
    EXPECT_EQ(art.texture_for(other), kit::TextureId{1}) << other;
  EXPECT_TRUE(ui::kWebsiteUrl.starts_with("https://"));
  EXPECT_TRUE(ui::kPrivacyUrl.starts_with("https://"));
}

namespace {

// The whole workspace, so the About button of the title bar opens the page.
struct WindowRig {
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  // Lives across frames: the open overlay and the chosen tab are kept here, and tests both read
  // and set them.
  ui::UiDraft draft;
  std::optional<std::string> notice;
  bool failed = false;
  // Grows over all frames until a test clears it.
  std::vector<ui::UiAction> actions;
  // The artwork's texture id differs from the logo's 6, so painted images can be told apart by id.
  ui::AboutArtwork art{kit::TextureId{5}, {}};
  ui::Palette palette = ui::Palette::dark();
  ui_testing::Frames frames;
  // The callback captures this, so a rig has to stay where it was built. It also makes a new view
  // each frame, which is how a change to notice or failed reaches the next run.
  explicit WindowRig(kit::Vec2 size = {1280, 620})
      : frames(size, [this](kit::Ui& root) {
          ui::WorkspaceView v;
          v.settings = &settings;
          v.status = &status;
          v.keyboard_map = &map;
          v.notice_path = notice;
          v.notice_open_failed = failed;
          v.reduce_motion = true;
          v.logo = kit::TextureId{6};
          v.artwork = &art;
          auto out = ui::workspace::show(root, palette, v, draft);
          actions.insert(actions.end(), out.actions.begin(), out.actions.end());
        }) {}
  // Returns the first record with that label, or null. The pointer goes into frames.last, which
  // the next run replaces, so take what is needed from it before running another frame.
  const kit::AccessNode* node(std::string_view label) const {
    for (const auto& n : frames.last.accessibility)
      if (n.label == label) return &n;
    return nullptr;
  }
  // A first frame is needed before there is any record of the About button to click. The three
  // frames afterwards let the dialog settle before its rectangles are read. A failed ASSERT here
  // leaves only this helper, so the calling test carries on and needs checks of its own.
  void open_about() {
    frames.run();
    const auto* about = node("About");
    ASSERT_NE(about, nullptr);
    frames.click(about->rect.center());
    for (int i = 0; i < 3; ++i) frames.run();
  }
};

}  // namespace

// The title-bar logo and the About artwork are cut to their corner radii;
// the About links wrap onto a second line in a narrow dialog.
TEST(AboutPage, RoundedArtworkAndAWrappingLinkRow) {
  struct Case {
    kit::Vec2 window;
    bool wraps;
  } cases[] = {{{1280, 620}, false}, {{340, 620}, true}};
  for (const auto& c : cases) {
    WindowRig w(c.window);
    w.open_about();
    // Keyed by texture id; if a texture is painted more than once, the last shape stays. The
    // contains check must come before the lookups, because operator[] would insert an empty shape
    // for a missing id.
    std::map<std::uint64_t, kit::ImageShape> images;
    for (const auto& l : w.frames.last.layers)
      for (const auto& s : l.shapes)
        if (const auto* i = std::get_if<kit::ImageShape>(&s.shape)) images[i->texture.value] = *i;
    ASSERT_TRUE(images.contains(6) && images.contains(5));
    EXPECT_EQ(images[6].rect.size(), (kit::Vec2{19, 19}));
    EXPECT_EQ(images[6].radius, kit::CornerRadius::same(5));
    EXPECT_EQ(images[5].rect.size(), (kit::Vec2{56, 56}));
    EXPECT_EQ(images[5].radius, kit::CornerRadius::same(13));
    const auto& t = ui::ui_texts_for(1);
    const auto* site = w.node(t.website_link);
    const auto* privacy = w.node(t.privacy_link);
    ASSERT_TRUE(site && privacy) << c.window.x;
    if (c.wraps) {
      EXPECT_GE(privacy->rect.min.y, site->rect.max.y + 7.0f) << "the second link starts a line 7 below";
      EXPECT_FLOAT_EQ(privacy->rect.min.x, site->rect.min.x);
    } else {
      EXPECT_FLOAT_EQ(privacy->rect.min.y, site->rect.min.y);
      EXPECT_FLOAT_EQ(privacy->rect.min.x, site->rect.max.x + 7.0f);
    }
  }
}

// The other-apps strip's hover highlight follows the theme's reduce-motion
// setting: instant with it, animated without it.
TEST(AboutPage, TheOtherAppsStripFollowsTheThemesReducedMotion) {
  for (const bool reduced : {true, false}) {
    WindowRig w;
    // The rig's view has reduce_motion set in both passes, so the theme installed here is the only
    // thing that differs between them.
    kit::install_theme(app::theme_from_palette(w.palette, reduced), w.frames.ctx);
    w.open_about();
    // Finds the strip by its look: 56 high, no fill, a stroke 1 wide. The stroke colour is left
    // out of the match because hovering changes it. The shape is returned as a copy and so
    // outlives the next frame.
    auto strip_stroke = [&]() -> std::optional<kit::RectShape> {
      for (const auto& l : w.frames.last.layers)
        for (const auto& s : l.shapes)
          if (const auto* r = std::get_if<kit::RectShape>(&s.shape);
              r && r->rect.height() == 56.0f && r->fill.a == 0 && r->stroke.width == 1.0f)
            return *r;
      return std::nullopt;
    };
    const auto rest = strip_stroke();
    ASSERT_TRUE(rest);
    // Exactly one frame, 0.05 s of test time, follows the pointer's move. An instant highlight is
    // complete by then and an animated one is not; more frames would blur the difference.
    w.frames.run({kit::Event::pointer_moved(rest->rect.center())});
    const auto hovered = strip_stroke();
    ASSERT_TRUE(hovered);
    // The colour at the end of the highlight: border blended with accent at 0.3.
    const ui::Rgba full = ui::blend_color(w.palette.border, w.palette.accent, 0.3f);
    if (reduced) {
      EXPECT_EQ(hovered->stroke.color, full) << "reduced motion: the highlight is there at once";
    } else {
      EXPECT_NE(hovered->stroke.color, full) << "the highlight fades in";
    }
  }
}

TEST(AboutPage, OpensFromTheTitleBarAndClosesByEscapeButtonOrScrim) {
  // 0 closes by Escape, 1 by the dialog's Close button, 2 by a click beside the dialog. Each way
  // gets a fresh rig, so nothing carries over.
  for (int how = 0; how < 3; ++how) {
    WindowRig w;
    w.open_about();
    ASSERT_EQ(w.draft.overlay, ui::OverlayKind::About) << "the opening click does not close it";
    if (how == 0) {
      w.frames.run({kit::Event::key_press(kit::Key::Escape)});
    } else if (how == 1) {
      const kit::AccessNode* close = nullptr;
      // The height limit leaves out a control with the same label in the top 44 points of the
      // window, where a click would not be a test of the dialog.
      for (const auto& n : w.frames.last.accessibility)
        if (n.label == "Close" && n.rect.min.y > 44) close = &n;
      ASSERT_NE(close, nullptr);
      w.frames.click(close->rect.center());
    } else {
      // Near the lower left corner of the 1280 by 620 window, away from the centred card.
      w.frames.click({20, 600});
    }
    EXPECT_EQ(w.draft.overlay, ui::OverlayKind::None) << how;
    // The input that closes the dialog must not also reach the workspace as a Panic action.
    for (const auto& a : w.actions) EXPECT_FALSE(std::holds_alternative<ui::action::Panic>(a)) << how;
    // The title bar answers again at once.
    w.frames.run();
    const auto* settings = w.node("Settings");
    ASSERT_NE(settings, nullptr);
    w.frames.click(settings->rect.center());
    EXPECT_EQ(w.draft.overlay, ui::OverlayKind::Settings) << how;
  }
}

TEST(AboutPage, NoticeButtonCalloutAndTheOtherAppsTab) {
  WindowRig w;
  w.open_about();
  EXPECT_EQ(w.node("Open bundled NOTICE"), nullptr) << "no NOTICE path, no button";
  w.notice = "/bank/NOTICE";
  w.failed = true;
  for (int i = 0; i < 4; ++i) w.frames.run();  // the card centres on its new height
  const auto* button = w.node("Open bundled NOTICE");
  ASSERT_NE(button, nullptr);
  // Drops what earlier frames produced, so that the count below covers just the three frames of
  // the click.
  w.actions.clear();
  w.frames.click(button->rect.center());
  ASSERT_EQ(w.actions.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ui::action::OpenNotice>(w.actions[0]));
  EXPECT_EQ(std::get<ui::action::OpenNotice>(w.actions[0]).path, "/bank/NOTICE");
  w.frames.run();
  EXPECT_EQ(w.actions.size(), 1u) << "in that frame only";
  // The other-apps tab stays chosen across closing and reopening.
  const kit::AccessNode* tab = nullptr;
  for (const auto& n : w.frames.last.accessibility)
    if (n.label == std::string(ui::ui_texts_for(1).about_tab_apps)) tab = &n;
  ASSERT_NE(tab, nullptr);
  w.frames.click(tab->rect.center());
  // The choice is held in the draft, which closing the overlay leaves alone; that is why it is
  // still 1 after reopening.
  EXPECT_EQ(w.draft.about_tab, 1);
  w.frames.run({kit::Event::key_press(kit::Key::Escape)});
  EXPECT_EQ(w.draft.overlay, ui::OverlayKind::None);
  w.open_about();
  EXPECT_EQ(w.draft.about_tab, 1);
}

namespace {

// What the About body painted this frame: its view (the clip most of the
// dialog's texts are drawn in: the body's scroll area) and every rectangle,
// text and line laid out inside it.
struct AboutBody {
  // Stays at this empty value if no foreground text was painted.
  kit::Rect view = kit::Rect::nothing();
  std::vector<kit::Rect> items;  // the scroll bar's track and handle aside
  std::vector<kit::Rect> bar;
  // Top of the tab's label as painted, or empty if that text was not drawn.
  std::optional<float> tab_label_y;
};

// Works from painted shapes alone, in two passes. The first lets each foreground text vote for its
// clip rectangle and takes the commonest as the view. The second collects the bounds of the shapes
// clipped within that view and sorts them into bar and content.
AboutBody about_body(const kit::FrameOutput& out, std::string_view tab_label) {
  AboutBody b;
  std::vector<std::pair<kit::Rect, int>> clips;
  for (const auto& l : out.layers) {
    // Without this the texts of the workspace behind the dialog would vote as well and could win.
    if (l.layer.order != kit::Order::Foreground) continue;
    for (const auto& s : l.shapes) {
      const auto* t = std::get_if<kit::TextShape>(&s.shape);
      if (!t) continue;
      if (t->galley->text == tab_label) b.tab_label_y = t->pos.y;
      auto it = std::find_if(clips.begin(), clips.end(), [&](const auto& c) { return c.first == s.clip; });
      if (it == clips.end()) clips.push_back({s.clip, 1});
      else ++it->second;
    }
  }
  // With no clips max_element would return end(), which must not be dereferenced.
  if (clips.empty()) return b;
  b.view = std::max_element(clips.begin(), clips.end(), [](const auto& a, const auto& c) {
             return a.second < c.second;
           })->first;
  // Tests the clip and not the shape, so content scrolled out of sight still counts. Half a point
  // of slack absorbs rounding.
  const auto inside = [&](kit::Rect clip) {
    return clip.min.x >= b.view.min.x - 0.5f && clip.max.x <= b.view.max.x + 0.5f &&
           clip.min.y >= b.view.min.y - 0.5f && clip.max.y <= b.view.max.y + 0.5f;
  };
  for (const auto& l : out.layers)
    for (const auto& s : l.shapes) {
      if (!inside(s.clip)) continue;
      std::optional<kit::Rect> r;
      if (const auto* rs = std::get_if<kit::RectShape>(&s.shape)) r = rs->rect;
      if (const auto* t = std::get_if<kit::TextShape>(&s.shape)) r = kit::Rect::from_min_size(t->pos, t->galley->size);
      if (const auto* p = std::get_if<kit::PathShape>(&s.shape); p && !p->points.empty()) {
        // A path has no rectangle of its own. Its bounds start at the first point and grow by
        // zero-size rectangles; starting from a default rectangle could pull in a place the path
        // never touches.
        r = kit::Rect::from_min_size(p->points.front(), {});
        for (const auto& q : p->points) r = r->union_with(kit::Rect::from_min_size(q, {}));
      }
      if (!r) continue;
      // Narrow and starting in the view's last 7.5 points: that is the bar's 7 points plus half a
      // point of slack. Both conditions are needed, since small content elsewhere is narrow too.
      const bool bar = r->width() <= 7.5f && r->min.x >= b.view.max.x - 7.5f;
      (bar ? b.bar : b.items).push_back(*r);
    }
  return b;
}

}  // namespace

// At 100 % and at 150 % (the same window in fewer points) on both tabs:
// where the body scrolls, its content keeps clear of the scroll bar's band
// at the right edge; where it does not, nothing is held back.
TEST(AboutPage, ContentStaysClearOfTheScrollBarAtEveryScale) {
  const auto& t = ui::ui_texts_for(1);
  // The smaller window is the larger one divided by 1.5: 1280 / 1.5 is about 853 and 620 / 1.5
  // about 413. Only the overview in the larger window fits without scrolling.
  struct Case {
    const char* name;
    kit::Vec2 window;
    std::uint8_t tab;
    bool scrolls;
  } cases[] = {
      {"100 %, overview", {1280, 620}, 0, false},
      {"100 %, more apps", {1280, 620}, 1, true},
      {"150 %, overview", {853, 413}, 0, true},
      {"150 %, more apps", {853, 413}, 1, true},
  };
  for (const auto& c : cases) {
    WindowRig w(c.window);
    (void)app::install_app_fonts(w.frames.ctx, std::nullopt);
    // Fonts and theme go in before the first frame, because text sizes decide whether the body has
    // to scroll.
    app::apply_app_theme(w.frames.ctx, startup::ThemeChoice::Dark, true, 1.0f);
    w.draft.about_tab = c.tab;
    w.open_about();
    for (int i = 0; i < 3; ++i) w.frames.run();
    const AboutBody b = about_body(w.frames.last, c.tab == 1 ? t.about_tab_apps : t.about_tab_overview);
    ASSERT_TRUE(b.tab_label_y) << c.name;
    ASSERT_EQ(!b.bar.empty(), c.scrolls) << c.name;
    ASSERT_FALSE(b.items.empty()) << c.name;
    float right = 0.0f;
    for (const kit::Rect& r : b.items) right = std::max(right, r.max.x);
    // The app's floating bar keeps 7 points for itself while shown.
    const float room = b.view.max.x - (c.scrolls ? 7.0f : 0.0f);
    // The pair bounds the content from both sides. The upper limit catches content under the bar;
    // the lower one catches a body that gives up width for a bar that is not there.
    EXPECT_LE(right, room + 0.5f) << c.name << ": content under the scroll bar";
    EXPECT_GT(right, room - 12.0f) << c.name << ": the content uses its width";
  }
}

// The two tabs scroll apart: the overview scrolled down leaves the other
// apps at their top, tab strip in view, and is found where it was left.
TEST(AboutPage, EachTabKeepsItsOwnScrollPosition) {
  const auto& t = ui::ui_texts_for(1);
  WindowRig w({853, 413});
  (void)app::install_app_fonts(w.frames.ctx, std::nullopt);
  app::apply_app_theme(w.frames.ctx, startup::ThemeChoice::Dark, true, 1.0f);
  w.open_about();
  // The tab strip scrolls with the body, so the height of its label stands in for the scroll
  // position.
  auto label_y = [&](std::string_view label) { return about_body(w.frames.last, label).tab_label_y; };
  const auto top = label_y(t.about_tab_overview);
  ASSERT_TRUE(top);
  const kit::Rect view = about_body(w.frames.last, t.about_tab_overview).view;
  // Not so far that the tab strip leaves the view.
  w.frames.run({kit::Event::pointer_moved(view.center()), kit::Event::scroll({0, -30})});
  w.frames.run();
  const auto scrolled = label_y(t.about_tab_overview);
  ASSERT_TRUE(scrolled);
  // Makes sure the two positions are clearly apart; otherwise the comparisons below would pass
  // even if nothing had scrolled.
  ASSERT_LT(*scrolled, *top - 20.0f) << "the overview scrolled";
  w.draft.about_tab = 1;
  for (int i = 0; i < 3; ++i) w.frames.run();
  const auto apps = label_y(t.about_tab_apps);
  ASSERT_TRUE(apps);
  // With one scroll position shared by both tabs the label would be found at the scrolled height
  // instead.
  EXPECT_FLOAT_EQ(*apps, *top) << "the other apps open at their top";
  w.draft.about_tab = 0;
  for (int i = 0; i < 3; ++i) w.frames.run();
  const auto back = label_y(t.about_tab_overview);
  ASSERT_TRUE(back);
  EXPECT_FLOAT_EQ(*back, *scrolled) << "the overview is where it was left";
}
