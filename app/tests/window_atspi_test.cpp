// The real window read by a real AT-SPI2 client, as a screen reader reads
// it: a private session bus, the desktop's accessibility bus and registry
// from at-spi2-core, the window under a virtual display, and libatspi
// (through Python) walking the tree, listening to the events while it tabs,
// opens the settings window and the About page, moves and sets sliders and
// plays a key that the ALSA test capture hears. A second run switches
// accessibility on only after the window opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alsa_test_config.hpp"
#include "tuner/fft.hpp"
#include "window_support.hpp"
#include "corvina_testing/needs.hpp"

namespace wt = corvina::window_testing;

namespace {

// What both clients share: waiting with a deadline while the GLib loop
// delivers events, finding things, and writing facts for the test to judge.
constexpr const char* kClientCommon = R"PY(
import sys, time, subprocess, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib

facts = []
def fact(key, value):
    facts.append('%s\t%s' % (key, value))
    open('facts.txt', 'w').write('\n'.join(facts) + '\n')

loop = GLib.MainContext.default()
def pump():
    while loop.pending():
        loop.iteration(False)

def wait_for(pred, seconds=30):
    end = time.time() + seconds
    while True:
        pump()
        try:
            r = pred()
        except GLib.Error:
            r = None
        if r:
            return r
        if time.time() > end:
            return None
        time.sleep(0.02)

def find_app(seconds=60):
    def look():
        d = Atspi.get_desktop(0)
        for i in range(d.get_child_count()):
            a = d.get_child_at_index(i)
            if a is not None and a.get_name() == 'Corvina':
                a.set_cache_mask(Atspi.Cache.NONE)
                return a
    return wait_for(look, seconds)

def children(acc):
    out = []
    for i in range(acc.get_child_count()):
        c = acc.get_child_at_index(i)
        if c is not None:
            out.append(c)
    return out

def find(acc, role, name):
    if acc.get_role_name() == role and acc.get_name() == name:
        return acc
    for c in children(acc):
        f = find(c, role, name)
        if f is not None:
            return f
    return None

def find_starting(acc, role, start):
    if acc.get_role_name() == role and (acc.get_name() or '').startswith(start):
        return acc
    for c in children(acc):
        f = find_starting(c, role, start)
        if f is not None:
            return f
    return None

def label(acc):
    return '%s:%s' % (acc.get_role_name(), acc.get_name()) if acc is not None else 'none'

def states(acc):
    return set(s.value_nick for s in acc.get_state_set().get_states())

def text_of(acc):
    if acc is None or acc.get_text_iface() is None:
        return 'no text'
    return Atspi.Text.get_text(acc, 0, -1)

def walk(acc, depth, out):
    value = ''
    if acc.get_value_iface() is not None:
        value = '%.4f' % Atspi.Value.get_current_value(acc)
    actions = Atspi.Action.get_n_actions(acc) if acc.get_action_iface() is not None else 0
    out.append('%d\t%s\t%s\t%s\t%s\t%d' % (depth, acc.get_role_name(), acc.get_name(), value,
                                        ','.join(sorted(states(acc))), actions))
    for c in children(acc):
        walk(c, depth + 1, out)

def dump(acc, path):
    out = []
    walk(acc, 0, out)
    open(path, 'w').write('\n'.join(out) + '\n')

# Events heard, oldest first, as (type, role, name, detail1), and the
# record that took the focus last.
events = []
focus = ['none']
def heard(e):
    try:
        item = (e.type, e.source.get_role_name(), e.source.get_name(), e.detail1)
    except GLib.Error:
        item = (e.type, '?', '?', e.detail1)
    events.append(item)
    if item[0] == 'object:state-changed:focused' and item[3] == 1:
        focus[0] = '%s:%s' % (item[1], item[2])
listener = Atspi.EventListener.new(heard)
def listen():
    for kind in ['focus:', 'object:state-changed', 'object:property-change', 'object:value-changed',
                 'object:children-changed', 'object:selection-changed', 'window:activate', 'window:deactivate',
                 'object:text-changed']:
        listener.register(kind)

# The first event since the mark that matches (None matches anything).
def since(mark, kind, role=None, name=None, d1=None):
    at = index_since(mark, kind, role, name, d1)
    return None if at is None else events[at]

def index_since(mark, kind, role=None, name=None, d1=None):
    for i in range(mark, len(events)):
        e = events[i]
        if e[0] == kind and role in (None, e[1]) and name in (None, e[2]) and d1 in (None, e[3]):
            return i
    return None

# Waits for each of the events "type|role|name|detail1" (empty parts match
# any) since the mark, ";" between them; one written ">type|..." must come
# after the one before it. 'heard', or what is missing and what came.
def heard_all(mark, wanted, seconds=10):
    at = mark
    for want in wanted.split(';') if wanted else []:
        after = want.startswith('>')
        kind, role, who, d1 = want.lstrip('>').split('|')
        i = wait_for(lambda: index_since(at if after else mark, kind, role or None, who or None,
                                         int(d1) if d1 else None), seconds)
        if i is None:
            return want + ' silent; heard: ' + '; '.join('%s %s:%s %d' % x for x in events[mark:])
        at = i + 1
    return 'heard'

# The loop runs while xdotool types: a key listener of ours answers the
# registry while the window waits to hear about the key.
def xdotool(*args):
    p = subprocess.Popen(['xdotool'] + list(args))
    while p.poll() is None:
        pump()
        time.sleep(0.002)
    if p.returncode != 0:
        sys.exit('xdotool %s failed' % ' '.join(args))
)PY";

// The whole walk; every step waits for what it needs to see.
constexpr const char* kClientScript = R"PY(
def focus_after(mark):
    e = wait_for(lambda: since(mark, 'object:state-changed:focused', d1=1))
    return '%s:%s' % (e[1], e[2]) if e else 'none'

