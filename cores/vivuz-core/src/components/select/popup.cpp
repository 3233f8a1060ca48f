/*
 * Runs the open list once per frame, on a selection the caller lends by reference in PopupRun.
 * popup_contents notes the arrow presses, shows the search box if the caller gave a query, filters
 * the options, applies an arrow step and then draws the rows. That order lets a step show at once,
 * because option_row compares its index with the selection as it draws. A step or a click writes
 * run.current and sets run.changed, which select::show reads afterwards.
 */
#include "components/select/popup.hpp"

#include <cmath>
#include <limits>

#include "accessibility/widget_description.hpp"
#include "components/search_field/widget.hpp"
#include "texts/text_catalog.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::select {

namespace {

// Looks through the frame's events without consuming them. The modifiers must match exactly, so
// Shift with an arrow does not count.
bool unmodified_press(const Context& ctx, Key key) {
  for (const Event& e : ctx.input().events())
    if (e.kind == Event::Kind::Key && e.pressed && e.key == key && e.modifiers == Modifiers::none()) return true;
  return false;
}

// The index counts in run.options, not in the filtered list, so a row keeps its id while the user
// types in the search box.
void option_row(Ui& list, PopupRun& run, std::size_t index, const Theme& theme) {
  Context& ctx = list.ctx();
  const SelectOption& o = run.options[index];
  const bool enabled = o.enabled == 1;
  const float h = o.detail ? 40.0f : 28.0f;
  // Space, interaction and the accessibility report come before the visibility test. Rows scrolled
  // out of view thus still count towards the list's height and only skip their painting.
  const Rect rect = list.allocate_space({list.available_size().x, h});
  const Id rid = option_id(run.select, index);
  const Response r = interact_item(list, rect, rid, enabled);
  const bool selected = run.current == index;
  if (selected) ctx.mark_popup_choice(rid);
  // Done only in frames that opened the list or stepped. Otherwise the user's own scrolling would
  // be pulled back to the chosen row.
  if (selected && run.reveal_selected) list.scroll_to_rect(rect);
  report_widget(r, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::SelectableItem;
    d.enabled = enabled;
    d.label = o.label;
    d.selected = selected;
    return d;
  });

  bool overflow = false;
  if (rect_visible(list, rect)) {
    Painter p = list.painter().with_clip_rect(list.clip_rect().intersect(rect));
    if (!enabled) p.multiply_opacity(0.45f);
    paint_row_back(p, rect, r, selected, theme);
    const Color32 ink = selected ? theme.accent_strong : theme.text;
    float x = rect.min.x + 8.0f;
    const float cy = rect.center().y;
    if (o.icon != kNoIcon) {
      paint_icon(o.icon, p, Rect::from_min_size({x, cy - 7.5f}, {15, 15}), ink);
      x += 22.0f;
    }
    // The right 24 points are kept for the check mark. In a row from 0 to 300 with an icon, x is 8
    // + 22 = 30 and the text gets 300 - 24 - 30 = 246.
    const float area_w = std::max(rect.max.x - 24.0f - x, 8.0f);
    Painter text = p.with_clip_rect(p.clip_rect().intersect(Rect{{x, rect.min.y}, {x + area_w, rect.max.y}}));
    auto label = ctx.layout(o.label, FontId{13, FontFamily::proportional()}, ink);
    overflow = label->size.x > area_w;
    if (o.detail) {
      auto detail = ctx.layout(*o.detail, FontId{11, FontFamily::proportional()}, theme.muted_text);
      overflow = overflow || detail->size.x > area_w;
      text.galley_with_color({x, rect.min.y + 5.0f}, label, ink);
      text.galley_with_color({x, rect.min.y + 22.0f}, detail, theme.muted_text);
    } else {
      text.galley_with_color({x, cy - label->size.y * 0.5f}, label, ink);
    }
    if (selected)
      paint_icon(IconKind::Check, p, Rect::from_min_size({rect.max.x - 13.0f - 7.25f, cy - 7.25f}, {14.5f, 14.5f}),
                 theme.accent_strong);
  }

  // Clicking the row already chosen closes the list without reporting a change. The row was
  // painted before this point, so it still has its old look in this frame.
  if (r.clicked() && enabled) {
    if (run.current != index) run.changed = true;
    run.current = index;
    ctx.close_popup();
  }
  if (overflow && r.hovered()) r.on_hover_text(o.detail ? o.label + "\n" + *o.detail : o.label);
}

}  // namespace

// The selected row's tint: every stored byte times 0.55, rounded.
void paint_row_back(Painter& p, Rect rect, const Response& r, bool selected, const Theme& theme) {
  // Alpha is scaled along with the colours: a byte of 200 becomes 110. Adding 0.5 before
  // truncation rounds to the nearest value.
  auto scaled = [](Color32 c, float f) {
    auto s = [f](std::uint8_t b) { return std::uint8_t(std::min(255.0f, std::trunc(float(b) * f + 0.5f))); };
    return Color32{s(c.r), s(c.g), s(c.b), s(c.a)};
  };
  const bool focused = r.has_focus();
  // Hover and focus win over the chosen tint and its bar. A chosen row under the pointer is then
  // still told apart by the ink and check mark from option_row.
  if (r.hovered() || focused) {
    p.rect_filled(rect, CornerRadius::same(6.0f), theme.selection_fill);
    if (focused) p.rect_stroke(rect.shrink(0.5f), CornerRadius::same(5.0f), {1.0f, theme.accent}, StrokeKind::Inside);
  } else if (selected) {
    p.rect_filled(rect, CornerRadius::same(6.0f), scaled(theme.selection_fill, 0.55f));
    // The bar stops 5 points short of each end: 18 high in a 28-point row, 30 in a 40-point one.
    const float bar_h = std::max(rect.height() - 10.0f, 8.0f);
    const float cy = rect.center().y;
    p.rect_filled(Rect{{rect.min.x + 1.25f, cy - bar_h * 0.5f}, {rect.min.x + 3.75f, cy + bar_h * 0.5f}},
                  CornerRadius::same(2.0f), theme.accent);
  }
}

