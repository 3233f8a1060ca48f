/*
 * Paints three pages of sample widgets and icons into a toolkit context, with rows and headings
 * placed at fixed coordinates. setup() comes first, since the painters read the installed theme
 * and draw headings in a named font family. Each page painter opens a central panel and runs a few
 * section helpers, which make child areas from constant rectangles, so moving or growing one
 * section does not push the next one down. Samples that must keep state between frames hold it in
 * the context's temporary memory under literal ids; the others are rebuilt from locals on each
 * call.
 */
#include "gallery/kit_gallery.hpp"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "card/test_card.hpp"
#include "components/button/button.hpp"
#include "components/chip/chip.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/keycap/keycap.hpp"
#include "components/knob/knob.hpp"
#include "components/modal/widget.hpp"
#include "components/search_field/widget.hpp"
#include "components/segmented_control/widget.hpp"
#include "components/select/select.hpp"
#include "components/stat_tile/stat_tile.hpp"
#include "components/tabs/widget.hpp"
#include "components/toggle/toggle.hpp"
#include "fonts/kit_fonts.hpp"
#include "primitives/numeric.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::gallery {

namespace {

using I = IconKind;
// icons() lays these 36 kinds out nine to a row, and product_icons() hands out the same array.
// Four rows of 72 units starting at y 692 end at 980, exactly the page height, so a 37th kind
// would start a row below the page.
constexpr IconKind kProductIcons[] = {
    I::Search,   I::ChevronUp,   I::ChevronDown,   I::ArrowRight,  I::ExternalLink, I::ZoomIn,   I::FileText,
    I::Plus,     I::Minus,       I::Close,         I::Refresh,     I::Palette,      I::Waveform, I::Music,
    I::VolumeMute, I::Speaker,   I::Piano,         I::MidiPort,    I::Check,        I::Info,     I::AlertTriangle,
    I::AlertCircle, I::ShieldCheck, I::Loader,     I::Cpu,         I::Activity,     I::Gauge,    I::Settings,
    I::Globe,    I::Sun,         I::Moon,          I::Monitor,     I::Keyboard,     I::Zap,      I::Sparkles,
    I::Heart,
};

// Indexed by the number that is also cast to ButtonVariant, so the order must follow that enum.
// The loops over it count to a literal 5 and do not pick up an added name by themselves.
const char* const kVariantNames[] = {"Primary", "Secondary", "Ghost", "Soft danger", "Danger"};
// Same pairing with ControlSize: entry s labels the row drawn with ControlSize(s).
const char* const kSizeNames[] = {"Auto", "Small", "Medium", "Large"};

// The position is the text's top left corner, in page coordinates. The emphasis family is looked
// up by name, so it has to be installed in the context before any section is painted.
void heading(Ui& ui, Pos2 at, const char* text) {
  const Theme t = current_theme(ui);
  ui.painter().text(at, Align2::left_top(), text, FontId{13, FontFamily::named(std::string(kEmphasisFamily))}, t.muted_text);
}

// Gives a child area that runs left to right and centres its widgets vertically, so controls of
// different heights share one middle line. The Ui is returned by value and the caller fills it;
// the rectangle is absolute, not relative to earlier content.
Ui row(Ui& parent, Rect r) {
  Ui u = parent.child_ui(r, Layout::left_to_right(Align::Center));
  u.set_item_spacing({8, 8});
  return u;
}

void buttons(Ui& ui) {
  heading(ui, {kLeft, 16}, "Buttons: five variants in four sizes, dot, icons and shortcut");
  for (int s = 0; s < 4; ++s) {
    // Rows start at y 40, 84, 128 and 172 and are 36 high, which leaves 8 units between them.
    const float top = kButtonRowTop + kButtonRowStep * float(s);
    Ui r = row(ui, Rect{{kLeft, top}, {kSize.x - kLeft, top + 36}});
    for (int v = 0; v < 5; ++v) {
      ButtonOptions o;
      o.text = kVariantNames[v];
      // One index picks the name, the variant and the dot's tone together, so the dot colours
      // follow the Tone order and not the meaning of the variant.
      o.variant = ButtonVariant(v);
      o.size = ControlSize(s);
      o.dot = Tone(v);
      o.leading_icon = v % 2 ? I::Piano : I::Refresh;
      // Variants 1 and 3 get a trailing icon, 0 and 2 a shortcut, and 4 neither, so no button has
      // to fit both at its right end.
      if (v == 1 || v == 3) o.trailing_icon = I::ChevronDown;
      if (v == 0 || v == 2) o.shortcut = KeyboardShortcut{.ctrl = true, .key = v == 0 ? Key::S : Key::ArrowUp};
      button::show(r, o);
    }
    ButtonOptions sel;
    sel.text = "Selected";
    sel.variant = ButtonVariant::Secondary;
    sel.size = ControlSize(s);
    sel.selected = true;
    button::show(r, sel);
    ButtonOptions icon_only;
    icon_only.leading_icon = I::Plus;
    icon_only.size = ControlSize(s);
    button::show(r, icon_only);
    ButtonOptions letter;
    letter.text = "A";
    letter.size = ControlSize(s);
    button::show(r, letter);
    // The size name goes last in the row, so its x position depends on the widths of all the
    // buttons before it.
    r.label_with(kSizeNames[s], FontId{11, FontFamily::proportional()}, current_theme(ui).muted_text);
  }
  // A disabled row: no shadows; Primary and Danger labels turn muted.
  const float top = kButtonRowTop + kButtonRowStep * 4;
  // The fifth row starts at 40 + 4 × 44 = 216 and ends at 252, above the icon button heading at
  // 280.
  Ui r = row(ui, Rect{{kLeft, top}, {kSize.x - kLeft, top + 36}});
  r.add_enabled_ui(false, [](Ui& off) {
    // The disabled scope hands over a Ui of its own, so the spacing is set again here to match the
    // rows above.
    off.set_item_spacing({8, 8});
    for (int v = 0; v < 5; ++v) {
      ButtonOptions o;
      o.text = kVariantNames[v];
      o.variant = ButtonVariant(v);
      o.size = ControlSize::Medium;
      button::show(off, o);
    }
  });
  // Added to r and not to the inner Ui, which keeps the caption outside the disabled scope.
  r.label_with("Disabled", FontId{11, FontFamily::proportional()}, current_theme(ui).muted_text);
}

void icon_buttons(Ui& ui) {
  const float top = 280;
  heading(ui, {kLeft, top}, "Icon buttons");
  Ui r = row(ui, Rect{{kLeft, top + 22}, {kSize.x - kLeft, top + 60}});
  const IconButtonSize sizes[] = {IconButtonSize::Auto, IconButtonSize::Small, IconButtonSize::Medium,
                                  IconButtonSize::Toolbar, IconButtonSize::Large};
  // The variant is the outer loop, so the 25 buttons stand in five groups, each running through
  // all the sizes. The selected ghost button after them makes 26 in one row.
  for (int v = 0; v < 5; ++v)
    for (IconButtonSize s : sizes) {
      IconButtonOptions o;
      o.text = "Settings";
      o.icon = v == 2 ? I::Settings : I::Speaker;
      o.variant = ButtonVariant(v);
      o.size = s;
      // Only the toolbar size carries a dot here, with the variant number reused as its tone.
      if (s == IconButtonSize::Toolbar) o.dot = Tone(v);
      icon_button::show(r, o);
    }
  IconButtonOptions sel;
  sel.text = "Selected";
  sel.icon = I::Palette;
  sel.variant = ButtonVariant::Ghost;
  sel.size = IconButtonSize::Toolbar;
  sel.selected = true;
  icon_button::show(r, sel);
}

void chips_and_badges(Ui& ui) {
  const float top = 350;
  heading(ui, {kLeft, top}, "Chips and badges");
  Ui r = row(ui, Rect{{kLeft, top + 22}, {kSize.x - kLeft, top + 58}});
  const Theme t = current_theme(ui);
  // Designated initialisers must follow the declaration order of the option struct's fields. That
  // is why swatch stands before text and remove_label before selected; reordering the struct
  // breaks these calls at compile time.
  chip::show(r, {.text = "Plain"});
  chip::show(r, {.text = "Selected", .selected = true});
  chip::show(r, {.swatch = t.success, .text = "Swatch"});
  chip::show(r, {.text = "Icon", .leading_icon = I::Sparkles});
  chip::show(r, {.text = "Removable", .remove_label = "Remove", .removable = true});
  chip::show(r, {.text = "Selected removable", .remove_label = "Remove", .selected = true, .removable = true});
  chip::show(r, {.text = "Passive", .passive = true, .size = ControlSize::Large});
  const char* const tones[] = {"Neutral", "Info", "Success", "Warning", "Danger"};
  // The names are paired with Tone by position, so both lists must keep the same order.
  for (int i = 0; i < 5; ++i) badge::show(r, {tones[i], Tone(i)});
}

void segmented(Ui& ui) {
  const float top = 420;
  heading(ui, {kLeft, top}, "Segmented control");
  Ui r = row(ui, Rect{{kLeft, top + 22}, {kSize.x - kLeft, top + 58}});
  static const Segment segs[] = {{"Grand", I::Piano, 1}, {"Felt", I::Heart, 1}, {"FM EP", I::Zap, 0}, {"Glass", I::Sparkles, 1}};
  // The selection lives in the context's temporary memory and is passed by reference, so a segment
  // picked in one frame is still picked in the next. A new entry starts at 0, the "Grand" segment.
  std::size_t& selected = ui.ctx().memory().get_temp_mut_or_default<std::size_t>(Id::make("gallery-seg"));
  segmented_control::show({.id_salt = Id::make("gallery-seg"), .size = ControlSize::Medium}, r, selected, segs);
  static const Segment scale[] = {{"90%"}, {"100%"}, {"125%"}, {"150%"}};
  std::size_t& s2 = ui.ctx().memory().get_temp_mut_or_default<std::size_t>(Id::make("gallery-seg-2"));
  // Moves the starting choice from "90%" to "100%" on frame 0 only, so later picks are kept. A
  // context that first shows this page on a later frame starts at "90%".
  if (ui.ctx().frame_number() == 0) s2 = 1;
  segmented_control::show({.width = 260.0f, .id_salt = Id::make("gallery-seg-2"), .size = ControlSize::Small}, r, s2,
                          scale);
}

void keycaps_and_toggles(Ui& ui) {
  const float top = 490;
  heading(ui, {kLeft, top}, "Key caps and toggles");
  Ui r = row(ui, Rect{{kLeft, top + 22}, {kSize.x - kLeft, top + 58}});
  keycap::show({.sequence = {"Z\u2013M", "Q\u2013P"}}, r);
  keycap::show({.single = "Esc"}, r);
  keycap::show({.single = "A"}, r);
  r.add_space(24);
  // The toggles receive pointers, so both references must stay valid while the second entry is
  // fetched and until the toggles have been shown. Only a keeps its state across frames.
  std::uint8_t& a = r.ctx().memory().get_temp_mut_or_default<std::uint8_t>(Id::make("gallery-toggle-a"));
  std::uint8_t& b = r.ctx().memory().get_temp_mut_or_default<std::uint8_t>(Id::make("gallery-toggle-b"));
  // Written on every call, so this sample starts each frame switched on whatever happened in the
  // frame before. The local c below has the same effect without a memory entry.
  b = 1;
  std::uint8_t c = 1;
  toggle::show(r, {&a, "Off", 0});
  toggle::show(r, {&b, "On", 0});
  toggle::show(r, {&c, "Reduce motion", 1});
}

// The knobs are drawn straight through the painter, with hovered, dragged and focused given as
// plain flags. That lets a still picture show these states with no pointer or keyboard input.
void knobs(Ui& ui) {
  const float top = 560;
  heading(ui, {kLeft, top}, "Knobs");
  const Theme t = current_theme(ui);
  struct K {
    const char* label;
    float value, origin;
    bool bipolar, hovered, dragged, focused;
  };
  // Between them the rows cover both ends of the range, the middle, and one two-sided knob; the
  // third is dragged and focused at once.
  const K ks[] = {{"Velocity", 0.0f, 0.5f, false, false, false, false},
                  {"Gain", 0.5f, 0.5f, false, true, false, false},
                  {"Master output level", 1.0f, 0.5f, false, false, true, true},
                  {"Pan", 0.3f, 0.5f, true, false, false, false}};
  const float d = 44;
  // With d = 44 the cell is 66 wide and 80 high, so the 64 minimum does not apply. The knobs start
  // at x 20, 110, 200 and 290 and end at y 662, just above the icon heading at 670.
  const float w = std::max(d + 22, 64.0f), h = d + 15 + 21;
  for (int i = 0; i < 4; ++i) {
    const Rect rect = Rect::from_min_size({kLeft + float(i) * (w + 24), top + 22}, {w, h});
    // The dial takes the 0 to 1 value as it is; only the printed number of a two-sided knob is
    // stretched to -1 to 1. For "Pan", (0.3 - 0.5) × 2 gives about -0.4.
    const double shown = ks[i].bipolar ? (ks[i].value - 0.5) * 2.0 : ks[i].value;
    knob::show(ui.painter(), rect, t, ks[i].label, t.muted_text, 15, d, ks[i].value, ks[i].origin, w - 2, ks[i].bipolar,
               ks[i].hovered, ks[i].dragged, ks[i].focused, numeric::format_value(shown, 2, "", ks[i].bipolar), nullptr);
  }
}

void icons(Ui& ui) {
  const float top = 670;
  heading(ui, {kLeft, top}, "Product icons at 14, 20 and 40 px");
  const Theme t = current_theme(ui);
  constexpr int kColumns = 9;
  constexpr float kCellW = 128, kCellH = 72;
  for (std::size_t i = 0; i < std::size(kProductIcons); ++i) {
    // The remainder gives the column and the quotient the row. Icon 10 falls in column 1 of row 1,
    // at x 20 + 128 = 148 and y 692 + 72 = 764.
    const float x = kLeft + float(i % kColumns) * kCellW, y = top + 22 + float(i / kColumns) * kCellH;
    const IconKind k = kProductIcons[i];
    // The offsets 26, 23 and 13 put all three sizes on one centre line, y + 33: 26 + 7, 23 + 10
    // and 13 + 20. A new size needs an offset of 33 minus half its side.
    paint_icon(k, ui.painter(), Rect::from_min_size({x, y + 26}, {14, 14}), t.text);
    paint_icon(k, ui.painter(), Rect::from_min_size({x + 20, y + 23}, {20, 20}), t.text);
    paint_icon(k, ui.painter(), Rect::from_min_size({x + 46, y + 13}, {40, 40}), t.accent_strong);
    char label[48];
    // A string_view need not end in a null, so it is copied to a string, which lives until the
    // call returns. snprintf cuts a label that would not fit into 48 bytes.
    std::snprintf(label, sizeof label, "%u %s", unsigned(k), std::string(icon_name(k)).c_str());
    ui.painter().text({x, y + 56}, Align2::left_top(), label, FontId{10.5f, FontFamily::proportional()}, t.muted_text);
  }
}

void selects(Ui& ui) {
  heading(ui, {kLeft, 16}, "Select: opened with search, placeholder, sizes, disabled");
  // Index 3 is the disabled option. The picks further down refer to these positions, so inserting
  // an option changes what the other selects show.
  static const std::vector<SelectOption> options = {
      {.label = "English", .icon = I::Globe},
      {.detail = "Deutschland, Österreich, Schweiz", .label = "Deutsch"},
      {.label = "Français"},
      {.label = "Italiano", .enabled = 0},
      {.detail = "Brasil", .label = "Português (Brasil)"},
      {.label = "Русский"},
  };
  Context& ctx = ui.ctx();
  // The search text is kept in memory because the config stores a pointer to it and typed text has
  // to survive to the next frame.
  std::string& query = ctx.memory().get_temp_mut_or_default<std::string>(Id::make("gallery-select-query"));
  std::size_t& chosen = ctx.memory().get_temp_mut_or_default<std::size_t>(Id::make("gallery-select-chosen"));
  // A new entry reads 0, which is taken as unset and turned into 1, "Deutsch". Index 0 therefore
  // does not outlast a frame in this select.
  if (chosen == 0) chosen = 1;
  Ui col = ui.child_ui(Rect{{kLeft, 40}, {kLeft + 300, 400}}, Layout::top_down(Align::Min));
  SelectConfig open{.width = 240.0f, .id_salt = Id::make("gallery-open"), .search_query = &query,
                    .search_placeholder = "Search languages", .size = ControlSize::Medium, .icon = I::Globe};
  // The popup's id is derived from the parent Ui and the config, so col and open must be the very
  // ones passed to select::show below. Another salt or parent would open a popup that this select
  // does not own.
  const Id open_id = select::popup_id(select::select_id(col, open));
  bool& opened = ctx.memory().get_temp_mut_or_default<bool>(Id::make("gallery-select-opened"));
  // The popup is requested once per context and the flag remembers it. Without the flag, a popup
  // closed by the user would be opened again on the next frame.
  if (!opened) {
    ctx.open_popup(open_id);
    opened = true;
  }
  select::show(open, col, chosen, options);

  Ui r = row(ui, Rect{{kLeft + 420, 40}, {kSize.x - kLeft, 76}});
  // There are no options at all here, so index 0 names nothing and the control has no label of its
  // own to show.
  std::size_t none = 0;
  SelectConfig empty{.width = 170.0f, .id_salt = Id::make("gallery-empty"), .size = ControlSize::Small};
  select::show(empty, r, none, {});
  for (int s = 1; s <= 3; ++s) {
    std::size_t pick = std::size_t(s - 1);
    // The three selects share one parent, so the size number is mixed into the salt to keep their
    // ids apart. The picks are 0, 1 and 2: "English", "Deutsch" and "Français".
    SelectConfig c{.width = 150.0f, .id_salt = Id::make("gallery-size").with(std::uint64_t(s)), .size = ControlSize(s)};
    select::show(c, r, pick, options);
  }
  Ui off = row(ui, Rect{{kLeft + 420, 86}, {kSize.x - kLeft, 122}});
  // Set before the select is added; it acts on this row's Ui, so the selects above stay enabled.
  off.set_enabled(false);
  std::size_t pick = 4;
  SelectConfig disabled{.width = 200.0f, .id_salt = Id::make("gallery-disabled"), .size = ControlSize::Medium};
  select::show(disabled, off, pick, options);
}

void search_fields(Ui& ui) {
  const float top = 140;
  heading(ui, {kLeft + 420, top}, "Search field: empty with hint, with text, narrow, disabled");
  Ui r = row(ui, Rect{{kLeft + 420, top + 22}, {kSize.x - kLeft, top + 58}});
  // The fields get pointers to these locals, which need to live only for the calls. Since the text
  // is rebuilt on each call, edits do not carry over to the next frame.
  std::string empty, text = "grand piano", narrow = "x";
  search_field::show(r, {.width = 220.0f, .id_salt = Id::make("s1"), .query = &empty, .placeholder = "Search sounds",
                         .clear_label = "Clear search", .shortcut_hint = "Ctrl K", .size = ControlSize::Medium});
  search_field::show(r, {.width = 200.0f, .id_salt = Id::make("s2"), .query = &text, .placeholder = "Search sounds",
                         .clear_label = "Clear search", .size = ControlSize::Medium});
  search_field::show(r, {.width = 60.0f, .id_salt = Id::make("s3"), .query = &narrow, .placeholder = "Find",
                         .clear_label = "Clear search", .size = ControlSize::Small});
  Ui off = row(ui, Rect{{kLeft + 420, top + 64}, {kSize.x - kLeft, top + 100}});
  off.set_enabled(false);
  std::string dis = "locked";
  search_field::show(off, {.width = 220.0f, .id_salt = Id::make("s4"), .query = &dis, .placeholder = "Search sounds",
                           .clear_label = "Clear search", .size = ControlSize::Large});
}

void tab_strips(Ui& ui) {
  const float top = 420;
  heading(ui, {kLeft, top}, "Tabs: underline with icons and badge, contained, filling, shrunk");
  static const std::vector<TabItem> items = {
      {.label = "Appearance", .icon = I::Palette},
      {.label = "Audio and playing", .icon = I::Speaker},
      {.badge = "11", .label = "Keybed overlays", .icon = I::Keyboard},
      {.label = "Diagnostics", .icon = I::Activity, .enabled = 0},
  };
  // Locals again, so each strip returns to its starting tab on every frame. Strips three and four
  // start on index 2, the item with the badge.
  std::size_t a = 0, b = 1, c = 2, d = 2;
  Ui r1 = ui.child_ui(Rect{{kLeft, top + 22}, {kSize.x - kLeft, top + 60}}, Layout::top_down(Align::Min));
  tabs::show({.items = items, .id_salt = Id::make("g-tabs-1"), .selected = &a}, r1);
  Ui r2 = ui.child_ui(Rect{{kLeft, top + 70}, {kSize.x - kLeft, top + 108}}, Layout::top_down(Align::Min));
  tabs::show({.items = items, .id_salt = Id::make("g-tabs-2"), .selected = &b, .style = TabsStyle::Contained}, r2);
  Ui r3 = ui.child_ui(Rect{{kLeft, top + 118}, {kLeft + 700, top + 156}}, Layout::top_down(Align::Min));
  tabs::show({.items = items, .id_salt = Id::make("g-tabs-3"), .selected = &c, .style = TabsStyle::Contained,
              .fill_width = 1}, r3);
  // All four strips use the same items, 38 high and 48 apart, at y 442, 490, 538 and 586. This one
  // gets only 330 units of width, against 1160 for the first, which forces the tabs to shrink.
  Ui r4 = ui.child_ui(Rect{{kLeft, top + 166}, {kLeft + 330, top + 204}}, Layout::top_down(Align::Min));
  tabs::show({.items = items, .id_salt = Id::make("g-tabs-4"), .selected = &d}, r4);
}

void stat_tiles(Ui& ui) {
  const float top = 640;
  heading(ui, {kLeft, top}, "Stat tiles: sparkline, badge tones, gap in the data, footnote");
  static const float load[] = {0.2f, 0.35f, 0.3f, 0.5f, 0.42f, 0.61f, 0.55f, 0.7f};
  // The NaN at index 2 marks a missing sample between real ones.
  static const float gap[] = {3, 4, std::numeric_limits<float>::quiet_NaN(), 2, 5, 4.5f, 6};
  // All samples are equal, so the sparkline has a value range of zero to scale.
  static const float flat[] = {1, 1, 1, 1};
  Ui r = ui.child_ui(Rect{{kLeft, top + 22}, {kSize.x - kLeft, top + 200}}, Layout::left_to_right(Align::Min));
  r.set_item_spacing({14, 8});
  stat_tile::show({.width = 220.0f, .min_height = 86.0f, .caption = "Processor", .value = "18%",
                   .footnote = "Render time per block", .sparkline = std::span<const float>(load), .icon = I::Cpu},
                  r);
  r.add_space(14);
  stat_tile::show({.width = 220.0f, .min_height = 86.0f, .badge = BadgeOptions{.text = "2 late", .tone = Tone::Warning},
                   .caption = "Buffer", .value = "5.3 ms", .sparkline = std::span<const float>(gap), .icon = I::Waveform},
                  r);
  r.add_space(14);
  stat_tile::show({.width = 220.0f, .min_height = 86.0f, .badge = BadgeOptions{.text = "Healthy", .tone = Tone::Success},
                   .caption = "Voices", .value = "24", .footnote = "A long footnote that is shortened with an ellipsis",
                   .sparkline = std::span<const float>(flat), .icon = I::Activity},
                  r);
  r.add_space(14);
  stat_tile::show({.width = 110.0f, .min_height = 86.0f, .caption = "Xruns", .value = "0"}, r);
}

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const IconKind> product_icons() { return kProductIcons; }

// The dark theme comes whole from the card; the light one starts from a default Theme, so a field
// not assigned below keeps its default value.
Theme gallery_theme(bool dark) {
  if (dark) return card::card_theme();
  Theme t;
  t.background = Color32::hex(0xF5F6F8);
  t.surface = Color32::hex(0xFFFFFF);
  t.raised_surface = Color32::hex(0xFFFFFF);
  t.text = Color32::hex(0x1A1D23);
  t.muted_text = Color32::hex(0x5E6573);
  t.border = Color32::hex(0xD5D9E0);
  t.accent = Color32::hex(0x2F6FEB);
  t.accent_strong = Color32::hex(0x1F56C4);
  t.hover_fill = Color32::hex(0xEBEEF2);
  t.danger = Color32::hex(0xD92D45);
  t.success = Color32::hex(0x12A26A);
  t.warning = Color32::hex(0xC77A06);
  t.on_accent = Color32::white();
  // Mixed from surface and accent, so it must come after both have been assigned.
  t.selection_fill = mix_color(t.surface, t.accent, 0.12f);
  t.dark = 0;
  t.comfortable_density = 1;
  return t;
}

void setup(Context& ctx, bool dark) {
  card::install_card_fonts(ctx);
  install_theme(gallery_theme(dark), ctx);
}

// The theme is read before the panel is made because its background colour is an argument of the
// panel itself; the sections look up the theme again from their own Ui.
void paint(Context& ctx) {
  const Theme t = current_context_theme(ctx);
  central_panel(ctx, [](Ui& ui) {
    buttons(ui);
    icon_buttons(ui);
    chips_and_badges(ui);
    segmented(ui);
    keycaps_and_toggles(ui);
    knobs(ui);
    icons(ui);
  }, t.background);
}

void paint_choosers(Context& ctx) {
  const Theme t = current_context_theme(ctx);
  central_panel(ctx, [](Ui& ui) {
    selects(ui);
    search_fields(ui);
    tab_strips(ui);
    stat_tiles(ui);
  }, t.background);
}

// The panel is filled first, so there are widgets behind the dialog. No open flag is kept here:
// every call shows the dialog, whatever was pressed in the frame before.
void paint_modal(Context& ctx) {
  const Theme t = current_context_theme(ctx);
  central_panel(ctx, [](Ui& ui) {
    buttons(ui);
    chips_and_badges(ui);
  }, t.background);
  const ModalOptions o{.max_height = 520.0f, .id = Id::make("gallery-about"), .title = "About Corvina",
                       .close_label = "Close", .subtitle = "A desktop piano instrument", .width = 780.0f,
                       .icon = I::Piano, .tone = Tone::Info};
  modal::show(
      ctx, o,
      [](Ui& body) {
        const Theme th = current_theme(body);
        body.label_with("Overview", FontId{13, FontFamily::named(std::string(kEmphasisFamily))}, th.text);
        body.label_with("Sampled and modelled pianos, played from the computer keyboard or MIDI.",
                        FontId{13, FontFamily::proportional()}, th.muted_text);
        body.add_space(8);
        static const float spark[] = {1, 2, 1.5f, 3, 2.5f};
        // Inside this lambda the name row means the horizontal Ui and hides the helper function
        // row(). The static spark array can be used without being captured.
        body.horizontal([&](Ui& row) {
          stat_tile::show({.width = 200.0f, .caption = "Instruments", .value = "12", .icon = I::Piano}, row);
          row.add_space(12);
          stat_tile::show({.width = 200.0f, .caption = "Effects", .value = "8",
                           .sparkline = std::span<const float>(spark), .icon = I::Sparkles},
                          row);
        });
      },
      [](Ui& footer) {
        // Nothing here reacts to a press; the button only fills the footer.
        button::show(footer, {.text = "Open bundled NOTICE", .variant = ButtonVariant::Secondary});
      });
}

}  // namespace corvina::kit::gallery
