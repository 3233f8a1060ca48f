#pragma once
// Helpers of the tests that run the real window under a virtual X display:
// a scratch home, the window process run by this very test binary on an X
// server of its own, and a session helper that waits for what the window
// shows (its frame log, a window property, the captured sound) and grabs
// the window's pixels through Xlib.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvina_testing/needs.hpp"
#include "shell/png.hpp"

extern char** environ;

namespace corvina::window_testing {

namespace fs = std::filesystem;

struct ScratchHome {
  fs::path root;
  ScratchHome() {
    char tmpl[] = "/tmp/corvina-window-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "data");
  }
  // A process the session started (a speech server ending after its
  // signal) may still remove its own files while the tree is removed: a
  // walk that met one vanishing is walked again.
  ~ScratchHome() {
    if (std::getenv("CORVINA_KEEP_TEST_HOME")) return;
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root, ec);
      std::error_code missing;
      if (!ec || !fs::exists(root, missing)) return;
      ::usleep(10000);
    }
  }
  fs::path storage_file() const { return root / "data" / "org.corvina.corvina" / "corvina-v3.ron"; }
};

// The session helper: one python3 process per session that answers the
// step functions of the session script through two FIFOs, so that no step
// pays for an interpreter's start. Every wait polls every 50 ms until its
// deadline and then fails with what never came.
//
//   mark                 later waits look at frames logged from here on (and
//                        at a still last frame before it while none came since)
//   frame WORD... [hold=S] [within=S]
//                        a frame line of the program (see the frame log of
//                        the window runtime) holding every WORD: "k=v" (or
//                        "k=a|b"), "k^=v" (the comma list k holds v),
//                        "changed=k" (k differs from the last frame before the
//                        mark), "still" (nothing moves and no frame follows
//                        unasked), "painted"; with hold=S the words hold over
//                        S seconds of frames, or up to a still frame; the
//                        deadline is 10 s, or S with within=S
//   grab NAME            NAME.png of the window
//   wmstate has|lacks S  _NET_WM_STATE of the window holds S, or not
//   wmask add|remove S   asks the window manager to add or remove the state
//                        _NET_WM_STATE_S, as a pager or a key binding does
//   gone PID             the process has ended
//   sound FILE S         FILE (stereo 32-bit floats) holds S seconds after
//                        its first sound since the last "sound_mark FILE"
//   frames FILE N        FILE holds N frames more than at "sound_mark FILE"
inline constexpr const char* kHelperScript = R"PY(
import ctypes, os, struct, sys, threading, time, zlib, array, subprocess

parent = os.getppid()
def watchdog():
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)
threading.Thread(target=watchdog, daemon=True).start()

x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
class Attr(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int)] + \
               [('pad%d' % i, ctypes.c_long) for i in range(32)]
class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attr)]
x.XFree.argtypes = [ctypes.c_void_p]
# The server may still be starting: 50 ms polls, 10 s at most.
display = None
for i in range(200):
    display = x.XOpenDisplay(None)
    if display:
        break
    time.sleep(0.05)
wid = 0

def grab(name):
    a = Attr()
    x.XGetWindowAttributes(display, wid, ctypes.byref(a))
    w, h = a.width, a.height
    ptr = x.XGetImage(display, wid, 0, 0, w, h, 0xFFFFFFFF, 2)
    if not ptr:
        return 'fail no image of window %d' % wid
    img = ctypes.cast(ptr, ctypes.POINTER(XImage)).contents
    bpl = img.bytes_per_line
    raw = ctypes.string_at(img.data, bpl * h)
    rows = bytearray()
    for yy in range(h):
        line = raw[yy * bpl: yy * bpl + 4 * w]
        out = bytearray(4 * w)
        out[0::4] = line[2::4]
        out[1::4] = line[1::4]
        out[2::4] = line[0::4]
        # A window of depth 32 has an alpha channel: what a compositor blends.
        out[3::4] = line[3::4] if a.depth == 32 else b'\xff' * w
        rows.append(0)
        rows += out
    def chunk(k, data):
        return struct.pack('>I', len(data)) + k + data + struct.pack('>I', zlib.crc32(k + data) & 0xFFFFFFFF)
    with open(name + '.png', 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(bytes(rows), 1)) + chunk(b'IEND', b''))
    return 'ok'

