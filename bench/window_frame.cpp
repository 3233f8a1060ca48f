// The whole Roomy main window's frame (title bar, selector row, console
// with the stage monitor, keybed, status bar) with a chord held:
// - BM_WindowFrame: laid out and tessellated headless (no GL), what the GUI
//   thread spends before the GPU sees anything; target below 1 ms a frame,
//   "of_budget" is the frame time over that 1 ms;
// - BM_WindowFrameSoftwareGl: the whole frame including the GL draw, in a
//   hidden window on Mesa's software rasteriser; target below 8 ms at
//   1280 × 620, "of_budget" is the frame time over those 8 ms. whole:1 paints
//   every frame all over (a first frame, a resize, an expose); whole:0 is
//   playing: a melody note moves over the held chord each frame and the
//   window repaints where the frame changed ("repainted" is the mean share
//   of the window's pixels a timed frame draws again);
// - BM_WindowFrameUnchanged: a frame that changes nothing on screen (the
//   chord still held, the pointer moved over nothing): laid out, tessellated
//   and compared with what the window shows, then not painted; "painted" is
//   the share of such frames that would still be drawn (0 expected);
// - BM_WindowFrameDamage: a playing frame (as BM_WindowFrameSoftwareGl
//   whole:0 draws) laid out, tessellated
//   and compared with the frame before to find what to repaint;
//   "damage_ms" is the comparison alone;
// - BM_WindowFirstFrames: under software GL too, in a fresh window set up as
//   the program sets up its own (the faces prepared, the machine's CJK
//   fallback if any): the frames that first draw a note, a chord with its
//   name and the sustain badge (twelve frames each, as the state's fades
//   settle), against the same frames when the state comes again after the
//   keys were let go ("first_*_ms", and the ratios "*_first_over_again", 1
//   when first frames do nothing more than later ones); "startup_frames_ms"
//   is the window's first twelve, the first of which rasterises the fonts
//   before the window shows;
// - BM_WindowMemoryByOwner: the resident memory the hidden software-GL
//   window adds ("window_step_mib") and the process's memory by owner once
//   it has drawn its frames (the window's own owners: the font atlas, the
//   other textures and the kept frame, as uploaded); beside them the least
//   a process with a GL window of the same size holds under the same driver
//   ("bare_gl_process_mib", its anonymous and file parts), which no program
//   with such a window goes below.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <SDL_opengl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string_view>

#include "app/memory_report.hpp"
#include "app/runtime_theme.hpp"
#include "input/keyboard_map.hpp"
#include "input/status.hpp"
#include "backend/kit_gl.hpp"
#include "shell/app.hpp"
#include "shell/frame_damage.hpp"
#include "shell/shown_frame.hpp"
#include "startup/settings.hpp"
#include "toolkit/context.hpp"
#include "ui/window_faces.hpp"
#include "ui/workspace.hpp"
#include "median.hpp"

namespace {

using namespace corvina;

// A status with a chord held and the pedal down, so keys, glows and labels
// are all drawn.
app::PerformanceStatus playing_status() {
  app::PerformanceStatus s = app::PerformanceStatus::waiting();
  for (int note : {48, 60, 64, 67, 72}) {
    auto& k = s.keybed.keys[std::size_t(note - 21)];
    k.level = 0.78f;
    k.held = 1;
    k.state = 0;
  }
  s.keybed.keys[std::size_t(55 - 21)] = {0.6f, 0, 1};
  s.keybed.any_sustain = true;
  return s;
}

// What one frame draws: the workspace over a fixed view.
struct Scene {
  startup::AppSettings settings;
  app::PerformanceStatus status = playing_status();
  app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  ui::WorkspaceView view;
  ui::UiDraft draft;
  ui::Palette palette;
  Scene() {
    view.settings = &settings;
    view.status = &status;
    view.keyboard_map = &map;
    app::AudioState::Ready ready;
    ready.device_name = "default";
    ready.sample_rate = 48000;
    status.audio = {ready};
    status.output_devices = {{"default", true}, {"pulse", false}, {"hw:CARD=PCH,DEV=0", false}};
  }
  // As the program sets up its window, the CJK fallback aside unless asked.
  void setup(kit::Context& ctx, bool dark, bool with_fallback = false) {
    app::install_app_fonts(ctx, with_fallback ? app::find_cjk_font() : std::nullopt);
    ui::prepare_window_faces(ctx);
    palette = app::apply_app_theme(ctx, dark ? startup::ThemeChoice::Dark : startup::ThemeChoice::Light, false, 1.0f);
  }
  // One step of a melody over the chord: the note before is let go, the
  // next one is struck.
  void play(int step) {
    constexpr int kMelody[] = {76, 79, 81, 84, 83, 79, 77, 74};
    constexpr int n = int(std::size(kMelody));
    status.keybed.keys[std::size_t(kMelody[(step + n - 1) % n] - 21)] = {};
    status.keybed.keys[std::size_t(kMelody[step % n] - 21)] = {0.9f, 1, 0};
  }
  void draw(kit::Context& ctx) {
    kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("corvina-root"), ctx.screen_rect(), ctx.screen_rect());
    auto out = ui::workspace::show(root, palette, view, draft);
    benchmark::DoNotOptimize(out);
  }
  // One headless 1280 × 620 frame at time t.
  kit::FrameOutput frame(kit::Context& ctx, double t, std::vector<kit::Event> events = {}) {
    kit::RawInput in;
    in.time = t;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {1280, 620});
    in.events = std::move(events);
    ctx.begin_frame(std::move(in));
    draw(ctx);
    return ctx.end_frame();
  }
};

