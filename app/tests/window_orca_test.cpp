// The window with the screen reader a blind player uses: Orca, speaking
// through speech-dispatcher and espeak-ng into ALSA's null device, in a
// private session with its own accessibility bus, started before the
// window. What Orca says is read from its debug transcript (its "SPEECH
// OUTPUT" lines), each step waiting for the words it must hear: the
// window arriving, the deck in flat review, the octave, the status bar,
// the sliders in the units they show, "where am I" on Close, the Language
// list stepped through and left, the settings rail switched by Return and
// by the arrows, and the Diagnostics rows in flat review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "corvina_testing/needs.hpp"
#include "window_support.hpp"

namespace wt = corvina::window_testing;

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kPython = "/usr/bin/python3";  // the system one, which has Orca's modules
constexpr const char* kEspeakModule = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng";

// Orca as its launcher starts it, with its debug transcript, but without
// the launcher's refusal to run beside another user's Orca and without
// taking the process name "orca": other sessions on the machine may run one.
constexpr const char* kOrcaScript = R"PY(
import sys
from orca import debug
debug.debugLevel = debug.LEVEL_ALL
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(sys.argv[1], 'w', buffering=1)
from orca import orca
manager = orca.getSettingsManager()
manager.activate(sys.argv[2], {})
sys.path.insert(0, manager.getPrefsDir())
sys.exit(orca.main())
)PY";

