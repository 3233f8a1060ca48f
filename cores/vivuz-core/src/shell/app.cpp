// Sections: SDL input translation · window zones for the hit-test ·
// GL frame painting · the reactive loop · off-screen rendering.
#include "shell/app.hpp"

#include <optional>
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "accessibility/atspi_bridge.hpp"
#include "shell/key_notice.hpp"
#include "backend/kit_gl.hpp"
#include "backend/kit_gl_loader.h"  // GL functions through the renderer's loader
#include "shell/appearance.hpp"
#include "shell/shown_frame.hpp"
#include "shell/event_clock.hpp"
#include "shell/frame_damage.hpp"
#include "shell/frame_pacing.hpp"
#include "shell/x11_connection.hpp"
#include "shell/x11_input.hpp"
#include "shell/x11_move.hpp"
#include "shell/x11_visual.hpp"
#include "shell/x11_window_state.hpp"
#include "sync/log.hpp"
#include "sync/memory.hpp"
#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::kit {

std::string_view shell_error_text(ShellError e) {
  switch (e) {
    case ShellError::VideoInit: return "cannot start the video subsystem";
    case ShellError::Window: return "cannot create the window";
    case ShellError::GlContext: return "cannot create the OpenGL context";
    case ShellError::GlLoader: return "cannot load the OpenGL functions";
    case ShellError::ReadBack: return "cannot read the rendered frame back";
    case ShellError::DisplayLost: return "the display went away";
  }
  return "window error";
}

