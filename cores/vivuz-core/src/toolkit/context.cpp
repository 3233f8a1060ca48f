// Sections: input state · waker · small records and the hit-test ·
// interaction (hover, press, click, drag, keyboard activation) · the frame ·
// context accessors.
#include "toolkit/context.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "toolkit/context_impl.hpp"
#include "toolkit/painter.hpp"

namespace corvina::kit {

// ---------------------------------------------------------------- input

void InputState::begin(RawInput&& raw, double previous_time) {
  // The clock is passed on as given; readers decide what a non-finite time means.
  time_ = raw.time;
  // A step that is zero, negative, not a number or a second or longer is replaced by 1/60 s, so
  // animations do not jump after a pause. From 10.0 to 10.02 gives about 0.02; from 10.0 to 15.0
  // gives 1/60.
  const double dt = time_ - previous_time;
  dt_ = dt > 0.0 && dt < 1.0 ? float(dt) : 1.0f / 60.0f;
  screen_rect_ = raw.screen_rect;
  pixels_per_point_ = raw.pixels_per_point > 0.0f ? raw.pixels_per_point : 1.0f;
  modifiers_ = raw.modifiers;
  viewport_ = raw.viewport;
  events_ = std::move(raw.events);
  // Press, release and scroll describe this batch of events alone, while the pointer position,
  // held keys and primary_down_ carry over from frame to frame.
  primary_pressed_ = false;
  primary_released_ = false;
  scroll_delta_ = {};
  const auto old_pos = pointer_pos_;
  // The origin outlives the release by one frame, since interact() still measures the drag
  // distance from it then. It is cleared before the events are read, so a press in this batch can
  // set a new one.
  if (!primary_down_) press_origin_.reset();
  for (const Event& e : events_) {
    switch (e.kind) {
      case Event::Kind::Key:
        if (e.pressed) {
          // Key repeat sends further presses without a release; the list holds a key once.
          if (std::find(keys_down_.begin(), keys_down_.end(), e.key) == keys_down_.end())
            keys_down_.push_back(e.key);
        } else {
          std::erase(keys_down_, e.key);
        }
        // The modifiers of the last key event in the batch win over those given with the raw
        // input.
        modifiers_ = e.modifiers;
        break;
      case Event::Kind::PointerMoved: pointer_pos_ = e.pos; break;
      case Event::Kind::PointerGone: pointer_pos_.reset(); break;
      case Event::Kind::PointerButton: {
        // A button event carries its own position, so a click lands where it was reported even
        // without a move before it.
        pointer_pos_ = e.pos;
        // Never later than the frame that reports it.
        const double at = std::isfinite(e.time) && !(e.time > time_) ? e.time : time_;
        // Other buttons leave no state here; interact() finds them in the event list.
        if (e.button == PointerButton::Primary) {
          if (e.pressed) {
            primary_down_ = true;
            primary_pressed_ = true;
            press_origin_ = e.pos;
            press_start_time_ = at;
          } else if (primary_down_) {
            // A release counts only after a press was seen. One that arrives after a focus loss
            // cleared the flag reports nothing, so it cannot become a click.
            primary_down_ = false;
            primary_released_ = true;
            release_time_ = at;
          }
        }
        break;
      }
      case Event::Kind::Scroll: scroll_delta_ = scroll_delta_ + e.delta; break;
      case Event::Kind::WindowFocus:
        // Losing the window focus drops the held keys and button, as their releases may go to
        // another window. primary_released_ stays false, so the interrupted press ends without a
        // click.
        if (!e.pressed) {
          keys_down_.clear();
          primary_down_ = false;
        }
        break;
      case Event::Kind::Text:
      case Event::Kind::ImePreedit:
      case Event::Kind::ImeCommit: break;
    }
  }
  // Net movement over the whole batch, not the last step. It is zero when the pointer has no
  // position at either end, so entering the window does not count as a jump.
  pointer_delta_ = (old_pos && pointer_pos_) ? *pointer_pos_ - *old_pos : Vec2{};
}

namespace {
// Takes out the first match and leaves later ones, so two presses of a shortcut in one frame need
// two calls. Once erased, the event is gone for whoever reads the input afterwards.
template <class Pred>
bool consume_first(std::vector<Event>& events, Pred pred) {
  auto it = std::find_if(events.begin(), events.end(), pred);
  if (it == events.end()) return false;
  events.erase(it);
  return true;
}
}  // namespace

// The modifiers must be equal, not merely include the ones asked for. keys_down_ is untouched, so
// key_down() still reports the key as held.
bool InputState::consume_key(Modifiers mods, Key key) {
  return consume_first(events_, [&](const Event& e) {
    return e.kind == Event::Kind::Key && e.pressed && e.key == key && e.modifiers == mods;
  });
}

bool InputState::consume_scancode(Modifiers mods, Scancode sc) {
  return consume_first(events_, [&](const Event& e) {
    return e.kind == Event::Kind::Key && e.pressed && e.scancode == sc && e.modifiers == mods;
  });
}

// Looks without consuming and ignores modifiers. A press already taken by consume_key() or by the
// Tab handling in begin_frame() is no longer found.
bool InputState::key_pressed(Key key) const {
  return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
    return e.kind == Event::Kind::Key && e.pressed && e.key == key;
  });
}

bool InputState::key_down(Key key) const {
  return std::find(keys_down_.begin(), keys_down_.end(), key) != keys_down_.end();
}

