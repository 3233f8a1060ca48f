#pragma once
// Everything a frame hands back to the window shell.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/id.hpp"
#include "toolkit/input.hpp"
#include "toolkit/shape.hpp"

namespace corvina::kit {

// Paint and hit-test order, bottom to top.
enum class Order : std::uint8_t { Background, Middle, Foreground, Tooltip, Debug };

struct LayerId {
  Order order = Order::Background;
  Id id;
  static LayerId background() { return {Order::Background, Id::make("background")}; }
  friend bool operator==(const LayerId&, const LayerId&) = default;
};

enum class CursorIcon : std::uint8_t {
  Default, PointingHand, Text, Grab, Grabbing, ResizeHorizontal, ResizeVertical, NotAllowed,
  ResizeNwSe,  // the north-west / south-east diagonal
  ResizeNeSw,  // the north-east / south-west diagonal
};
inline constexpr int kCursorIconCount = 10;

struct ViewportCommand {
  // StartDrag: the window manager moves the window while the held button
  // that started a drag stays down.
  enum class Kind : std::uint8_t { Close, Minimize, Maximize, Restore, ToggleMaximize, Focus, Title, StartDrag };
  Kind kind = Kind::Close;
  std::string title;
  static ViewportCommand of(Kind k) { return {k, {}}; }
  static ViewportCommand set_title(std::string t) { return {Kind::Title, std::move(t)}; }
  friend bool operator==(const ViewportCommand&, const ViewportCommand&) = default;
};

// Where the undecorated window may be dragged or resized, from the last
// frame's rectangles (window coordinates, points).
struct WindowZones {
  std::vector<Rect> drag;         // title-bar areas
  std::vector<Rect> interactive;  // widgets inside them, which keep the pointer
  float resize_corner = 12.0f;  // squares at the four corners
  float resize_edge = 7.0f;     // bands along the edges
  bool resizable = true;
};

enum class HitZone : std::uint8_t {
  Normal, Draggable, ResizeTopLeft, ResizeTop, ResizeTopRight, ResizeRight,
  ResizeBottomRight, ResizeBottom, ResizeBottomLeft, ResizeLeft,
};

// The answer for a point of a window of the given size; a maximised window
// has no resize border.
HitZone hit_test(const WindowZones& zones, Pos2 point, Vec2 window_size, bool maximized);

// The resize zone of a point of the window rectangle, or Normal: corner
// squares first, then the edge bands (west, east, north, south).
HitZone resize_zone(Pos2 point, Rect window, float corner, float edge);
// The pointer shape that shows a resize zone (Default for Normal and
// Draggable).
CursorIcon resize_cursor(HitZone zone);

enum class AccessRole : std::uint8_t {
  Unknown, Label, Button, CheckBox, Toggle, RadioButton, ComboBox, ListItem, Tab, TabList,
  Slider, TextInput, SearchInput, Dialog, Window, Image, Group, Heading, StatusBar,
};

// What an assistive tool can do to a record beyond reading it.
enum class AccessVerb : std::uint8_t {
  None,
  Click,  // activates the widget as the keyboard does
  Press,  // plays it (a piano key): down, and up again a moment later
};

// One widget as the accessibility bridge sees it.
struct AccessNode {
  Id id{};
  AccessRole role = AccessRole::Unknown;
  std::string label{};
  std::string value{};
  Rect rect{};
  bool enabled = true;
  bool focused = false;
  bool clickable = false;  // senses clicks: an assistive tool may press it
  std::optional<bool> selected{};
  std::optional<bool> checked{};
  std::optional<double> numeric_value{};
  // Text inputs: the text before this frame's edit (when it changed) and the hint.
  std::optional<std::string> previous_value{};
  std::string hint{};
  // Sliders: the range and the step an assistive tool may use, and the
  // factor to the whole units the screen shows them in (100 for a gain shown
  // in per cent): a reader reads and sets the value in those units.
  std::optional<double> min_value{}, max_value{}, value_step{};
  double value_scale = 1.0;
  // Combo boxes: whether the list is open.
  std::optional<bool> expanded{};
  // The record that holds this one (a dialog, a named group); none: the
  // panel its rectangle falls in, else the window.
  std::optional<Id> parent{};
  bool focusable = false;  // takes keyboard focus (Tab reaches it)
  bool modal = false;      // dialogs: nothing behind can be used
  AccessVerb verb = AccessVerb::None;  // none: Click when clickable
  std::string description{};
  // A readout whose changes a reader speaks wherever the focus is (the
  // octave in force): each new label is announced.
  bool live = false;
};

struct ColorImage {
  int width = 0;
  int height = 0;
  std::vector<Color32> pixels;  // premultiplied, row-major
  // Premultiplies straight RGBA bytes as they are uploaded.
  static ColorImage from_rgba_unmultiplied(int w, int h, const std::uint8_t* rgba);
};

struct TexturesDelta {
  std::vector<std::pair<TextureId, std::shared_ptr<const ColorImage>>> set;
  std::vector<TextureId> free;
};

struct LayerShapes {
  LayerId layer;
  std::vector<ClippedShape> shapes;
};

// An address to open in the desktop's browser.
struct OpenUrl {
  std::string url;
  bool new_tab = false;
};

struct FrameOutput {
  std::vector<LayerShapes> layers;  // paint order
  // Seconds until the next frame; 0 = the next the display shows (the shell
  // runs frames no faster than its refresh unless input comes).
  double repaint_after = std::numeric_limits<double>::infinity();
  std::vector<ViewportCommand> viewport_commands;
  std::vector<OpenUrl> open_urls;
  std::vector<AccessNode> accessibility;
  CursorIcon cursor = CursorIcon::Default;
  bool wants_text_input = false;
  std::optional<Rect> text_input_rect;
  // The keys that play the instrument at once in the frame's state (the
  // notes of a focused keybed): a screen reader is told of them, and the
  // window does not wait for its verdict before it plays them.
  std::vector<Scancode> played_keys;
  std::string copied_text;
  WindowZones zones;
  TexturesDelta textures;
  float pixels_per_point = 1.0f;
  Rect screen_rect;

  std::size_t shape_count() const {
    std::size_t n = 0;
    for (const auto& l : layers) n += l.shapes.size();
    return n;
  }
};

}  // namespace corvina::kit
