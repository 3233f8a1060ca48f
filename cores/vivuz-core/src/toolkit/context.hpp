#pragma once
// The toolkit context: one per window (or per headless test). It owns the
// style, fonts, per-id memory, focus, layers and the frame's input, and
// turns recorded shapes into vertex lists. GUI thread only, except Waker.
//
// A frame: begin_frame(raw input) → widgets run over Ui regions → end_frame()
// gives FrameOutput → tessellate() for a painter (the GL back-end, or a
// headless consumer).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/fonts.hpp"
#include "toolkit/frame_output.hpp"
#include "toolkit/input.hpp"
#include "toolkit/memory.hpp"
#include "toolkit/style.hpp"

namespace corvina::kit {

class Ui;
class Painter;
struct ContextImpl;
class Tessellation;

enum class ThemeLook : std::uint8_t { Dark, Light };
enum class ThemePreference : std::uint8_t { Dark, Light, System };

// Keys a focused widget keeps for itself instead of letting them move focus.
struct EventFilter {
  bool tab = false;
  bool horizontal_arrows = false;
  bool vertical_arrows = false;
  bool escape = false;
};

// Wakes a sleeping event loop from any thread.
class Waker {
 public:
  // any thread; never blocks beyond a short internal lock
  void wake();
  // GUI thread: true (and cleared) when a wake arrived since the last call.
  bool take();
  // Waits up to timeout seconds for a wake; true when one arrived.
  bool wait_for(double timeout_seconds);
  // Installed by the window shell to nudge its event queue.
  void set_notifier(std::function<void()> notifier);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::function<void()> notifier_;
};

struct TextureHandle {
  TextureId id;
  Vec2 size;
};

enum class WrapMode : std::uint8_t { Extend, Wrap, Truncate };

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- Frames
  void begin_frame(RawInput input);
  FrameOutput end_frame();
  // One frame as the window runs it: a frame whose text needed a font size
  // the atlas lacked is laid out a second time (without its events), so a
  // first frame lays out as the later ones.
  FrameOutput run(RawInput input, const std::function<void(Context&)>& frame);
  std::uint64_t frame_number() const;
  // Tessellates a frame's shapes (and the toolkit's own windows) into
  // indexed triangle lists with premultiplied vertex colours.
  std::unique_ptr<Tessellation> tessellate(const FrameOutput& output);

  // --- Style and look
  std::shared_ptr<const Style> style() const;  // of the current look
  void set_style(std::shared_ptr<const Style> style);
  std::shared_ptr<const Style> style_of(ThemeLook look) const;
  void set_style_of(ThemeLook look, std::shared_ptr<const Style> style);
  ThemeLook theme() const;
  ThemePreference theme_preference() const;
  void set_theme_preference(ThemePreference preference);

  // --- Fonts
  const FontDefinitions& fonts() const;
  void set_fonts(FontDefinitions definitions);
  // Physical pixels per point: the display's scale times the zoom factor.
  float pixels_per_point() const;
  // The display's scale (the shell sets it every frame); from the next frame.
  void set_pixels_per_point(float display_ppp);
  // The program's own magnification on top of the display's scale; from the
  // next frame, which a change asks for. Gives the pending value if any.
  float zoom_factor() const;
  void set_zoom_factor(float zoom);
  std::shared_ptr<const Galley> layout(std::string text, const FontId& font, Color32 color,
                                       float width = std::numeric_limits<float>::infinity(),
                                       WrapMode wrap = WrapMode::Extend);
  float row_height(const FontId& font);
  // Rasterises these faces together at the next frame's start, so that the
  // first frame that draws with one of them does not rebuild the atlas.
  void prepare_fonts(std::span<const FontId> fonts);
  // Every face built or asked for so far, in the order they were first asked.
  std::vector<FontId> font_faces() const;
  // Characters laid out so far that the font atlas has no glyph for (drawn
  // as the fallback box): a language whose script no loaded face covers.
  std::size_t missing_glyphs_seen() const noexcept;
  // Bytes of text laid out so far: what text layout has cost.
  std::uint64_t bytes_laid_out() const noexcept;
  float glyph_width(const FontId& font, char32_t c);
  // Bytes the built faces keep to find their glyphs (records and code point
  // tables), for the memory figures.
  std::uint64_t glyph_table_bytes() const;

