// How late a note played on the computer keyboard is heard, in a fresh
// window process: keys go down and are held, and each pitch's onset in what
// the test device played must follow its key closely, the first notes of the
// process included. Keys pressed once the stream runs are heard within
// 60 ms; keys pressed from the window's first frame on, while the bank is
// still checked and the output not yet open, are heard within 150 ms or not
// at all (a note that waited too long is dropped), never stick, and every
// key pressed once the stream runs is heard.
//
// The two clocks meet on CLOCK_MONOTONIC: the keys are pressed through
// XTest by a small script that notes the monotonic time of each press, and
// the test device under the capture writes down when it started consuming
// frames and whenever an empty buffer held its clock back (paced_pcm.c). A
// captured frame's time is therefore known exactly, whatever the machine's
// load, and no log line of the program is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "alsa_test_config.hpp"
#include "bank_fixture_support.hpp"
#include "corvina_testing/needs.hpp"
#include "window_support.hpp"

namespace wt = corvina::window_testing;

namespace {

// Presses and releases keys at times after its start through XTest, and
// writes "KEY down|up BEFORE AFTER" per event: the monotonic seconds around
// the request and the round trip that makes sure the server has taken it.
constexpr const char* kKeysScript = R"PY(
import ctypes, sys, time
x = ctypes.cdll.LoadLibrary('libX11.so.6')
xtst = ctypes.cdll.LoadLibrary('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
d = x.XOpenDisplay(None)
lines = []
start = time.monotonic()
for item in sys.argv[2:]:
    key, action, at = item.split(':')
    code = x.XKeysymToKeycode(d, x.XStringToKeysym(key.encode()))
    wait = start + float(at) - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    before = time.monotonic()
    xtst.XTestFakeKeyEvent(d, code, 1 if action == 'down' else 0, 0)
    x.XSync(d, 0)
    lines.append('%s %s %.6f %.6f\n' % (key, action, before, time.monotonic()))
open(sys.argv[1], 'w').write(''.join(lines))
)PY";

struct KeyPress {
  std::string key;
  double at = 0.0;  // monotonic seconds: the middle of the request's round trip
  double round_trip = 0.0;
};

std::vector<KeyPress> read_presses(const std::filesystem::path& path) {
  std::vector<KeyPress> out;
  std::istringstream in(wt::read_text(path));
  std::string key, action;
  double before = 0.0, after = 0.0;
  while (in >> key >> action >> before >> after)
    if (action == "down") out.push_back({key, (before + after) / 2.0, after - before});
  return out;
}

// When each captured frame was played: frame f at seconds(anchor) + (f -
// frame(anchor)) / rate, from the last anchor at or before f.
class CaptureClock {
 public:
  CaptureClock(const std::filesystem::path& path, double rate) : rate_(rate) {
    std::istringstream in(wt::read_text(path));
    std::uint64_t frame = 0, ns = 0;
    while (in >> frame >> ns) anchors_.push_back({frame, double(ns) * 1e-9});
  }
  bool empty() const { return anchors_.empty(); }
  // When the device took its first frame.
  double start() const { return anchors_.front().seconds; }
  double seconds(double frame) const {
    const Anchor* a = &anchors_.front();
    for (const Anchor& b : anchors_)
      if (double(b.frame) <= frame) a = &b;
    return a->seconds + (frame - double(a->frame)) / rate_;
  }
  double frame(double seconds) const {
    const Anchor* a = &anchors_.front();
    for (const Anchor& b : anchors_)
      if (b.seconds <= seconds) a = &b;
    return double(a->frame) + (seconds - a->seconds) * rate_;
  }

 private:
  struct Anchor {
    std::uint64_t frame;
    double seconds;
  };
  std::vector<Anchor> anchors_;
  double rate_;
};

// The left channel of interleaved stereo 32-bit floats.
std::vector<float> captured_left(const std::filesystem::path& capture) {
  const std::string raw = wt::read_text(capture);
  std::vector<float> left(raw.size() / 8);
  for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], raw.data() + 8 * i, sizeof(float));
  return left;
}

// The amplitude of the component at `hz` in a Hann window of `n` frames
// centred on `centre` (0 where the window leaves the signal).
double band_level(const std::vector<float>& x, double hz, double rate, std::ptrdiff_t centre, std::ptrdiff_t n) {
  const std::ptrdiff_t from = centre - n / 2;
  if (from < 0 || from + n > std::ptrdiff_t(x.size())) return 0.0;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  std::complex<double> sum = 0.0, turn = std::polar(1.0, -w), phase = 1.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
    sum += double(x[std::size_t(from + i)]) * hann * phase;
    phase *= turn;
  }
  return std::abs(sum) / (double(n) / 4.0);
}

