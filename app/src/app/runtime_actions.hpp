#pragma once
// Applying a frame's actions after its final pass: settings changes go to
// both settings copies, device changes to the actor, the panic to the actor
// and the UI state. GUI thread only.
#include <expected>
#include <string>

#include "input/command.hpp"
#include "input/keyboard_map.hpp"
#include "startup/settings_session.hpp"
#include "ui/workspace_types.hpp"

namespace corvina::app {

// The performance actor and the desktop as the actions reach them.
class ActionTarget {
 public:
  virtual ~ActionTarget() = default;
  virtual void request(const DeviceRequest& request) = 0;
  // Sets the shared gain and raises the gain-changed flag.
  virtual void set_master_gain(MasterGain gain) = 0;
  virtual bool send(PerformanceCommand command) = 0;
  virtual std::expected<void, std::string> open_file(const std::string& path) = 0;
};

struct ActionContext {
  startup::SettingsSession& settings;
  ui::UiDraft& committed;
  KeyboardMap& keyboard_map;
  bool& notice_open_failed;
  ActionTarget& target;
};

// What an applied action changed that the caller must follow up.
struct ActionResult {
  bool theme_affecting = false;  // theme, locale or scale: rebuild the theme
};

ActionResult apply_settings_action(const ui::UiAction& action, ActionContext& context);

// Sends one command; a sustain-down of the on-screen latch that the actor's
// channel refused clears the latch, so it never shows a pedal the actor lacks.
void send_with_latch_rule(PerformanceCommand command, ActionTarget& target, ui::UiDraft& committed);

}  // namespace corvina::app
