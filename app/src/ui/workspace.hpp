#pragma once
// The whole main window for one frame: top panel, status bar, the central
// stack with the keybed, the window border. Everything leaves through the
// returned lists and the working UI state.
#include <optional>
#include <string>

#include "input/keyboard_map.hpp"
#include "input/status.hpp"
#include "startup/settings.hpp"
#include "toolkit/ui.hpp"
#include "ui/about/artwork.hpp"
#include "ui/density.hpp"
#include "ui/palette.hpp"
#include "ui/workspace_types.hpp"

namespace corvina::ui {

// Read-only, built by the application for one frame.
struct WorkspaceView {
  std::optional<std::string> notice_path;
  std::optional<std::string> cjk_font_path;
  std::optional<std::string> recovery_notice;
  std::optional<std::string> save_failure_notice;
  const startup::AppSettings* settings = nullptr;
  const app::PerformanceStatus* status = nullptr;
  const app::KeyboardMap* keyboard_map = nullptr;
  std::size_t ui_language = 1;
  std::optional<kit::TextureId> logo;  // the product logo of the title bar
  const AboutArtwork* artwork = nullptr;
  bool notice_open_failed = false;
  bool reduce_motion = false;
};

inline constexpr std::string_view kDensityId = "corvina-responsive-density";

// Reads the content size and the stored density, applies the hysteresis,
// stores and returns the result.
LayoutDensity responsive_density(kit::Context& ctx);

namespace workspace {

WorkspaceOutput show(kit::Ui& root, const Palette& palette, const WorkspaceView& view, UiDraft& draft);

}  // namespace workspace
}  // namespace corvina::ui
