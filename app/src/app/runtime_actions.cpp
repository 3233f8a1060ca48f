/*
 * Carries out the actions and commands that a frame's layout produced. apply_settings_action picks
 * a handler by the action's type; a handler typically edits the settings first and then passes the
 * change to the target. It touches the theme only through its result, which tells the caller to
 * refresh. send_with_latch_rule handles single commands and shares the committed UI state with the
 * panic handler, as both can release the on-screen sustain latch.
 */
#include "app/runtime_actions.hpp"

#include "sync/log.hpp"
#include "sync/text.hpp"

namespace corvina::app {

namespace {

constexpr std::string_view kTarget = "corvina::app::runtime";

// Merges the lambdas into one visitor. No handler is generic, so an action type that none of them
// accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void send_with_latch_rule(PerformanceCommand command, ActionTarget& target, ui::UiDraft& committed) {
  // Worked out before the send, because the command is moved from there.
  const bool latch_down = command.kind == CommandKind::Sustain && command.note == 1 &&
                          command.source.tag == CommandSource::Tag::OnScreen && command.source.control == 1;
  // The send must stand first in the condition: with the latch test in front, short-circuiting
  // would skip sending other commands.
  if (!target.send(std::move(command)) && latch_down) committed.sustain_latched = 0;
}

ActionResult apply_settings_action(const ui::UiAction& action, ActionContext& cx) {
  using namespace ui::action;
  ActionResult result;
  auto& s = cx.settings;
  std::visit(
      Overloaded{
          [&](const SelectPatch& a) {
            s.edit([&](startup::AppSettings& x) { x.selected_patch = a.patch; });
            cx.target.request({DeviceRequest::SelectPatch{a.patch}});
          },
          [&](const RetryAudio&) { cx.target.request({DeviceRequest::RetryAudio{}}); },
          [&](const SetMasterGain& a) {
            // The cleaned value is both stored and sent, so the settings and the actor hold the
            // same gain.
            const MasterGain gain = MasterGain::clean(a.value);
            s.edit([&](startup::AppSettings& x) { x.master_gain = gain.value(); });
            cx.target.set_master_gain(gain);
          },
          [&](const RescanAudioOutputs&) { cx.target.request({DeviceRequest::RescanOutputs{}}); },
          [&](const SetAudioOutput& a) {
            s.edit([&](startup::AppSettings& x) { x.preferred_audio_output = a.name; });
            cx.target.request({DeviceRequest::PreferredOutput{a.name}});
          },
          [&](const SetBufferFrames& a) {
            s.edit([&](startup::AppSettings& x) { x.audio_buffer_frames = a.frames; });
            // The settings keep the frames as chosen, while the actor gets the snapped count.
            cx.target.request({DeviceRequest::BufferFrames{snap_buffer_frames(a.frames)}});
          },
          [&](const RefreshMidiPorts&) { cx.target.request({DeviceRequest::RefreshMidi{}}); },
          [&](const SetMidiPort& a) {
            s.edit([&](startup::AppSettings& x) { x.preferred_midi_port = a.name; });
            cx.target.request({DeviceRequest::PreferredMidiPort{a.name}});
          },
          [&](const ClearMidiPort&) {
            // An absent name means no preferred port, in the settings as in the request.
            s.edit([&](startup::AppSettings& x) { x.preferred_midi_port.reset(); });
            cx.target.request({DeviceRequest::PreferredMidiPort{std::nullopt}});
          },
          [&](const OpenNotice& a) {
            auto opened = cx.target.open_file(a.path);
            if (!opened) {
              sync::log::error(kTarget, sync::fill("could not open {}: {}", a.path, opened.error()));
              cx.notice_open_failed = true;
            } else {
              // A later success takes back the failure that an earlier attempt left in the flag.
              cx.notice_open_failed = false;
            }
          },
          [&](const Panic&) {
            cx.target.send(PerformanceCommand::panic());
            // The result of the send is not looked at: the pointer note and the latch are cleared
            // even if the panic was refused.
            cx.committed.pointer_playing = 0;
            cx.committed.sustain_latched = 0;
          },
          [&](const SetTheme& a) {
            s.edit([&](startup::AppSettings& x) { x.theme = a.theme; });
            result.theme_affecting = true;
          },
          [&](const SetLocale& a) {
            s.edit([&](startup::AppSettings& x) { x.locale = a.locale; });
            result.theme_affecting = true;
          },
          [&](const SetUiScale& a) {
            float v = startup::snap_ui_scale(a.value);
            s.edit([&](startup::AppSettings& x) { x.ui_scale = v; });
            result.theme_affecting = true;
          },
          [&](const SetComputerVelocity& a) {
            float v = startup::settings_edits::computer_velocity(a.value);
            s.edit([&](startup::AppSettings& x) { x.computer_velocity = v; });
          },
          [&](const ShiftOctave& a) {
            // The step starts from the octave in effect now, so the new value must be worked out
            // before the edit. The key map is then rebuilt from that same octave, keeping keys and
            // setting in step.
            auto octave = startup::settings_edits::octave_after_step(s.effective().computer_base_octave, a.delta);
            s.edit([&](startup::AppSettings& x) { x.computer_base_octave = octave; });
            cx.keyboard_map = keyboard_map::build(KEY_BINDINGS, octave);
          },
          [&](const ShowNoteLabels& a) { s.edit([&](startup::AppSettings& x) { x.show_note_labels = a.value; }); },
          [&](const ShowKeyboardHints& a) {
            s.edit([&](startup::AppSettings& x) { x.show_keyboard_hints = a.value; });
          },
      },
      action);
  return result;
}

}  // namespace corvina::app
