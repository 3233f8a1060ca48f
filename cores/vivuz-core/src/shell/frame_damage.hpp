#pragma once
// Which parts of the window a frame repaints. The frame is kept in a texture
// between frames; a new frame is compared, triangle by triangle in drawing
// order, with the one kept, and only the pixels under triangles that came,
// went or changed are painted again. A pixel under none of them is covered by
// the same triangles in the same order in both frames, so it keeps its value.
#include <vector>

#include "backend/kit_gl.hpp"

namespace corvina::kit {

class FrameDamage {
 public:
  // The parts (disjoint, at most kMaxParts) that differ between the frame
  // recorded last and `triangles`, which becomes the recorded one (the
  // vector is handed back holding the one before, for its storage). The whole
  // drawable when `whole` (nothing kept, textures changed, a new size) or no
  // frame was recorded at this size; none when nothing changed.
  std::vector<KitGl_Rect> update(std::vector<KitGl_Triangle>& triangles, int width, int height, bool whole);
  // Nothing kept any more: the next update repaints everything.
  void forget() { valid_ = false; }

  // Each part is a draw pass over every command: a few large parts cost
  // less than many small ones.
  static constexpr std::size_t kMaxParts = 6;
  // Damage is gathered on a grid of this many pixels.
  static constexpr int kTile = 16;

 private:
  std::vector<KitGl_Triangle> kept_;
  int width_ = 0, height_ = 0;
  bool valid_ = false;
};

// Disjoint rectangles over the marked cells of a grid (`cols` × `rows`,
// row-major), at most `max_parts`, in pixels of `tile`-sized cells clamped to
// width × height. Merging keeps them disjoint (it may cover unmarked cells).
std::vector<KitGl_Rect> cover_cells(const std::vector<unsigned char>& marked, int cols, int rows, int tile, int width,
                                    int height, std::size_t max_parts);

}  // namespace corvina::kit