namespace {

std::string_view kind_name(ShellError e) {
  switch (e) {
    case ShellError::VideoInit: return "VideoInit";
    case ShellError::Window: return "Window";
    case ShellError::GlContext: return "GlContext";
    case ShellError::GlLoader: return "GlLoader";
    case ShellError::ReadBack: return "ReadBack";
    case ShellError::DisplayLost: return "DisplayLost";
  }
  return "Unknown";
}

// A quoted field value; SDL's texts can hold anything, so bytes that are not
// UTF-8 and control characters are escaped.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto decoded = sync::utf8::decode(text, i);
    if (!decoded || c < 0x20 || c == 0x7f) {
      out += decoded ? "\\u{" : "\\x{";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '}';
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(text.substr(i, decoded->length));
    i += decoded->length;
  }
  return out + '"';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

std::string describe(const ShellFailure& f) {
  std::string out(kind_name(f.kind));
  out += " { driver: ";
  out += f.driver.empty() ? std::string("None") : "Some(" + quoted(f.driver) + ")";
  out += ", cause: " + quoted(f.cause) + " }";
  return out;
}

bool video_driver_allowed(std::string_view driver, std::string_view requested) {
  const std::string d = lower(driver);
  if (d != "offscreen" && d != "dummy") return true;
  while (!requested.empty()) {
    const std::size_t comma = requested.find(',');
    std::string_view name = requested.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (lower(name) == d) return true;
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

constexpr std::string_view kLogTarget = "corvina::kit::shell";
// A frame longer than this is logged at debug level with where it went.
constexpr double kSlowFrame = 0.05;

Key key_of(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return Key(int(Key::A) + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return Key(int(Key::Num0) + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return Key(int(Key::F1) + (k - SDLK_F1));
  switch (k) {
    case SDLK_DOWN: return Key::ArrowDown;
    case SDLK_LEFT: return Key::ArrowLeft;
    case SDLK_RIGHT: return Key::ArrowRight;
    case SDLK_UP: return Key::ArrowUp;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_TAB: return Key::Tab;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_RETURN: case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_SPACE: return Key::Space;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_MINUS: return Key::Minus;
    case SDLK_PLUS: return Key::Plus;
    case SDLK_EQUALS: return Key::Equals;
    case SDLK_COMMA: return Key::Comma;
    case SDLK_PERIOD: return Key::Period;
    case SDLK_SLASH: return Key::Slash;
    case SDLK_BACKSLASH: return Key::Backslash;
    case SDLK_SEMICOLON: return Key::Semicolon;
    case SDLK_QUOTE: return Key::Quote;
    case SDLK_LEFTBRACKET: return Key::OpenBracket;
    case SDLK_RIGHTBRACKET: return Key::CloseBracket;
    case SDLK_BACKQUOTE: return Key::Backtick;
    default: return Key::None;
  }
}

Modifiers mods_of(Uint16 m) {
  return {(m & KMOD_ALT) != 0, (m & KMOD_CTRL) != 0, (m & KMOD_SHIFT) != 0, (m & KMOD_GUI) != 0};
}

// Last frame's zones, read by SDL's hit-test callback.
struct ShellZones {
  std::mutex mutex;
  WindowZones zones;
  float to_points = 1.0f;  // window units → points
  bool maximized = false;
  Vec2 size_points;
  HitZone last = HitZone::Normal;  // the latest answer, for the press SDL keeps to itself
  Pos2 last_point;                  // where it was asked, in points
  // Where the shell cannot ask for a move once a drag has started, a press
  // on a drag zone goes straight to the window manager.
  bool drag_by_hit_test = true;
};

SDL_HitTestResult hit_test_callback(SDL_Window*, const SDL_Point* area, void* data) {
  auto* z = static_cast<ShellZones*>(data);
  std::lock_guard lock(z->mutex);
  const Pos2 p{float(area->x) * z->to_points, float(area->y) * z->to_points};
  z->last = hit_test(z->zones, p, z->size_points, z->maximized);
  z->last_point = p;
  switch (z->last) {
    case HitZone::Normal: return SDL_HITTEST_NORMAL;
    case HitZone::Draggable: return z->drag_by_hit_test ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
    case HitZone::ResizeTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
    case HitZone::ResizeTop: return SDL_HITTEST_RESIZE_TOP;
    case HitZone::ResizeTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
    case HitZone::ResizeRight: return SDL_HITTEST_RESIZE_RIGHT;
    case HitZone::ResizeBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    case HitZone::ResizeBottom: return SDL_HITTEST_RESIZE_BOTTOM;
    case HitZone::ResizeBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case HitZone::ResizeLeft: return SDL_HITTEST_RESIZE_LEFT;
  }
  return SDL_HITTEST_NORMAL;
}

struct Window {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool transparent = false;
  ~Window() {
    if (gl) {
      KitGl_Shutdown();
      SDL_GL_DeleteContext(gl);
    }
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
};

std::string current_driver() {
  const char* d = SDL_GetCurrentVideoDriver();
  return d ? d : "";
}

std::unexpected<ShellFailure> sdl_failure(ShellError kind) {
  // Read first: asking for the driver of a video subsystem that did not
  // start sets an error of its own.
  std::string cause = SDL_GetError();
  sync::log::error(kLogTarget, std::string(shell_error_text(kind)) + ": " + cause);
  return std::unexpected(ShellFailure{kind, current_driver(), std::move(cause)});
}

struct WindowRequest {
  std::string title;
  int width = 0, height = 0;
  bool hidden = false;       // never shown: an off-screen window
  bool shown_later = false;  // for the user, shown once its first frame is drawn
  bool transparent = false;
  std::string app_id;
};

// Hints that must be in place before the video subsystem starts.
void set_video_hints(const WindowRequest& r) {
  // An instrument is played, not watched: the screensaver and the
  // compositor stay as the desktop has them.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (!r.app_id.empty()) {
    // SDL reads the window class from the environment only; GUI thread, before any other thread starts.
    ::setenv("SDL_VIDEO_X11_WMCLASS", r.app_id.c_str(), 1);
    ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", r.app_id.c_str(), 1);
  }
}

bool create_window(Window& w, const WindowRequest& r, bool transparent) {
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, transparent ? 8 : 0);
  // The kit paints in order with blending only: a depth or stencil buffer
  // (SDL asks for 16 bits of depth by default) would be a second
  // window-sized buffer nobody reads.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI;
  if (r.hidden || r.shown_later) flags |= SDL_WINDOW_HIDDEN;
  w.window = SDL_CreateWindow(r.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, r.width, r.height, flags);
  if (!w.window) return false;
  w.gl = SDL_GL_CreateContext(w.window);
  if (w.gl) return true;
  SDL_DestroyWindow(w.window);
  w.window = nullptr;
  return false;
}

// Where the desktop can show an alpha channel: X11 through its 32-bit
// visual (SDL's GLX path keeps the default visual, its EGL path takes the
// one named), Wayland by the surface's own alpha. Elsewhere opaque.
bool prepare_transparency() {
  const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  if (driver == "wayland") return true;
  if (driver != "x11") return false;
  const auto visual = x11_alpha_visual();
  if (!visual) return false;
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, std::to_string(*visual).c_str());
  return true;
}

void drop_transparency() {
  SDL_ResetHint(SDL_HINT_VIDEO_X11_FORCE_EGL);
  SDL_ResetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID);
}

// A window that is not hidden is for the user, so a driver that shows nothing
// is a failure unless SDL_VIDEODRIVER asked for it.
std::expected<void, ShellFailure> open_window(Window& w, const WindowRequest& r) {
  set_video_hints(r);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return sdl_failure(ShellError::VideoInit);
  if (!r.hidden) {
    const std::string driver = current_driver();
    const char* requested = std::getenv("SDL_VIDEODRIVER");
    if (!video_driver_allowed(driver, requested ? requested : "")) {
      // SDL fell back to a driver without a screen: there is no usable display.
      return std::unexpected(ShellFailure{ShellError::VideoInit, driver,
                                          "no usable display (SDL would fall back to the " + driver +
                                              " driver, which runs only when SDL_VIDEODRIVER names it)"});
    }
  }
  bool created = false;
  if (r.transparent && prepare_transparency()) {
    created = create_window(w, r, true);
    int alpha = 0;
    if (created && (SDL_GL_GetAttribute(SDL_GL_ALPHA_SIZE, &alpha) != 0 || alpha <= 0)) {
      SDL_GL_DeleteContext(w.gl);
      SDL_DestroyWindow(w.window);
      w.gl = nullptr;
      w.window = nullptr;
      created = false;
    }
    if (created) {
      w.transparent = true;
    } else {
      sync::log::info(kLogTarget, std::string("no window with an alpha channel; opaque with square corners: ") +
                                      SDL_GetError());
      drop_transparency();
    }
  }
  if (!created && !create_window(w, r, false)) return sdl_failure(w.window ? ShellError::GlContext : ShellError::Window);
  SDL_GL_MakeCurrent(w.window, w.gl);
  if (!KitGl_Init("#version 130", [](const char* name) { return SDL_GL_GetProcAddress(name); })) {
    SDL_GL_DeleteContext(w.gl);
    w.gl = nullptr;
    return std::unexpected(ShellFailure{ShellError::GlLoader, current_driver(), "the OpenGL loader found no functions"});
  }
  return {};
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Window units to points, from the drawable and the context's scale.
struct Scale {
  int win_w = 0, win_h = 0, px_w = 0, px_h = 0;
  float native = 1.0f;
};
Scale measure(SDL_Window* w) {
  Scale s;
  SDL_GetWindowSize(w, &s.win_w, &s.win_h);
  SDL_GL_GetDrawableSize(w, &s.px_w, &s.px_h);
  s.native = s.win_w > 0 ? float(s.px_w) / float(s.win_w) : 1.0f;
  return s;
}

// `button_time`: when a pointer button event happened, on the frame clock.
void translate(const SDL_Event& e, float to_points, RawInput& in, bool& quit, std::uint32_t wake_type,
               double button_time) {
  switch (e.type) {
    case SDL_QUIT: quit = true; break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit = true;
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST || e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        Event f;
        f.kind = Event::Kind::WindowFocus;
        f.pressed = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
        in.events.push_back(f);
      }
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        Event g;
        g.kind = Event::Kind::PointerGone;
        in.events.push_back(g);
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      Event k = Event::key_press(key_of(e.key.keysym.sym), Scancode(e.key.keysym.scancode), mods_of(e.key.keysym.mod));
      k.pressed = e.type == SDL_KEYDOWN;
      k.repeat = e.key.repeat != 0;
      in.events.push_back(k);
      in.modifiers = k.modifiers;
      break;
    }
    case SDL_TEXTINPUT: in.events.push_back(Event::text_input(e.text.text)); break;
    case SDL_TEXTEDITING: in.events.push_back(Event::ime_preedit(e.edit.text)); break;
    case SDL_MOUSEMOTION:
      in.events.push_back(Event::pointer_moved({float(e.motion.x) * to_points, float(e.motion.y) * to_points}));
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const PointerButton b = e.button.button == SDL_BUTTON_RIGHT    ? PointerButton::Secondary
                              : e.button.button == SDL_BUTTON_MIDDLE ? PointerButton::Middle
                                                                     : PointerButton::Primary;
      in.events.push_back(Event::pointer_button_at(button_time, {float(e.button.x) * to_points, float(e.button.y) * to_points},
                                                   b, e.type == SDL_MOUSEBUTTONDOWN, in.modifiers));
      break;
    }
    case SDL_MOUSEWHEEL: in.events.push_back(Event::scroll({e.wheel.preciseX * 50.0f, e.wheel.preciseY * 50.0f})); break;
    default: (void)wake_type; break;
  }
}

