#pragma once
// Frames, floating areas, pop-ups, the modal layer, tooltips, scroll areas
// and the one-line text field.
#include <functional>
#include <optional>
#include <string>

#include "toolkit/ui.hpp"

namespace corvina::kit {

struct FrameStyle {
  Margin inner_margin;
  Margin outer_margin;
  Color32 fill;
  Stroke stroke;
  StrokeKind stroke_kind = StrokeKind::Inside;
  CornerRadius corner_radius;
  Shadow shadow;
  // The style's window or pop-up look.
  static FrameStyle window(const Style& style);
  static FrameStyle popup(const Style& style);
};

// Paints the frame behind contents laid out inside its inner margin.
Response frame(Ui& ui, const FrameStyle& style, const std::function<void(Ui&)>& contents);

struct AreaOptions {
  Id id;
  Order order = Order::Foreground;
  Pos2 pos;
  Align2 pivot = Align2::left_top();  // which corner of the area sits at pos
  std::optional<float> width;
  std::optional<float> max_height;  // the contents see no more room than this
  bool interactable = true;
  // Lays the contents out to learn their size without showing them.
  bool sizing_pass = false;
};
// A floating layer; returns its rectangle (as laid out this frame).
Rect show_area(Context& ctx, const AreaOptions& options, const std::function<void(Ui&)>& contents);

// What the arrow keys do in a pop-up: left to its contents (a list that
// steps its own choice), or moving the focus over its focusable widgets,
// entering at the chosen row (Context::mark_popup_choice).
enum class PopupArrows : std::uint8_t { Contents, MoveFocus };

// A menu-kind pop-up anchored to a widget, open while the context says so.
// It opens below the anchor, or above it when it does not fit below and
// there is more room above; its contents get no more height than that
// room, so their scroll areas stay inside the window. Closes on Escape or
// on a click outside both the pop-up and the anchor. Opened from the
// keyboard, it takes the focus onto its chosen row; closed by Escape or by
// a choice in it, it gives the focus back to the anchor. Returns true when
// it was shown this frame.
bool popup_below(Ui& ui, Id popup_id, const Response& anchor, float min_width,
                 const std::function<void(Ui&)>& contents, PopupArrows arrows = PopupArrows::Contents);

struct ModalOutput {
  Rect content_rect;
  bool backdrop_clicked = false;
  bool escape_pressed = false;
};
// A layer over everything with a backdrop that swallows the pointer.
ModalOutput modal_layer(Context& ctx, Id id, Color32 backdrop, const std::function<void(Ui&)>& contents);

// Below and right of the pointer; flipped left or up over the pointer at
// the window's edges and kept inside the window. The first frame of a
// tooltip only measures it.
void show_tooltip_at_pointer(Context& ctx, Id id, const std::function<void(Ui&)>& contents);
// Where a tooltip of `size` starts for the pointer at `pointer`.
Pos2 tooltip_origin(Pos2 pointer, Vec2 size, Rect screen);

struct ScrollAreaOptions {
  std::string id_salt = "scroll";
  // The bar shows while the content overflows, not only under the pointer.
  bool bar_always_visible = false;
  // The handle's colour instead of the style's widget fill.
  std::optional<Color32> handle_color;
  bool horizontal = false;  // scrolls sideways instead of down
  float max_height = std::numeric_limits<float>::infinity();
  Vec2 min_scrolled_size{64.0f, 64.0f};  // the view never shrinks below this
  bool auto_shrink = true;  // shrink the height to the content when it is smaller
};
struct ScrollAreaOutput {
  Rect inner_rect;
  Vec2 content_size;
  float offset = 0.0f;
};
// Scrolling along one axis with the style's scroll bar: the wheel over the
// view moves it, the handle drags, a press on the track brings the handle
// there. A horizontal area keeps the bar's allocated width below the content;
// a vertical one beside it, while the content overflows.
ScrollAreaOutput scroll_area(Ui& ui, const ScrollAreaOptions& options,
                             const std::function<void(Ui&)>& contents);

struct TextEditOptions {
  std::optional<Id> id{};
  FontId font;
  Color32 text_color{};
  std::string hint{};
  float width = 200.0f;
  std::size_t max_bytes = 256;
};
// A frameless one-line text input with the toolkit's editing state and
// undo. Text input from the window is on only while it has focus.
Response text_edit_singleline(Ui& ui, std::string& text, const TextEditOptions& options);
// Empties a field's live text as an undoable edit, caret at the start; the
// caller empties its own copy too.
void reset_text_edit(Context& ctx, Id id);

}  // namespace corvina::kit
