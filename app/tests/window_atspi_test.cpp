// The real window read by a real AT-SPI2 client: a private session bus, the
// desktop's accessibility bus and registry from at-spi2-core, the window
// under a virtual display, and libatspi (through Python) walking the tree,
// pressing the Settings button and setting the master volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "window_support.hpp"
#include "corvina_testing/needs.hpp"

namespace wt = corvina::window_testing;

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kPython = "/usr/bin/python3";  // the system one, which has the GObject bindings

// Waits for the application, dumps its tree, presses Settings, sets the
// volume knob to a half, and dumps the tree again once the window showed it.
constexpr const char* kClientScript = R"PY(
import sys, time, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

def find_app():
    for _ in range(300):
        d = Atspi.get_desktop(0)
        for i in range(d.get_child_count()):
            a = d.get_child_at_index(i)
            if a is not None and a.get_name() == 'Corvina':
                a.set_cache_mask(Atspi.Cache.NONE)
                return a
        time.sleep(0.1)
    sys.exit('no application named Corvina on the accessibility bus')

def walk(acc, depth, out):
    states = acc.get_state_set().get_states()
    value = ''
    v = acc.get_value_iface()
    if v is not None:
        value = '%.4f' % v.get_current_value()
    out.append('%d\t%s\t%s\t%s\t%s\t%d' % (depth, acc.get_role_name(), acc.get_name(), value,
                                        ','.join(s.value_nick for s in states), acc.get_n_actions() if acc.get_action_iface() else 0))
    for i in range(acc.get_child_count()):
        c = acc.get_child_at_index(i)
        if c is not None:
            walk(c, depth + 1, out)

def find(acc, role, name):
    if acc.get_role_name() == role and acc.get_name() == name:
        return acc
    for i in range(acc.get_child_count()):
        c = acc.get_child_at_index(i)
        f = find(c, role, name) if c is not None else None
        if f is not None:
            return f
    return None

def dump(app, path):
    app.clear_cache()
    out = []
    walk(app, 0, out)
    open(path, 'w').write('\n'.join(out) + '\n')

app = find_app()
dump(app, 'tree-before.txt')
settings = find(app, 'push button', 'Settings')
knob = find(app, 'slider', 'Volume')
if settings is None or knob is None:
    sys.exit('no Settings button or Volume knob')
e = knob.get_extents(Atspi.CoordType.WINDOW)
open('extents.txt', 'w').write('%d %d %d %d\n' % (e.x, e.y, e.width, e.height))
print('volume set', knob.get_value_iface().set_current_value(0.5))
print('settings action', settings.get_action_name(0), settings.do_action(0))
# The window applies both on its next frames; a loaded machine may take a while.
def arrived():
    s = find(app, 'push button', 'Settings')
    k = find(app, 'slider', 'Volume')
    if s is None or k is None:
        return False
    pressed = any(st.value_nick == 'pressed' for st in s.get_state_set().get_states())
    return pressed and '%.4f' % k.get_value_iface().get_current_value() == '0.5000'
for _ in range(40):
    time.sleep(0.5)
    app.clear_cache()
    if arrived():
        break
dump(app, 'tree-after.txt')
)PY";

struct Row {
  int depth = 0;
  std::string role, name, value, states;
  int actions = 0;
  bool has(const std::string& state) const { return ("," + states + ",").find("," + state + ",") != std::string::npos; }
};

std::vector<Row> read_tree(const wt::fs::path& p) {
  std::vector<Row> rows;
  std::istringstream in(wt::read_text(p));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    if (f.size() != 6) continue;
    rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], std::stoi(f[5])});
  }
  return rows;
}

const Row* find(const std::vector<Row>& rows, const std::string& role, const std::string& name) {
  for (const Row& r : rows)
    if (r.role == role && r.name == name) return &r;
  return nullptr;
}