# The program's frame lines, read as the log grows.
frames = []
log_pos = 0
log_rest = b''
mark_at = 0
def read_frames():
    global log_pos, log_rest
    try:
        with open('program.log', 'rb') as f:
            f.seek(log_pos)
            data = f.read()
    except OSError:
        return
    log_pos += len(data)
    data = log_rest + data
    lines = data.split(b'\n')
    log_rest = lines.pop()
    for line in lines:
        at = line.find(b'corvina::app::frames: frame ')
        if at < 0:
            continue
        words = line[at + len('corvina::app::frames: '):].decode('utf-8', 'replace').split()
        fields = {'frame': words[1]}
        flags = set()
        for wd in words[2:]:
            if '=' in wd:
                k, v = wd.split('=', 1)
                fields[k] = v
            else:
                flags.add(wd)
        frames.append((fields, flags, ' '.join(words)))

def matches(frame, wants, before):
    fields, flags, _ = frame
    for want in wants:
        if want in ('still', 'painted', 'moving', 'same'):
            if want not in flags:
                return False
        elif want.startswith('changed='):
            k = want[len('changed='):]
            if before is None or fields.get(k) == before[0].get(k):
                return False
        elif '^=' in want:
            k, v = want.split('^=', 1)
            if v not in fields.get(k, '').split(','):
                return False
        elif '=' in want:
            k, v = want.split('=', 1)
            if fields.get(k) not in v.split('|'):
                return False
        else:
            return False
    return True

def frame_wait(args):
    wants, hold, within = [], None, 10.0
    for a in args:
        if a.startswith('hold='):
            hold = float(a[5:])
        elif a.startswith('within='):
            within = float(a[7:])
        else:
            wants.append(a)
    end = time.monotonic() + within
    while True:
        read_frames()
        before = frames[mark_at - 1] if mark_at > 0 else None
        # What a still frame before the mark shows stays on screen until an
        # event comes: with no frame since, it counts too.
        if before and len(frames) == mark_at and 'still' in before[1] and matches(before, wants, None):
            return 'ok ' + before[2]
        since = None
        for f in frames[mark_at:]:
            if not matches(f, wants, before):
                since = None
                continue
            if hold is None:
                return 'ok ' + f[2]
            if since is None:
                since = int(f[0].get('ms', '0'))
            if 'still' in f[1] or int(f[0].get('ms', '0')) - since >= hold * 1000:
                return 'ok ' + f[2]
        if time.monotonic() > end:
            last = frames[-1][2] if len(frames) > mark_at else \
                '(none since the mark; before it: %s)' % (frames[-1][2] if frames else 'none')
            return 'fail no frame with %s within %g s; the last: %s' % (' '.join(args), within, last)
        time.sleep(0.05)

class XClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [('xclient', XClientMessage), ('pad', ctypes.c_long * 24)]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
x.XFlush.argtypes = [ctypes.c_void_p]

def wm_ask(how, state):
    e = XEvent()
    e.xclient.type = 33  # ClientMessage
    e.xclient.window = wid
    e.xclient.message_type = x.XInternAtom(display, b'_NET_WM_STATE', 0)
    e.xclient.format = 32
    e.xclient.l[0] = 1 if how == 'add' else 0
    e.xclient.l[1] = x.XInternAtom(display, ('_NET_WM_STATE_' + state).encode(), 0)
    e.xclient.l[3] = 2  # a pager's request
    # SubstructureRedirectMask | SubstructureNotifyMask
    x.XSendEvent(display, x.XDefaultRootWindow(display), 0, (1 << 20) | (1 << 19), ctypes.byref(e))
    x.XFlush(display)
    return 'ok'

def wm_state(how, state, within=10.0):
    end = time.monotonic() + within
    while True:
        out = subprocess.run(['xprop', '-id', str(wid), '_NET_WM_STATE'], capture_output=True, text=True).stdout
        if (state in out) == (how == 'has'):
            return 'ok ' + out.strip()
        if time.monotonic() > end:
            return 'fail _NET_WM_STATE %s %s within %g s: %s' % (how, state, within, out.strip())
        time.sleep(0.05)

def gone(pid, within=10.0):
    end = time.monotonic() + within
    while True:
        try:
            with open('/proc/%d/stat' % pid) as f:
                if f.read().split(') ')[-1].startswith('Z'):
                    return 'ok'
        except OSError:
            return 'ok'
        if time.monotonic() > end:
            return 'fail process %d still runs after %g s' % (pid, within)
        time.sleep(0.05)

sound_marks = {}
def frames_in(path):
    try:
        return os.path.getsize(path) // 8
    except OSError:
        return 0

