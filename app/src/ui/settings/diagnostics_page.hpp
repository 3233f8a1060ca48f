#pragma once
// The Diagnostics page: three health tiles, the paused-retry notice and the
// card of states and engine counters. Read only.
#include <array>
#include <string>
#include <vector>

#include "input/status.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

// The engine counters the page shows, as the actor publishes them.
using DiagnosticsSnapshot = app::PerformanceFigures;

namespace diagnostics_page {

struct Health {
  bool renderer, streaming, stream;
};
Health health(const DiagnosticsSnapshot& s);

struct Row {
  std::string label, value;
};
// The running output's row: what the device holds and the latency that
// gives, the underruns it recovered from, then the stream's latest warning.
std::string output_note(const app::AudioState::Ready& ready, std::uint64_t underruns, const UiTexts& texts);

// The card's rows in order; every row but the last has a separator.
std::vector<Row> rows(const WorkspaceView& view, const UiTexts& texts);

struct TileTexts {
  std::array<std::string, 3> values, details;
};
TileTexts tile_texts(const DiagnosticsSnapshot& s, const UiTexts& texts);

// The tile width, or none below 380 (no tile row).
std::optional<float> tile_width(float available);

void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
          std::vector<UiAction>& actions);

}  // namespace diagnostics_page

std::string bank_state_text(const app::BankStatus& bank, const UiTexts& texts);
std::string midi_state_text(const app::MidiLifecycleStatus& midi, const UiTexts& texts);

namespace diagnostics_row {
struct Layout {
  bool stacked;
  float label, value;
};
Layout layout(float available);
void show(kit::Ui& ui, const Palette& palette, const std::string& label, const std::string& value, bool separator);
}  // namespace diagnostics_row

}  // namespace corvina::ui