// Where a note's fundamental comes in: the first window centre, from
// `from` on, at which its band reaches half of the band's peak within
// [from, to]. For a tone that starts at once the centred window is at half
// its level exactly at the start. None when the band never rises above
// `floor`.
std::optional<double> onset_frame(const std::vector<float>& x, double hz, double rate, double from, double to,
                                  double floor) {
  // 85 ms windows part the notes of the chords (20 Hz apart at least)
  // well below their sidelobes; 1 ms steps.
  constexpr std::ptrdiff_t kWindow = 4096, kHop = 48;
  std::vector<std::pair<std::ptrdiff_t, double>> levels;
  for (auto c = std::ptrdiff_t(from); c <= std::ptrdiff_t(to); c += kHop)
    levels.push_back({c, band_level(x, hz, rate, c, kWindow)});
  double peak = 0.0;
  for (const auto& [c, level] : levels) peak = std::max(peak, level);
  if (peak < floor) return std::nullopt;
  for (const auto& [c, level] : levels)
    if (level >= peak / 2.0) return double(c);
  return std::nullopt;
}

double hz_of(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// At the default octave Z, X, C, V, B, N are C4, D4, E4, F4, G4, A4; H is
// G#4, W D5, 5 F#5, 7 A#5 and 9 C#6.
struct Note {
  const char* key;
  int midi;
  double search_s;  // it is looked for until this long after its key (before it is let go)
};

struct LatencyCase {
  const char* name;
  bool from_first_frame;  // else the keys wait for the stream
  bool bank;              // the generated bank: a real check before the output opens
  std::vector<Note> notes;  // one per key press, in order
  std::string plan;
  double limit_ms;
  std::vector<int> quiet_at_end;  // pitches let go long before the capture ends
};

}  // namespace

namespace {

// How late each note of `notes` was heard after its key, in ms (none when
// it was not heard within its search time), from a session's presses, the
// capture and the device's clock.
struct Heard {
  std::vector<std::string> keys;  // as pressed
  std::vector<std::optional<double>> late_ms;
  std::vector<double> before_stream_ms;  // how long before the stream's start each key came
  std::vector<double> round_trip_ms;     // the key's request to the X server
  std::string figures;                   // "z 41 ms, c unheard, ..."
};

Heard heard_notes(const wt::ScratchHome& home, const corvina::audio::testing::AlsaTestConfig& alsa,
                  const std::vector<Note>& notes) {
  Heard out;
  const CaptureClock heard(alsa.clock, 48000.0);
  const std::vector<KeyPress> presses = read_presses(home.root / "presses.txt");
  if (heard.empty() || presses.size() != notes.size()) return out;
  const std::vector<float> left = captured_left(alsa.capture);
  for (std::size_t i = 0; i < presses.size(); ++i) {
    const Note& n = notes[i];
    const double pressed = heard.frame(presses[i].at);
    // A note arrives 0.1 s before its key at the earliest (a misreading).
    const auto onset = onset_frame(left, hz_of(n.midi), 48000.0, pressed - 4800, pressed + n.search_s * 48000.0, 0.01);
    out.keys.push_back(presses[i].key);
    out.before_stream_ms.push_back((heard.start() - presses[i].at) * 1000.0);
    out.round_trip_ms.push_back(presses[i].round_trip * 1000.0);
    if (!out.figures.empty()) out.figures += ", ";
    out.figures += presses[i].key;
    if (!onset) {
      out.late_ms.push_back(std::nullopt);
      out.figures += " unheard";
      continue;
    }
    out.late_ms.push_back((heard.seconds(*onset) - presses[i].at) * 1000.0);
    out.figures += " " + std::to_string(int(std::lround(*out.late_ms.back()))) + " ms";
  }
  return out;
}

}  // namespace