app = find_app()
if app is None:
    sys.exit('no application named Corvina on the accessibility bus')
listen()
frame = children(app)[0]
fact('app', label(app))
fact('frame', label(frame))
wait_for(lambda: find(frame, 'push button', 'Settings'))
dump(app, 'tree-main.txt')

# Tab moves the focus; each move is heard.
tabbed = []
for i in range(4):
    mark = len(events)
    xdotool('key', 'Tab')
    tabbed.append(focus_after(mark))
    if since(mark, 'focus:') is None:
        tabbed[-1] += ' (no focus: event)'
fact('tab.focus', '|'.join(tabbed))

# The volume knob set through Value, in the per cent it shows, is heard
# moving; its shown text stands beside the number.
knob = find(frame, 'slider', 'Volume')
mark = len(events)
Atspi.Value.set_current_value(knob, 50)
fact('volume.event', 'heard' if wait_for(lambda: since(mark, 'object:value-changed', 'slider', 'Volume')) else 'silent')
wait_for(lambda: abs(Atspi.Value.get_current_value(knob) - 50) < 1e-3)
fact('volume.value', '%.4f' % Atspi.Value.get_current_value(knob))
fact('volume.valuetext', knob.get_attributes().get('valuetext', 'none'))
fact('volume.text', text_of(knob))

# Opens a dialog through its title-bar button: it is heard coming, it is a
# child of the application, and the focus moves into it.
def open_dialog(button, key):
    mark = len(events)
    Atspi.Action.do_action(find(frame, 'push button', button), 0)
    fact(key + '.activate', 'heard' if wait_for(lambda: since(mark, 'window:activate', 'dialog', button)) else 'silent')
    dialog = wait_for(lambda: find(app, 'dialog', button))
    fact(key + '.parent', label(dialog.get_parent()))
    focus = focus_after(mark)
    fact(key + '.focus', focus)
    fact(key + '.focus_inside', 'yes' if find(dialog, *focus.split(':', 1)) is not None else 'no')
    return dialog