void BM_WindowFrame(benchmark::State& state) {
  const bool dark = state.range(0) != 0;
  kit::Context ctx;
  Scene scene;
  scene.setup(ctx, dark);
  double t = 0.0;
  auto one_frame = [&] { return scene.frame(ctx, t += 0.016); };
  // Settle the font atlas and the key animations first.
  for (int i = 0; i < 30; ++i) ctx.tessellate(one_frame());
  std::size_t vertices = 0, shapes = 0, uploads = 0, draws = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kit::FrameOutput out = one_frame();
    auto tess = ctx.tessellate(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    vertices = tess->vertex_count();
    shapes = out.shape_count();
    uploads += out.textures.set.size();
    draws = tess->draw_call_count();
    benchmark::DoNotOptimize(tess->native());
  }
  // Texture uploads per frame and GL draw calls: what the software rasteriser
  // pays for besides the pixels.
  state.counters["uploads"] = double(uploads) / double(state.iterations());
  state.counters["draw_calls"] = double(draws);
  state.counters["vertices"] = double(vertices);
  state.counters["shapes"] = double(shapes);
  state.counters["of_budget"] = seconds / double(state.iterations()) / 0.001;
}

void BM_WindowFrameUnchanged(benchmark::State& state) {
  kit::Context ctx;
  Scene scene;
  scene.setup(ctx, true);
  double t = 0.0;
  float x = 300.0f;
  // Along the title bar's empty middle.
  auto one_frame = [&] { return scene.frame(ctx, t += 0.016, {kit::Event::pointer_moved({x += 0.5f, 30.0f})}); };
  kit::ShownFrame shown;
  for (int i = 0; i < 30; ++i) {
    auto out = one_frame();
    shown.changed(*ctx.tessellate(out), 1280, 620, !out.textures.set.empty());
  }
  std::size_t painted = 0;
  for (auto _ : state) {
    kit::FrameOutput out = one_frame();
    auto tess = ctx.tessellate(out);
    painted += shown.changed(*tess, 1280, 620, !out.textures.set.empty() || !out.textures.free.empty());
    if (x > 500.0f) x = 300.0f;
  }
  state.counters["painted"] = double(painted) / double(state.iterations());
}

// What finding the changed parts costs the GUI thread per playing frame:
// the frame's triangles listed and compared with the kept frame's (no GL).
void BM_WindowFrameDamage(benchmark::State& state) {
  kit::Context ctx;
  Scene scene;
  scene.setup(ctx, true);
  double t = 0.0;
  int step = 0;
  auto one_frame = [&] {
    scene.play(step++);
    return scene.frame(ctx, t += 0.016);
  };
  kit::FrameDamage damage;
  std::vector<KitGl_Triangle> triangles;
  for (int i = 0; i < 30; ++i) {
    auto out = one_frame();
    KitGl_Triangles(static_cast<const ImDrawData*>(ctx.tessellate(out)->native()), triangles);
    damage.update(triangles, 1280, 620, false);
  }
  double seconds = 0.0, area = 0.0;
  std::size_t count = 0;
  for (auto _ : state) {
    kit::FrameOutput out = one_frame();
    auto tess = ctx.tessellate(out);
    const auto start = std::chrono::steady_clock::now();
    KitGl_Triangles(static_cast<const ImDrawData*>(tess->native()), triangles);
    count = triangles.size();
    const auto parts = damage.update(triangles, 1280, 620, false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const KitGl_Rect& r : parts) area += double(r.x1 - r.x0) * double(r.y1 - r.y0);
  }
  state.counters["damage_ms"] = seconds / double(state.iterations()) * 1000.0;
  state.counters["triangles"] = double(count);
  state.counters["repainted"] = area / double(state.iterations()) / (1280.0 * 620.0);
}

