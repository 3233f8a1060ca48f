#pragma once
// Helpers of the tests that run the real window under a virtual X display:
// a scratch home, the window process run by this very test binary, and a
// screen grab of the window through Xlib.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/png.hpp"

namespace corvina::window_testing {

namespace fs = std::filesystem;

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct ScratchHome {
  fs::path root;
  ScratchHome() {
    char tmpl[] = "/tmp/corvina-window-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "data");
  }
  ~ScratchHome() {
    if (!std::getenv("CORVINA_KEEP_TEST_HOME")) fs::remove_all(root);
  }
  fs::path storage_file() const { return root / "data" / "org.corvina.corvina" / "corvina-v3.ron"; }
};

// Grabs a window's pixels as PNG: python3 with ctypes over libX11, so the
// test needs no screenshot tool.
inline constexpr const char* kGrabScript = R"PY(
import ctypes, struct, sys, zlib
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
class Attr(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int)] + \
               [('pad%d' % i, ctypes.c_long) for i in range(32)]
d = x.XOpenDisplay(None)
wid = int(sys.argv[1])
a = Attr()
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attr)]
x.XGetWindowAttributes(d, wid, ctypes.byref(a))
w, h = a.width, a.height
class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]
img = ctypes.cast(x.XGetImage(d, wid, 0, 0, w, h, 0xFFFFFFFF, 2), ctypes.POINTER(XImage)).contents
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
open(sys.argv[2], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
                              chunk(b'IDAT', zlib.compress(bytes(rows), 1)) + chunk(b'IEND', b''))
)PY";

// Runs `steps` (shell text) with the window started by this test binary
// under its own virtual display. In the steps: $WID is the window, `grab
// NAME` writes NAME.png into the scratch home, $PID is the window process.
// `server` adds options of the virtual X server.
inline int run_window_session(const ScratchHome& home, const std::string& steps, const std::string& extra_env = "",
                              const std::string& server = "", const std::string& before = "") {
  std::ofstream(home.root / "grab.py") << kGrabScript;
  std::ofstream script(home.root / "session.sh");
  script << "set -u\n"
         << "cd '" << home.root.string() << "'\n"
         << "grab() { python3 grab.py \"$WID\" \"$1.png\"; }\n"
         << "export HOME='" << home.root.string() << "' XDG_DATA_HOME='" << (home.root / "data").string() << "'\n"
         << "export CORVINA_WINDOW_CHILD=1 SDL_VIDEODRIVER=x11 " << extra_env << "\n"
         << before << "\n"
         << "'" << fs::read_symlink("/proc/self/exe").string()
         << "' --gtest_filter='WindowChild.*' > program.log 2>&1 &\n"
         << "PID=$!\n"
         << "WID=$(timeout 60 xdotool search --sync --onlyvisible --name '^Corvina$' | head -n 1)\n"
         << "[ -n \"$WID\" ] || { echo no window; kill $PID; exit 3; }\n"
         << "sleep 3\n"
         << "xdotool mousemove --window \"$WID\" 640 20 windowfocus --sync \"$WID\"\n"
         << "sleep 1\n"
         << steps << "\n"
         << "kill -TERM $PID\n"
         << "wait $PID\n"
         << "echo $? > exit-status\n";
  script.close();
  const std::string cmd = "timeout 240 xvfb-run -a -s '-screen 0 1400x800x24 " + server + "' sh '" +
                          (home.root / "session.sh").string() + "' > '" + (home.root / "session.log").string() +
                          "' 2>&1";
  // Parallel xvfb-run calls can race for a display number; one more try.
  int rc = std::system(cmd.c_str());
  if (rc != 0) rc = std::system(cmd.c_str());
  return rc;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace corvina::window_testing