# The settings window.
dialog = open_dialog('Settings', 'settings')
fact('settings.modal_free', 'yes' if find(frame, 'page tab', 'Appearance') is None else 'no')
# What the dialog covers is not the window's: the frame finds nothing
# there, the dialog its own control; beside it, the window's.
e = dialog.get_extents(Atspi.CoordType.SCREEN)
fact('point.frame', label(frame.get_accessible_at_point(e.x + e.width // 2, e.y + e.height // 2, Atspi.CoordType.SCREEN)))
fact('point.dialog', dialog.get_accessible_at_point(e.x + e.width // 2, e.y + e.height // 2,
                                                    Atspi.CoordType.SCREEN) is not None)
b = find(frame, 'push button', 'Settings').get_extents(Atspi.CoordType.SCREEN)
fact('point.beside', label(frame.get_accessible_at_point(b.x + b.width // 2, b.y + b.height // 2, Atspi.CoordType.SCREEN)))
wait_for(lambda: find(dialog, 'combo box', 'Language'))
dump(dialog, 'tree-settings.txt')
language = find(dialog, 'combo box', 'Language')
fact('language.text', text_of(language))
fact('language.expandable', 'yes' if 'expandable' in states(language) else 'no')
fact('scale.group', label(find(dialog, 'radio button', '100%').get_parent()))
fact('theme.group', label(find(dialog, 'radio button', 'Dark').get_parent()))
fact('heading.text', text_of(find(dialog, 'heading', 'Studio theme')))

# Sections are chosen through their rail rows' actions.
def section(name, role, wanted):
    Atspi.Action.do_action(find(dialog, 'page tab', name), 0)
    return wait_for(lambda: find(dialog, role, wanted))
output = section('Audio output', 'combo box', 'Output device')
fact('output.text', text_of(output))
fact('buffer.group', label(find_starting(dialog, 'radio button', '512 frames · ').get_parent()))

master = section('Performance', 'slider', 'Master volume')
fact('master.range', '%.4f %.4f %.4f' % (Atspi.Value.get_minimum_value(master), Atspi.Value.get_maximum_value(master),
                                         Atspi.Value.get_minimum_increment(master)))
fact('master.before', '%.4f' % Atspi.Value.get_current_value(master))
mark = len(events)
Atspi.Value.set_current_value(master, 25)
fact('master.event', 'heard' if wait_for(lambda: since(mark, 'object:value-changed', 'slider', 'Master volume')) else 'silent')
wait_for(lambda: abs(Atspi.Value.get_current_value(master) - 25) < 1e-3)
fact('master.after', '%.4f' % Atspi.Value.get_current_value(master))
fact('master.valuetext', master.get_attributes().get('valuetext', 'none'))

# A reader's click on a slider activates it as the keyboard does: the
# pointer parked at either end of the track is never read.
velocity = find(dialog, 'slider', 'Velocity')
e = velocity.get_extents(Atspi.CoordType.SCREEN)
for edge, x in (('left', e.x + 2), ('right', e.x + e.width - 3)):
    xdotool('mousemove', str(x), str(e.y + e.height - 10))
    mark = len(events)
    Atspi.Component.grab_focus(master)
    focus_after(mark)
    mark = len(events)
    Atspi.Action.do_action(velocity, 0)
    fact('velocity.%s.focus' % edge, focus_after(mark))
    fact('velocity.%s' % edge, '%.2f' % Atspi.Value.get_current_value(velocity))
fact('velocity.valuetext', velocity.get_attributes().get('valuetext', 'none'))
fact('velocity.text', text_of(velocity))

# The rail answers through Selection: the section shown, and another
# chosen by its place.
rail = find(dialog, 'page tab', 'Performance').get_parent()
fact('rail', label(rail))
fact('rail.chosen', '%d %s' % (Atspi.Selection.get_n_selected_children(rail),
                               label(Atspi.Selection.get_selected_child(rail, 0))))
mark = len(events)
fact('rail.select', Atspi.Selection.select_child(rail, 3))
fact('rail.event', 'heard' if wait_for(lambda: since(mark, 'object:selection-changed', 'page tab list')) else 'silent')
wait_for(lambda: find(dialog, 'label', 'Audio renderer'))
fact('rail.after', '%s %s' % (label(Atspi.Selection.get_selected_child(rail, 0)), Atspi.Selection.is_child_selected(rail, 3)))
fact('diagnostics.text', text_of(find(dialog, 'label', 'Audio renderer')))

# Escape closes it: the window is active again and the focus is back.
mark = len(events)
xdotool('key', 'Escape')
fact('settings.close', 'heard' if wait_for(lambda: since(mark, 'window:activate', 'frame', 'Corvina')) else 'silent')
fact('settings.back', focus_after(mark))
fact('settings.before', tabbed[-1])

# The About page, a dialog with texts to read.
about = open_dialog('About', 'about')
wait_for(lambda: find(about, 'label', '88 Concert Keys'))
dump(about, 'tree-about.txt')
fact('about.title', text_of(find(about, 'label', 'Corvina')))
fact('about.tile', text_of(find(about, 'label', '88 Concert Keys')))
mark = len(events)
Atspi.Action.do_action(find(about, 'push button', 'Close'), 0)
fact('about.close', 'heard' if wait_for(lambda: since(mark, 'window:activate', 'frame', 'Corvina')) else 'silent')

# A key played through its action: heard in the capture.
key = find(frame, 'push button', 'Piano key C4 · idle')
fact('key.action', Atspi.Action.get_action_name(key, 0))
mark = len(events)
Atspi.Action.do_action(key, 0)
e = wait_for(lambda: since(mark, 'object:property-change:accessible-name', 'push button'))
fact('key.renamed', e[2] if e else 'silent')
)PY";

// Steps of keys from steps.txt (name, keys, key to consume, events, focus;
// tab-separated), run from before the window opens, so that its arrival is
// heard, and once the session says "go". The keys are comma-separated: a
// key name is pressed and let go, "down:K" and "up:K" press or let go K,
// "hold:K:S" holds K for S seconds (long enough for auto-repeats),
// "tab-to:ROLE:NAME" presses Tab until that holds the focus, "focus:none"
// gives the X input focus to no window, "focus:window" back to the window.
// Our key listener, registered as Orca registers its own (every modifier
// mask, synchronous, able to consume), consumes the key named; the step then
// waits for the events (heard_all) and the focus (role:name), and writes
// what came and the keys the listener heard during it.
constexpr const char* kKeysScript = R"PY(
import ctypes, os
# Listening before the window starts (the session waits for the file), so
# that its arrival is heard.
listen()
open('listening', 'w').write('yes\n')
consume = ['']
keys = []
def key(e, data):
    keys.append('%s%s' % (e.event_string, '+' if e.type == Atspi.EventType.KEY_PRESSED_EVENT else '-'))
    return consume[0] != '' and e.event_string == consume[0]
key_listener = Atspi.DeviceListener.new(key, None)
for mask in range(256):
    Atspi.register_keystroke_listener(key_listener, None, mask,
                                      (1 << Atspi.EventType.KEY_PRESSED_EVENT) | (1 << Atspi.EventType.KEY_RELEASED_EVENT),
                                      Atspi.KeyListenerSyncType.SYNCHRONOUS | Atspi.KeyListenerSyncType.CANCONSUME)

x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)

def focused_in(acc):
    if 'focused' in states(acc):
        return acc
    for c in children(acc):
        f = focused_in(c)
        if f is not None:
            return f
    return None

app = find_app()
if app is None:
    sys.exit('no application named Corvina on the accessibility bus')
frame = children(app)[0]
wait_for(lambda: os.path.exists('go'), 60)
start = wait_for(lambda: focused_in(frame))
focus[0] = label(start)
fact('start.active', 'yes' if 'active' in states(frame) else 'no')
fact('start.focus', focus[0])
fact('start.activate', heard_all(0, 'object:state-changed:active|frame|Corvina|1;>window:activate|frame|Corvina|'))

for i, line in enumerate(open('steps.txt').read().splitlines()):
    name, typed, consume[0], want_event, want_focus = line.split('\t')
    mark = len(events)
    heard_from = len(keys)
    for k in typed.split(',') if typed else []:
        if k.startswith('tab-to:'):
            for n in range(40):
                if focus[0] == k[len('tab-to:'):]:
                    break
                m = len(events)
                xdotool('key', 'Tab')
                wait_for(lambda: since(m, 'object:state-changed:focused', d1=1), 5)
        elif k.startswith('down:') or k.startswith('up:'):
            how, name_of_key = k.split(':')
            xdotool('key' + how, name_of_key)
        elif k.startswith('hold:'):
            _, name_of_key, seconds = k.split(':')
            xdotool('keydown', name_of_key)
            wait_for(lambda: False, float(seconds))
            xdotool('keyup', name_of_key)
        elif k == 'focus:none':
            x.XSetInputFocus(display, 0, 0, 0)
            x.XSync(display, 0)
        elif k == 'focus:window':
            xdotool('search', '--name', '^Corvina$', 'windowfocus', '--sync')
        else:
            xdotool('key', k)
    fact('step%d.event' % i, heard_all(mark, want_event))
    if want_focus:
        wait_for(lambda: focus[0] == want_focus, 10)
    fact('step%d.focus' % i, focus[0])
    # The keys the listener heard, once every press it heard has its
    # release: a note's notices do not wait for it, so they may come late.
    wait_for(lambda: all(p[:-1] + '-' in keys[heard_from:] for p in keys[heard_from:] if p.endswith('+')), 5)
    fact('step%d.keys' % i, ' '.join(keys[heard_from:]))
    consume[0] = ''
fact('keys', ' '.join(keys))
)PY";

// Accessibility switched on after the window opened.
constexpr const char* kLateScript = R"PY(
subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus',
                'org.freedesktop.DBus.Properties.Set', 'string:org.a11y.Status', 'string:IsEnabled',
                'variant:boolean:true'], check=True, stdout=subprocess.DEVNULL)
app = find_app()
if app is None:
    sys.exit('the window did not come onto the accessibility bus when it was switched on')
frame = children(app)[0]
fact('late.frame', label(frame))
fact('late.settings', label(wait_for(lambda: find(frame, 'push button', 'Settings'))))
)PY";

