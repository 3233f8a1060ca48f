#pragma once
// Context state shared by the toolkit's translation units. Each field says
// which phase writes it.
#include <optional>
#include <vector>

#include "toolkit/backend.hpp"
#include "toolkit/context.hpp"
#include "toolkit/response.hpp"

namespace corvina::kit {

struct WidgetRecord {
  Id id;
  LayerId layer;
  Rect rect;  // clipped to its region
  Sense sense;
  bool enabled = true;
};

// A dialog shown in a frame and the focusable widgets inside it, in order;
// those from `body_from` on are its content (after its header).
struct DialogRecord {
  Id id;
  std::vector<Id> focus_order;
  std::size_t body_from = 0;
};

// Collected during a frame; the previous frame's copy drives hit-testing.
struct FrameRecords {
  std::vector<WidgetRecord> widgets;
  std::vector<Id> focus_order;
  std::vector<DialogRecord> dialogs;  // order of first showing; the last is on top
  std::vector<std::pair<LayerId, Rect>> layer_rects;  // order of first use
  WindowZones zones;
  std::vector<Id> text_inputs;  // one-line text fields shown this frame
  // A rectangle a widget asked the scroll area around it to show; the
  // innermost scroll area takes it after its contents ran.
  std::optional<Rect> scroll_target;
  std::optional<Id> popup_choice;  // Context::mark_popup_choice
};

struct ContextImpl {
  Context* self = nullptr;
  // begin_frame writes; widgets consume events.
  InputState input;
  std::uint64_t frame = 0;
  bool in_frame = false;

  std::shared_ptr<const Style> dark_style = Style::dark();
  std::shared_ptr<const Style> light_style = Style::light();
  ThemePreference preference = ThemePreference::Dark;
  bool system_dark = true;

  FontDefinitions fonts = FontDefinitions::defaults();
  bool fonts_dirty = true;
  // Faces asked for ahead of use; handed to the back-end at the next frame's
  // start, once it has the definitions they name.
  std::vector<FontId> fonts_to_prepare;
  std::size_t missing_glyphs_seen = 0;
  std::uint64_t bytes_laid_out = 0;  // layout adds each text's length
  // Pixels per point = the display's scale × the program's zoom factor;
  // requests wait for the next frame.
  float ppp = 1.0f;
  float display_ppp = 1.0f;
  float zoom = 1.0f;
  std::optional<float> pending_display_ppp;
  std::optional<float> pending_zoom;

  Memory memory;

  // Focus: moved at begin_frame (Tab) or by request_focus at any time.
  std::optional<Id> focused;
  std::optional<Id> focused_at_start;  // snapshot at begin_frame
  std::optional<Id> gained;            // id that gained focus this frame
  bool focus_keyboard = false;
  EventFilter filter;
  bool focused_seen = false;  // the focused widget took part in this frame
  // Dialogs: end_frame notes where focus was when one opened and moves it
  // in (pending_focus, applied by the next begin_frame); when one is gone it
  // gives the focus back.
  std::vector<std::size_t> dialog_stack;  // indices into cur.dialogs, during a frame
  std::vector<std::pair<Id, std::optional<Id>>> dialog_return;
  std::optional<Id> pending_focus;
  std::optional<Id> default_focus;  // set_default_focus, this frame's

  // Pointer capture: the widget a primary press landed on.
  std::optional<Id> active_id;
  bool active_dragging = false;
  bool press_this_frame = false;
  std::optional<Id> last_click_id;
  double last_click_time = -1e9;

  FrameRecords cur, prev;
  std::vector<LayerShapes> layers;  // this frame's shapes, order of first use

  std::optional<Id> open_popup;
  std::optional<Id> popup_opened_frame_id;  // opened during this frame: ignore its click
  std::vector<Id> tooltip_ids;

  double repaint_after = std::numeric_limits<double>::infinity();
  std::vector<ViewportCommand> commands;
  std::vector<OpenUrl> open_urls;
  std::vector<AccessNode> access;
  bool access_active = false;
  std::uint64_t access_built = 0;
  std::vector<AccessAction> access_actions;  // this frame's, from begin_frame
  std::vector<Id> access_holders;  // AccessScope: the record that holds new records
  CursorIcon cursor = CursorIcon::Default;
  bool wants_text_input = false;
  std::optional<Rect> text_input_rect;
  std::vector<Scancode> played_keys;
  std::string copied;
  TexturesDelta textures;
  std::uint64_t next_texture = 1;

  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::unique_ptr<Backend> backend;

  const std::shared_ptr<const Style>& style() const {
    return look_dark() ? dark_style : light_style;
  }
  bool look_dark() const {
    return preference == ThemePreference::Dark ||
           (preference == ThemePreference::System && system_dark);
  }
  std::vector<ClippedShape>& layer_shapes(LayerId layer);
  void note_layer_rect(LayerId layer, Rect rect);
  bool layer_on_top_at(LayerId layer, Pos2 pos) const;
  Response interact(LayerId layer, Rect clip, Rect rect, Id id, Sense sense, bool enabled);
  void settle_dialog_focus();
};

}  // namespace corvina::kit