// An atlas build leaves megabytes of freed pixel copies and rasteriser
// scratch in the allocator's arenas. Handing them back takes tens of
// milliseconds, so the event loop does it once the window is idle. GUI thread.
bool g_trim_pending = false;

// Uploads and frees the frame's textures, then lets go of the uploaded
// images: the driver holds its own copy.
void apply_textures(TexturesDelta& delta) {
  bool atlas = false;
  for (const auto& [id, image] : delta.set) {
    const bool is_atlas = id == TextureId::font_atlas();
    atlas |= is_atlas;
    // The atlas is coverage only: a quarter of the memory as one channel.
    if (is_atlas && KitGl_SetCoverageTexture(id.value, image->width, image->height, image->pixels.data())) continue;
    KitGl_SetTexture(id.value, image->width, image->height, image->pixels.data());
  }
  for (TextureId id : delta.free) KitGl_FreeTexture(id.value);
  delta.set.clear();
  g_trim_pending |= atlas;
}

// Runs one frame through the context and paints it, unless `shown` says the
// window already holds it (a frame that changes nothing is not drawn). The
// frame is drawn into the kept one where `damage` finds the two differ (all
// of it for Repaint::Whole), then shown; straight into the window where the
// driver keeps no frame.
struct Painted {
  FrameOutput out;
  bool painted = false;
  double share = 0.0;   // of the drawable's pixels drawn again
  double layout = 0.0;  // seconds in the frame's layout, then in its drawing
  double drawing = 0.0;
  // Where the window's pixels changed (pixels, top row first); all of them
  // when it holds no kept frame.
  std::vector<KitGl_Rect> parts;
};

Painted paint_frame(Context& ctx, RawInput in, const Scale& s, const AppCallbacks& cb, ShownFrame* shown,
                    FrameDamage& damage, Repaint repaint = Repaint::Changes) {
  const auto start = std::chrono::steady_clock::now();
  FrameOutput out = ctx.run(std::move(in), [&](Context& c) {
    if (cb.frame) cb.frame(c);
  });
  const auto laid_out = std::chrono::steady_clock::now();
  const double layout = std::chrono::duration<double>(laid_out - start).count();
  auto since_layout = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - laid_out).count(); };
  const bool textures_changed = !out.textures.set.empty() || !out.textures.free.empty();
  apply_textures(out.textures);
  auto tess = ctx.tessellate(out);
  auto* data = static_cast<ImDrawData*>(tess->native());
  if (shown && !shown->changed(*tess, s.px_w, s.px_h, textures_changed))
    return {std::move(out), false, 0.0, layout, since_layout(), {}};
  KitGl_NewFrame();
  glViewport(0, 0, s.px_w, s.px_h);
  const int kept = KitGl_BeginRetained(s.px_w, s.px_h);
  std::vector<KitGl_Rect> parts{{0, 0, s.px_w, s.px_h}};
  if (kept >= 0) {
    // Kept between frames: a frame lists some ten thousand triangles.
    static thread_local std::vector<KitGl_Triangle> triangles;
    const bool listed = KitGl_Triangles(data, triangles);
    parts = damage.update(triangles, s.px_w, s.px_h,
                          kept == 0 || textures_changed || !listed || repaint == Repaint::Whole);
    if (!listed) damage.forget();
  } else {
    damage.forget();
  }
  if (parts.size() == 1 && parts.front() == KitGl_Rect{0, 0, s.px_w, s.px_h}) {
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);  // what the frame leaves unpainted shows through
    glClear(GL_COLOR_BUFFER_BIT);
    KitGl_RenderDrawData(data);
  } else if (!parts.empty()) {
    KitGl_RenderDrawDataIn(data, parts);
  }
  if (kept >= 0) KitGl_PresentRetained(s.px_w, s.px_h);
  double area = 0.0;
  for (const KitGl_Rect& r : parts) area += double(r.x1 - r.x0) * double(r.y1 - r.y0);
  if (kept < 0) parts = {{0, 0, s.px_w, s.px_h}};
  return {std::move(out), true, area / std::max(1.0, double(s.px_w) * double(s.px_h)), layout, since_layout(),
          std::move(parts)};
}

SDL_Cursor* cursor_for(CursorIcon icon) {
  static SDL_Cursor* cache[kCursorIconCount] = {};
  static constexpr SDL_SystemCursor kSystem[kCursorIconCount] = {
      SDL_SYSTEM_CURSOR_ARROW,  SDL_SYSTEM_CURSOR_HAND,   SDL_SYSTEM_CURSOR_IBEAM, SDL_SYSTEM_CURSOR_HAND,
      SDL_SYSTEM_CURSOR_HAND,   SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENS, SDL_SYSTEM_CURSOR_NO,
      SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_SIZENESW,
  };
  const int i = int(icon);
  if (i < 0 || i >= kCursorIconCount) return nullptr;
  if (!cache[i]) cache[i] = SDL_CreateSystemCursor(kSystem[i]);
  return cache[i];
}

