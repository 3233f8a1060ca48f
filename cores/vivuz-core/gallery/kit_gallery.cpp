// Renders the kit's widget gallery into a PNG:
// kit-gallery <output.png> <scale> <dark|light> [widgets|choosers|modal].
// Needs a display (Xvfb) or SDL's off-screen video driver.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gallery/kit_gallery.hpp"
#include "shell/app.hpp"
#include "shell/png.hpp"

// The exit code is 2 for bad arguments, 1 when rendering or writing the image fails, and 0 once
// the PNG is written.
int main(int argc, char** argv) {
  using namespace corvina::kit;
  // The count is tested first, so argv[3] exists by the time it is compared.
  if (argc < 4 || (std::string(argv[3]) != "dark" && std::string(argv[3]) != "light")) {
    std::fprintf(stderr, "usage: kit-gallery <output.png> <scale> <dark|light> [widgets|choosers|modal]\n");
    return 2;
  }
  const std::string page = argc > 4 ? argv[4] : "widgets";
  if (page != "widgets" && page != "choosers" && page != "modal") {
    std::fprintf(stderr, "kit-gallery: unknown page '%s'\n", page.c_str());
    return 2;
  }
  // strtof gives 0 for text that is not a number, and a scale of 0 or less is rendered at 1 below:
  // "abc" and "-2" both act as "1", while "1.5" is used as given.
  const float scale = std::strtof(argv[2], nullptr);
  const bool dark = std::string(argv[3]) == "dark";
  AppCallbacks cb;
  cb.setup = [dark](Context& ctx) { gallery::setup(ctx, dark); };
  cb.frame = page == "widgets" ? gallery::paint : page == "choosers" ? gallery::paint_choosers : gallery::paint_modal;
  auto image = render_offscreen(gallery::kSize, scale > 0.0f ? scale : 1.0f, 3, cb);
  if (!image) {
    std::fprintf(stderr, "kit-gallery: %s\n", std::string(shell_error_text(image.error())).c_str());
    return 1;
  }
  if (auto w = write_png(argv[1], *image); !w) {
    std::fprintf(stderr, "kit-gallery: %s\n", std::string(png_error_text(w.error())).c_str());
    return 1;
  }
  return 0;
}