// Each iteration is one frame drawn and waited for; the frames run in one
// hidden window, so the iterations are timed by the shell (manual time).
void BM_WindowFrameSoftwareGl(benchmark::State& state) {
  const bool dark = state.range(0) != 0;
  // Software GL without a display: SDL's off-screen driver over Mesa.
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  const bool whole = state.range(1) != 0;
  Scene scene;
  kit::AppCallbacks cb;
  int step = 0;
  cb.setup = [&](kit::Context& ctx) { scene.setup(ctx, dark); };
  cb.frame = [&](kit::Context& ctx) {
    if (!whole) scene.play(step++);
    scene.draw(ctx);
  };
  constexpr int kFrames = 120;
  std::vector<double> repainted;
  const auto times = kit::time_offscreen_frames({1280, 620}, 30, kFrames, cb,
                                                whole ? kit::Repaint::Whole : kit::Repaint::Changes, &repainted);
  if (!times) {
    state.SkipWithError(kit::describe(times.error()).c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime((*times)[i % times->size()]);
    ++i;
  }
  const double mean = std::accumulate(times->begin(), times->end(), 0.0) / double(times->size());
  state.counters["of_budget"] = mean / 0.008;
  state.counters["repainted"] = std::accumulate(repainted.begin(), repainted.end(), 0.0) / double(std::max<std::size_t>(repainted.size(), 1));
}

// The states in the order the first-frame bench plays them, each for
// kFirstFrameStep frames (its transitions settle): idle, then a note, a
// chord, the chord sustained, all let go; then the same three again.
enum class Played : std::uint8_t { Idle, Note, Chord, Sustained };
constexpr Played kFirstFramePlan[] = {Played::Idle, Played::Note, Played::Chord, Played::Sustained,
                                      Played::Idle, Played::Note, Played::Chord, Played::Sustained};
constexpr int kFirstFrameStep = 12;

void show_played(app::PerformanceStatus& status, Played played) {
  status.keybed = {};
  status.sustain = played == Played::Sustained;
  status.keybed.any_sustain = status.sustain;
  const int notes = played == Played::Idle ? 0 : played == Played::Note ? 1 : 3;
  constexpr int kChord[] = {60, 64, 67};
  for (int i = 0; i < notes; ++i) status.keybed.keys[std::size_t(kChord[i] - 21)] = {0.78f, 1, 0};
}

void BM_WindowFirstFrames(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  constexpr int kSteps = int(std::size(kFirstFramePlan));
  std::vector<double> startup, first[3], again[3];
  for (auto _ : state) {
    Scene scene;
    kit::AppCallbacks cb;
    int frame = 0;
    cb.setup = [&](kit::Context& ctx) { scene.setup(ctx, true, true); };
    cb.frame = [&](kit::Context& ctx) {
      show_played(scene.status, kFirstFramePlan[std::min(frame++ / kFirstFrameStep, kSteps - 1)]);
      scene.draw(ctx);
    };
    const auto times = kit::time_offscreen_frames({1280, 620}, 0, kSteps * kFirstFrameStep, cb);
    if (!times) {
      state.SkipWithError(kit::describe(times.error()).c_str());
      break;
    }
    // Steps 1 to 3 and the same states at 5 to 7, each the sum of its
    // frames: a badge fades in over a few frames, and a face a frame first
    // asks for is rasterised in the frame after.
    auto step_seconds = [&](int step) {
      const auto from = times->begin() + step * kFirstFrameStep;
      return std::accumulate(from, from + kFirstFrameStep, 0.0);
    };
    startup.push_back(step_seconds(0));
    for (int k = 0; k < 3; ++k) {
      first[k].push_back(step_seconds(1 + k));
      again[k].push_back(step_seconds(5 + k));
    }
    state.SetIterationTime(first[1].back());
  }
  const char* names[] = {"note", "chord", "sustain"};
  for (int k = 0; k < 3; ++k) {
    const double f = bench::median(first[k]), a = bench::median(again[k]);
    state.counters[std::string("first_") + names[k] + "_ms"] = f * 1000.0;
    state.counters[std::string(names[k]) + "_first_over_again"] = a > 0.0 ? f / a : 0.0;
  }
  state.counters["startup_frames_ms"] = bench::median(startup) * 1000.0;
}

// ---- The bare GL window ------------------------------------------------------
// A process that opens a 1280 × 620 GL 3.0 window as the kit asks for it (no
// depth or stencil), compiles one textured, blended program of the kit's
// shape, draws a few frames over the whole window and prints its resident
// bytes (total, anonymous, file). It runs as this program started again with
// kBareGlArgument, because the driver is loaded and set up once per process:
// measured here, it would find the kit's window's driver state already in.

constexpr std::string_view kBareGlArgument = "--bare-gl-window";

int bare_gl_window() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_Window* window = SDL_CreateWindow("bare", 0, 0, 1280, 620, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
  if (!window) return 1;
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl || SDL_GL_MakeCurrent(window, gl) != 0) return 1;
  bool missing = false;
#define BARE_GL(type, name)                                                  \
  const auto name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name)); \
  missing |= name == nullptr
  BARE_GL(PFNGLCREATESHADERPROC, glCreateShader);
  BARE_GL(PFNGLSHADERSOURCEPROC, glShaderSource);
  BARE_GL(PFNGLCOMPILESHADERPROC, glCompileShader);
  BARE_GL(PFNGLCREATEPROGRAMPROC, glCreateProgram);
  BARE_GL(PFNGLATTACHSHADERPROC, glAttachShader);
  BARE_GL(PFNGLLINKPROGRAMPROC, glLinkProgram);
  BARE_GL(PFNGLUSEPROGRAMPROC, glUseProgram);
  BARE_GL(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation);
  BARE_GL(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv);
  BARE_GL(PFNGLGENBUFFERSPROC, glGenBuffers);
  BARE_GL(PFNGLBINDBUFFERPROC, glBindBuffer);
  BARE_GL(PFNGLBUFFERDATAPROC, glBufferData);
  BARE_GL(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays);
  BARE_GL(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray);
  BARE_GL(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray);
  BARE_GL(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer);
  BARE_GL(void (*)(GLsizei, GLuint*), glGenTextures);
  BARE_GL(void (*)(GLenum, GLuint), glBindTexture);
  BARE_GL(void (*)(GLenum, GLenum, GLint), glTexParameteri);
  BARE_GL(void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*), glTexImage2D);
  BARE_GL(void (*)(GLenum), glEnable);
  BARE_GL(void (*)(GLenum, GLenum), glBlendFunc);
  BARE_GL(void (*)(GLint, GLint, GLsizei, GLsizei), glViewport);
  BARE_GL(void (*)(GLint, GLint, GLsizei, GLsizei), glScissor);
  BARE_GL(void (*)(GLbitfield), glClear);
  BARE_GL(void (*)(GLenum, GLint, GLsizei), glDrawArrays);
  BARE_GL(void (*)(), glFinish);