void popup_contents(Ui& ui, PopupRun& run) {
  Context& ctx = ui.ctx();
  const Theme theme = current_theme(ui);
  const TextCatalog catalog = TextCatalog::for_context(ctx);
  const float content_w = std::max(run.popup_width - 14.0f, 80.0f);
  // As tall as the pop-up's room, so the list scrolls inside the window.
  Ui col = ui.child_ui(Rect{ui.cursor(), {ui.cursor().x + content_w, ui.max_rect().max.y}},
                       Layout::top_down(Align::Min), Id::make("select-popup"));
  col.set_item_spacing({col.item_spacing().x, 0.0f});

  // The focused search box keeps the arrow keys from later readers; note
  // them before it runs so that stepping still sees them.
  const bool down = unmodified_press(ctx, Key::ArrowDown);
  const bool up = unmodified_press(ctx, Key::ArrowUp);

  // Stays empty without a search box, and an empty filter lists every option.
  std::string filter;
  if (run.config.search_query) {
    col.add_space(2.0f);
    const float avail = col.available_size().x;
    const Id search_salt = run.select.with("search");
    col.allocate_ui_with_layout({avail, 24.0f}, Layout::left_to_right(Align::Center), [&](Ui& row) {
      row.add_space(2.0f);
      SearchFieldOptions so;
      so.width = std::max(avail - 4.0f, 72.0f);
      so.id_salt = search_salt;
      so.query = run.config.search_query;
      so.placeholder = run.config.search_placeholder;
      so.clear_label = run.config.clear_label.value_or(std::string(catalog.text("search.clear")));
      so.size = ControlSize::Small;
      search_field::show(row, so);
      // Asked for only in the opening frame, so the focus can move away later. The id must be
      // built from the same row and salt that the field was shown with.
      if (run.just_opened) ctx.request_focus(search_field::input_id(search_field::field_id(row, search_salt)));
    });
    col.add_space(3.0f);
    const Rect rule = col.allocate_space({content_w, 1.0f});
    col.painter().line_segment({rule.min.x, rule.center().y}, {rule.max.x, rule.center().y}, {1.0f, theme.border});
    col.add_space(2.0f);
    // Read after the search field has run, so that an edit made in this frame filters this frame's
    // list.
    filter = filter_text(*run.config.search_query);
  }

  const std::vector<std::size_t> listed = listed_options(filter, run.options);
  // Disabled options are listed but left out here, so the arrows skip them.
  std::vector<std::size_t> stepping;
  for (std::size_t i : listed)
    if (run.options[i].enabled == 1) stepping.push_back(i);
  if (!stepping.empty()) {
    int step = 0;
    // The key is consumed even if the earlier note already saw it, so that it is not used twice.
    // Down wins when both arrows were pressed.
    if (ctx.consume_key(Modifiers::none(), Key::ArrowDown) || down) step = 1;
    else if (ctx.consume_key(Modifiers::none(), Key::ArrowUp) || up) step = -1;
    // Without a step the result is absent and nothing moves. With a single enabled row the step
    // lands on the same row, which is revealed but not reported as a change.
    if (const auto next = step_selection(run.current, stepping, step)) {
      if (next != run.current) run.changed = true;
      run.current = next;
      run.reveal_selected = true;
      // The focus follows the step, so that a reader says the option; the
      // search box keeps it while the user types there.
      if (!ctx.wants_keyboard_input()) ctx.move_focus(option_id(run.select, *next));
    }
  }

  if (!listed.empty()) {
    ScrollAreaOptions so;
    so.id_salt = "options-scroll";
    // Eight one-line rows fit: 8 * 28 + 7 * 2 = 238. A ninth makes 268 and the list scrolls.
    so.max_height = 256.0f;
    so.min_scrolled_size = {64.0f, 0.0f};
    scroll_area(col, so, [&](Ui& list) {
      list.set_item_spacing({list.item_spacing().x, 2.0f});
      for (std::size_t i : listed) option_row(list, run, i, theme);
    });
  } else {
    col.add_space(8.0f);
    const std::string empty = run.config.empty_text.value_or(std::string(catalog.text("select.empty")));
    col.allocate_ui_with_layout({content_w, 0.0f}, Layout::top_down(Align::Center), [&](Ui& line) {
      line.label_with(empty, FontId{12, FontFamily::proportional()}, theme.muted_text);
    });
    col.add_space(8.0f);
  }
  ui.advance_after(col, Sense::hover());
}

}  // namespace corvina::kit::select