TEST(WindowLatencyUnderX, KeysAreHeardPromptlyOrNotAtAll) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  const std::vector<LatencyCase> cases = {
      // A third of a second apart and held; the first chord is let go 1.33 s
      // after its last key, the second comes 2 s after the first one's last.
      {"two chords once the stream runs",
       false,
       false,
       {{"z", 60, 1.3}, {"c", 64, 1.3}, {"b", 67, 1.3}, {"x", 62, 1.3}, {"v", 65, 1.3}, {"n", 69, 1.3}},
       "z:down:0 c:down:0.333 b:down:0.667 z:up:2 c:up:2 b:up:2 "
       "x:down:2.667 v:down:3 n:down:3.333 x:up:4.667 v:up:4.667 n:up:4.667",
       60.0,
       {}},
      // Seven pitches with no octave or twelfth between them, 0.45 s apart
      // from the first frame on and held to 3.5 s, across the moment the
      // output opens; then C4 once more, well after it.
      {"keys from the first frame the window shows",
       true,
       true,
       {{"z", 60, 3.5}, {"c", 64, 3.05}, {"h", 68, 2.6}, {"w", 74, 2.15}, {"5", 78, 1.7}, {"7", 82, 1.25},
        {"9", 85, 0.8}, {"z", 60, 0.5}},
       "z:down:0 c:down:0.45 h:down:0.9 w:down:1.35 5:down:1.8 7:down:2.25 9:down:2.7 "
       "z:up:3.5 c:up:3.5 h:up:3.5 w:up:3.5 5:up:3.5 7:up:3.5 9:up:3.5 z:down:4.5 z:up:5",
       150.0,
       {64, 68, 74, 78, 82, 85}},
  };
  for (const LatencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bank_env;
    if (c.bank) {
      CORVINA_REQUIRE_TEST_BANK();
      bank_env = std::string(" CORVINA_RESOURCE_DIR='") + corvina::testing_bank::test_bank() + "'";
    }
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    std::ofstream(home.root / "keys.py") << kKeysScript;
    const std::string clock = alsa.clock.string();
    const std::string keys = "python3 keys.py presses.txt " + c.plan;
    // The keys start at the first frame, in the background, or once the
    // device notes its first frame; then the capture runs on until 0.2 s
    // past the last release, beyond the last note's analysis window.
    const std::string early = c.from_first_frame ? "xdotool windowfocus --sync \"$WID\"\n" + keys + " &\nKEYS=$!\n" : "";
    const std::string steps =
        (c.from_first_frame ? std::string("wait $KEYS\n")
                            : "for i in $(seq 400); do [ -s '" + clock + "' ] && break; sleep 0.05; done\n"
                              "[ -s '" + clock + "' ] || echo 'the output stream never started'\n" + keys + "\n") +
        "ask sound_mark '" + alsa.capture.string() + "'; ask frames '" + alsa.capture.string() + "' 9600\n";
    const int rc = wt::run_window_session(home, steps, "XDG_CONFIG_HOME='" + alsa.root.string() + "'" + bank_env, "", "",
                                          early);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");

    const Heard heard = heard_notes(home, alsa, c.notes);
    ASSERT_EQ(heard.late_ms.size(), c.notes.size()) << "no stream, or not every key pressed\n"
                                                    << wt::read_text(home.root / "session.log")
                                                    << wt::read_text(home.root / "program.log");
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      const Note& n = c.notes[i];
      ASSERT_EQ(heard.keys[i], n.key);
      if (!heard.late_ms[i]) {
        EXPECT_GT(heard.before_stream_ms[i], 0.0) << n.key << ": its note is not in the capture within " << n.search_s
                                                  << " s of the key, pressed " << -heard.before_stream_ms[i]
                                                  << " ms after the stream began";
        continue;
      }
      const double late_ms = *heard.late_ms[i];
      EXPECT_GE(late_ms, -10.0) << n.key << ": heard before its key, so another note was taken for it";
      EXPECT_LE(late_ms, c.limit_ms) << n.key << " (MIDI " << n.midi << ") is heard " << late_ms << " ms after its key, "
                                     << heard.before_stream_ms[i] << " ms before the stream began (the server took the "
                                     << "key within " << heard.round_trip_ms[i] << " ms)";
    }
    const std::vector<float> left = captured_left(alsa.capture);
    // Nothing sticks: what was let go long ago is silent at the end.
    for (int midi : c.quiet_at_end) {
      const double level = band_level(left, hz_of(midi), 48000.0, std::ptrdiff_t(left.size()) - 2049, 4096);
      EXPECT_LT(level, 0.01) << "MIDI " << midi << " still sounds at the end of the capture";
    }
    std::printf("%s: first key %+.0f ms from the stream's start; heard after their keys: %s\n", c.name,
                -heard.before_stream_ms.front(), heard.figures.c_str());
    EXPECT_EQ(wt::read_text(home.root / "exit-status"), "0\n") << wt::read_text(home.root / "program.log");
  }
}