// Shows a drawn frame. Where the window is an EGL surface that takes the
// parts that changed (EGL_KHR_swap_buffers_with_damage), only those reach
// the window: under a software driver on X the whole window otherwise
// crosses the X connection every frame, which costs more than drawing the
// few keys that changed. The back buffer is whole every frame (the kept
// frame is copied into it), so what the window keeps outside the parts is
// the frame before.
class Presenter {
 public:
  // EGL functions are looked up only where SDL uses EGL: a GLX loader may
  // hand back a stub for a name it does not know.
  void start() {
    const std::string driver = current_driver();
    if (!(driver == "wayland" || (driver == "x11" && SDL_GetHintBoolean(SDL_HINT_VIDEO_X11_FORCE_EGL, SDL_FALSE))))
      return;
    auto current_display = reinterpret_cast<void* (*)()>(SDL_GL_GetProcAddress("eglGetCurrentDisplay"));
    auto current_surface = reinterpret_cast<void* (*)(int)>(SDL_GL_GetProcAddress("eglGetCurrentSurface"));
    auto query = reinterpret_cast<const char* (*)(void*, int)>(SDL_GL_GetProcAddress("eglQueryString"));
    if (!current_display || !current_surface || !query) return;
    display_ = current_display();
    surface_ = current_surface(kEglDraw);
    const char* extensions = display_ ? query(display_, kEglExtensions) : nullptr;
    if (!surface_ || !extensions || !std::strstr(extensions, "EGL_KHR_swap_buffers_with_damage")) return;
    swap_with_damage_ = reinterpret_cast<SwapWithDamage>(SDL_GL_GetProcAddress("eglSwapBuffersWithDamageKHR"));
  }
  // `parts` in pixels, top row first; with none, or where the call is
  // refused, the whole frame is shown.
  void swap(SDL_Window* window, const std::vector<KitGl_Rect>& parts, int height) {
    if (!swap_with_damage_) {
      SDL_GL_SwapWindow(window);
      return;
    }
    rects_.clear();
    for (const KitGl_Rect& r : parts) {  // EGL counts rows from the bottom
      if (r.x1 <= r.x0 || r.y1 <= r.y0) continue;
      rects_.insert(rects_.end(), {r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0});
    }
    if (rects_.empty() || !swap_with_damage_(display_, surface_, rects_.data(), int(rects_.size() / 4)))
      SDL_GL_SwapWindow(window);
  }

 private:
  using SwapWithDamage = unsigned (*)(void*, void*, const std::int32_t*, std::int32_t);
  static constexpr int kEglExtensions = 0x3055, kEglDraw = 0x3059;
  void* display_ = nullptr;
  void* surface_ = nullptr;
  SwapWithDamage swap_with_damage_ = nullptr;
  std::vector<std::int32_t> rects_;
};

// Seconds between two pictures of the window's display; 60 Hz where the
// display does not say.
double display_refresh_period(SDL_Window* w) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(w);
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
    return 1.0 / std::clamp(mode.refresh_rate, 24, 1000);
  return 1.0 / 60.0;
}

bool is_resize(HitZone z) { return z != HitZone::Normal && z != HitZone::Draggable; }

