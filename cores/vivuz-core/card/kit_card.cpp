// Renders the kit's test card into a PNG: kit-card <output.png> [scale].
// `kit-card --window` opens the application window for one frame and prints
// what the window system reports about it. `kit-card --idle` keeps the
// window open while another thread wakes it twice, then prints how many
// frames were painted: a reactive loop paints only a handful.
// Needs a display (Xvfb) or SDL's off-screen video driver.
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "card/test_card.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  using namespace corvina::kit;
  if (argc < 2) {
    std::fprintf(stderr, "usage: kit-card <output.png> [scale]\n");
    return 2;
  }
  if (std::string(argv[1]) == "--window") {
    ViewportInfo seen;
    AppCallbacks cb;
    cb.setup = card::setup;
    cb.frame = [&](Context& ctx) {
      card::paint(ctx);
      seen = ctx.input().viewport();
      ctx.send_viewport_cmd(ViewportCommand::of(ViewportCommand::Kind::Close));
    };
    if (auto r = run_app(AppOptions{}, cb); !r) {
      std::fprintf(stderr, "kit-card: %s\n", std::string(shell_error_text(r.error())).c_str());
      return 1;
    }
    std::printf("inner %gx%g min %gx%g decorated %d\n", seen.inner_size.x, seen.inner_size.y, seen.min_size.x,
                seen.min_size.y, seen.decorated ? 1 : 0);
    return 0;
  }
  if (std::string(argv[1]) == "--idle") {
    int frames = 0;
    std::atomic<bool> done{false};
    std::thread waker_thread;
    AppCallbacks cb;
    cb.setup = [&](Context& ctx) {
      card::setup(ctx);
      waker_thread = std::thread([w = ctx.waker(), &done] {
        for (int i = 0; i < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          if (i == 1) done = true;
          w->wake();
        }
      });
    };
    cb.frame = [&](Context& ctx) {
      ++frames;
      card::paint(ctx);
      if (done) ctx.send_viewport_cmd(ViewportCommand::of(ViewportCommand::Kind::Close));
    };
    auto r = run_app(AppOptions{}, cb);
    waker_thread.join();
    if (!r) {
      std::fprintf(stderr, "kit-card: %s\n", std::string(shell_error_text(r.error())).c_str());
      return 1;
    }
    std::printf("frames %d\n", frames);
    return 0;
  }
  const float scale = argc > 2 ? std::strtof(argv[2], nullptr) : 1.0f;
  AppCallbacks cb;
  cb.setup = card::setup;
  cb.frame = card::paint;
  auto image = render_offscreen(card::kSize, scale > 0.0f ? scale : 1.0f, 3, cb);
  if (!image) {
    std::fprintf(stderr, "kit-card: %s\n", std::string(shell_error_text(image.error())).c_str());
    return 1;
  }
  if (auto w = write_png(argv[1], *image); !w) {
    std::fprintf(stderr, "kit-card: %s\n", std::string(png_error_text(w.error())).c_str());
    return 1;
  }
  return 0;
}
