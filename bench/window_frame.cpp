// The whole Roomy main window's frame (title bar, selector row, console
// with the stage monitor, keybed, status bar) with a chord held:
// - BM_WindowFrame: laid out and tessellated headless (no GL), what the GUI
//   thread spends before the GPU sees anything; target below 1 ms a frame,
//   "of_budget" is the frame time over that 1 ms;
// - BM_WindowFrameSoftwareGl: the whole frame including the GL draw, in a
//   hidden window on Mesa's software rasteriser; target below 8 ms at
//   1280 × 620, "of_budget" is the frame time over those 8 ms;
// - BM_WindowFrameUnchanged: a frame that changes nothing on screen (the
//   chord still held, the pointer moved over nothing): laid out, tessellated
//   and compared with what the window shows, then not painted; "painted" is
//   the share of such frames that would still be drawn (0 expected).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <numeric>

#include "app/runtime_theme.hpp"
#include "input/keyboard_map.hpp"
#include "input/status.hpp"
#include "shell/app.hpp"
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
  void draw(kit::Context& ctx) {
    kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("corvina-root"), ctx.screen_rect(), ctx.screen_rect());
    auto out = ui::workspace::show(root, palette, view, draft);
    benchmark::DoNotOptimize(out);
  }
};

void BM_WindowFrame(benchmark::State& state) {
  const bool dark = state.range(0) != 0;
  kit::Context ctx;
  Scene scene;
  scene.setup(ctx, dark);
  double t = 0.0;
  auto one_frame = [&] {
    kit::RawInput in;
    in.time = t += 0.016;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {1280, 620});
    ctx.begin_frame(std::move(in));
    scene.draw(ctx);
    return ctx.end_frame();
  };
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
  auto one_frame = [&] {
    kit::RawInput in;
    in.time = t += 0.016;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {1280, 620});
    in.events.push_back(kit::Event::pointer_moved({x += 0.5f, 30.0f}));  // along the title bar's empty middle
    ctx.begin_frame(std::move(in));
    scene.draw(ctx);
    return ctx.end_frame();
  };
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

// Each iteration is one frame drawn and waited for; the frames run in one
// hidden window, so the iterations are timed by the shell (manual time).
void BM_WindowFrameSoftwareGl(benchmark::State& state) {
  const bool dark = state.range(0) != 0;
  // Software GL without a display: SDL's off-screen driver over Mesa.
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  Scene scene;
  kit::AppCallbacks cb;
  cb.setup = [&](kit::Context& ctx) { scene.setup(ctx, dark); };
  cb.frame = [&](kit::Context& ctx) { scene.draw(ctx); };
  constexpr int kFrames = 120;
  const auto times = kit::time_offscreen_frames({1280, 620}, 30, kFrames, cb);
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
}

BENCHMARK(BM_WindowFrame)->Arg(1)->Arg(0)->ArgName("dark")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameSoftwareGl)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("dark")
    ->UseManualTime()
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
