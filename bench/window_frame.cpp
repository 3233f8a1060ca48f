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
// - BM_WindowMemoryByOwner: the resident memory the hidden software-GL
//   window adds ("window_step_mib") and the process's memory by owner once
//   it has drawn its frames (the window's own owners: the font atlas, the
//   other textures and the kept frame, as uploaded).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <numeric>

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
#include "ui/workspace.hpp"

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
  void setup(kit::Context& ctx, bool dark) {
    app::install_app_fonts(ctx, std::nullopt);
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
BENCHMARK(BM_WindowMemoryByOwner)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
