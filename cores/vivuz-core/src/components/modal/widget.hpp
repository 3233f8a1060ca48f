#pragma once
// A dialog card in the middle of the window above a dimming scrim: a header
// (tone tile, title, subtitle, close button), a scrolling body and an
// optional footer, each filled by the caller. Reports every frame whether a
// close was asked for: the close button, Escape or a click on the scrim.
#include <functional>
#include <optional>
#include <string>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct ModalOptions {
  std::optional<float> max_height{};
  Id id{};
  std::string title{};
  std::string close_label{};
  std::optional<std::string> subtitle{};
  float width = 560.0f;
  IconKind icon = IconKind::Info;
  Tone tone = kNoTone;  // none: no tile
  std::uint8_t close_button = 1;
  std::uint8_t close_on_outside_click = 1;
  std::uint8_t close_on_escape = 1;
  std::uint8_t measure_before_presenting = 0;
  // Which page the body shows, for a body with several (tabs): each page
  // keeps its own scroll position.
  std::uint8_t body_page = 0;
};

struct ModalResult {
  Rect card;
  bool closed = false;
};

Shadow dialog_metrics(bool dark);

// Fills the screen (within the region's clip) with black at alpha; square
// corners while the window is maximised or full screen.
void paint_window_backdrop(Context& ctx, Ui& ui, std::uint8_t alpha);
bool window_is_maximized_or_fullscreen(const Context& ctx);

namespace card {
// The header frame: margins left 18, right 14, top 14, bottom 12, unfilled.
Response show(Ui& ui, const std::function<void(Ui&)>& contents);
}  // namespace card

namespace modal {

struct Sizing {
  float card_width, card_height, content_width;
};
// The rectangle a dialog may take.
Rect available_rect(const Context& ctx);
Sizing sizing(Rect available, float width, std::optional<float> max_height);

// Whether a press and release outside the card (not over a pop-up or
// tooltip) close the dialog in this frame.
bool scrim_clicked(Context& ctx, Id dialog, bool backdrop_clicked, Rect card);

ModalResult show(Context& ctx, const ModalOptions& options, const std::function<void(Ui&)>& body,
                 const std::function<void(Ui&)>& footer = {});

}  // namespace modal
}  // namespace corvina::kit