namespace {

// A stand-in for a screen reader: a key listener on the accessibility
// registry registered as Orca registers its own (every modifier mask,
// synchronous, able to consume), which answers each key after `delay`
// seconds, or never (a negative delay: it hangs on the first key). Like
// Orca it consumes its modifier, Insert, the keys pressed with it, and
// KP_Enter. It writes reader-ready once the window's keybed has the focus,
// and a line per key heard and per answer given to heard.txt.
constexpr const char* kStandInReader = R"PY(
import os, sys, threading, time, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib

parent = os.getppid()
def watchdog():
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)
threading.Thread(target=watchdog, daemon=True).start()

delay = float(sys.argv[1])
heard = open('heard.txt', 'a', buffering=1)
insert = [False]
def key(e, data):
    pressed = e.type == Atspi.EventType.KEY_PRESSED_EVENT
    name = e.event_string
    heard.write('heard %s%s\n' % (name, '+' if pressed else '-'))
    if delay < 0:
        while True:
            time.sleep(3600)
    time.sleep(delay)
    took = name in ('Insert', 'KP_Enter') or (insert[0] and name == 't')
    if name == 'Insert':
        insert[0] = pressed
    heard.write('answered %s%s %s\n' % (name, '+' if pressed else '-', 'took' if took else 'passed'))
    return took
listener = Atspi.DeviceListener.new(key, None)
for mask in range(256):
    Atspi.register_keystroke_listener(listener, None, mask,
                                      (1 << Atspi.EventType.KEY_PRESSED_EVENT) | (1 << Atspi.EventType.KEY_RELEASED_EVENT),
                                      Atspi.KeyListenerSyncType.SYNCHRONOUS | Atspi.KeyListenerSyncType.CANCONSUME)

loop = GLib.MainContext.default()
def focused(acc):
    try:
        if acc.get_state_set().contains(Atspi.StateType.FOCUSED):
            return acc
        for i in range(acc.get_child_count()):
            f = focused(acc.get_child_at_index(i))
            if f is not None:
                return f
    except GLib.Error:
        pass
    return None
def keybed_focused():
    d = Atspi.get_desktop(0)
    for i in range(d.get_child_count()):
        a = d.get_child_at_index(i)
        if a is not None and a.get_name() == 'Corvina':
            a.set_cache_mask(Atspi.Cache.NONE)
            f = focused(a)
            return f is not None and f.get_name() == 'Corvina 88-key performance keyboard'
    return False
end = time.time() + 60
while not keybed_focused():
    if time.time() > end:
        sys.exit('the keybed never had the focus')
    while loop.pending():
        loop.iteration(False)
    time.sleep(0.05)
open('reader-ready', 'w').write('ready\n')
while True:
    while loop.pending():
        loop.iteration(False)
    time.sleep(0.002)
)PY";

}  // namespace