// ---------------------------------------------------------------- waker

void Waker::wake() {
  // The notifier is copied under the lock and called after it is released, so it may itself call
  // take() or set_notifier() without blocking on this thread's own lock.
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that wait_for() holds while it checks the flag; otherwise a wake between
    // its check and its sleep would be lost.
    pending_ = true;
    notify = notifier_;
  }
  cv_.notify_all();
  if (notify) notify();
}

// Reads and clears in one step. Several wakes before a take count as one.
bool Waker::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

// A wake that came before the call returns at once, because the predicate is tested before
// sleeping. The flag is consumed here too, so a take() right after returns false unless another
// wake arrived. Negative timeouts count as zero.
bool Waker::wait_for(double timeout_seconds) {
  std::unique_lock lock(mutex_);
  const auto timeout = std::chrono::duration<double>(std::max(0.0, timeout_seconds));
  cv_.wait_for(lock, timeout, [this] { return pending_; });
  return std::exchange(pending_, false);
}

// A wake() that copied the previous notifier may still call it after this returns, so what that
// one captures has to outlive the swap.
void Waker::set_notifier(std::function<void()> notifier) {
  std::lock_guard lock(mutex_);
  notifier_ = std::move(notifier);
}

// ---------------------------------------------------------------- misc records

ColorImage ColorImage::from_rgba_unmultiplied(int w, int h, const std::uint8_t* rgba) {
  // The caller supplies 4 * w * h bytes with no padding between rows. In an image 2 wide, pixel
  // (1, 1) has index 3 and starts at byte 12.
  ColorImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * std::size_t(h));
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    const std::uint8_t* p = rgba + 4 * i;
    img.pixels[i] = Color32::from_rgba_unmultiplied(p[0], p[1], p[2], p[3]);
  }
  return img;
}

// Corners are tested before edges, and a point beside a corner falls through to the edge tests.
// With an 800 x 600 window, corner 12 and edge 6: (10, 5) is top left, (4, 300) is left, and (10,
// 300) is Normal, being in the corner column but past the edge. The tests are one-sided, so a
// point slightly outside the window still resizes.
HitZone resize_zone(Pos2 p, Rect w, float corner, float edge) {
  if (p.x <= w.min.x + corner) {
    if (p.y <= w.min.y + corner) return HitZone::ResizeTopLeft;
    if (p.y >= w.max.y - corner) return HitZone::ResizeBottomLeft;
  } else if (p.x >= w.max.x - corner) {
    if (p.y <= w.min.y + corner) return HitZone::ResizeTopRight;
    if (p.y >= w.max.y - corner) return HitZone::ResizeBottomRight;
  }
  if (p.x <= w.min.x + edge) return HitZone::ResizeLeft;
  if (p.x >= w.max.x - edge) return HitZone::ResizeRight;
  if (p.y <= w.min.y + edge) return HitZone::ResizeTop;
  if (p.y >= w.max.y - edge) return HitZone::ResizeBottom;
  return HitZone::Normal;
}

// Opposite corners share a diagonal, so four cursors serve the eight resize zones.
CursorIcon resize_cursor(HitZone zone) {
  switch (zone) {
    case HitZone::ResizeTopLeft: case HitZone::ResizeBottomRight: return CursorIcon::ResizeNwSe;
    case HitZone::ResizeTopRight: case HitZone::ResizeBottomLeft: return CursorIcon::ResizeNeSw;
    case HitZone::ResizeLeft: case HitZone::ResizeRight: return CursorIcon::ResizeHorizontal;
    case HitZone::ResizeTop: case HitZone::ResizeBottom: return CursorIcon::ResizeVertical;
    case HitZone::Normal: case HitZone::Draggable: break;
  }
  return CursorIcon::Default;
}

// The order sets the priority: the resize margin wins over widgets, and widgets win over drag
// zones, which keeps a button inside a title bar clickable. The point is relative to the window's
// top left corner, and a maximised window has no margin.
HitZone hit_test(const WindowZones& zones, Pos2 p, Vec2 size, bool maximized) {
  if (zones.resizable && !maximized) {
    const HitZone z = resize_zone(p, Rect::from_min_size({0, 0}, size), zones.resize_corner, zones.resize_edge);
    if (z != HitZone::Normal) return z;
  }
  for (const Rect& r : zones.interactive)
    if (r.contains(p)) return HitZone::Normal;
  for (const Rect& r : zones.drag)
    if (r.contains(p)) return HitZone::Draggable;
  return HitZone::Normal;
}

// ---------------------------------------------------------------- impl helpers

std::vector<ClippedShape>& ContextImpl::layer_shapes(LayerId layer) {
  // Layers stay in order of first use. end_frame() sorts them stably, so that order decides which
  // of two layers with equal order is painted later.
  for (auto& l : layers)
    if (l.layer == layer) return l.shapes;
  layers.push_back({layer, {}});
  return layers.back().shapes;
}

void ContextImpl::note_layer_rect(LayerId layer, Rect rect) {
  for (auto& [l, r] : cur.layer_rects)
    if (l == layer) {
      // A layer's area is the bounding box of what was noted for it, so gaps between its parts
      // also count as covered.
      r = r.union_with(rect);
      return;
    }
  cur.layer_rects.push_back({layer, rect});
}