// The session before the window: a session bus with the accessibility bus
// and both switches on, speech-dispatcher with espeak-ng into ALSA's null
// device (speech never waits for a sound server), and Orca, up once it
// has spoken.
std::string reader_setup() {
  return std::string(
             "dbus-daemon --session --fork --print-address=1 --print-pid=3 > bus.addr 3> bus.pid || exit 4\n"
             "export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 bus.addr) GSETTINGS_BACKEND=memory\n"
             "LAUNCHER=0 ORCA=0\n"
             "trap 'kill $ORCA $LAUNCHER 2>/dev/null; kill $(cat speechd.pid 2>/dev/null) 2>/dev/null; "
             "kill $(cat bus.pid) 2>/dev/null' EXIT\n") +
         kLauncher +
         " --launch-immediately > launcher.log 2>&1 &\n"
         "LAUNCHER=$!\n"
         "for i in $(seq 300); do dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
         "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break; sleep 0.05; done\n"
         "for flag in IsEnabled ScreenReaderEnabled; do dbus-send --session --print-reply --dest=org.a11y.Bus "
         "/org/a11y/bus org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:$flag "
         "variant:boolean:true > /dev/null || exit 5; done\n"
         "mkdir -p speechd/modules\n"
         "cp /etc/speech-dispatcher/modules/espeak-ng.conf speechd/modules/ 2>/dev/null\n"
         "printf '%s\\n' 'LogLevel 2' \"LogDir \\\"$PWD/speechd\\\"\" 'AudioOutputMethod \"alsa\"' "
         "'AudioALSADevice \"null\"' 'AddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"' "
         "'DefaultModule espeak-ng' > speechd/speechd.conf\n"
         "speech-dispatcher -d -C \"$PWD/speechd\" -c unix_socket -S \"$PWD/speechd.sock\" -t 0 -P \"$PWD/speechd.pid\" "
         "> speechd.log 2>&1 || exit 6\n"
         "export SPEECHD_ADDRESS=unix_socket:$PWD/speechd.sock\n" +
         kPython +
         " orca_run.py \"$PWD/orca.out\" \"$PWD/orca-prefs\" > orca.log 2>&1 &\n"
         "ORCA=$!\n"
         "said_mark() { SAID=$(wc -l < orca.out 2>/dev/null || echo 0); }\n"
         "SAID=0\n"
         // A line Orca spoke since the mark that holds the words, within 60
         // s (Orca is slow to start on a busy two-core machine); the mark
         // moves to it. Waits are timed by the clock, not by rounds, which
         // a loaded machine stretches past the session's own limit.
         "said() {\n"
         "  end=$((SECONDS + 60))\n"
         "  while [ $SECONDS -lt $end ]; do\n"
         "    n=$(tail -n +$((SAID + 1)) orca.out 2>/dev/null | grep -nF -- \"$1\" | grep -F \"SPEECH OUTPUT: '\" | "
         "head -n 1 | cut -d: -f1)\n"
         "    [ -n \"$n\" ] && { SAID=$((SAID + n)); return 0; }\n"
         "    sleep 0.05\n"
         "  done\n"
         "  echo \"Orca never said '$1'; since the step before it said:\"\n"
         "  tail -n +$((SAID + 1)) orca.out | grep -F 'SPEECH OUTPUT'\n"
         "  kill $PID 2>/dev/null; exit 7\n"
         "}\n"
         // Tab (or the key given) until Orca names the control it lands on
         // as the words say: each Tab waits for Orca to take its focus
         // event, then for the first thing Orca says after it (a quick Tab
         // would otherwise read the tail of what the Tab before it said).
         "tab_to() {\n"
         "  for n in $(seq 40); do\n"
         "    said_mark; xdotool key \"${2:-Tab}\"; line=''; end=$((SECONDS + 30))\n"
         "    while [ $SECONDS -lt $end ]; do\n"
         "      at=$(tail -n +$((SAID + 1)) orca.out | grep -n 'Dequeued object:state-changed:focused .*(1,0,0)' | "
         "head -n 1 | cut -d: -f1)\n"
         "      [ -n \"$at\" ] && line=$(tail -n +$((SAID + at + 1)) orca.out | grep -nF \"SPEECH OUTPUT: '\" | "
         "grep -vF \"SPEECH OUTPUT: 'tab\" | head -n 1)\n"
         "      [ -n \"$line\" ] && break; sleep 0.05\n"
         "    done\n"
         "    case \"$line\" in *\"$1\"*) SAID=$((SAID + at + ${line%%:*})); return 0 ;; esac\n"
         "  done\n"
         "  echo \"Tab never reached '$1'\"; kill $PID 2>/dev/null; exit 7\n"
         "}\n"
         // Orca's "read status bar" is Orca+KP_Enter pressed twice within
         // half a second (once, it says the title); on a busy machine the
         // second press can reach Orca later and say the title again, so
         // the pair is pressed again until Orca reads the status bar.
         "read_status_bar() {\n"
         "  from=$SAID\n"
         "  for n in $(seq 10); do\n"
         "    said_mark; xdotool keydown Insert key KP_Enter KP_Enter keyup Insert; end=$((SECONDS + 60))\n"
         "    while [ $SECONDS -lt $end ]; do\n"
         "      at=$(tail -n +$((from + 1)) orca.out | grep -nF \"SPEECH OUTPUT: 'statusbar.'\" | head -n 1 | "
         "cut -d: -f1)\n"
         "      [ -n \"$at\" ] && { SAID=$((from + at)); return 0; }\n"
         "      [ $(tail -n +$((SAID + 1)) orca.out | grep -cF \"SPEECH OUTPUT: 'Corvina'\") -ge 2 ] && break\n"
         "      sleep 0.05\n"
         "    done\n"
         "  done\n"
         "  echo 'Orca never read the status bar; it said:'\n"
         "  tail -n +$((from + 1)) orca.out | grep -F 'SPEECH OUTPUT'\n"
         "  kill $PID 2>/dev/null; exit 7\n"
         "}\n"
         // A flat review key, and Orca speaking after it; false when it
         // stays silent (the review's end).
         "review_step() {\n"
         "  said_mark; xdotool key \"$1\"; end=$((SECONDS + 15))\n"
         "  while [ $SECONDS -lt $end ]; do\n"
         "    tail -n +$((SAID + 1)) orca.out | grep -qF \"SPEECH OUTPUT: '\" && return 0; sleep 0.05\n"
         "  done\n"
         "  return 1\n"
         "}\n"
         // Flat review's next line until Orca has read one that holds the
         // words.
         "review_to() {\n"
         "  from=$SAID\n"
         "  for n in $(seq 20); do\n"
         "    review_step KP_Page_Up || break\n"
         "    at=$(tail -n +$((from + 1)) orca.out | grep -nF -- \"$1\" | grep -F \"SPEECH OUTPUT: '\" | head -n 1 | "
         "cut -d: -f1)\n"
         "    [ -n \"$at\" ] && { SAID=$((from + at)); return 0; }\n"
         "  done\n"
         "  echo \"Flat review never reached '$1'; it said:\"\n"
         "  tail -n +$((from + 1)) orca.out | grep -F 'SPEECH OUTPUT'\n"
         "  kill $PID 2>/dev/null; exit 7\n"
         "}\n"
         // Flat review's line before, from where it starts, until Orca has
         // read lines that hold each pattern (grep -E) given, in any order,
         // as the window's layout puts them on one line or on several.
         "review_back_to() {\n"
         "  from=$SAID\n"
         "  for n in $(seq 20); do\n"
         "    review_step KP_Home || break\n"
         "    read=$(tail -n +$((from + 1)) orca.out | grep -F \"SPEECH OUTPUT: '\")\n"
         "    all=1; for p in \"$@\"; do printf '%s\\n' \"$read\" | grep -qE -- \"$p\" || all=0; done\n"
         "    [ $all = 1 ] && { SAID=$(wc -l < orca.out); return 0; }\n"
         "  done\n"
         "  echo \"Flat review never read all of: $*; it said:\"\n"
         "  tail -n +$((from + 1)) orca.out | grep -F 'SPEECH OUTPUT'\n"
         "  kill $PID 2>/dev/null; exit 7\n"
         "}\n"
         "said 'Screen reader on'\n";
}