// A row is one line of a tree file, written by the client's walk: depth, role, name, value, states
// and action count, separated by tabs. walk writes a record before its children, so a record's
// descendants are the rows right after it with a greater depth. Depth and position are all that is
// left of the tree, and the checks below depend on both.
struct Row {
  // 0 is the record the dump began at: the application for tree-main.txt, the dialog for the other
  // two. Each level down adds one.
  int depth = 0;
  // The value is kept as the text the client printed, with four decimals ("72.0000"), and is empty
  // for a record without a value interface. States are sorted names joined by commas.
  std::string role, name, value, states;
  // 0 also stands for a record without an action interface.
  int actions = 0;
  // Commas are put round both the list and the name asked for, so that only a whole state matches:
  // in "focusable,focused" the state "focus" is not found, while "focused" is, although it stands
  // last and has no comma of its own after it.
  bool has(const std::string& state) const { return ("," + states + ",").find("," + state + ",") != std::string::npos; }
};

// Keeps the rows in file order, which the checks of parents and children rely on.
std::vector<Row> read_tree(const wt::fs::path& p) {
  std::vector<Row> rows;
  std::istringstream in(wt::read_text(p));
  // Splits at every tab and keeps empty fields: "2, label, Corvina, nothing, enabled, 0" still
  // gives six, with an empty value in its place. The inner loop pushes what ends in a tab, and the
  // push after it takes the remainder, the action count.
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    // A line break in a name splits its row into two shorter lines, and both are dropped here
    // rather than read with their fields shifted. Only the number of fields is checked: std::stoi
    // below throws if the first or the last is not a number.
    if (f.size() != 6) continue;
    // The braces fill Row in the order its members are declared, which has to stay the order of
    // the columns that walk writes.
    rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], std::stoi(f[5])});
  }
  return rows;
}

// Role and name must both match exactly. When several rows do, the first in walk order is
// returned. The pointer leads into the vector passed in, so that vector has to outlive it
// unchanged.
const Row* find(const std::vector<Row>& rows, const std::string& role, const std::string& name) {
  for (const Row& r : rows)
    if (r.role == role && r.name == name) return &r;
  return nullptr;
}

// Reads the client's "key, tab, value" lines. Only the first tab separates, so a value may hold
// further tabs; a line without one is skipped, and a key written twice keeps its last value. A key
// with an empty value stays in the map, which tells it from a fact never written.
std::map<std::string, std::string> read_facts(const wt::fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(wt::read_text(p));
  for (std::string line; std::getline(in, line);)
    if (const auto tab = line.find('\t'); tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  return out;
}

// Runs a client script in the window session; its exit status and facts.
struct ClientRun {
  // What the session runner returned, -1 until it has run. It is separate from the client's own
  // status: the tests ask for both to be zero.
  int session = -1;
  // The status is the raw text that echo wrote, line break included, so success reads "0\n", and a
  // client stopped by timeout leaves "124\n". The log joins the client's output and the session's
  // for the failure messages; the program's own output is kept apart because a test parses it.
  std::string status, log, program;
  std::map<std::string, std::string> facts;
};

// `then` are session steps after the client has ended. A client run
// `from_start` starts before the window, which waits for it to listen (the
// file "listening"), and goes on once the window is up and focused (the
// file "go").
ClientRun run_client(wt::ScratchHome& home, const char* script, bool enable_now, const std::string& env,
                     const std::string& then = "", bool from_start = false) {
  // The shared helpers come first because the script calls them at its top level. The stream is a
  // temporary, so the file is flushed and closed at the end of this statement, before any session
  // can start Python on it.
  std::ofstream(home.root / "client.py") << kClientCommon << script;
  // The status is written after the client has ended, whatever the outcome, so the mere existence
  // of client-status also says that the client is gone. The time limit keeps a client that hangs
  // from holding the session for good.
  const std::string client =
      std::string("timeout 200 ") + wt::kGiPython + " client.py > client.log 2>&1; echo $? > client-status";
  // Run from the start, the client is already in the background: "go" releases it, and the wait
  // keeps the session open until it is done. The wait needs the shell that started the client, as
  // CLIENT is set in the commands that run before the window. Otherwise the client runs here in
  // the foreground. Either way `then` follows its end.
  const std::string steps = (from_start ? std::string("touch go; wait $CLIENT\n") : client + "\n") + then;
  ClientRun r;
  // The client is started in a subshell, so that its status is still written while it runs in the
  // background. The loop then holds the window back for at most 600 x 0.05 s = 30 s. It stops
  // early when the client reports that it listens, and also when it has already ended, so that a
  // script failing at once does not cost the full wait.
  const std::string before =
      wt::accessibility_session(enable_now) +
      (from_start ? "(" + client + ") &\nCLIENT=$!\n"
                    "for i in $(seq 600); do [ -e listening ] || [ -e client-status ] && break; sleep 0.05; done\n"
                  : "");
  // The files below are read only after this has returned, when the client has written its last
  // fact.
  r.session = wt::run_window_session(home, steps, env, "", before);
  r.status = wt::read_text(home.root / "client-status");
  r.log = wt::read_text(home.root / "client.log") + wt::read_text(home.root / "session.log");
  r.program = wt::read_text(home.root / "program.log");
  // The client rewrites the whole file at each fact, so after a failure halfway this still holds
  // what was learnt up to that step.
  r.facts = read_facts(home.root / "facts.txt");
  return r;
}

// Empty parts in the middle are kept, but a separator at the end adds none: "a||b" gives three
// parts, "a|" gives one, and an empty string gives none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

}  // namespace