// Works on last frame's rectangles, because the layers still to come in this frame are not known
// while widgets are being laid out.
bool ContextImpl::layer_on_top_at(LayerId layer, Pos2 pos) const {
  // Highest order first; within an order, the later-used layer is on top.
  const std::pair<LayerId, Rect>* top = nullptr;
  for (const auto& entry : prev.layer_rects) {
    if (!entry.second.contains(pos)) continue;
    // The >= lets a later entry win a tie: among orders 1, 2, 2 the third is on top.
    if (!top || entry.first.order >= top->first.order) top = &entry;
  }
  if (!top) return true;
  if (top->first == layer) return true;
  // A layer that was not at this point last frame, such as one just opened, counts as on top only
  // if its order is strictly higher.
  return layer.order > top->first.order;
}

// Does two jobs at once: it records the widget for the next begin_frame(), which picks the target
// of a press and the Tab order from these records, and it reports what this frame's input means
// for the widget. A press therefore reaches a widget only if it was laid out the frame before. The
// id has to stay the same between frames.
Response ContextImpl::interact(LayerId layer, Rect clip, Rect rect, Id id, Sense sense, bool enabled) {
  Response r;
  r.ctx = self;
  r.layer = layer;
  r.id = id;
  r.rect = rect;
  r.sense = sense;
  r.enabled = enabled;
  // Only the part inside the clip reacts to the pointer; a row scrolled out of view cannot be
  // clicked.
  const Rect visible = rect.intersect(clip);
  // Recorded in call order, which begin_frame() walks backwards so that the later of two
  // overlapping widgets gets the press. Disabled ones are stored as well and skipped there.
  cur.widgets.push_back({id, layer, visible, sense, enabled});
  // A widget over a drag zone of its own (a title bar's empty area) leaves
  // the zone to the window manager.
  const bool own_drag_zone = std::find(cur.zones.drag.begin(), cur.zones.drag.end(), visible) != cur.zones.drag.end();
  // hit_test() puts these rectangles before the drag zones.
  if (enabled && sense.interactive() && !own_drag_zone) cur.zones.interactive.push_back(visible);
  if (enabled && sense.focusable) {
    cur.focus_order.push_back(id);
    // The stack holds indices into cur.dialogs. A widget in a nested dialog joins the innermost
    // list and the frame's overall list, but not the outer dialog's.
    if (!dialog_stack.empty()) cur.dialogs[dialog_stack.back()].focus_order.push_back(id);
  }
  // Without this mark the next begin_frame() takes the widget for vanished and drops its focus. It
  // comes before the check for disabled widgets, so disabling one does not lose the focus.
  if (focused == id) focused_seen = true;

  const auto pointer = input.pointer_pos();
  r.contains_pointer_ = pointer && visible.contains(*pointer) && layer_on_top_at(layer, *pointer);
  // While a press is held on one widget, the others do not light up as the pointer passes over
  // them.
  const bool captured_by_other = active_id && *active_id != id;
  r.hovered_ = enabled && r.contains_pointer_ && !captured_by_other;
  if (!enabled) return r;

  const bool is_active = active_id && *active_id == id;
  if (is_active) {
    // Includes the frame of the release, since active_id is kept until end_frame().
    r.pointer_down_on = input.primary_down() || input.primary_released();
    const Style& st = *style();
    if (sense.drag && !active_dragging && input.press_origin() && pointer) {
      const float moved = (*pointer - *input.press_origin()).length();
      // A press becomes a drag by distance, or by being held for more than 0.6 s without moving.
      // With a threshold of 4, a move of (3, 4) is 5 long and starts the drag. Once
      // active_dragging is set, the release no longer counts as a click.
      if (moved > st.interaction.drag_threshold || (input.primary_down() && input.time() - input.press_start_time() > 0.6)) {
        active_dragging = true;
        r.drag_started_ = true;
      }
    }
    if (active_dragging && sense.drag) {
      // In the frame of the release dragged_ is false and drag_stopped_ true, yet the delta still
      // holds the last movement. The delta is this frame's alone, so the distance covered before
      // the drag began is not included.
      r.dragged_ = input.primary_down();
      r.drag_delta_ = input.pointer_delta();
      if (input.primary_released()) r.drag_stopped_ = true;
    }
    // The release must still be over the visible part; sliding off before letting go cancels the
    // click. A press and release within one batch also count, as begin_frame() has already set
    // active_id.
    if (input.primary_released() && sense.click && !active_dragging && pointer && visible.contains(*pointer)) {
      r.clicked_ = true;
      if (last_click_id == id && input.release_time() - last_click_time < st.interaction.double_click_time)
        r.double_clicked_ = true;
      last_click_id = id;
      // After a double click the stored time goes far into the past, so a third quick click starts
      // anew. With a limit of 0.3 s, clicks at 1.0, 1.2 and 1.4 give single, double, single.
      last_click_time = r.double_clicked_ ? -1e9 : input.release_time();
    }
  }
  // A secondary click is reported on release and does not involve active_id, so the press may have
  // begun elsewhere.
  if (sense.click && pointer && visible.contains(*pointer) && r.contains_pointer_) {
    for (const Event& e : input.events())
      if (e.kind == Event::Kind::PointerButton && e.button == PointerButton::Secondary && !e.pressed &&
          visible.contains(e.pos))
        r.secondary_clicked_ = true;
  }
  // A press by an assistive tool activates the widget as the keyboard
  // does: widgets that read the pointer on a click (a slider) leave it alone.
  if (sense.click)
    for (const AccessAction& a : access_actions)
      if (a.kind == AccessAction::Kind::Click && a.id == id) {
        r.clicked_ = true;
        r.keyboard_activated = true;
      }
  // Keyboard activation of the focused widget.
  if (sense.click && focused == id) {
    // Reads the presses without consuming them, and stops at the first so that two in one frame
    // activate once.
    for (const Event& e : input.events())
      if (e.kind == Event::Kind::Key && e.pressed && (e.key == Key::Space || e.key == Key::Enter)) {
        r.clicked_ = true;
        r.keyboard_activated = true;
        break;
      }
  }
  return r;
}