bool orca_available() {
  return std::system((std::string(kPython) + " -c 'import importlib.util as u, sys; sys.exit(not (u.find_spec(\"orca.orca\") and u.find_spec(\"speechd\")))' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(WindowWithOrca, ABlindPlayerHearsWhereTheyAreAndWhatTheyDo) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", kLauncher, "dbus-daemon", "dbus-send", kPython, "speech-dispatcher",
                      kEspeakModule);
  CORVINA_NEEDS(orca_available(), "the screen reader Orca for " << kPython << " (orca, speech-dispatcher, espeak-ng)");
  wt::ScratchHome home;
  std::ofstream(home.root / "orca_run.py") << kOrcaScript;
  const std::string steps =
      // The window is heard arriving, and where the user is.
      "said 'Corvina frame'\n"
      "said 'Corvina 88-key performance keyboard'\n"
      // Flat review reads the deck's sliders as the screen shows them
      // (volume 72 %, velocity 99), not as shares of their ranges.
      "xdotool key KP_Subtract\n"
      "said 'Entering flat review.'\n"
      "FLAT=$SAID\n"
      "review_back_to \"[' ]72%[' ]\" \"[' ]99[' ]\"\n"
      "! tail -n +$FLAT orca.out | grep -F \"SPEECH OUTPUT: '\" | grep -q percent || "
      "{ echo 'flat review read a slider in per cent:'; tail -n +$FLAT orca.out | grep -F 'SPEECH OUTPUT'; "
      "kill $PID 2>/dev/null; exit 7; }\n"
      "xdotool key KP_Subtract\n"
      "said 'Leaving flat review.'\n"
      // Page Up on the keybed: the octave in force is announced.
      "xdotool key Page_Up\n"
      "said 'Octave 5'\n"
      // Orca's "read status bar" finds the status bar and reads its
      // figures.
      "read_status_bar\n"
      "said ' voices.'\n"
      // The sliders say the figures the screen shows, whole (the quote
      // ends the utterance), on the focus and after an arrow.
      "tab_to \"Velocity slider 99.'\" shift+Tab\n"
      "xdotool key Right\n"
      "said \"'100'\"\n"
      "tab_to \"Volume slider 72%'\" shift+Tab\n"
      "xdotool key Right\n"
      "said \"'73%'\"\n"
      // Orca's "where am I" on Close names it and closes nothing.
      "tab_to 'Close push button.'\n"
      "xdotool key KP_Enter\n"
      "said 'Close push button.'\n"
      "kill -0 $PID || { echo 'KP_Enter on Close ended the program'; exit 7; }\n"
      // The Language list: opened on its choice, each step heard, and
      // Escape back on the field.
      "tab_to 'Settings push button.'\n"
      "xdotool key Return\n"
      "said 'Settings'\n"
      "tab_to 'Language combo box.'\n"
      "xdotool key space\n"
      "said 'expanded'\n"
      "said 'System.'\n"
      "xdotool key Down\n"
      "said 'English.'\n"
      "xdotool key Escape\n"
      "said 'collapsed'\n"
      "said 'Language combo box.'\n"
      // The rail: a section chosen with Return is announced, "where am
      // I" says the tab's place, an arrow shows and says the next one.
      "tab_to 'Audio output page tab.' shift+Tab\n"
      "xdotool key Return\n"
      "said 'notification Audio output.'\n"
      "xdotool key KP_Enter\n"
      "said '2 of 4.'\n"
      "xdotool key Down\n"
      "said 'Performance page tab.'\n"
      "tab_to \"Master volume slider 73%'\"\n"
      "tab_to \"Velocity slider 100 / 127.'\"\n"
      "xdotool key Right\n"
      "said \"'101 / 127'\"\n"
      // Diagnostics holds no Tab stops: its rows are read in flat review.
      "tab_to 'Diagnostics page tab.' shift+Tab\n"
      "xdotool key Return\n"
      "said 'notification Diagnostics.'\n"
      "xdotool key KP_Subtract\n"
      "said 'Entering flat review.'\n"
      "review_to 'MIDI input'\n";
  const int session = wt::run_window_session(home, steps, "", "", reader_setup());
  const std::string log = wt::read_text(home.root / "session.log") + wt::read_text(home.root / "program.log");
  std::string spoken;
  {
    std::istringstream in(wt::read_text(home.root / "orca.out"));
    for (std::string line; std::getline(in, line);)
      if (line.find("SPEECH OUTPUT") != std::string::npos) spoken += line + "\n";
  }
  EXPECT_EQ(session, 0) << log << "\nOrca said:\n" << spoken;
}
