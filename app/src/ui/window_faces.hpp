#pragma once
// The faces the window's screens draw their text with. They are asked for
// before the first frame, so that the atlas is rasterised once, before the
// window shows: a face first asked for by a later frame (a first note, a
// first opening of a page) rebuilds the whole atlas, which on a software
// renderer holds that frame, and the keys it read, for up to a second.
#include <span>

#include "toolkit/context.hpp"

namespace corvina::ui {

std::span<const kit::FontId> window_faces();

// Asks the context for every face of `window_faces`.
void prepare_window_faces(kit::Context& ctx);

}  // namespace corvina::ui
