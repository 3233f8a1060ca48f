#pragma once
// Keys a screen reader sees before the window acts on them: the AT-SPI2
// notice of a key event, and the gate that keeps what the reader consumed
// from the frame.
#include <cstdint>
#include <optional>
#include <vector>

#include "accessibility/atspi_bridge.hpp"
#include "shell/x11_input.hpp"

namespace corvina::kit {

// The notice of an X key event (X11).
KeyNotice key_notice(const X11Key& key);

// The notice of a key known only as SDL gives it (no X event: another
// video driver): its keycode (SDL_Keycode), SDL's modifier mask and stamp.
// There is no hardware code then.
KeyNotice key_notice_from_sdl(std::int32_t sdl_keycode, std::uint16_t sdl_mods, bool pressed, std::uint32_t ms);

// What the notice says for a keysym: the character it types when that is a
// visible one, else its name ("Return", "space"); empty for no keysym.
struct KeyText {
  std::string text;
  bool is_text = false;
};
KeyText key_text(std::uint32_t keysym);

// What a screen reader hears of the keys, and which key events reach the
// frame. Every key goes to the reader before the frame acts on it, and the
// window waits for the reader's verdict (a reader takes its own commands:
// Insert+T, KP_Enter), except the keys the frame plays at once: a key of
// `set_played` pressed with no modifier while none of the reader's own
// modifiers (Insert, Caps Lock) is held. The reader is told of those and
// never waited for, so a busy reader makes no note late; it hears nothing of
// their auto-repeats, which play nothing. A release is heard as its press was.
//
// A press the reader consumed does not reach the frame, nor the release of
// such a press; the release of a press the frame saw always does, whatever
// the reader says, so that nothing the frame holds (a sounding note) is left
// held. GUI thread.
class KeyGate {
 public:
  enum class Notice : std::uint8_t {
    Unheard,  // the reader hears nothing of it
    Told,     // the reader hears of it; the frame does not wait
    Asked,    // the frame waits for the reader's verdict
  };

  // The keys (scancodes) the frame plays at once, as the last frame said.
  void set_played(std::vector<std::uint32_t> scancodes) { played_ = std::move(scancodes); }
  // How the reader is to hear a key event that has a notice.
  Notice notice_for(std::uint32_t scancode, bool pressed, bool repeat, const KeyNotice& notice);
  // True when the event goes on to the frame. `consumed` is the reader's
  // verdict; none when it heard nothing of the event (a repeat then goes
  // where its press went).
  bool pass(std::uint32_t scancode, bool pressed, std::optional<bool> consumed);

 private:
  std::vector<std::uint32_t> played_;
  std::vector<std::uint32_t> told_;         // presses the reader was told of, not yet released
  std::vector<std::uint32_t> reader_mods_;  // a reader's own modifiers held
  std::vector<std::uint32_t> seen_;         // presses the frame saw, not yet released
  std::vector<std::uint32_t> withheld_;     // presses the reader consumed, not yet released
};

}  // namespace corvina::kit