// One session does all the driving, and everything after it judges files: the facts, the three
// trees, the stored settings and the sound capture. The client's steps build on each other (the
// volume set in the main window is the one found in the settings, for instance), so moving a step
// in the script can change what later facts should say.
TEST(WindowAccessibility, AScreenReaderHearsReadsAndDrivesTheWindow) {
  WINDOW_NEEDS_ATSPI_CLIENT();
  wt::ScratchHome home;
  // The configuration's directory is handed to the session as XDG_CONFIG_HOME below, and its
  // capture file is what the pitch check at the end reads.
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  // The session ends once half a second more than the client heard has
  // reached the capture, the key it played included.
  const std::string capture = alsa.capture.string();
  // The two ask steps run after the client has ended, hence after its last action, the key. 24000
  // frames are half a second at the 48000 Hz used by the estimate below, twice the 12000 frames it
  // takes from the onset.
  const ClientRun run = run_client(home, kClientScript, true, "XDG_CONFIG_HOME='" + alsa.root.string() + "'",
                                   "ask sound_mark '" + capture + "'; ask frames '" + capture + "' 24000\n");
  // These two stop the test, since no later check means anything without a complete run. When the
  // client gives up by sys.exit with a message, that message is in client.log and so shows here.
  ASSERT_EQ(run.session, 0) << run.log << run.program;
  ASSERT_EQ(run.status, "0\n") << run.log << run.program;
  const auto& f = run.facts;
  // A fact never written reads "(missing)", so a step the client did not reach fails its own
  // comparison with a readable text instead of ending the test with an exception.
  auto fact = [&](const std::string& k) {
    const auto it = f.find(k);
    return it == f.end() ? std::string("(missing)") : it->second;
  };

  // What a reader reads and hears, step by step.
  const struct {
    const char* key;
    // Compared as text, exactly as Python printed it: numbers with the decimals of their format,
    // and a Python truth value as "True".
    const char* want;
  } expected[] = {
      {"app", "application:Corvina"},
      {"frame", "frame:Corvina"},
      {"volume.event", "heard"},
      {"volume.value", "50.0000"},
      {"volume.valuetext", "50%"},
      {"volume.text", "50%"},
      {"settings.activate", "heard"},
      {"settings.parent", "application:Corvina"},
      {"settings.focus_inside", "yes"},
      {"settings.modal_free", "yes"},
      {"point.frame", "none"},
      {"point.dialog", "True"},
      {"point.beside", "push button:Settings"},
      {"language.text", "System"},
      {"language.expandable", "yes"},
      {"scale.group", "panel:Interface scale"},
      {"theme.group", "panel:Studio theme"},
      {"heading.text", "Studio theme"},
      {"buffer.group", "panel:Audio buffer"},
      {"master.range", "0.0000 125.0000 1.2500"},
      {"master.before", "50.0000"},
      {"master.event", "heard"},
      {"master.after", "25.0000"},
      {"master.valuetext", "25%"},
      {"velocity.left.focus", "slider:Velocity"},
      {"velocity.left", "99.00"},
      {"velocity.right.focus", "slider:Velocity"},
      {"velocity.right", "99.00"},
      {"velocity.valuetext", "99 / 127"},
      {"velocity.text", "99 / 127"},
      {"rail", "page tab list:"},
      {"rail.chosen", "1 page tab:Performance"},
      {"rail.select", "True"},
      {"rail.event", "heard"},
      {"rail.after", "page tab:Diagnostics True"},
      {"diagnostics.text", "Audio renderer"},
      {"settings.close", "heard"},
      {"about.activate", "heard"},
      {"about.parent", "application:Corvina"},
      {"about.focus_inside", "yes"},
      {"about.title", "Corvina"},
      {"about.tile", "88 Concert Keys"},
      {"about.close", "heard"},
      {"key.action", "press"},
  };
  // Expectations rather than assertions, so that one run shows every step that differs. Some
  // values follow from earlier steps: master.before is 50 because the client had set the window's
  // Volume knob to 50, and both velocity facts are 99 because activating the slider must not take
  // a value from the pointer, whether parked at the left end or the right.
  for (const auto& e : expected) EXPECT_EQ(fact(e.key), e.want) << e.key << "\n" << run.log;

  // Four Tab presses, four focus moves to four widgets, each heard.
  const auto tabbed = split(fact("tab.focus"), '|');
  // The client joins the four results with "|", so a count other than four would also mean that a
  // name contained that character.
  ASSERT_EQ(tabbed.size(), 4u) << fact("tab.focus");
  // A set drops repeats, so four entries mean that no press left the focus in place or returned to
  // an earlier widget.
  EXPECT_EQ(std::set<std::string>(tabbed.begin(), tabbed.end()).size(), 4u) << fact("tab.focus");
  // "none" is what the client writes when no focus change came within its 30 s wait. The other
  // text marks a move that was announced as a state change but without the older "focus:" event,
  // which the client also listens for.
  for (const auto& t : tabbed) EXPECT_TRUE(t != "none" && t.find("(no focus") == std::string::npos) << t;
  // The widget meant is the fourth Tab stop, not the Settings button: the client opened the dialog
  // through the button's action, without first moving the focus there.
  EXPECT_EQ(fact("settings.back"), fact("settings.before")) << "closing gives the focus back";
  EXPECT_TRUE(fact("output.text").starts_with("System default")) << "the device is the value: " << fact("output.text");
  // The client records the name a button has when its rename is heard. The start shows that it is
  // the C4 key, and the next line that its state is no longer idle; "silent", written when no
  // rename came, fails here.
  EXPECT_TRUE(fact("key.renamed").starts_with("Piano key C4 · ")) << fact("key.renamed");
  EXPECT_NE(fact("key.renamed"), "Piano key C4 · idle");

  // The main window's tree: buttons with their action, the patches as a
  // named group of radio buttons, the knobs as sliders, the 88 keys.
  const auto rows = read_tree(home.root / "tree-main.txt");
  // The 88 keys alone do not reach this number, so a tree holding little besides the keybed stops
  // the test here, with the whole dump in the message.
  ASSERT_GT(rows.size(), 100u) << wt::read_text(home.root / "tree-main.txt");
  for (const char* name : {"Minimize", "Maximize", "Close", "Settings", "About"}) {
    const Row* b = find(rows, "push button", name);
    ASSERT_NE(b, nullptr) << name;
    // The client activates a button by action number 0, so that one has to exist; exactly one
    // leaves no doubt about what it does.
    EXPECT_EQ(b->actions, 1) << name;
    EXPECT_TRUE(b->has("enabled") && b->has("focusable")) << name;
  }
  const Row* patches = find(rows, "panel", "Piano library");
  ASSERT_NE(patches, nullptr) << wt::read_text(home.root / "tree-main.txt");
  for (const char* name : {"Studio Grand", "Felt Room", "Classic EP", "Glass Piano"}) {
    const Row* seg = find(rows, "radio button", name);
    ASSERT_NE(seg, nullptr) << name;
    // walk adds one to the depth for each level, so a member of the group stands one below the
    // group's own row.
    EXPECT_EQ(seg->depth, patches->depth + 1) << name << ": in the named group";
    // Compared both ways: Studio Grand has to be checked and the three others must not be. The
    // std::string makes this a comparison of characters, not of pointers.
    EXPECT_EQ(seg->has("checked"), std::string(name) == "Studio Grand") << name;
  }
  const Row* knob = find(rows, "slider", "Volume");
  ASSERT_NE(knob, nullptr);
  // This tree was dumped before the client set the knob to 50, so it shows the value the window
  // started with, 72 on a scale of per cent and not 0.72.
  EXPECT_EQ(knob->value, "72.0000") << "in the per cent it shows";
  const Row* audio = find(rows, "combo box", "Audio output");
  ASSERT_NE(audio, nullptr) << "the device selector is named by its caption";
  EXPECT_TRUE(audio->has("expandable"));
  int keybed_at = -1;
  // The position is kept, not a pointer, because the count below goes on from the row after it.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].role == "panel" && rows[i].name == "Corvina 88-key performance keyboard") keybed_at = int(i);
  // Has to stop the test: -1 turned into an unsigned index would read far outside the rows.
  ASSERT_GE(keybed_at, 0);
  int keys = 0;
  // Walks the keybed's subtree, which ends at the first row no deeper than the keybed itself. With
  // the keybed at depth 3, rows at depth 4 with one action are counted, rows at 5 or more are
  // passed over, and the next row at 3 or less ends the loop.
  for (std::size_t i = std::size_t(keybed_at) + 1; i < rows.size() && rows[i].depth > rows[std::size_t(keybed_at)].depth; ++i)
    if (rows[i].depth == rows[std::size_t(keybed_at)].depth + 1 && rows[i].actions == 1) ++keys;
  EXPECT_EQ(keys, 88) << "every key can be played";
  // Holds because the client wrote this tree before it opened its first dialog.
  EXPECT_EQ(find(rows, "dialog", "Settings"), nullptr) << "no dialog before one opens";
  // The octave readout, the toggles and the status bar with its texts.
  EXPECT_NE(find(rows, "label", "Octave 4 C4–E6"), nullptr);
  for (const char* name : {"Notes", "Keys"}) {
    const Row* chip = find(rows, "toggle button", name);
    ASSERT_NE(chip, nullptr) << name;
    // Toggle buttons report "pressed", where the radio buttons above report "checked".
    EXPECT_TRUE(chip->has("pressed")) << name << ": on by default";
  }
  const auto bar = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.role == "status bar"; });
  // Must come before the next search, which starts at this row, and before the reads of its depth.
  ASSERT_NE(bar, rows.end());
  // Only the end of the name is compared, as a count stands before it. The search begins at the
  // status bar, so an earlier row with such a name would not be taken.
  const auto voices = std::find_if(bar, rows.end(), [](const Row& r) { return r.name.ends_with(" voices"); });
  ASSERT_NE(voices, rows.end());
  EXPECT_EQ(voices->depth, bar->depth + 1) << "the figures are the status bar's";
  // A parent is followed directly by its first child in walk order, so the next row belongs to the
  // bar exactly when it is one deeper.
  EXPECT_EQ(std::next(bar)->depth, bar->depth + 1) << "and so is the status line before them";

  // The settings dialog holds its own controls, named by their rows.
  const auto settings = read_tree(home.root / "tree-settings.txt");
  // Guards the access to the first row, which is the dialog itself because the client began this
  // dump there.
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings[0].role, "dialog");
  for (const auto& [role, name] : std::vector<std::pair<std::string, std::string>>{
           {"push button", "Close"}, {"page tab", "Appearance"}, {"heading", "Studio theme"},
           {"combo box", "Language"}, {"panel", "Interface scale"}, {"radio button", "Dark"}})
    EXPECT_NE(find(settings, role, name), nullptr) << role << " " << name << "\n" << wt::read_text(home.root / "tree-settings.txt");
  // The dialog carries the name Settings too, but with another role, so only the title bar's
  // button could match.
  EXPECT_EQ(find(settings, "push button", "Settings"), nullptr) << "the main window's controls are not its children";
  const auto about = read_tree(home.root / "tree-about.txt");
  ASSERT_FALSE(about.empty());
  EXPECT_EQ(about[0].role, "dialog");
  EXPECT_TRUE(about[0].has("modal"));
  EXPECT_NE(find(about, "label", "A piano, whenever inspiration arrives."), nullptr);

  // The new volume reached the settings; the key was heard: a tone named C4.
  EXPECT_NE(wt::read_text(home.storage_file()).find("\\\"master_gain\\\": 0.25,"), std::string::npos)
      << "the volume set in the settings window reached the settings";
  const std::vector<float> left = corvina::audio::testing::captured_left(alsa.capture);
  // Skips the quiet beginning up to the first sample of at least 0.005 in either direction. In a
  // silent capture this runs to the end, and the assertion below then reports that no key was
  // heard.
  std::size_t onset = 0;
  while (onset < left.size() && std::abs(left[onset]) < 0.005f) ++onset;
  // The span below reads 12000 samples from the onset without a check of its own, so they have to
  // exist first.
  ASSERT_LT(onset + 12000, left.size()) << "the key was not heard; " << left.size() << " frames\n" << run.program;
  // 12000 samples at 48000 Hz are a quarter of a second, about 65 periods of C4 at 261.6 Hz.
  auto estimate = corvina::pitch::estimate_pitch(std::span<const float>(left.data() + onset, 12000), 48000,
                                                 corvina::pitch::PitchConfig{200.0, 330.0, 0.0002, 0.0, 65536});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->note, "C4") << estimate->frequency_hz << " Hz";
}

