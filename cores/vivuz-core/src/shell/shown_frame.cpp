/*
 * Turns a tessellated frame and its drawable size into one byte signature and compares it with the
 * signature kept from the previous call.
 */
#include "shell/shown_frame.hpp"

#include <utility>

#include "backend/kit_gl.hpp"

namespace corvina::kit {

bool ShownFrame::changed(Tessellation& tess, int pixel_width, int pixel_height, bool textures_changed) {
  KitGl_Signature(static_cast<const ImDrawData*>(tess.native()), next_);
  const int px[2] = {pixel_width, pixel_height};
  const auto* b = reinterpret_cast<const unsigned char*>(px);
  next_.insert(next_.end(), b, b + sizeof(px));
  const bool same = valid_ && !textures_changed && next_ == signature_;
  // Records the new signature without copying it; the old buffer is handed to the next call.
  std::swap(signature_, next_);
  valid_ = true;
  return !same;
}

}  // namespace corvina::kit