bool primary_button_down() { return (SDL_GetGlobalMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0; }

// A window moved by the shell itself, where no window manager moves it on
// request: the window follows the pointer's travel on the screen.
struct OwnMove {
  int pointer_x = 0, pointer_y = 0, window_x = 0, window_y = 0;
};

std::optional<OwnMove> start_own_move(SDL_Window* w) {
  OwnMove m;
  if (!primary_button_down()) return std::nullopt;
  SDL_GetGlobalMouseState(&m.pointer_x, &m.pointer_y);
  SDL_GetWindowPosition(w, &m.window_x, &m.window_y);
  return m;
}

// Follows the pointer; false once the button is up.
bool follow_own_move(SDL_Window* w, const OwnMove& m) {
  int x = 0, y = 0;
  if ((SDL_GetGlobalMouseState(&x, &y) & SDL_BUTTON_LMASK) == 0) return false;
  SDL_SetWindowPosition(w, m.window_x + (x - m.pointer_x), m.window_y + (y - m.pointer_y));
  return true;
}

// ---------------------------------------------------------------- the reactive loop

// The window's event loop. A pass sleeps until input, a wake, the next
// frame's time or the next save comes, takes every event waiting, and runs a
// frame once one is due (FramePacing): it reads the window's state, lays the
// frame out and paints it, applies what the frame asks of the window, and
// schedules the next one. GUI thread.
class EventLoop {
 public:
  EventLoop(const AppOptions& o, const AppCallbacks& cb, Window& w);

  void run() {
    while (!quit_) {
      wait_and_gather();
      follow_held_window();
      const double now = now_seconds();
      save_when_due(now);
      if (!frame_due(now)) continue;
      if (quit_) break;
      run_frame(now);
    }
    if (cb_.save) cb_.save();
  }

 private:
  void run_frame(double now) {
    in_.time = now - t0_;
    const double frame_time = in_.time;
    read_window_state();
    Painted p = paint(now);
    apply(p.out);
    schedule_next_frame(now, p.out.repaint_after);
    report(frame_time, p.painted, p.out.repaint_after);
  }

  // ---- gathering

  // Sleeps until something comes or is due, then takes what came; the
  // events wait in `in_` for the frame that runs next.
  void wait_and_gather() {
    scale_ = measure(w_.window);
    to_points_ = scale_.native / std::max(ctx_.pixels_per_point(), 1e-3f);
    if (drag_release_) {
      in_.events.push_back(Event::pointer_button(*drag_release_, PointerButton::Primary, false, in_.modifiers));
      drag_release_.reset();
      pacing_.acting_input();
    }
    const double wait = std::min({pacing_.due(), next_save_, next_button_look()}) - now_seconds();
    if (g_trim_pending && wait > 0.1 && !SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
      sync::return_free_heap();
      g_trim_pending = false;
    }
    SDL_Event e;
    bool got = false;
    if (wait > 0.0) {
      const int ms = std::isinf(wait) ? -1 : int(std::ceil(wait * 1000.0));
      got = ms < 0 ? SDL_WaitEvent(&e) != 0 : SDL_WaitEventTimeout(&e, std::min(ms, 1 << 30)) != 0;
    } else {
      got = SDL_PollEvent(&e) != 0;
    }
    clock_.sync_ticks(SDL_GetTicks(), now_seconds() - t0_);
    while (got && take(e)) got = SDL_PollEvent(&e) != 0;
  }

  // While the window manager moves or resizes the window it keeps the
  // button's release to itself: the button is looked at every few frames'
  // time until it is up.
  double next_button_look() const {
    if (own_move_) return now_seconds() + 0.016;
    if (wm_resizing_ || wm_moving_) return now_seconds() + 0.05;
    return std::numeric_limits<double>::infinity();
  }

  // One event into the frame's input; false when the frame is to see no
  // more of them (one click a frame, so that two quick clicks stay a
  // double-click).
  bool take(const SDL_Event& e) {
    if (e.type == SDL_SYSWMEVENT) {
      window_system_event(e);
      return true;
    }
    if (e.type == SDL_MOUSEMOTION && e.motion.state == 0) pacing_.hover_input();
    else pacing_.acting_input();
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
      if (!key_passes(e)) return true;
    } else if (e.type == SDL_TEXTINPUT && std::exchange(drop_text_, false)) {
      return true;
    } else {
      drop_text_ = false;
    }
    const double button_time = button_time_of(e);
    if (e.type == SDL_WINDOWEVENT) window_event(e.window.event);
    translate(e, to_points_, in_, quit_, wake_type_, button_time);
    return !(e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT);
  }

  // What the X server said beyond SDL: the stamps of buttons and keys, and
  // a window state the window manager changed.
  void window_system_event(const SDL_Event& e) {
    if (auto st = x11_button_stamp(e)) stamp_ = st;
    if (x11_is_wm_state_change(e)) {
      wm_state_stale_ = true;
      pacing_.acting_input();  // a frame in the new state, framed or not
    }
    if (auto k = x11_key(e)) x_key_ = k;
  }

  // Whether a key event reaches the frame. While a reader listens it hears
  // of the keys first, as KeyGate says: the keys the frame plays at once
  // are told, the others wait for its verdict (AtspiBridge::key_consumed).
  bool key_passes(const SDL_Event& e) {
    const bool pressed = e.type == SDL_KEYDOWN;
    const auto scancode = std::uint32_t(e.key.keysym.scancode);
    std::optional<bool> consumed = false;
    if (const std::optional<KeyNotice> notice = notice_of(e, pressed)) {
      switch (key_gate_.notice_for(scancode, pressed, e.key.repeat != 0, *notice)) {
        case KeyGate::Notice::Unheard: consumed.reset(); break;
        case KeyGate::Notice::Told: bridge_->tell_key(*notice); break;
        case KeyGate::Notice::Asked: consumed = bridge_->key_consumed(*notice); break;
      }
    }
    const bool pass = key_gate_.pass(scancode, pressed, consumed);
    // The text of a key the reader consumed follows it.
    drop_text_ = pressed && !pass;
    return pass;
  }

  // The notice of a key event while a reader listens. On X it is made of
  // the server's own key event, which SDL hands on just before its key
  // event; a key SDL made up itself (the keys held when the focus came) has
  // none, and no reader hears of it.
  std::optional<KeyNotice> notice_of(const SDL_Event& e, bool pressed) {
    const std::optional<X11Key> x = std::exchange(x_key_, std::nullopt);
    if (!bridge_ || !bridge_->listening()) return std::nullopt;
    if (x && x->pressed == pressed) return key_notice(*x);
    if (current_driver() != "x11") return key_notice_from_sdl(e.key.keysym.sym, e.key.keysym.mod, pressed, e.key.timestamp);
    return std::nullopt;
  }

  // When a pointer button event happened, on the frame clock; NaN for
  // other events.
  double button_time_of(const SDL_Event& e) {
    if (e.type != SDL_MOUSEBUTTONDOWN && e.type != SDL_MOUSEBUTTONUP) return std::numeric_limits<double>::quiet_NaN();
    double t = clock_.from_ticks(e.button.timestamp);
    if (stamp_ && stamp_->button == e.button.button && stamp_->pressed == (e.type == SDL_MOUSEBUTTONDOWN))
      t = clock_.from_server(stamp_->server_ms, t);
    stamp_.reset();
    return t;
  }

  void window_event(Uint8 id) {
    if (id == SDL_WINDOWEVENT_HIT_TEST) {
      // SDL hands a press on a drag zone to the window manager; the frame
      // still sees it as a click (press now, release next frame), so that a
      // title bar can tell a double-click from the start of a move.
      std::lock_guard lock(zones_.mutex);
      wm_resizing_ = is_resize(zones_.last);
      if (zones_.last == HitZone::Draggable && !drag_release_) {
        in_.events.push_back(Event::pointer_moved(zones_.last_point));
        in_.events.push_back(Event::pointer_button(zones_.last_point, PointerButton::Primary, true, in_.modifiers));
        drag_release_ = zones_.last_point;
      }
    } else if (id != SDL_WINDOWEVENT_ENTER && id != SDL_WINDOWEVENT_LEAVE && id != SDL_WINDOWEVENT_TAKE_FOCUS &&
               id != SDL_WINDOWEVENT_MOVED) {
      shown_.forget();  // exposed, resized, shown, restored: paint again
      settle_until_ = now_seconds() + kSettle;
      pacing_.set_refresh_period(display_refresh_period(w_.window));  // it may have moved to another display
    }
  }

  void follow_held_window() {
    if (wm_moving_ && !primary_button_down()) {
      // SDL still counts the button as down and would drop the next press.
      wm_moving_ = false;
      x11_end_move(w_.window);
      pacing_.acting_input();
    }
    if (own_move_ && !follow_own_move(w_.window, *own_move_)) own_move_.reset();
    if (wm_resizing_ && !primary_button_down()) {
      wm_resizing_ = false;
      pacing_.acting_input();  // a frame at the final size without the hold
    }
  }

  void save_when_due(double now) {
    if (now < next_save_) return;
    if (cb_.save) cb_.save();
    next_save_ = now + o_.save_interval;
  }

  // A wake from another thread asks for a frame at once too.
  bool frame_due(double now) { return pacing_.due() <= now || ctx_.waker()->take(); }

  // ---- the frame

  float display_scale() const { return o_.pixels_per_point > 0.0f ? o_.pixels_per_point : scale_.native; }

  void read_window_state() {
    flags_ = SDL_GetWindowFlags(w_.window);
    int min_w = 0, min_h = 0;
    SDL_GetWindowMinimumSize(w_.window, &min_w, &min_h);
    if (std::exchange(wm_state_stale_, false)) wm_state_ = x11_window_state(w_.window);
    // Without a window manager that keeps the state, SDL's own flags
    // (SDL_WINDOW_FULLSCREEN_DESKTOP carries the plain fullscreen bit too).
    maximized_ = wm_state_ ? wm_state_->maximized : (flags_ & SDL_WINDOW_MAXIMIZED) != 0;
    fullscreen_ = wm_state_ ? wm_state_->fullscreen : (flags_ & SDL_WINDOW_FULLSCREEN) != 0;
    ViewportInfo& v = in_.viewport;
    v.maximized = maximized_;
    v.fullscreen = fullscreen_;
    v.minimized = (flags_ & SDL_WINDOW_MINIMIZED) != 0;
    v.focused = (flags_ & SDL_WINDOW_INPUT_FOCUS) != 0;
    v.decorated = (flags_ & SDL_WINDOW_BORDERLESS) == 0;
    v.transparent = w_.transparent;
    v.resizing = wm_resizing_;
    v.inner_size = {float(scale_.win_w), float(scale_.win_h)};
    v.min_size = {float(min_w), float(min_h)};
    in_.system_dark = appearance_->dark();
    if (bridge_) {
      in_.access_actions = bridge_->take_actions();
      ctx_.set_accessibility_active(bridge_->listening());
    }
    in_.pixels_per_point = display_scale();  // the context multiplies its zoom factor in
    const float ppp = in_.pixels_per_point * ctx_.zoom_factor();
    in_.screen_rect = Rect::from_min_size({0, 0}, {float(scale_.px_w) / ppp, float(scale_.px_h) / ppp});
  }

  // Lays the frame out, paints what changed and shows it; the window itself
  // is shown once its first frame is there.
  Painted paint(double now) {
    const std::size_t missing_before = ctx_.missing_glyphs_seen();
    const bool whole = !shown_once_ || now < settle_until_ || !shown_.holds_frame();
    Painted p = paint_frame(ctx_, std::exchange(in_, RawInput{}), scale_, cb_, &shown_, damage_);
    const double swap_start = now_seconds();
    if (p.painted)
      present_.swap(w_.window, whole ? std::vector<KitGl_Rect>{{0, 0, scale_.px_w, scale_.px_h}} : p.parts,
                    scale_.px_h);
    if (const double showing = now_seconds() - swap_start;
        p.layout + p.drawing + showing > kSlowFrame && sync::log::enabled(kLogTarget, sync::log::Level::Debug)) {
      auto ms = [](double seconds) { return std::uint64_t(std::lround(seconds * 1000.0)); };
      sync::log::debug(kLogTarget, sync::fill("slow frame: {} ms laying out, {} ms drawing, {} ms showing",
                                              ms(p.layout), ms(p.drawing), ms(showing)));
    }
    showing_now_ = p.painted && !shown_once_;  // exposure and its repeats follow
    if (showing_now_) {
      // Once: later a minimised window is hidden too, and stays so.
      SDL_ShowWindow(w_.window);
      shown_once_ = true;
      shown_.forget();  // what the hidden window was given is not on screen
    }
    // Text is laid out again every frame, so the misses are judged per
    // frame: a frame logs only when it lacks more glyphs than any frame
    // logged before.
    if (const std::size_t missing = ctx_.missing_glyphs_seen() - missing_before; missing > missing_reported_) {
      missing_reported_ = missing;
      sync::log::warn(kLogTarget, sync::fill("{} characters of a frame have no glyph in the loaded fonts", missing));
    }
    return p;
  }

  // What the frame asks of the window and the desktop.
  void apply(FrameOutput& out) {
    key_gate_.set_played({out.played_keys.begin(), out.played_keys.end()});
    for (const ViewportCommand& c : out.viewport_commands)
      if (c.kind == ViewportCommand::Kind::Title) title_ = c.title;
    publish_accessibility(out);
    hand_zones_to_hit_test(out);
    open_urls(out.open_urls);
    run_viewport_commands(out.viewport_commands);
    follow_text_input(out);
    if (!out.copied_text.empty()) SDL_SetClipboardText(out.copied_text.c_str());
    SDL_SetCursor(cursor_for(out.cursor));
  }

  void publish_accessibility(FrameOutput& out) {
    if (!bridge_ || !ctx_.accessibility_active()) return;
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(w_.window, &wx, &wy);
    bridge_->publish(title_, out.screen_rect.size(), std::move(out.accessibility),
                     {{float(wx), float(wy)}, 1.0f / std::max(to_points_, 1e-3f), (flags_ & SDL_WINDOW_INPUT_FOCUS) != 0});
  }

  void hand_zones_to_hit_test(const FrameOutput& out) {
    std::lock_guard lock(zones_.mutex);
    zones_.zones = out.zones;
    zones_.to_points = to_points_;
    // A fullscreen window has no resize border either.
    zones_.maximized = maximized_ || fullscreen_;
    zones_.size_points = out.screen_rect.size();
  }

  // Only fixed https addresses come from the screens; anything else is
  // refused so that no other scheme reaches the desktop's opener.
  static void open_urls(const std::vector<OpenUrl>& urls) {
    for (const OpenUrl& u : urls) {
      if (u.url.rfind("https://", 0) != 0 || u.url.find('\0') != std::string::npos) continue;
      if (SDL_OpenURL(u.url.c_str()) != 0) sync::log::warn(kLogTarget, std::string("could not open ") + u.url);
    }
  }

  void run_viewport_commands(const std::vector<ViewportCommand>& commands) {
    SDL_Window* const win = w_.window;
    for (const ViewportCommand& c : commands) {
      switch (c.kind) {
        case ViewportCommand::Kind::Close: quit_ = true; break;
        case ViewportCommand::Kind::Minimize: SDL_MinimizeWindow(win); break;
        case ViewportCommand::Kind::Maximize: SDL_MaximizeWindow(win); break;
        case ViewportCommand::Kind::Restore: SDL_RestoreWindow(win); break;
        case ViewportCommand::Kind::ToggleMaximize:
          if (SDL_GetWindowFlags(win) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(win);
          else SDL_MaximizeWindow(win);
          break;
        case ViewportCommand::Kind::Focus: SDL_RaiseWindow(win); break;
        case ViewportCommand::Kind::Title: SDL_SetWindowTitle(win, c.title.c_str()); break;
        case ViewportCommand::Kind::StartDrag:
          if (wm_moving_ || own_move_) break;
          switch (x11_begin_move(win)) {
            case X11Move::Started: wm_moving_ = true; break;
            case X11Move::ButtonUp: break;
            case X11Move::Unsupported: own_move_ = start_own_move(win); break;
          }
          break;
      }
    }
  }

  // SDL's text input is on only while a text field has the focus, so that
  // an input method never swallows the piano keys.
  void follow_text_input(const FrameOutput& out) {
    if (out.wants_text_input != text_input_) {
      text_input_ = out.wants_text_input;
      if (text_input_) SDL_StartTextInput();
      else SDL_StopTextInput();
    }
    if (text_input_ && out.text_input_rect) {
      const float k = 1.0f / to_points_;
      SDL_Rect r{int(out.text_input_rect->min.x * k), int(out.text_input_rect->min.y * k),
                 int(out.text_input_rect->width() * k), int(out.text_input_rect->height() * k)};
      SDL_SetTextInputRect(&r);
    }
  }

  void schedule_next_frame(double now, double repaint_after) {
    pacing_.ran(now, now_seconds(), repaint_after);
    settling_ = now < settle_until_;
    if (settling_) {
      shown_.forget();
      KitGl_RefreshWindowBuffer();
      pacing_.frame_by(now_seconds() + 0.1);
    }
  }

  void report(double frame_time, bool painted, double repaint_after) {
    ++frames_run_;
    if (!cb_.presented) return;
    if (painted) x11_sync(w_.window);
    cb_.presented({frames_run_, frame_time, scale_.px_w, scale_.px_h, painted,
                   repaint_after > 0.0 && !settling_ && !showing_now_});
  }

  // For a moment after the window was resized or exposed, frames are shown
  // again even when unchanged: a driver may take up the new size only after
  // the first frame at it has been drawn (seen with Mesa under Xvfb: the
  // pre-resize frame stayed on screen).
  static constexpr double kSettle = 0.5;

  const AppOptions& o_;
  const AppCallbacks& cb_;
  Window& w_;
  Context ctx_;
  ShellZones zones_;
  Presenter present_;
  std::uint32_t wake_type_ = 0;
  std::unique_ptr<DesktopAppearance> appearance_;
  std::unique_ptr<AtspiBridge> bridge_;
  std::string title_;

  // Written by the gathering, taken by the next frame.
  RawInput in_;
  Scale scale_;
  float to_points_ = 1.0f;  // window units → points
  EventClock clock_;
  std::optional<X11ButtonStamp> stamp_;  // the server's stamp of the button event SDL hands on next
  std::optional<X11Key> x_key_;          // the server's key event SDL hands on next
  KeyGate key_gate_;
  bool drop_text_ = false;
  bool quit_ = false;

  // Moves and resizes: set while the window manager resizes the window with
  // the button held; the release of a press SDL gave to the window manager;
  // set while the window manager moves the window after a drag started (it
  // holds the pointer, so the release is handed on from here); a move by
  // the shell itself where no window manager moves on request.
  bool wm_resizing_ = false;
  std::optional<Pos2> drag_release_;
  bool wm_moving_ = false;
  std::optional<OwnMove> own_move_;

  // The window's state: SDL's flags, read each frame, and the window
  // manager's record, read again when it changes (it alone knows of a
  // fullscreen or maximised state it made itself).
  Uint32 flags_ = 0;
  std::optional<X11WindowState> wm_state_;
  bool wm_state_stale_ = true;
  bool maximized_ = false;
  bool fullscreen_ = false;

  // Painting and showing.
  ShownFrame shown_;
  FrameDamage damage_;
  double settle_until_ = -std::numeric_limits<double>::infinity();
  bool settling_ = false;
  bool shown_once_ = false;   // created hidden, shown after its first frame
  bool showing_now_ = false;  // this frame showed the window: exposure and its repeats follow
  std::size_t missing_reported_ = 0;
  bool text_input_ = false;

  // Time.
  double t0_ = 0.0;
  FramePacing pacing_;
  double next_save_ = 0.0;
  std::uint64_t frames_run_ = 0;
};

EventLoop::EventLoop(const AppOptions& o, const AppCallbacks& cb, Window& w)
    : o_(o), cb_(cb), w_(w), title_(o.title), pacing_(display_refresh_period(w.window)) {
  SDL_SetWindowMinimumSize(w_.window, int(o_.min_size.x), int(o_.min_size.y));
  if (!o_.icon_png.empty()) {
    if (auto icon = decode_png(o_.icon_png)) {
      if (SDL_Surface* surf = SDL_CreateRGBSurfaceWithFormatFrom(icon->rgba.data(), icon->width, icon->height, 32,
                                                                 icon->width * 4, SDL_PIXELFORMAT_RGBA32)) {
        SDL_SetWindowIcon(w_.window, surf);
        SDL_FreeSurface(surf);
      }
    }
  }
  SDL_GL_SetSwapInterval(1);
  present_.start();
  SDL_StopTextInput();
  // On X the frame sees the title bar's presses itself (a double-click, a
  // drag past the threshold) and asks the window manager to move only once
  // a drag has started; a move asked for at the press would race the
  // release and could leave the manager moving after a quick click.
  zones_.drag_by_hit_test = current_driver() != "x11";
  // The X server's own stamps time the clicks (see EventClock) and make
  // the key notices.
  if (current_driver() == "x11") SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  SDL_SetWindowHitTest(w_.window, hit_test_callback, &zones_);

  wake_type_ = SDL_RegisterEvents(1);
  ctx_.waker()->set_notifier([wake_type = wake_type_] {
    SDL_Event e{};
    e.type = wake_type;
    SDL_PushEvent(&e);  // thread-safe
  });
  ctx_.set_clipboard_reader([] {
    std::string text;
    if (char* c = SDL_GetClipboardText()) {
      text = c;
      SDL_free(c);
    }
    return text;
  });
  // The desktop's light or dark preference; a change wakes the loop.
  appearance_ = DesktopAppearance::start(std::nullopt, [waker = ctx_.waker()] { waker->wake(); });
  appearance_->wait_first(0.3);  // the first frame in the desktop's look when it answers at once
  // Screen readers: the bridge joins the accessibility bus while the desktop
  // has assistive technologies on, also when they are switched on later;
  // otherwise widgets build no descriptions.
  bridge_ = AtspiBridge::start(std::nullopt, o_.title, [waker = ctx_.waker()] { waker->wake(); });
  ctx_.set_accessibility_active(bridge_ && bridge_->listening());
  scale_ = measure(w_.window);
  ctx_.set_pixels_per_point(display_scale());
  if (cb_.setup) cb_.setup(ctx_);
  t0_ = now_seconds();
  next_save_ = t0_ + o_.save_interval;
}

}  // namespace