  // --- Memory, input
  Memory& memory();
  const Memory& memory() const;
  const InputState& input() const;
  InputState& input_mut();
  double time() const;
  bool consume_key(Modifiers mods, Key key) { return input_mut().consume_key(mods, key); }

  // --- Focus
  std::optional<Id> focused() const;
  bool has_focus(Id id) const;
  void request_focus(Id id);
  // Moves the focus as the keyboard does (Tab, an arrow in a list): the
  // focus ring shows.
  void move_focus(Id id);
  void surrender_focus(Id id);
  void set_focus_lock_filter(Id id, EventFilter filter);
  // Dialogs: a region shown between begin_dialog and end_dialog keeps the
  // keyboard focus while it is shown. When it first shows, the focus moves
  // to its first focusable widget after mark_dialog_body (its first at all
  // when there is none) for a keyboard user or a screen reader; Tab stays
  // inside the top dialog; when it is gone, the focus goes back to where it
  // was when it opened.
  void begin_dialog(Id id);
  void mark_dialog_body();
  void end_dialog();
  // Where the focus goes when nothing holds it at the end of this frame, no
  // dialog is shown and no focus is on its way back from one: it moves
  // there from the next frame. Set for one frame.
  void set_default_focus(Id id);
  // True while the focus moved by keyboard (the kit draws focus rings then).
  bool focus_from_keyboard() const;
  // True while keyboard focus is on a text field shown this frame or the
  // last: typing then belongs to the field, not to key handlers.
  bool wants_keyboard_input() const;

  // --- Repaint
  void request_repaint();
  void request_repaint_after(double seconds);
  std::shared_ptr<Waker> waker() const;

  // --- Layers, pop-ups, viewport
  Painter layer_painter(LayerId layer);
  std::optional<LayerId> layer_at(Pos2 pos) const;
  Rect screen_rect() const;
  void open_popup(Id id);
  void close_popup();
  bool is_popup_open(Id id) const;
  bool any_popup_open() const;
  // The open pop-up was opened during this frame.
  bool popup_just_opened() const;
  // Whether a tooltip is shown in this frame (so far).
  bool tooltip_shown() const;
  // The chosen row of the open pop-up's list, shown this frame: where the
  // keyboard enters the list.
  void mark_popup_choice(Id id);
  void send_viewport_cmd(ViewportCommand command);
  // Handed to the shell after the frame, which opens only https addresses.
  void open_url(std::string url, bool new_tab);
  void add_window_drag_zone(Rect rect);
  // Corner squares and edge bands of the hit test, in points.
  void set_resizable(bool resizable, float corner, float edge);
  void set_cursor_icon(CursorIcon icon);
  void copy_text(std::string text);
  // Where a paste into a text field reads from (the shell installs the
  // system clipboard); without one, pastes see the last copied text.
  void set_clipboard_reader(std::function<std::string()> reader);

  // --- Textures
  TextureHandle load_texture(std::string_view name, ColorImage image);
  void free_texture(TextureId id);

  // --- Accessibility
  // Off until a bridge listens; while off, widgets build no descriptions.
  bool accessibility_active() const;
  void set_accessibility_active(bool active);
  // Descriptions filed since the context was made.
  std::uint64_t descriptions_built() const;
  void accesskit_node(AccessNode node);
  // The value an assistive tool set on this widget for this frame, if any.
  std::optional<double> access_value_request(Id id) const;
  // Whether an assistive tool asked to play this widget (AccessVerb::Press).
  bool access_press_request(Id id) const;
  // Records filed between push and pop are held by `id` unless they name a
  // holder themselves (AccessScope).
  void push_access_holder(Id id);
  void pop_access_holder();
  // The rectangle of this frame's record `id`, once it is known.
  void update_access_rect(Id id, Rect rect);
  // The keys that play the instrument at once in this frame's state
  // (FrameOutput::played_keys). Set for one frame.
  void set_played_keys(std::vector<Scancode> keys);

  ContextImpl& impl() { return *impl_; }
  const ContextImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<ContextImpl> impl_;
};

// Triangle lists ready for a GPU painter; owned by the caller until drawn.
class Tessellation {
 public:
  virtual ~Tessellation() = default;
  virtual std::size_t vertex_count() const = 0;
  virtual std::size_t index_count() const = 0;
  virtual std::size_t draw_call_count() const = 0;
  // The back-end's native draw data (ImDrawData*).
  virtual void* native() = 0;
};

}  // namespace corvina::kit