def sound(path, seconds, within=15.0):
    start = sound_marks.get(path, 0)
    end = time.monotonic() + within
    onset = None
    scanned = start
    while True:
        have = frames_in(path)
        if onset is None and have > scanned:
            left = array.array('f')
            with open(path, 'rb') as f:
                f.seek(scanned * 8)
                left.frombytes(f.read((have - scanned) * 8))
            for i in range(0, len(left) - 1, 2):
                if abs(left[i]) >= 0.01:
                    onset = scanned + i // 2
                    break
            scanned = have
        if onset is not None and have >= onset + seconds * 48000:
            return 'ok onset at frame %d' % onset
        if time.monotonic() > end:
            what = 'no sound' if onset is None else 'sound from frame %d, %d frames' % (onset, have)
            return 'fail %s does not hold %g s of sound within %g s: %s' % (path, seconds, within, what)
        time.sleep(0.05)

def more_frames(path, n, within=15.0):
    want = sound_marks.get(path, 0) + n
    end = time.monotonic() + within
    while frames_in(path) < want:
        if time.monotonic() > end:
            return 'fail %s holds %d frames, not %d, after %g s' % (path, frames_in(path), want, within)
        time.sleep(0.05)
    return 'ok'

while True:
    with open('ask') as f:
        words = f.read().split()
    try:
        if not words:
            answer = 'fail an empty step'
        elif words[0] == 'display':
            answer = 'ok' if display else 'fail cannot open display ' + os.environ.get('DISPLAY', '(none)')
        elif words[0] == 'window':
            wid = int(words[1])
            answer = 'ok'
        elif words[0] == 'mark':
            read_frames()
            mark_at = len(frames)
            answer = 'ok'
        elif words[0] == 'frame':
            answer = frame_wait(words[1:])
        elif words[0] == 'grab':
            answer = grab(words[1])
        elif words[0] == 'wmstate':
            answer = wm_state(words[1], words[2])
        elif words[0] == 'wmask':
            answer = wm_ask(words[1], words[2])
        elif words[0] == 'gone':
            answer = gone(int(words[1]))
        elif words[0] == 'sound_mark':
            sound_marks[words[1]] = frames_in(words[1])
            answer = 'ok'
        elif words[0] == 'sound':
            answer = sound(words[1], float(words[2]))
        elif words[0] == 'frames':
            answer = more_frames(words[1], int(words[2]))
        else:
            answer = 'fail unknown step ' + words[0]
    except Exception as e:
        answer = 'fail %s: %r' % (' '.join(words), e)
    with open('answer', 'w') as f:
        f.write(answer.replace('\n', ' ') + '\n')
)PY";

// The step functions of the session script, over the helper. A failed
// wait ends the session with its message in session.log.
inline constexpr const char* kStepFunctions = R"SH(
ask() {
  printf '%s\n' "$*" > ask
  IFS= read -r reply < answer
  case "$reply" in
    ok*) return 0 ;;
    *) echo "step '$*' failed: ${reply#fail }"; kill $PID 2>/dev/null; kill $HELPER 2>/dev/null; exit 7 ;;
  esac
}
mark() { ask mark; }
frame() { ask frame "$@"; }
grab() { ask grab "$1"; }
wmstate() { ask wmstate "$@"; }
wmask() { ask wmask "$@"; }
gone() { ask gone "$1"; }
# A window manager runs: it names its check window on the root (10 s at most).
wm_ready() {
  for i in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.05
  done
  echo "no window manager came up"; exit 7
}
)SH";

// Starts an X server of its own on a display number it chooses itself
// (-displayfd), so that sessions may run side by side. The server's pid and
// number, or none when it did not start within 30 s.
struct XServer {
  pid_t pid = -1;
  int display = -1;
};

inline std::optional<XServer> start_x_server(const fs::path& log, const std::string& options) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const std::string command = "exec Xvfb -displayfd " + std::to_string(fds[1]) +
                              " -nolisten tcp -screen 0 1400x800x24 " + options + " > '" + log.string() + "' 2>&1";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // The server writes its number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return XServer{pid, std::stoi(number)};
}

