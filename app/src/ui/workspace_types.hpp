#pragma once
// What the workspace and the application object exchange each frame: the
// actions collected during layout, the small UI state that survives frames,
// and the frame's two output lists.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input/command.hpp"
#include "startup/settings.hpp"

namespace corvina::ui {

namespace action {
struct SelectPatch { startup::PatchId patch; };
struct RetryAudio {};
struct SetMasterGain { float value; };
struct RescanAudioOutputs {};
struct SetAudioOutput { std::optional<std::string> name; };  // none: the system default
struct SetBufferFrames { std::uint32_t frames; };
struct RefreshMidiPorts {};
struct SetMidiPort { std::string name; };
struct ClearMidiPort {};
struct OpenNotice { std::string path; };
struct Panic {};
struct SetTheme { startup::ThemeChoice theme; };
struct SetLocale { startup::LocaleChoice locale; };
struct SetUiScale { float value; };
struct SetComputerVelocity { float value; };
struct ShiftOctave { std::int8_t delta; };
struct ShowNoteLabels { bool value; };
struct ShowKeyboardHints { bool value; };
}  // namespace action

// The variant index is the action's tag.
using UiAction =
    std::variant<action::SelectPatch, action::RetryAudio, action::SetMasterGain, action::RescanAudioOutputs,
                 action::SetAudioOutput, action::SetBufferFrames, action::RefreshMidiPorts, action::SetMidiPort,
                 action::ClearMidiPort, action::OpenNotice, action::Panic, action::SetTheme, action::SetLocale,
                 action::SetUiScale, action::SetComputerVelocity, action::ShiftOctave, action::ShowNoteLabels,
                 action::ShowKeyboardHints>;
static_assert(std::variant_size_v<UiAction> == 18);

enum class OverlayKind : std::uint8_t { Settings = 0, About = 1, None = 2 };

// Seven bytes kept between frames. Written by the workspace into the working
// copy during the logical pass; committed by the final pass.
struct UiDraft {
  std::uint8_t about_tab = 0;
  std::uint8_t pointer_playing = 0;
  std::uint8_t pointer_note = 0;
  std::uint8_t sustain_latched = 0;
  OverlayKind overlay = OverlayKind::None;
  std::uint8_t settings_section = 0;
  std::uint8_t products_category = 0;
  friend bool operator==(const UiDraft&, const UiDraft&) = default;
};
static_assert(sizeof(UiDraft) == 7);

struct WorkspaceOutput {
  std::vector<UiAction> actions;
  std::vector<app::PerformanceCommand> commands;
};

}  // namespace corvina::ui