#undef BARE_GL
  if (missing) return 1;
  const GLchar* vertex =
      "#version 130\nuniform mat4 ProjMtx;\nin vec2 Position;\nin vec2 UV;\nin vec4 Color;\n"
      "out vec2 Frag_UV;\nout vec4 Frag_Color;\n"
      "void main() { Frag_UV = UV; Frag_Color = Color; gl_Position = ProjMtx * vec4(Position.xy, 0, 1); }\n";
  const GLchar* fragment =
      "#version 130\nuniform sampler2D Texture;\nin vec2 Frag_UV;\nin vec4 Frag_Color;\nout vec4 Out_Color;\n"
      "void main() { Out_Color = Frag_Color * texture(Texture, Frag_UV.st); }\n";
  const GLuint program = glCreateProgram();
  for (const auto& [kind, source] : {std::pair{GLenum(GL_VERTEX_SHADER), vertex}, std::pair{GLenum(GL_FRAGMENT_SHADER), fragment}}) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    glAttachShader(program, shader);
  }
  glLinkProgram(program);
  glUseProgram(program);
  const float projection[16] = {2.0f / 1280, 0, 0, 0, 0, -2.0f / 620, 0, 0, 0, 0, -1, 0, -1, 1, 0, 1};
  glUniformMatrix4fv(glGetUniformLocation(program, "ProjMtx"), 1, GL_FALSE, projection);
  struct Vertex {
    float x, y, u, v;
    std::uint8_t rgba[4];
  };
  const Vertex quad[6] = {{0, 0, 0, 0, {200, 120, 40, 255}},   {1280, 0, 1, 0, {200, 120, 40, 255}},
                          {1280, 620, 1, 1, {200, 120, 40, 255}}, {0, 0, 0, 0, {200, 120, 40, 255}},
                          {1280, 620, 1, 1, {200, 120, 40, 255}}, {0, 620, 0, 1, {200, 120, 40, 255}}};
  GLuint vao = 0, vbo = 0, texture = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
  for (GLuint a = 0; a < 3; ++a) glEnableVertexAttribArray(a);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(0));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(8));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(16));
  const std::uint8_t white[4] = {255, 255, 255, 255};
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_SCISSOR_TEST);
  glViewport(0, 0, 1280, 620);
  for (int frame = 0; frame < 10; ++frame) {
    glScissor(0, 0, 1280, 620);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    SDL_GL_SwapWindow(window);
  }
  glFinish();
  const auto totals = app::memory::read_totals();
  if (!totals) return 1;
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(totals->rss),
              static_cast<unsigned long long>(totals->anonymous), static_cast<unsigned long long>(totals->file));
  std::fflush(stdout);
  std::_Exit(0);  // the driver's threads end with the process
}