// A reader's keys and what it must hear of each, in one session: the
// window arriving with the keybed focused; the octave announced; a key the
// reader consumes left alone; a held note's auto-repeats kept from the
// reader, a note key with the reader's modifier held given to it; the
// window losing the X focus and getting it back; the toggles; the settings
// rail walked by arrows; the Language and Output device lists opened,
// stepped, chosen and left with the focus back on their fields; Escape
// closing the settings.
TEST(WindowAccessibility, KeysGiveTheEventsAndTheFocusAReaderFollows) {
  // The steps run in one session, in the order of the table, and each starts from what the one
  // before left: the second can expect octave 4 only because the first went up to 5, and the arrow
  // steps need the list opened just before them. A step added or removed in between has to leave
  // the same octave, focus and dialog behind.
  WINDOW_NEEDS_ATSPI_CLIENT();
  wt::ScratchHome home;
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  const struct {
    // Written to the steps file for orientation and shown when the step fails. Like the other
    // columns it must not contain a tab or a line break, which separate columns and steps.
    const char* name;
    // Split at commas by the client, so no widget name used here may contain one. A colon in a
    // "tab-to:" target is fine: the client takes everything after the prefix as role and name, as
    // in "toggle button:Notes".
    const char* keys;
    // The one key name the listener takes away during this step; empty takes none. The client
    // clears it only after waiting for the releases, so a late one is still consumed.
    const char* consume;
    const char* event;  // heard_all: type|role|name|detail1, ";" between several, ">" for one after the one before
    // Role and name joined by a colon, as the client writes them. When empty, the client does not
    // wait for a focus and the test does not compare one.
    const char* focus;
    const char* heard = nullptr;  // the keys the listener heard, when it matters
  } steps[] = {
      {"Page Up announces the octave", "Page_Up", "",
       "object:state-changed:showing|notification|Octave 5 C5–E7|1", "panel:Corvina 88-key performance keyboard"},
      {"a Page Up the reader consumes does nothing: down from 5 is 4", "Page_Up,Page_Down", "Page_Up",
       "object:state-changed:showing|notification|Octave 4 C4–E6|1", ""},
      {"a note held long enough to repeat: the reader hears its press and release, no repeat", "hold:z:1.5", "", "",
       "", "z+ z-"},
      {"a note key with the reader's modifier held goes to the reader, which takes it", "down:Insert,t,up:Insert", "t",
       "", "", "Insert+ t+ t- Insert-"},
      {"the window loses the X input focus: no longer active, then deactivated", "focus:none", "",
       "object:state-changed:active|frame|Corvina|0;>window:deactivate|frame|Corvina|", ""},
      {"and gets it back: active, then activated, the focus where it was", "focus:window", "",
       "object:state-changed:active|frame|Corvina|1;>window:activate|frame|Corvina|",
       "panel:Corvina 88-key performance keyboard"},
      {"the Notes chip is a toggle button", "tab-to:toggle button:Notes", "", "", "toggle button:Notes"},
      {"Space lets it go", "space", "", "object:state-changed:pressed|toggle button|Notes|0", "toggle button:Notes"},
      {"Space presses it again", "space", "", "object:state-changed:pressed|toggle button|Notes|1", ""},
      {"Settings opens on its first page tab: the dialog active, then the frame no longer",
       "tab-to:push button:Settings,Return", "",
       "object:state-changed:active|dialog|Settings|1;>window:activate|dialog|Settings|;"
       ">object:state-changed:active|frame|Corvina|0;>window:deactivate|frame|Corvina|",
       "page tab:Appearance"},
      {"Down shows the next section", "Down", "",
       "object:state-changed:selected|page tab|Audio output|1;object:selection-changed|page tab list||",
       "page tab:Audio output"},
      {"Up comes back", "Up", "", "object:state-changed:selected|page tab|Appearance|1", "page tab:Appearance"},
      {"the Language list opens on its choice", "tab-to:combo box:Language,space", "",
       "object:state-changed:expanded|combo box|Language|1", "list item:System"},
      {"Down steps to the next language and chooses it", "Down", "",
       "object:state-changed:selected|list item|English|1", "list item:English"},
      {"Escape closes it back on the field", "Escape", "", "object:state-changed:expanded|combo box|Language|0",
       "combo box:Language"},
      {"Return chooses and comes back too", "space,Return", "", "object:state-changed:expanded|combo box|Language|0",
       "combo box:Language"},
      {"Return on a page tab shows its section, and it is announced: no focus moves", "tab-to:page tab:Audio output,Return",
       "",
       "object:state-changed:selected|page tab|Audio output|1;object:selection-changed|page tab list||;"
       "object:state-changed:showing|notification|Audio output|1",
       "page tab:Audio output"},
      {"the Output device list opens on its choice", "tab-to:combo box:Output device,space", "",
       "object:state-changed:expanded|combo box|Output device|1", "list item:System default"},
      {"Up goes round to the list's last row (the test devices' last)", "Up", "", "", "list item:unpaced"},
      {"and Down round to its first", "Down", "", "", "list item:System default"},
      {"Escape closes it back on the field", "Escape", "", "object:state-changed:expanded|combo box|Output device|0",
       "combo box:Output device"},
      {"Escape closes the settings, back where it opened: the frame active again", "Escape", "",
       "object:state-changed:active|frame|Corvina|1;>window:activate|frame|Corvina|", "push button:Settings"},
  };
  {
    std::ofstream out(home.root / "steps.txt");
    // The column order has to match the client's unpacking, which expects exactly five. An empty
    // focus leaves a tab at the end of the line, and Python's split still makes a fifth, empty
    // column of it. The keys to be heard are not sent, since they are judged here.
    for (const auto& s : steps) out << s.name << '\t' << s.keys << '\t' << s.consume << '\t' << s.event << '\t' << s.focus << '\n';
  }
  // The client has to listen before the window exists; started later, it could miss the events of
  // the window's arrival, which start.activate asks for.
  const ClientRun run = run_client(home, kKeysScript, true, "XDG_CONFIG_HOME='" + alsa.root.string() + "'", "", true);
  ASSERT_EQ(run.session, 0) << run.log << run.program;
  ASSERT_EQ(run.status, "0\n") << run.log << run.program;
  auto fact = [&](const std::string& k) {
    const auto it = run.facts.find(k);
    return it == run.facts.end() ? std::string("(missing)") : it->second;
  };
  EXPECT_EQ(fact("start.active"), "yes") << "the window has the focus and says so";
  EXPECT_EQ(fact("start.focus"), "panel:Corvina 88-key performance keyboard") << "the keybed holds the focus at once";
  // The client searches from its very first event and requires window:activate to come after the
  // frame's active state, so both events in the wrong order would not count.
  EXPECT_EQ(fact("start.activate"), "heard") << "the window is heard arriving active";
  // The client numbers its facts by line, so the index here finds the facts of the same step.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const std::string step = "step" + std::to_string(i);
    // Looks at the first character, so an empty string skips the check. A failure's fact names the
    // event that stayed silent and lists what came instead.
    if (*s.event) {
      EXPECT_EQ(fact(step + ".event"), "heard") << s.name;
    }
    if (*s.focus) {
      EXPECT_EQ(fact(step + ".focus"), s.focus) << s.name;
    }
    // A null pointer means not compared, unlike an empty string, which would demand that no key
    // was heard. In the text "+" is a press and "-" a release: the held Z has to give "z+ z-", and
    // each auto-repeat passed on to the reader would add another "z+".
    if (s.heard) {
      EXPECT_EQ(fact(step + ".keys"), s.heard) << s.name;
    }
  }
  // The listener heard every key pressed and let go, the consumed one too.
  const std::string keys = " " + fact("keys") + " ";
  // The spaces round each entry, and those added round the whole list, make whole names match, the
  // first and last included. Where a press and its release stand in one entry, they also have to
  // follow each other directly.
  for (const char* k : {" Page_Up+ Page_Up- ", " Page_Down+ ", " Tab+ Tab- ", " space+ ", " Return+ ", " Escape- "})
    EXPECT_NE(keys.find(k), std::string::npos) << k << " in" << keys;
  // The T the reader took never played (G5, MIDI 79 at octave 4); the held Z did.
  bool z_held = false;
  std::istringstream log(run.program);
  for (std::string line; std::getline(log, line);) {
    // " held=" is six characters long, so the notes start at at + 6 and end at the next space.
    // With at = 10 and that space at 21, the length is 21 - 10 - 6 = 5, enough for "60,64".
    // Without a space the length becomes very large, and substr stops at the end of the line.
    const auto at = line.find(" held=");
    if (line.find("corvina::app::frames: frame ") == std::string::npos || at == std::string::npos) continue;
    const auto held = split(line.substr(at + 6, line.find(' ', at + 6) - at - 6), ',');
    // Whole list entries are compared, so 79 is not found inside a longer number. Every logged
    // frame is checked, as the note could have sounded in any of them.
    EXPECT_EQ(std::find(held.begin(), held.end(), "79"), held.end()) << line;
    // One frame with note 60 is enough; the later frames without it must not clear the result.
    z_held |= std::find(held.begin(), held.end(), "60") != held.end();
  }
  // Also shows that frames with held notes were logged at all; without any, the absence of 79
  // above would prove nothing.
  EXPECT_TRUE(z_held) << "Z played C4";
}

// The window opens with accessibility off, and the script switches it on over the session bus
// while the window runs. The client then looks for the application for up to 60 s, so the test
// passes only if the running window notices the change and puts its tree on the bus.
TEST(WindowAccessibility, TheBridgeComesUpWhenAccessibilityIsSwitchedOnLate) {
  WINDOW_NEEDS_ATSPI_CLIENT();
  wt::ScratchHome home;
  // The client is not run from the start: its first command is the switch, which has to come after
  // the window has opened.
  const ClientRun run = run_client(home, kLateScript, false, "");
  ASSERT_EQ(run.session, 0) << run.log << run.program;
  ASSERT_EQ(run.status, "0\n") << run.log << run.program;
  // at() would throw on a fact not written, but a client that ended with status 0 has run to its
  // last line and written both. If the button was not found in time, the second reads "none" and
  // the comparison fails.
  EXPECT_EQ(run.facts.at("late.frame"), "frame:Corvina");
  EXPECT_EQ(run.facts.at("late.settings"), "push button:Settings");
}