// ---------------------------------------------------------------- Context

Context::Context() : impl_(std::make_unique<ContextImpl>()) {
  // interact() hands this pointer to each Response, so the context must stay at the address it was
  // built at.
  impl_->self = this;
  impl_->backend = make_imgui_backend();
}

Context::~Context() = default;

// Runs in a fixed order: scale, input, last frame's records into prev, focus, Tab, the target of
// the press, and the fonts before the backend starts. The later steps read prev and the new input,
// so they cannot move ahead of those.
void Context::begin_frame(RawInput raw) {
  ContextImpl& m = *impl_;
  // The shell's display scale, unless the program asked for its own since.
  if (raw.pixels_per_point > 0.0f && std::isfinite(raw.pixels_per_point)) m.display_ppp = raw.pixels_per_point;
  if (m.pending_display_ppp) m.display_ppp = *std::exchange(m.pending_display_ppp, std::nullopt);
  // Scale changes are held until here so that one frame is laid out at a single scale. A display
  // scale of 1.5 with a zoom of 1.2 gives 1.8 pixels per point.
  if (m.pending_zoom) m.zoom = *std::exchange(m.pending_zoom, std::nullopt);
  m.ppp = m.display_ppp * m.zoom;
  raw.pixels_per_point = m.ppp;
  if (raw.system_dark) m.system_dark = *raw.system_dark;
  // A non-finite earlier time would spoil the step computed from it.
  const double prev_time = std::isfinite(m.input.time()) ? m.input.time() : 0.0;
  // Taken before raw is moved into the input state.
  m.access_actions = std::move(raw.access_actions);
  m.input.begin(std::move(raw), prev_time);
  m.in_frame = true;
  ++m.frame;
  // What widgets registered last frame becomes the basis for hit-testing, Tab order and closed
  // dialogs in this one.
  m.prev = std::move(m.cur);
  m.cur = {};
  m.layers.clear();
  // Infinity means that nobody has asked for another frame; requests lower it.
  m.repaint_after = std::numeric_limits<double>::infinity();
  m.commands.clear();
  m.open_urls.clear();
  m.access.clear();
  m.cursor = CursorIcon::Default;
  m.wants_text_input = false;
  m.text_input_rect.reset();
  m.played_keys.clear();
  m.copied.clear();
  m.gained.reset();
  m.default_focus.reset();
  // Cleared at each start, so popup_just_opened() holds for no longer than the frame that called
  // open_popup().
  m.popup_opened_frame_id.reset();
  m.tooltip_ids.clear();

  // A focused widget that vanished last frame loses focus.
  if (m.focused && !m.focused_seen) m.focused.reset();
  m.focused_seen = false;
  // Focus moved into a dialog that opened, or back from one that closed.
  if (m.pending_focus) {
    // Done after the check for vanished widgets, so the new target has this whole frame to
    // register itself. The filter belonged to the previous holder and is cleared with the move.
    m.focused = std::exchange(m.pending_focus, std::nullopt);
    m.gained = m.focused;
    m.filter = {};
  }
  // An assistive tool moves the focus as Tab would, to a widget of last frame.
  for (const AccessAction& a : m.access_actions)
    if (a.kind == AccessAction::Kind::Focus &&
        std::find(m.prev.focus_order.begin(), m.prev.focus_order.end(), a.id) != m.prev.focus_order.end()) {
      m.focused = a.id;
      m.gained = a.id;
      m.focus_keyboard = true;
      m.filter = {};
    }
  // Tab order over last frame's focusable widgets; while a dialog is shown,
  // over the top dialog's alone.
  auto& events = m.input.events_mut();
  // Advances by hand because handled Tab presses are erased along the way.
  for (auto it = events.begin(); it != events.end();) {
    const bool tab = it->kind == Event::Kind::Key && it->pressed && it->key == Key::Tab &&
                     !it->modifiers.ctrl && !it->modifiers.alt;
    // A focused widget whose filter claims Tab, such as an editor, keeps it as input. The event
    // then stays in the list for the widget to read.
    if (!tab || (m.focused && m.filter.tab) || m.prev.focus_order.empty()) {
      if (it->kind == Event::Kind::Key && it->pressed && it->key == Key::Escape && m.focused &&
          !m.filter.escape) {
        // Escape gives up the focus but is not erased, so other readers still see it.
        m.focused.reset();
      }
      ++it;
      continue;
    }
    const auto& order = !m.prev.dialogs.empty() && !m.prev.dialogs.back().focus_order.empty()
                            ? m.prev.dialogs.back().focus_order
                            : m.prev.focus_order;
    const bool back = it->modifiers.shift;
    auto pos = m.focused ? std::find(order.begin(), order.end(), *m.focused) : order.end();
    std::size_t next;
    // With no focus, or one outside the list, Tab enters at the first widget and Shift+Tab at the
    // last. This also brings a focus left behind a dialog into it.
    if (pos == order.end()) {
      next = back ? order.size() - 1 : 0;
    } else {
      const std::size_t i = std::size_t(pos - order.begin());
      // Wraps at both ends: of 3 widgets, forward from 2 gives 0 and back from 0 gives (0 + 2) % 3
      // = 2. Adding the size first keeps the unsigned index from going below zero.
      next = back ? (i + order.size() - 1) % order.size() : (i + 1) % order.size();
    }
    m.focused = order[next];
    m.gained = order[next];
    m.focus_keyboard = true;
    m.filter = {};
    it = events.erase(it);
  }
  // Compared in end_frame(). It is taken before the press below can clear the focus, so that
  // change leads to another frame too.
  m.focused_at_start = m.focused;

  // The primary press goes to the topmost widget under it last frame.
  if (m.input.primary_pressed()) {
    m.active_id.reset();
    m.active_dragging = false;
    const Pos2 p = *m.input.press_origin();
    // Backwards, because within a layer the later widget lies on top; layer_on_top_at() settles
    // the order between layers.
    for (auto it = m.prev.widgets.rbegin(); it != m.prev.widgets.rend(); ++it) {
      if (!it->enabled || !it->sense.interactive() || !it->rect.contains(p)) continue;
      if (!m.layer_on_top_at(it->layer, p)) continue;
      m.active_id = it->id;
      break;
    }
    // Pressing anywhere but on the focused widget drops the focus, empty space included, as
    // active_id is then empty. The widget pressed may ask for the focus itself.
    if (m.focused && m.active_id != m.focused) {
      m.focused.reset();
      m.focus_keyboard = false;
    }
  }
  if (m.fonts_dirty) {
    // The swap happens before the backend's frame starts; layout() leaves new definitions alone
    // while a frame runs.
    m.backend->set_fonts(m.fonts);
    m.fonts_dirty = false;
  }
  // The style's text sizes are rasterised together rather than one by one.
  for (const auto& [text_style, font] : m.style()->text_styles) m.backend->prepare(font);
  // Comes after set_fonts(), so the sizes are prepared from the new definitions.
  for (const FontId& font : m.fonts_to_prepare) m.backend->prepare(font);
  m.fonts_to_prepare.clear();
  m.backend->begin_frame(m.input, m.ppp);
}

