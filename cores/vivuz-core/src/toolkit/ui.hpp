#pragma once
// A UI region: a rectangle that hands out space to widgets along a main
// direction, with a cross-axis alignment and item spacing. Regions nest; each
// has a stack entry (id, rectangle, tags) linked to its parent's.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "toolkit/painter.hpp"
#include "toolkit/response.hpp"
#include "toolkit/style.hpp"

namespace corvina::kit {

class Context;

enum class Direction : std::uint8_t { LeftToRight, RightToLeft, TopDown };

struct Layout {
  Direction main_dir = Direction::TopDown;
  Align cross_align = Align::Min;
  bool cross_justify = false;  // items take the whole cross extent
  // Left to right only: an item that would pass the right edge starts a
  // new line below the tallest item of the line.
  bool main_wrap = false;

  static constexpr Layout left_to_right(Align cross = Align::Center) { return {Direction::LeftToRight, cross, false}; }
  static constexpr Layout right_to_left(Align cross = Align::Center) { return {Direction::RightToLeft, cross, false}; }
  static constexpr Layout top_down(Align cross = Align::Min) { return {Direction::TopDown, cross, false}; }
  constexpr Layout with_cross_justify(bool j) const { return {main_dir, cross_align, j, main_wrap}; }
  constexpr Layout with_main_wrap(bool w) const { return {main_dir, cross_align, cross_justify, w}; }
  constexpr bool horizontal() const { return main_dir != Direction::TopDown; }
};

struct UiStackEntry {
  Id id;
  Rect max_rect;
  std::shared_ptr<const UiStackEntry> parent;
  std::map<std::string, std::any, std::less<>> tags;
  const std::any* tag(std::string_view name) const {
    auto it = tags.find(name);
    return it == tags.end() ? nullptr : &it->second;
  }
};

class Ui {
 public:
  Ui(Context& ctx, LayerId layer, Id id, Rect max_rect, Rect clip);

  Context& ctx() const { return *ctx_; }
  Id id() const { return id_; }
  Painter& painter() { return painter_; }
  const Painter& painter() const { return painter_; }
  LayerId layer_id() const { return painter_.layer_id(); }
  Rect clip_rect() const { return painter_.clip_rect(); }
  void set_clip_rect(Rect clip) { painter_.set_clip_rect(clip); }

  const std::shared_ptr<const Style>& style() const { return style_; }
  void set_style(std::shared_ptr<const Style> style) { style_ = std::move(style); }
  const Visuals& visuals() const { return style_->visuals; }
  const Spacing& spacing() const { return style_->spacing; }
  Vec2 item_spacing() const { return item_spacing_; }
  // The least height rows and widgets of this region (and its children)
  // give interactive items: a copy of the style with that interact height.
  void set_min_interact_height(float height);
  void set_item_spacing(Vec2 s) { item_spacing_ = s; }

  const Layout& layout() const { return layout_; }
  bool is_enabled() const { return enabled_; }
  // Only ever disables; a disabled region fades its painting.
  void set_enabled(bool enabled);

  const UiStackEntry& stack() const { return *stack_; }
  std::shared_ptr<const UiStackEntry> stack_ptr() const { return stack_; }
  // Tags go on this region's stack entry before children are made.
  void set_tag(std::string name, std::any value);

  // --- Ids
  Id next_auto_id() const { return id_.with(auto_id_counter_ + 1); }
  Id make_persistent_id(std::string_view salt) const { return id_.with(salt); }

  // --- Space
  Rect max_rect() const { return max_rect_; }
  // What was used so far; the start point while nothing was.
  Rect min_rect() const { return min_rect_.min.x <= min_rect_.max.x ? min_rect_ : Rect{start_, start_}; }
  Vec2 available_size() const;
  // The rest of max_rect after the cursor (and the spacing before the next item).
  Rect available_rect() const;
  // Where the next item starts: past the last one and the item spacing.
  // A child region placed here keeps the same gap as any other item.
  Pos2 cursor() const;
  void add_space(float amount);
  // Exactly `size` along both axes, placed by the layout.
  std::pair<Rect, Response> allocate_exact_size(Vec2 size, Sense sense);
  Response allocate_response(Vec2 size, Sense sense) { return allocate_exact_size(size, sense).second; }
  // A rectangle the caller chose; the layout's cursor moves past it.
  Response allocate_rect(Rect rect, Sense sense);
  // Just the layout step, no interaction.
  Rect allocate_space(Vec2 size);
  Response interact(Rect rect, Id id, Sense sense);
  // Asks the scroll area this region is in to bring `rect` into view.
  void scroll_to_rect(Rect rect);

  // --- Child regions
  Ui child_ui(Rect max_rect, Layout layout, std::optional<Id> id_salt = {});
  Response scope(const std::function<void(Ui&)>& contents);
  Response horizontal(const std::function<void(Ui&)>& contents);
  // Left to right, wrapping onto new lines at the region's right edge.
  Response horizontal_wrapped(const std::function<void(Ui&)>& contents);
  Response vertical(const std::function<void(Ui&)>& contents);
  Response with_layout(Layout layout, const std::function<void(Ui&)>& contents);
  // A child of exactly this size with its own layout; the parent allocates
  // the whole size.
  Response allocate_ui_with_layout(Vec2 size, Layout layout, const std::function<void(Ui&)>& contents);
  Response add_enabled_ui(bool enabled, const std::function<void(Ui&)>& contents);
  Response push_id(std::string_view salt, const std::function<void(Ui&)>& contents);

  // --- Plain widgets the kit builds on
  Response label(const std::string& text);
  Response label_with(const std::string& text, const FontId& font, Color32 color);

  // Counts allocations for automatic ids.
  std::uint64_t auto_id_counter() const { return auto_id_counter_; }
  // After a child ran: make the parent advance past it.
  void advance_after(const Ui& child, Sense sense, std::optional<Rect> frame = {});
  // Counts `rect` as used (a frame's width, say) without moving the cursor
  // or adding a gap before the next item.
  void expand_to_include(Rect rect);

 private:
  Rect next_frame(Vec2 size) const;
  Rect place(Rect frame, Vec2 size) const;
  void advance(Rect frame, Rect widget);
  Context* ctx_;
  Id id_;
  Painter painter_;
  std::shared_ptr<const Style> style_;
  std::shared_ptr<UiStackEntry> stack_;
  Layout layout_;
  Rect max_rect_;
  Rect min_rect_;
  Pos2 cursor_;  // end of the last item along the main axis
  float line_top_ = 0.0f;     // wrapping rows: the current line's top
  float line_bottom_ = 0.0f;  // and its lowest item's bottom
  Pos2 start_;
  Vec2 item_spacing_;
  bool enabled_ = true;
  bool any_item_ = false;
  std::uint64_t auto_id_counter_ = 0;
};

// The whole screen in the background layer, filled with the panel colour.
Response central_panel(Context& ctx, const std::function<void(Ui&)>& contents,
                       std::optional<Color32> fill = {}, Margin margin = {});

}  // namespace corvina::kit