std::expected<void, ShellFailure> run_app(const AppOptions& o, const AppCallbacks& cb) {
  // Outlives the window, whose teardown talks to the display too.
  const X11ConnectionWatch watch([&cb](const std::string& cause) {
    if (cb.display_lost) cb.display_lost(ShellFailure{ShellError::DisplayLost, current_driver(), cause});
  });
  Window w;
  // Shown only once its first frame is drawn: that frame rasterises the
  // fonts, uploads the textures and compiles the GL programs, which takes
  // long on a software renderer; the user sees the finished window instead
  // of an empty one.
  if (auto r = open_window(w, {.title = o.title, .width = int(o.inner_size.x), .height = int(o.inner_size.y),
                                  .shown_later = true, .transparent = o.transparent, .app_id = o.app_id});
      !r)
    return r;
  EventLoop(o, cb, w).run();
  return {};
}

namespace {

// A hidden window of `size_points` at `ppp` pixels a point, and its context
// set up by the callbacks; the scale to paint it at.
std::expected<Scale, ShellFailure> open_offscreen(Window& w, Context& ctx, Vec2 size_points, float ppp,
                                                  const AppCallbacks& cb) {
  const int pw = int(std::lround(size_points.x * ppp)), ph = int(std::lround(size_points.y * ppp));
  if (auto r = open_window(w, {"kit-offscreen", pw, ph, true, false, false, {}}); !r) return std::unexpected(r.error());
  ctx.set_pixels_per_point(ppp);
  if (cb.setup) cb.setup(ctx);
  Scale s = measure(w.window);
  s.px_w = pw;  // a hidden window may report another drawable; paint the asked size
  s.px_h = ph;
  return s;
}

}  // namespace