namespace {

const DialogRecord* find_dialog(const std::vector<DialogRecord>& list, Id id) {
  for (const DialogRecord& d : list)
    if (d.id == id) return &d;
  return nullptr;
}

bool holds(const std::vector<Id>& ids, Id id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

// Compares the dialogs of this frame with the last to find those closed and opened, and moves the
// focus through pending_focus, which the next begin_frame() applies. Runs once the whole frame is
// laid out, when both lists are complete.
void ContextImpl::settle_dialog_focus() {
  // Closed first: a dialog that replaces another (Settings → About) takes
  // the focus after the first gave it back.
  for (const DialogRecord& d : prev.dialogs) {
    if (find_dialog(cur.dialogs, d.id)) continue;
    std::optional<Id> back;
    for (auto it = dialog_return.begin(); it != dialog_return.end(); ++it)
      if (it->first == d.id) {
        back = it->second;
        dialog_return.erase(it);
        break;
      }
    // A move already pending counts as the current focus, so a second dialog closing in the same
    // frame builds on the first one's result.
    const std::optional<Id> now = pending_focus ? pending_focus : focused;
    if (now && !holds(d.focus_order, *now) && now != back) continue;  // moved elsewhere meanwhile
    // The focus goes back only to a widget laid out this frame. If that one is gone and the focus
    // was inside the closed dialog, it is dropped.
    if (back && holds(cur.focus_order, *back)) {
      pending_focus = back;
    } else if (now && holds(d.focus_order, *now)) {
      pending_focus.reset();
      focused.reset();
    }
  }
  for (const DialogRecord& d : cur.dialogs) {
    if (find_dialog(prev.dialogs, d.id)) continue;
    // Stored even when nothing is focused, and with the pending focus first. When one dialog
    // replaces another, the new one thus remembers the widget that opened the first, not a widget
    // of the closed dialog.
    dialog_return.push_back({d.id, pending_focus ? pending_focus : focused});
    // A pointer user sees no focus ring jump into the dialog; the keyboard
    // and a screen reader follow the focus there.
    if (d.focus_order.empty() || !(focus_keyboard || access_active)) continue;
    // Skips what stands before the body. With the order close, name, ok and body_from 1, the focus
    // goes to name; if nothing focusable follows the mark, the first entry is taken.
    pending_focus = d.body_from < d.focus_order.size() ? d.focus_order[d.body_from] : d.focus_order.front();
  }
  // The move takes effect at the next begin_frame(), so that frame has to come at once.
  if (pending_focus) repaint_after = 0.0;
}

FrameOutput Context::end_frame() {
  ContextImpl& m = *impl_;
  m.settle_dialog_focus();
  // The default applies only to an idle window: no focus held or pending, no dialog shown, and the
  // widget present in this frame.
  if (m.default_focus && !m.focused && !m.pending_focus && m.cur.dialogs.empty() &&
      holds(m.cur.focus_order, *m.default_focus)) {
    m.pending_focus = m.default_focus;
    m.repaint_after = 0.0;
  }
  // A begin without its end does not reach into the next frame.
  m.dialog_stack.clear();
  m.access_holders.clear();
  m.backend->end_frame();
  FrameOutput out;
  // Held until now so that interact() could still report the click or the end of the drag in the
  // frame of the release.
  if (m.input.primary_released() || !m.input.primary_down()) {
    m.active_id.reset();
    m.active_dragging = false;
  }
  // A held press keeps frames coming without new events, which the 0.6 s hold in interact() relies
  // on.
  if (m.active_id) m.repaint_after = 0.0;
  if (m.backend->wants_repaint()) m.repaint_after = 0.0;
  // A focus moved by a widget during the frame reached only the widgets
  // after it: those before drew and described the old focus, and a reader
  // hears of the move only from a frame that lays them out again.
  if (m.focused != m.focused_at_start) m.repaint_after = 0.0;
  if (auto atlas = m.backend->take_atlas_update()) m.textures.set.insert(m.textures.set.begin(), {TextureId::font_atlas(), atlas});
  out.layers = std::move(m.layers);
  // Stable, so layers of equal order keep their order of first use.
  std::stable_sort(out.layers.begin(), out.layers.end(),
                   [](const LayerShapes& a, const LayerShapes& b) { return a.layer.order < b.layer.order; });
  out.repaint_after = m.repaint_after;
  // A wake from another thread since the last take asks for an immediate frame. One that arrives
  // after this line stays pending for the next.
  if (m.waker->take()) out.repaint_after = 0.0;
  out.viewport_commands = std::move(m.commands);
  out.open_urls = std::move(m.open_urls);
  out.accessibility = std::move(m.access);
  out.cursor = m.cursor;
  out.wants_text_input = m.wants_text_input;
  out.text_input_rect = m.text_input_rect;
  out.played_keys = std::move(m.played_keys);
  out.copied_text = std::move(m.copied);
  // Text copied inside a text field wins over text given to copy_text().
  if (std::string field_copy = m.backend->take_copied_text(); !field_copy.empty()) out.copied_text = std::move(field_copy);
  out.zones = m.cur.zones;
  out.textures = std::move(m.textures);
  // The texture queue is emptied here and not in begin_frame(), so textures loaded or freed
  // between frames go out with the next output.
  m.textures = {};
  out.pixels_per_point = m.ppp;
  out.screen_rect = m.input.screen_rect();
  m.in_frame = false;
  m.layers.clear();
  return out;
}

// The callback may run twice for one input, so it has to cope with being called again at the same
// time value.
FrameOutput Context::run(RawInput input, const std::function<void(Context&)>& frame) {
  // Filled before input is moved away. The assistive actions are left out like the events, so a
  // click from such a tool does not act twice.
  RawInput again;  // the same moment and window, without the events
  again.screen_rect = input.screen_rect;
  again.pixels_per_point = input.pixels_per_point;
  again.time = input.time;
  again.modifiers = input.modifiers;
  again.viewport = input.viewport;
  again.system_dark = input.system_dark;
  begin_frame(std::move(input));
  frame(*this);
  FrameOutput first = end_frame();
  // Text in a size the atlas did not hold yet was measured with the nearest
  // size's metrics, so its wrapping and widths may differ from every later
  // frame. Lay the frame out once more with the exact faces (built at the
  // start of the pass) and show that one; the first pass's events were
  // handled there, and its window requests still go out.
  if (!impl_->backend->wants_repaint()) return first;
  begin_frame(std::move(again));
  frame(*this);
  FrameOutput out = end_frame();
  // The first pass's requests go in front, so they are carried out in the order they were made.
  out.viewport_commands.insert(out.viewport_commands.begin(), first.viewport_commands.begin(),
                               first.viewport_commands.end());
  out.open_urls.insert(out.open_urls.begin(), first.open_urls.begin(), first.open_urls.end());
  // The second pass saw no events, so a copy triggered by a key or click is found in the first.
  if (out.copied_text.empty()) out.copied_text = std::move(first.copied_text);
  out.repaint_after = std::min(out.repaint_after, first.repaint_after);
  // end_frame() has already emptied the queue into the first output; dropping these would leave
  // the shown frame with textures that were never uploaded.
  out.textures.set.insert(out.textures.set.begin(), first.textures.set.begin(), first.textures.set.end());
  out.textures.free.insert(out.textures.free.begin(), first.textures.free.begin(), first.textures.free.end());
  return out;
}

std::uint64_t Context::frame_number() const { return impl_->frame; }

std::unique_ptr<Tessellation> Context::tessellate(const FrameOutput& output) {
  return impl_->backend->tessellate(output);
}

std::shared_ptr<const Style> Context::style() const { return impl_->style(); }
// Replaces the style of the look now in effect and leaves the other one as it is.
void Context::set_style(std::shared_ptr<const Style> style) {
  (impl_->look_dark() ? impl_->dark_style : impl_->light_style) = std::move(style);
}
std::shared_ptr<const Style> Context::style_of(ThemeLook look) const {
  return look == ThemeLook::Dark ? impl_->dark_style : impl_->light_style;
}
void Context::set_style_of(ThemeLook look, std::shared_ptr<const Style> style) {
  (look == ThemeLook::Dark ? impl_->dark_style : impl_->light_style) = std::move(style);
}
ThemeLook Context::theme() const { return impl_->look_dark() ? ThemeLook::Dark : ThemeLook::Light; }
ThemePreference Context::theme_preference() const { return impl_->preference; }
void Context::set_theme_preference(ThemePreference p) { impl_->preference = p; }

const FontDefinitions& Context::fonts() const { return impl_->fonts; }
void Context::set_fonts(FontDefinitions defs) {
  // Unchanged definitions return early, which avoids setting the backend's fonts again for a
  // caller that passes them each frame.
  if (defs == impl_->fonts && !impl_->fonts_dirty) return;
  impl_->fonts = std::move(defs);
  impl_->fonts_dirty = true;
}
float Context::pixels_per_point() const { return impl_->ppp; }
void Context::set_pixels_per_point(float ppp) {
  if (ppp > 0.0f && std::isfinite(ppp)) impl_->pending_display_ppp = ppp;
}
// Reports a zoom that is still waiting, so two steps within one frame add up: from 1.0, two calls
// that double the current factor end at 4.0.
float Context::zoom_factor() const { return impl_->pending_zoom.value_or(impl_->zoom); }
void Context::set_zoom_factor(float zoom) {
  if (!(zoom > 0.0f) || !std::isfinite(zoom) || zoom == zoom_factor()) return;
  impl_->pending_zoom = zoom;
  request_repaint();
}
std::shared_ptr<const Galley> Context::layout(std::string text, const FontId& font, Color32 color,
                                              float width, WrapMode wrap) {
  // New definitions wait for the next frame while one runs: the atlas
  // cannot be torn down under the toolkit's frame.
  if (impl_->fonts_dirty && !impl_->in_frame) {
    impl_->backend->set_fonts(impl_->fonts);
    impl_->fonts_dirty = false;
  }
  auto galley = impl_->backend->layout(std::move(text), font, color, width, wrap);
  // Running totals over the context's lifetime; begin_frame() does not reset them.
  impl_->missing_glyphs_seen += galley->missing_glyphs;
  impl_->bytes_laid_out += galley->text.size();
  return galley;
}
float Context::row_height(const FontId& font) { return impl_->backend->row_height(font); }
// Queued for the next begin_frame(), after any change of fonts.
void Context::prepare_fonts(std::span<const FontId> fonts) {
  impl_->fonts_to_prepare.insert(impl_->fonts_to_prepare.end(), fonts.begin(), fonts.end());
}
std::vector<FontId> Context::font_faces() const { return impl_->backend->faces(); }
std::size_t Context::missing_glyphs_seen() const noexcept { return impl_->missing_glyphs_seen; }
std::uint64_t Context::bytes_laid_out() const noexcept { return impl_->bytes_laid_out; }
float Context::glyph_width(const FontId& font, char32_t c) { return impl_->backend->glyph_width(font, c); }
std::uint64_t Context::glyph_table_bytes() const { return impl_->backend->glyph_table_bytes(); }

Memory& Context::memory() { return impl_->memory; }
const Memory& Context::memory() const { return impl_->memory; }
const InputState& Context::input() const { return impl_->input; }
InputState& Context::input_mut() { return impl_->input; }
double Context::time() const { return impl_->input.time(); }

std::optional<Id> Context::focused() const { return impl_->focused; }
bool Context::has_focus(Id id) const { return impl_->focused == id; }
// Marking the widget as seen keeps the focus through the next begin_frame() even if the widget was
// laid out before this call. Asking for a focus already held changes nothing, so its filter and
// keyboard state stay.
void Context::request_focus(Id id) {
  if (impl_->focused != id) {
    impl_->focused = id;
    impl_->gained = id;
    impl_->filter = {};
    impl_->focus_keyboard = false;
    impl_->focused_seen = true;
  }
}
// For moves made by the keyboard: the flag is set even if the widget already had the focus.
void Context::move_focus(Id id) {
  request_focus(id);
  impl_->focus_keyboard = true;
}
void Context::surrender_focus(Id id) {
  if (impl_->focused == id) impl_->focused.reset();
}
// Ignored unless the widget holds the focus. Each move of the focus clears the filter, so a widget
// sets it again after gaining it.
void Context::set_focus_lock_filter(Id id, EventFilter filter) {
  if (impl_->focused == id) impl_->filter = filter;
}
bool Context::wants_keyboard_input() const {
  const auto& f = impl_->focused;
  if (!f) return false;
  auto shown = [&f](const std::vector<Id>& ids) { return std::find(ids.begin(), ids.end(), *f) != ids.end(); };
  // Last frame's list is asked as well, because the field may not have been laid out yet when this
  // is called.
  return shown(impl_->cur.text_inputs) || shown(impl_->prev.text_inputs);
}
void Context::set_default_focus(Id id) { impl_->default_focus = id; }
// The flag can outlast the focus, hence the second test.
bool Context::focus_from_keyboard() const { return impl_->focus_keyboard && impl_->focused.has_value(); }

void Context::request_repaint() { impl_->repaint_after = 0.0; }
void Context::request_repaint_after(double seconds) {
  // Written this way round so that a value that is not a number becomes zero too. Requests can
  // only shorten the wait: 0.5 followed by 2.0 stays 0.5.
  if (!(seconds >= 0.0)) seconds = 0.0;
  impl_->repaint_after = std::min(impl_->repaint_after, seconds);
}
std::shared_ptr<Waker> Context::waker() const { return impl_->waker; }

Painter Context::layer_painter(LayerId layer) { return Painter(*this, layer, screen_rect()); }
// Uses last frame's areas and the same tie rule as layer_on_top_at(), so both name the same layer.
std::optional<LayerId> Context::layer_at(Pos2 pos) const {
  const std::pair<LayerId, Rect>* top = nullptr;
  for (const auto& entry : impl_->prev.layer_rects)
    if (entry.second.contains(pos) && (!top || entry.first.order >= top->first.order)) top = &entry;
  if (!top) return std::nullopt;
  return top->first;
}
Rect Context::screen_rect() const { return impl_->input.screen_rect(); }
// There is one popup slot, so opening a popup closes the one before it.
void Context::open_popup(Id id) {
  impl_->open_popup = id;
  impl_->popup_opened_frame_id = id;
}
void Context::close_popup() { impl_->open_popup.reset(); }
bool Context::is_popup_open(Id id) const { return impl_->open_popup == id; }
bool Context::any_popup_open() const { return impl_->open_popup.has_value(); }
bool Context::popup_just_opened() const {
  return impl_->open_popup.has_value() && impl_->popup_opened_frame_id == impl_->open_popup;
}
bool Context::tooltip_shown() const { return !impl_->tooltip_ids.empty(); }
void Context::mark_popup_choice(Id id) { impl_->cur.popup_choice = id; }
void Context::send_viewport_cmd(ViewportCommand c) { impl_->commands.push_back(std::move(c)); }
void Context::open_url(std::string url, bool new_tab) { impl_->open_urls.push_back({std::move(url), new_tab}); }
// Zones are gathered anew each frame, so this has to be called in each one. It must also come
// before interact() for a widget with the same rectangle, which looks for its own drag zone there.
void Context::add_window_drag_zone(Rect rect) { impl_->cur.zones.drag.push_back(rect); }
void Context::set_resizable(bool resizable, float corner, float edge) {
  impl_->cur.zones.resizable = resizable;
  impl_->cur.zones.resize_corner = corner;
  impl_->cur.zones.resize_edge = edge;
}
// The last call in a frame wins; begin_frame() goes back to the default.
void Context::set_cursor_icon(CursorIcon icon) { impl_->cursor = icon; }
void Context::copy_text(std::string text) { impl_->copied = std::move(text); }
void Context::set_played_keys(std::vector<Scancode> keys) { impl_->played_keys = std::move(keys); }
void Context::set_clipboard_reader(std::function<std::string()> reader) {
  impl_->backend->set_clipboard_reader(std::move(reader));
}

TextureHandle Context::load_texture(std::string_view, ColorImage image) {
  const TextureId id{impl_->next_texture++};
  // Read before the image is moved into the queue. The pixels leave with the next frame's output,
  // while the handle can be used right away.
  const Vec2 size{float(image.width), float(image.height)};
  impl_->textures.set.push_back({id, std::make_shared<const ColorImage>(std::move(image))});
  return {id, size};
}
void Context::free_texture(TextureId id) {
  // Id 0 is ignored, so an empty handle may be passed.
  if (id.value != 0) impl_->textures.free.push_back(id);
}

bool Context::accessibility_active() const { return impl_->access_active; }
void Context::set_accessibility_active(bool active) { impl_->access_active = active; }
std::uint64_t Context::descriptions_built() const { return impl_->access_built; }
void Context::accesskit_node(AccessNode node) {
  ++impl_->access_built;
  // A node without a parent is placed under the innermost holder, except the holder's own node,
  // which would otherwise become its own parent.
  if (!node.parent && !impl_->access_holders.empty() && impl_->access_holders.back() != node.id)
    node.parent = impl_->access_holders.back();
  impl_->access.push_back(std::move(node));
}
void Context::update_access_rect(Id id, Rect rect) {
  // Searched from the end to reach the latest description of the widget. If it was not described
  // this frame, nothing happens.
  for (auto it = impl_->access.rbegin(); it != impl_->access.rend(); ++it)
    if (it->id == id) {
      it->rect = rect;
      return;
    }
}
bool Context::access_press_request(Id id) const {
  for (const AccessAction& a : impl_->access_actions)
    if (a.kind == AccessAction::Kind::Press && a.id == id) return true;
  return false;
}

// Calls nest. The dialog begun last is the one whose widgets Tab goes through in the next frame,
// provided it has focusable ones.
void Context::begin_dialog(Id id) {
  ContextImpl& m = *impl_;
  m.cur.dialogs.push_back({id, {}, 0});
  m.dialog_stack.push_back(m.cur.dialogs.size() - 1);
}
void Context::mark_dialog_body() {
  ContextImpl& m = *impl_;
  if (!m.dialog_stack.empty()) {
    DialogRecord& d = m.cur.dialogs[m.dialog_stack.back()];
    // Widgets that follow count as the body, where settle_dialog_focus() puts the focus on
    // opening.
    d.body_from = d.focus_order.size();
  }
}
void Context::end_dialog() {
  if (!impl_->dialog_stack.empty()) impl_->dialog_stack.pop_back();
}
void Context::push_access_holder(Id id) { impl_->access_holders.push_back(id); }
// A pop too many is ignored, as in end_dialog().
void Context::pop_access_holder() {
  if (!impl_->access_holders.empty()) impl_->access_holders.pop_back();
}
std::optional<double> Context::access_value_request(Id id) const {
  std::optional<double> v;
  for (const AccessAction& a : impl_->access_actions)
    if (a.kind == AccessAction::Kind::SetValue && a.id == id) v = a.value;
  return v;
}

}  // namespace corvina::kit