bool atspi_bindings_available() {
  return std::system((std::string(kPython) + " -c \"import gi; gi.require_version('Atspi', '2.0')\" >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(WindowAccessibility, ScreenReaderReadsAndDrivesTheWindow) {
  CORVINA_NEEDS_TOOLS("xvfb-run", "xdotool", "python3", kLauncher, "dbus-daemon", "dbus-send", kPython);
  CORVINA_NEEDS(atspi_bindings_available(), "the GObject bindings of AT-SPI2 for " << kPython << " (python3-gi, gir1.2-atspi-2.0)");
  wt::ScratchHome home;
  std::ofstream(home.root / "client.py") << kClientScript;
  // A session bus of our own with the accessibility bus on it, assistive
  // technologies switched on the way a desktop's settings do.
  const std::string before = std::string(
      "dbus-daemon --session --fork --print-address=1 --print-pid=3 > bus.addr 3> bus.pid || exit 4\n"
      "export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 bus.addr) GSETTINGS_BACKEND=memory\n"
      "trap 'kill $LAUNCHER 2>/dev/null; kill $(cat bus.pid) 2>/dev/null' EXIT\n") +
      kLauncher + " --launch-immediately > launcher.log 2>&1 &\n"
      "LAUNCHER=$!\n"
      "for i in $(seq 100); do dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break; sleep 0.1; done\n"
      "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set "
      "string:org.a11y.Status string:IsEnabled variant:boolean:true > /dev/null || exit 5\n";
  const std::string steps = std::string("timeout 90 ") + kPython + " client.py > client.log 2>&1; echo $? > client-status\n";
  const int rc = wt::run_window_session(home, steps, "", "", before);
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  ASSERT_EQ(wt::read_text(home.root / "client-status"), "0\n")
      << wt::read_text(home.root / "client.log") << wt::read_text(home.root / "program.log");

  const auto before_rows = read_tree(home.root / "tree-before.txt");
  ASSERT_FALSE(before_rows.empty());
  EXPECT_EQ(before_rows[0].role, "application");
  EXPECT_EQ(before_rows[0].name, "Corvina");
  ASSERT_GT(before_rows.size(), 1u);
  EXPECT_EQ(before_rows[1].role, "frame");
  EXPECT_EQ(before_rows[1].name, "Corvina");

  // The title bar's window controls and buttons, pressable.
  for (const char* name : {"Minimize", "Maximize", "Close", "Settings", "About"}) {
    const Row* b = find(before_rows, "push button", name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->actions, 1) << name;
    EXPECT_TRUE(b->has("enabled")) << name;
  }
  EXPECT_FALSE(find(before_rows, "push button", "Settings")->has("pressed"));

  // The patch selector: one radio button per patch, the selected one checked.
  for (const char* name : {"Studio Grand", "Felt Room", "Classic EP", "Glass Piano"}) {
    const Row* seg = find(before_rows, "radio button", name);
    ASSERT_NE(seg, nullptr) << name << "\n" << wt::read_text(home.root / "tree-before.txt");
    EXPECT_EQ(seg->has("checked"), std::string(name) == "Studio Grand") << name;
  }

  // The master volume knob with its value (the default 72 %).
  const Row* knob = find(before_rows, "slider", "Volume");
  ASSERT_NE(knob, nullptr);
  EXPECT_EQ(knob->value, "0.7200");
  // Where it is, in the window: its 64 × 70 footprint, inside the window.
  std::istringstream extents(wt::read_text(home.root / "extents.txt"));
  int x = -1, y = -1, w = 0, h = 0;
  extents >> x >> y >> w >> h;
  EXPECT_GT(w, 0);
  EXPECT_NEAR(double(h) / std::max(w, 1), 70.0 / 64.0, 0.05);
  EXPECT_TRUE(x >= 0 && y >= 0 && x + w <= 1280 && y + h <= 620) << x << " " << y << " " << w << " " << h;

  // The keybed is a panel holding its 88 keys.
  int keybed_at = -1;
  for (std::size_t i = 0; i < before_rows.size(); ++i)
    if (before_rows[i].role == "panel" && before_rows[i].name == "Corvina 88-key performance keyboard") keybed_at = int(i);
  ASSERT_GE(keybed_at, 0);
  int keys = 0;
  for (std::size_t i = std::size_t(keybed_at) + 1;
       i < before_rows.size() && before_rows[i].depth > before_rows[std::size_t(keybed_at)].depth; ++i)
    if (before_rows[i].depth == before_rows[std::size_t(keybed_at)].depth + 1) ++keys;
  EXPECT_EQ(keys, 88);

  // What the client did arrived as a click and a value edit.
  const auto after_rows = read_tree(home.root / "tree-after.txt");
  const Row* settings = find(after_rows, "push button", "Settings");
  ASSERT_NE(settings, nullptr) << wt::read_text(home.root / "tree-after.txt");
  EXPECT_TRUE(settings->has("pressed")) << "the settings overlay is open";
  const Row* knob_after = find(after_rows, "slider", "Volume");
  ASSERT_NE(knob_after, nullptr);
  EXPECT_EQ(knob_after->value, "0.5000");
  EXPECT_NE(wt::read_text(home.storage_file()).find("\\\"master_gain\\\": 0.5,"), std::string::npos)
      << "the new volume reached the settings";
}