// Notes struck on the focused keybed with a screen reader listening: a
// reader that takes 150 ms to answer each key (a busy Orca), and one that
// never answers. The window tells it of each note and plays the note at
// once, so the notes are heard within the bound of the window without a
// reader plus 10 ms; the reader still hears every key, and takes its own
// (Insert+T, KP_Enter) before the window sees them.
TEST(WindowLatencyUnderX, NotesOnTheKeybedNeverWaitForAScreenReader) {
  WINDOW_NEEDS_ATSPI_CLIENT();
  // A note with a reader is heard as soon as without one: the same keys are
  // first played with no reader, and the readers' median may exceed that
  // median by 10 ms at most. The medians hold on a loaded machine, where
  // single notes come late whoever listens; each note still has the prompt
  // bound of keys pressed once the stream runs.
  constexpr double kPromptMs = 150.0;
  constexpr double kReaderMayAddMs = 10.0;
  const std::vector<Note> notes = {{"z", 60, 1.3}, {"c", 64, 1.3}, {"b", 67, 1.3},
                                   {"x", 62, 1.3}, {"v", 65, 1.3}, {"n", 69, 1.3}};
  const std::string plan = "z:down:0 c:down:0.333 b:down:0.667 z:up:2 c:up:2 b:up:2 "
                           "x:down:2.667 v:down:3 n:down:3.333 x:up:4.667 v:up:4.667 n:up:4.667";
  const struct {
    const char* name;
    double delay;  // before each answer; negative: none ever comes
    bool present;
  } readers[] = {{"no reader", 0.0, false},
                 {"a reader answering after 150 ms", 0.15, true},
                 {"a reader that never answers", -1.0, true}};
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  };
  std::optional<double> without_reader_ms;
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    std::ofstream(home.root / "keys.py") << kKeysScript;
    std::ofstream(home.root / "reader.py") << kStandInReader;
    const std::string clock = alsa.clock.string(), capture = alsa.capture.string();
    const std::string before = r.present ? wt::accessibility_session(true) + "timeout 200 " + wt::kGiPython +
                                               " reader.py " + std::to_string(r.delay) + " > reader.log 2>&1 &\n"
                                         : std::string();
    const std::string reader_ready = r.present ? "[ -s reader-ready ] && " : "";
    std::string steps =
        "for i in $(seq 600); do " + reader_ready + "[ -s '" + clock + "' ] && break; sleep 0.05; done\n";
    if (r.present)
      steps += "[ -s reader-ready ] || { echo 'the reader never saw the keybed focused'; cat reader.log; exit 7; }\n";
    steps +=
        "[ -s '" + clock + "' ] || { echo 'the output stream never started'; exit 7; }\n"
        "python3 keys.py presses.txt " + plan + "\n"
        "ask sound_mark '" + capture + "'; ask frames '" + capture + "' 9600\n";
    if (r.present && r.delay >= 0.0) {
      // Once the reader has caught up with the notes, its own keys, and
      // once it has taken them an x, struck and heard: the frames see none
      // of the reader's keys, only x's press and release.
      steps +=
          "for i in $(seq 600); do [ $(grep -c '^answered' heard.txt) -ge 12 ] && break; sleep 0.05; done\n"
          "mark; frame still; echo \"$reply\" > frame-before\n"
          "xdotool keydown Insert key t keyup Insert key KP_Enter\n"
          "for i in $(seq 600); do grep -q '^answered KP_Enter- ' heard.txt && break; sleep 0.05; done\n"
          "ask sound_mark '" + capture + "'; xdotool key x; ask sound '" + capture + "' 0.3\n"
          "mark; frame still; echo \"$reply\" > frame-after\n";
    }
    const int rc = wt::run_window_session(home, steps, "XDG_CONFIG_HOME='" + alsa.root.string() + "'", "", before);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "reader.log")
                     << wt::read_text(home.root / "program.log");

    const Heard heard = heard_notes(home, alsa, notes);
    ASSERT_EQ(heard.late_ms.size(), notes.size()) << wt::read_text(home.root / "session.log");
    std::vector<double> late;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      ASSERT_TRUE(heard.late_ms[i]) << notes[i].key << " is not heard: " << heard.figures;
      EXPECT_LE(*heard.late_ms[i], kPromptMs)
          << notes[i].key << " (MIDI " << notes[i].midi << ") is heard " << *heard.late_ms[i] << " ms after its key";
      late.push_back(*heard.late_ms[i]);
    }
    std::printf("%s: heard after their keys: %s\n", r.name, heard.figures.c_str());
    if (!r.present) {
      without_reader_ms = median(late);
      continue;
    }
    ASSERT_TRUE(without_reader_ms);
    EXPECT_LE(median(late), *without_reader_ms + kReaderMayAddMs)
        << "the median note comes " << median(late) << " ms after its key, without a reader " << *without_reader_ms
        << " ms: " << heard.figures;
    const std::string told = wt::read_text(home.root / "heard.txt");
    EXPECT_NE(told.find("heard z+"), std::string::npos) << "the reader hears the notes too:\n" << told;
    if (r.delay < 0.0) continue;
    for (const char* k : {"z+", "z-", "c+", "b+", "x+", "v+", "n+", "n-"})
      EXPECT_NE(told.find(std::string("answered ") + k + " passed"), std::string::npos) << k << " in\n" << told;
    for (const char* k : {"Insert+", "t+", "KP_Enter+"})
      EXPECT_NE(told.find(std::string("answered ") + k + " took"), std::string::npos) << k << " in\n" << told;
    auto keys_seen = [&](const char* file) {
      const std::string line = wt::read_text(home.root / file);
      const auto at = line.find(" keys=");
      return at == std::string::npos ? -1 : std::stoi(line.substr(at + 6));
    };
    EXPECT_EQ(keys_seen("frame-after") - keys_seen("frame-before"), 2)
        << "the frames saw x's press and release and none of the reader's own keys";
  }
}