std::expected<RgbaImage, ShellFailure> render_offscreen(Vec2 size_points, float ppp, int frames,
                                                      const AppCallbacks& cb, Repaint repaint) {
  FrameDamage damage;
  Window w;
  Context ctx;
  auto opened = open_offscreen(w, ctx, size_points, ppp, cb);
  if (!opened) return std::unexpected(opened.error());
  const Scale s = *opened;
  const int pw = s.px_w, ph = s.px_h;
  for (int i = 0; i < std::max(frames, 1); ++i) {
    RawInput in;
    in.time = 0.1 * i;
    // The pixel size is fixed; a zoom factor the program sets shows fewer points.
    const float zoom = ctx.zoom_factor();
    in.screen_rect = Rect::from_min_size({0, 0}, {size_points.x / zoom, size_points.y / zoom});
    in.pixels_per_point = ppp;
    paint_frame(ctx, std::move(in), s, cb, nullptr, damage, repaint);
  }
  RgbaImage img;
  img.width = pw;
  img.height = ph;
  img.rgba.resize(std::size_t(pw) * std::size_t(ph) * 4);
  std::vector<std::uint8_t> rows(img.rgba.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  if (glGetError() != 0 /* GL_NO_ERROR */) return std::unexpected(ShellFailure{ShellError::ReadBack, current_driver(), "glReadPixels failed"});
  const std::size_t stride = std::size_t(pw) * 4;
  for (int y = 0; y < ph; ++y)
    std::copy_n(rows.data() + std::size_t(ph - 1 - y) * stride, stride, img.rgba.data() + std::size_t(y) * stride);
  // The frame is opaque; alpha in the framebuffer is not the picture's.
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return img;
}

std::expected<std::vector<double>, ShellFailure> time_offscreen_frames(Vec2 size_points, int warm_up, int frames,
                                                                      const AppCallbacks& cb, Repaint repaint,
                                                                      std::vector<double>* repainted) {
  FrameDamage damage;
  Window w;
  Context ctx;
  auto opened = open_offscreen(w, ctx, size_points, 1.0f, cb);
  if (!opened) return std::unexpected(opened.error());
  const Scale s = *opened;
  std::vector<double> times;
  times.reserve(std::size_t(std::max(frames, 0)));
  for (int i = 0; i < warm_up + frames; ++i) {
    RawInput in;
    in.time = 0.016 * i;
    in.screen_rect = Rect::from_min_size({0, 0}, size_points);
    in.pixels_per_point = 1.0f;
    const auto start = std::chrono::steady_clock::now();
    const double share = paint_frame(ctx, std::move(in), s, cb, nullptr, damage, repaint).share;
    if (repainted && i >= warm_up) repainted->push_back(share);
    // Reading a pixel back waits until the driver has drawn the frame (the
    // loader carries no glFinish).
    std::uint8_t px[4];
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    if (i >= warm_up) times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return times;
}

std::expected<void, ShellFailure> play_offscreen(Vec2 size_points, const AppCallbacks& cb,
                                                 const std::function<bool(ScriptedFrame&)>& next) {
  FrameDamage damage;
  ShownFrame shown;
  Window w;
  Context ctx;
  auto opened = open_offscreen(w, ctx, size_points, 1.0f, cb);
  if (!opened) return std::unexpected(opened.error());
  const Scale s = *opened;
  while (true) {
    RawInput in;
    in.screen_rect = Rect::from_min_size({0, 0}, size_points);
    in.pixels_per_point = 1.0f;
    in.viewport.inner_size = size_points;
    ScriptedFrame frame{in};
    if (!next(frame)) break;
    const double pause = frame.pause_after;
    paint_frame(ctx, std::move(in), s, cb, &shown, damage);
    // As the loop does while it waits: the atlas's freed copies go back.
    if (g_trim_pending && pause > 0.1) {
      sync::return_free_heap();
      g_trim_pending = false;
    }
  }
  if (cb.save) cb.save();
  return {};
}

GlTextureBytes gl_texture_bytes() {
  const std::uint64_t atlas = KitGl_TextureBytes(TextureId::font_atlas().value);
  return {atlas, KitGl_AllTextureBytes() - atlas, KitGl_KeptFrameBytes()};
}

GlWindowBuffers gl_window_buffers() {
  GlWindowBuffers b;
  if (SDL_GL_GetCurrentContext()) KitGl_WindowBuffers(&b.depth_bits, &b.stencil_bits, &b.samples);
  return b;
}

}  // namespace corvina::kit