// The bare GL window's resident bytes (total, anonymous, file), from a run of
// this program in its own process.
std::expected<app::memory::Totals, std::string> bare_gl_process() {
  int out[2];
  if (pipe(out) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe", flag(kBareGlArgument);
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 && text.size() < 4096) text.append(buffer, std::size_t(got));
  }
  close(out[0]);
  if (spawned != 0) return std::unexpected(std::string("could not start the bare GL window"));
  int status = 0;
  waitpid(child, &status, 0);
  app::memory::Totals t;
  unsigned long long rss = 0, anonymous = 0, file = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text.c_str(), "%llu %llu %llu", &rss, &anonymous, &file) != 3)
    return std::unexpected(std::string("the bare GL window did not open"));
  t.rss = rss;
  t.anonymous = anonymous;
  t.file = file;
  return t;
}

void BM_WindowMemoryByOwner(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  constexpr double kMiB = 1024.0 * 1024.0;
  for (auto _ : state) {
    auto before = app::memory::report_process({});
    if (!before) {
      state.SkipWithError(before.error().c_str());
      break;
    }
    Scene scene;
    kit::AppCallbacks cb;
    constexpr int kFrames = 60;
    int frame = 0;
    std::expected<app::memory::MemoryReport, std::string> after = std::unexpected(std::string("no frame drawn"));
    cb.setup = [&](kit::Context& ctx) { scene.setup(ctx, true); };
    cb.frame = [&](kit::Context& ctx) {
      scene.play(frame);
      scene.draw(ctx);
      if (++frame < kFrames) return;
      // The last frame: every texture the frames asked for is uploaded.
      const kit::GlTextureBytes gl = kit::gl_texture_bytes();
      const app::memory::Owner declared[] = {
          {"font atlas", gl.font_atlas}, {"GL images", gl.images}, {"kept frame", gl.kept_frame}};
      after = app::memory::report_process(declared);
    };
    const auto times = kit::time_offscreen_frames({1280, 620}, 0, kFrames, cb, kit::Repaint::Changes);
    if (!times) {
      state.SkipWithError(kit::describe(times.error()).c_str());
      break;
    }
    if (!after) {
      state.SkipWithError(after.error().c_str());
      break;
    }
    state.counters["window_step_mib"] = double(after->totals.rss - before->totals.rss) / kMiB;
    state.counters["anon_step_mib"] = (double(after->totals.anonymous) - double(before->totals.anonymous)) / kMiB;
    state.counters["threads_added"] = double(after->threads) - double(before->threads);
    for (const app::memory::Owner& o : after->owners) state.counters["owner:" + o.name] = double(o.bytes) / kMiB;
    state.counters["owner:the rest"] = double(after->rest) / kMiB;
    const auto bare = bare_gl_process();
    if (!bare) {
      state.SkipWithError(bare.error().c_str());
      break;
    }
    state.counters["bare_gl_process_mib"] = double(bare->rss) / kMiB;
    state.counters["bare_gl_anon_mib"] = double(bare->anonymous) / kMiB;
    state.counters["bare_gl_file_mib"] = double(bare->file) / kMiB;
    state.SetLabel(app::memory::describe(*after));
  }
}

BENCHMARK(BM_WindowFrame)->Arg(1)->Arg(0)->ArgName("dark")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameDamage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameSoftwareGl)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->ArgNames({"dark", "whole"})
    ->UseManualTime()
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond);
// Each iteration opens a window of its own, whose first frames are timed.
BENCHMARK(BM_WindowFirstFrames)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowMemoryByOwner)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kBareGlArgument) return bare_gl_window();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
