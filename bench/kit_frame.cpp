// One frame of the kit's test card, built and tessellated headless (no GL):
// the cost a screen pays on the GUI thread before the GPU sees anything.
// Target: well under 1 ms per frame.
#include <benchmark/benchmark.h>

#include <chrono>

#include "card/test_card.hpp"
#include "gallery/kit_gallery.hpp"
#include "toolkit/context.hpp"

namespace {

using namespace corvina::kit;

RawInput card_input(double time, float scale) {
  RawInput in;
  in.time = time;
  in.screen_rect = Rect::from_min_size({0, 0}, card::kSize);
  in.pixels_per_point = scale;
  return in;
}

void BM_KitCardFrame(benchmark::State& state) {
  const float scale = float(state.range(0)) / 10.0f;
  Context ctx;
  card::setup(ctx);
  double t = 0.0;
  // Settle the font atlas first: its sizes are built on first use.
  for (int i = 0; i < 3; ++i) ctx.tessellate(ctx.run(card_input(t += 0.016, scale), card::paint));
  std::size_t vertices = 0, shapes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    FrameOutput out = ctx.run(card_input(t += 0.016, scale), card::paint);
    auto tess = ctx.tessellate(out);
    vertices = tess->vertex_count();
    shapes = out.shape_count();
    benchmark::DoNotOptimize(tess->native());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Time per frame as a share of the 1 ms target (1.0 = at the target).
  state.counters["of_1ms_target"] = seconds / double(std::max<std::int64_t>(state.iterations(), 1)) / 1e-3;
  state.counters["vertices"] = double(vertices);
  state.counters["shapes"] = double(shapes);
}
BENCHMARK(BM_KitCardFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

// The whole widget gallery: every widget's layout, painting and the
// tessellation of the frame, dark theme.
void BM_KitGalleryFrame(benchmark::State& state) {
  const float scale = float(state.range(0)) / 10.0f;
  Context ctx;
  gallery::setup(ctx, true);
  auto input = [scale](double time) {
    RawInput in;
    in.time = time;
    in.screen_rect = Rect::from_min_size({0, 0}, gallery::kSize);
    in.pixels_per_point = scale;
    return in;
  };
  double t = 0.0;
  for (int i = 0; i < 3; ++i) ctx.tessellate(ctx.run(input(t += 0.016), gallery::paint));
  std::size_t vertices = 0, shapes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    FrameOutput out = ctx.run(input(t += 0.016), gallery::paint);
    auto tess = ctx.tessellate(out);
    vertices = tess->vertex_count();
    shapes = out.shape_count();
    benchmark::DoNotOptimize(tess->native());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["of_1ms_target"] = seconds / double(std::max<std::int64_t>(state.iterations(), 1)) / 1e-3;
  state.counters["vertices"] = double(vertices);
  state.counters["shapes"] = double(shapes);
}
BENCHMARK(BM_KitGalleryFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