// Runs `steps` (shell text, with the step functions above) with the window
// started by this test binary under its own virtual display. In the steps:
// $WID is the window, $PID the window process. The window is up, has drawn
// a still frame, has the pointer at (640, 20) and the focus when the steps
// begin; $XPID is the X server. `server` adds options of the X server;
// `before` runs before the window starts; `at_first_frame` as soon as the
// window shows its first frame (with $WID), before it settles and gets the
// pointer.
inline int run_window_session(const ScratchHome& home, const std::string& steps, const std::string& extra_env = "",
                              const std::string& server = "", const std::string& before = "",
                              const std::string& at_first_frame = "") {
  const auto x = start_x_server(home.root / "xvfb.log", server);
  if (!x) {
    std::ofstream(home.root / "session.log") << "the X server did not start\n";
    return 2;
  }
  std::ofstream(home.root / "helper.py") << kHelperScript;
  std::ofstream script(home.root / "session.sh");
  script << "set -u\n"
         << "cd '" << home.root.string() << "'\n"
         << "export DISPLAY=:" << x->display << "\n"
         << "export HOME='" << home.root.string() << "' XDG_DATA_HOME='" << (home.root / "data").string() << "'\n"
         << "export CORVINA_WINDOW_CHILD=1 SDL_VIDEODRIVER=x11 " << extra_env << "\n"
         // The default filter, and the frame log the waits read.
         << "export CORVINA_LOG=\"${CORVINA_LOG:-warn,corvina::kit::shell::event_loop=error},"
            "corvina::app::frames=debug\"\n"
         << "PID=0 XPID=" << x->pid << "\n"
         << "rm -f ask answer; mkfifo ask answer || exit 3\n"
         << "python3 helper.py 2> helper.log &\n"
         << "HELPER=$!\n"
         << kStepFunctions << "ask display\n"
         << before << "\n"
         << "'" << fs::read_symlink("/proc/self/exe").string()
         << "' --gtest_filter='WindowChild.*' > program.log 2>&1 &\n"
         << "PID=$!\n"
         // A search can meet a window SDL destroys meanwhile, and fail.
         << "WID=\"\"\n"
         << "for i in $(seq 1200); do\n"
         << "  WID=$(xdotool search --onlyvisible --name '^Corvina$' 2>/dev/null | head -n 1)\n"
         << "  [ -n \"$WID\" ] && break; kill -0 $PID 2>/dev/null || break; sleep 0.05\n"
         << "done\n"
         << "[ -n \"$WID\" ] || { echo \"no window on $DISPLAY\"; cat xvfb.log; kill $PID; kill $HELPER; exit 3; }\n"
         << "ask window \"$WID\"\n"
         << (at_first_frame.empty() ? "" : "frame within=30\n" + at_first_frame + "\n")
         << "frame still within=30\n"
         << "mark; xdotool mousemove --window \"$WID\" 640 20 windowfocus --sync \"$WID\"\n"
         << "frame pointer=640,20 focused=yes still\n"
         << steps << "\n"
         << "kill -TERM $PID\n"
         << "wait $PID\n"
         << "echo $? > exit-status\n"
         << "kill $HELPER 2>/dev/null\n"
         << "exit 0\n";
  script.close();
  const std::string cmd = "timeout 240 bash '" + (home.root / "session.sh").string() + "' > '" +
                          (home.root / "session.log").string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  ::kill(x->pid, SIGTERM);
  ::waitpid(x->pid, nullptr, 0);
  return rc;
}

inline constexpr const char* kAtspiLauncher = "/usr/libexec/at-spi-bus-launcher";
inline constexpr const char* kGiPython = "/usr/bin/python3";  // the system one, which has the GObject bindings

inline bool atspi_bindings_available() {
  return std::system((std::string(kGiPython) + " -c \"import gi; gi.require_version('Atspi', '2.0')\" >/dev/null 2>&1")
                         .c_str()) == 0;
}

// What a test with an AT-SPI2 client of its own needs; under CI a missing
// tool is a failure, elsewhere a reason to skip.
#define WINDOW_NEEDS_ATSPI_CLIENT()                                                                          \
  do {                                                                                                       \
    CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3", ::corvina::window_testing::kAtspiLauncher,            \
                        "dbus-daemon", "dbus-send", ::corvina::window_testing::kGiPython);                  \
    CORVINA_NEEDS(::corvina::window_testing::atspi_bindings_available(),                                     \
                  "the GObject bindings of AT-SPI2 for " << ::corvina::window_testing::kGiPython             \
                                                         << " (python3-gi, gir1.2-atspi-2.0)");              \
  } while (false)

// Session steps (for `before`) that start a session bus of our own with
// the accessibility bus launcher on it, and switch assistive technologies
// on the way a desktop's settings do, now or (not `enable_now`) later by
// the test itself.
inline std::string accessibility_session(bool enable_now) {
  std::string s = std::string(
                      "dbus-daemon --session --fork --print-address=1 --print-pid=3 > bus.addr 3> bus.pid || exit 4\n"
                      "export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 bus.addr) GSETTINGS_BACKEND=memory\n"
                      "trap 'kill $LAUNCHER 2>/dev/null; kill $(cat bus.pid) 2>/dev/null' EXIT\n") +
                  kAtspiLauncher +
                  " --launch-immediately > launcher.log 2>&1 &\n"
                  "LAUNCHER=$!\n"
                  "for i in $(seq 300); do dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                  "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break; "
                  "sleep 0.1; done\n";
  if (enable_now)
    s += "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set "
         "string:org.a11y.Status string:IsEnabled variant:boolean:true > /dev/null || exit 5\n";
  return s;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace corvina::window_testing
