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

    const CaptureClock heard(alsa.clock, 48000.0);
    ASSERT_FALSE(heard.empty()) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::vector<KeyPress> presses = read_presses(home.root / "presses.txt");
    ASSERT_EQ(presses.size(), c.notes.size()) << wt::read_text(home.root / "session.log");
    const std::vector<float> left = captured_left(alsa.capture);
    std::string figures;  // for the log of a run that passes too
    for (std::size_t i = 0; i < presses.size(); ++i) {
      const Note& n = c.notes[i];
      ASSERT_EQ(presses[i].key, n.key);
      const double pressed = heard.frame(presses[i].at);
      // A note arrives 0.1 s before its key at the earliest (a misreading).
      const auto onset =
          onset_frame(left, hz_of(n.midi), 48000.0, pressed - 4800, pressed + n.search_s * 48000.0, 0.01);
      const double before_stream_ms = (heard.start() - presses[i].at) * 1000.0;
      if (!onset) {
        figures += std::string(figures.empty() ? "" : ", ") + n.key + " unheard";
        EXPECT_GT(before_stream_ms, 0.0) << n.key << ": its note is not in the capture within " << n.search_s
                                         << " s of the key, pressed " << -before_stream_ms
                                         << " ms after the stream began";
        continue;
      }
      const double late_ms = (heard.seconds(*onset) - presses[i].at) * 1000.0;
      figures += std::string(figures.empty() ? "" : ", ") + n.key + " " + std::to_string(int(std::lround(late_ms))) + " ms";
      EXPECT_GE(late_ms, -10.0) << n.key << ": heard before its key, so another note was taken for it";
      EXPECT_LE(late_ms, c.limit_ms) << n.key << " (MIDI " << n.midi << ") is heard " << late_ms << " ms after its key, "
                                     << before_stream_ms << " ms before the stream began (the server took the key "
                                     << "within " << presses[i].round_trip * 1000.0 << " ms)";
    }
    // Nothing sticks: what was let go long ago is silent at the end.
    for (int midi : c.quiet_at_end) {
      const double level = band_level(left, hz_of(midi), 48000.0, std::ptrdiff_t(left.size()) - 2049, 4096);
      EXPECT_LT(level, 0.01) << "MIDI " << midi << " still sounds at the end of the capture";
    }
    std::printf("%s: first key %+.0f ms from the stream's start; heard after their keys: %s\n", c.name,
                (presses.front().at - heard.start()) * 1000.0, figures.c_str());
    EXPECT_EQ(wt::read_text(home.root / "exit-status"), "0\n") << wt::read_text(home.root / "program.log");
  }
}
