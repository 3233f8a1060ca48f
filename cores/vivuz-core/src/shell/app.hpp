#pragma once
// The window shell: an undecorated SDL window with an OpenGL context, driven
// by a reactive loop that sleeps until input arrives, an animation asks for
// a frame, or another thread wakes it (Context::waker()).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/png.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

struct AppOptions {
  std::string title = "Corvina";
  // The window class (X11) and app id (Wayland); empty keeps SDL's.
  std::string app_id;
  // Ask for a window that shows through where a frame's alpha is below 1;
  // the frame learns whether it got one (ViewportInfo::transparent).
  bool transparent = true;
  Vec2 inner_size{1280, 620};  // window units
  Vec2 min_size{900, 520};
  std::vector<std::uint8_t> icon_png;
  float pixels_per_point = 0.0f;  // the display's scale; 0: what the display reports
  double save_interval = 15.0;     // seconds between save calls
};

// A frame as the window shows it, for whoever waits for what is on screen.
struct PresentedFrame {
  std::uint64_t number = 0;  // counted from 1, the first frame of the window
  double time = 0.0;         // the frame clock, seconds
  int width = 0, height = 0;  // the drawable, pixels
  bool painted = false;       // false: unchanged, so the window already showed it
  // No frame follows unasked: nothing is moving and no repeat after a
  // resize or exposure is due.
  bool still = false;
};

struct ShellFailure;

struct AppCallbacks {
  std::function<void(Context&)> setup;   // once, before the first frame
  std::function<void(Context&)> frame;   // every frame, between begin and end
  std::function<void()> save;            // every save_interval and once at exit
  // After each frame, once the X server has what it painted (a round trip
  // after the swap, which only runs when this is set).
  std::function<void(const PresentedFrame&)> presented;
  // The display went away under the running window (a DisplayLost failure).
  // The window system cannot go on, so the loop never returns: this is the
  // program's shutdown (save, stop), called once from inside the window
  // system on the GUI thread; the shell then flushes the logs and ends the
  // process with status 1.
  std::function<void(const ShellFailure&)> display_lost;
};

enum class ShellError : std::uint8_t { VideoInit, Window, GlContext, GlLoader, ReadBack, DisplayLost };
std::string_view shell_error_text(ShellError e);

// A start-up failure with what SDL said: the video driver in use (empty when
// none started) and the cause.
struct ShellFailure {
  ShellError kind = ShellError::VideoInit;
  std::string driver;
  std::string cause;
};
inline std::string_view shell_error_text(const ShellFailure& f) { return shell_error_text(f.kind); }
// The kind and its fields, e.g. `VideoInit { driver: "x11", cause: "..." }`.
std::string describe(const ShellFailure& f);

// The offscreen and dummy drivers show nothing: they run only when
// `requested` (SDL_VIDEODRIVER, a comma-separated list) names them.
bool video_driver_allowed(std::string_view driver, std::string_view requested);

// Runs the window until it is closed (by the window manager or a Close
// viewport command). GUI thread.
std::expected<void, ShellFailure> run_app(const AppOptions& options, const AppCallbacks& callbacks);

// How a frame is painted into the kept frame the window shows: only where
// it differs from the one before (as the window does while playing), or all
// of it (as the window does at a new size).
enum class Repaint : std::uint8_t { Changes, Whole };

// Renders frames into a hidden window of size × pixels_per_point pixels and
// reads the last one back (straight RGBA). For screenshots and the test card.
std::expected<RgbaImage, ShellFailure> render_offscreen(Vec2 size_points, float pixels_per_point, int frames,
                                                      const AppCallbacks& callbacks,
                                                      Repaint repaint = Repaint::Changes);

// The same hidden window, for measuring: `warm_up` frames, then `frames`
// frames each timed from the start of its layout until the GL driver has
// finished drawing it. Seconds per timed frame, in order; `repainted` gets
// the share of the window each timed frame drew again.
std::expected<std::vector<double>, ShellFailure> time_offscreen_frames(Vec2 size_points, int warm_up, int frames,
                                                                      const AppCallbacks& callbacks,
                                                                      Repaint repaint = Repaint::Changes,
                                                                      std::vector<double>* repainted = nullptr);

// Plays a scripted session in a hidden window of size points (pixels per
// point 1) as the window runs one: each frame is laid out, compared with the
// one shown and painted only where it changed, textures are uploaded and
// freed, and the allocator is trimmed after an atlas build once the script
// leaves a pause. Before each frame `next` fills the frame's input (its
// time, events and viewport) and says how long the window would then wait
// for the next event (seconds, 0 for none); false ends the play. For
// benchmarks of long play.
struct ScriptedFrame {
  RawInput& input;
  double pause_after = 0.0;
};
std::expected<void, ShellFailure> play_offscreen(Vec2 size_points, const AppCallbacks& callbacks,
                                                 const std::function<bool(ScriptedFrame&)>& next);

// What the window's textures handed the GL driver as uploaded (4 bytes a
// pixel): the font atlas, the other images, and the kept frame the window
// repaints into. GUI thread; zeros while no window is open.
struct GlTextureBytes {
  std::uint64_t font_atlas = 0;
  std::uint64_t images = 0;
  std::uint64_t kept_frame = 0;
};
GlTextureBytes gl_texture_bytes();

// The window's own buffers beside its colour, as the GL context has them.
// GUI thread, while a window is open (zeros otherwise).
struct GlWindowBuffers {
  int depth_bits = 0;
  int stencil_bits = 0;
  int samples = 0;
};
GlWindowBuffers gl_window_buffers();

}  // namespace corvina::kit
