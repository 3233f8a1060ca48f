#pragma once
// What the window shows: a frame that would paint the same pixels as the one
// on screen need not be painted again (under software GL most of a frame's
// time goes into filling pixels).
#include <vector>

#include "toolkit/context.hpp"

namespace corvina::kit {

class ShownFrame {
 public:
  // Whether the tessellated frame, at this drawable size, differs from the
  // one last recorded; records it either way. New or freed textures count as
  // a change, as does anything after `forget`.
  bool changed(Tessellation& tess, int pixel_width, int pixel_height, bool textures_changed);
  // The window's pixels may be gone (exposed, resized, shown again).
  void forget() { valid_ = false; }
  // False from `forget` until the next frame is recorded: the window then
  // needs all of that frame, not only where it changed.
  bool holds_frame() const { return valid_; }

 private:
  std::vector<unsigned char> signature_, next_;
  bool valid_ = false;
};

}  // namespace corvina::kit
