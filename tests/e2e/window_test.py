#!/usr/bin/python3
"""The client driven as a user over AT-SPI (run by run-window-test.sh).

Starts the client, reads the whole accessibility tree while the splash gives way to the
registration screen and while that screen animates in (a deleted page or effect the
bridge still asked about crashed the client there), registers, creates two groups,
switches between them twenty times, reads the device name, id and version on the
settings screen, logs out and lands on the registration screen again. Only what a user
sees is used: roles, names and states of the tree, clicks and keys.
"""
import os
import re
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

R = pyatspi.Registry
OUT = os.environ.get('WINDOW_TEST_OUT', '/tmp')
CLIENT = sys.argv[1]
VERSION = os.environ.get('VELMORA_EXPECTED_VERSION', '')
BUTTONS = ('push button', 'toggle button', 'check box')
client = None


class Failure(Exception):
    pass


def check_alive():
    if client is not None and client.poll() is not None:
        raise Failure(f'the client ended with status {client.returncode}; see {OUT}/client.log')


SLOW_WAITS = []


def wait_for(fn, timeout=10.0, what='condition'):
    begun = time.monotonic()
    end = begun + timeout
    while True:
        check_alive()
        handle_events()
        try:
            if (value := fn()):
                # Waits that took long are listed at the end: on a busy machine they show
                # which step comes near its limit.
                if time.monotonic() - begun > timeout / 4:
                    SLOW_WAITS.append(f'{what}: {time.monotonic() - begun:.1f} s of {timeout:.0f}')
                return value
        except Exception:              # objects vanish while the window changes: retry
            pass
        if time.monotonic() > end:
            screenshot('timeout')
            dump_tree('timeout')
            raise Failure(f'timed out waiting for {what}')
        time.sleep(0.03)


def has(a, state):
    return a.getState().contains(state)


def walk(a, all_nodes=False):
    """Depth first; hidden subtrees (inactive stacked pages) are skipped."""
    yield a
    for i in range(a.childCount):
        c = a.getChildAtIndex(i)
        if c is not None and (all_nodes or has(c, pyatspi.STATE_SHOWING)):
            yield from walk(c, all_nodes)


def find_all(root, roles, name=None, description=None):
    roles = (roles,) if isinstance(roles, str) else roles
    return [a for a in walk(root) if a.getRoleName() in roles
            and (name is None or a.name == name)
            and (description is None or a.description == description)]


def find(root, roles, name=None, description=None, timeout=10.0):
    return wait_for(lambda: (find_all(root, roles, name, description) or [None])[0],
                    timeout, f'{roles} {name or description!r}')


def find_app(name, timeout=30.0):
    def look():
        d = R.getDesktop(0)
        return next((a for a in map(d.getChildAtIndex, range(d.childCount))
                     if a is not None and a.name == name), None)
    return wait_for(look, timeout, f'application {name}')


def read_everything(root):
    """What a screen reader does on its first look: every node's role, name, states."""
    count = 0
    for a in walk(root, all_nodes=True):
        a.getRoleName(); a.name; a.description; a.getState()
        count += 1
    return count


def press(a):                          # asynchronous in Qt (animateClick, ~100 ms)
    action = a.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    # Buttons offer "Press", check boxes (the group rows) "Toggle".
    chosen = next(n for n in ('Press', 'Toggle') if n in names)
    action.doAction(names.index(chosen))


def click(a):                          # a real pointer click; it also activates the window
    x, y, w, h = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    R.generateMouseEvent(x + w // 2, y + h // 2, pyatspi.MOUSE_B1C)


KEYCODES = {}
for line in subprocess.run(['xmodmap', '-pke'], capture_output=True, text=True).stdout.splitlines():
    lhs, _, syms = line.partition('=')
    if syms.split():
        KEYCODES.setdefault(syms.split()[0], int(lhs.split()[1]))


def key(name):
    R.generateKeyboardEvent(KEYCODES[name], None, pyatspi.KEY_PRESSRELEASE)


def text_of(a):
    return a.queryText().getText(0, -1)


def type_text(s, field):
    for ch in s:
        before = len(text_of(field))
        R.generateKeyboardEvent(0, ch, pyatspi.KEY_STRING)
        wait_for(lambda: len(text_of(field)) > before, 3, f'char {ch!r}')


def screenshot(name):
    subprocess.run(['/usr/bin/import', '-window', 'root', f'{OUT}/{name}.png'], check=False)


def dump_tree(name):
    """The showing tree as a screen reader sees it, for the failure's record."""
    try:
        desktop = R.getDesktop(0)
        apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
        with open(f'{OUT}/{name}-tree.txt', 'w') as out:
            def write(a, depth):
                states = ','.join(pyatspi.stateToString(s) for s in a.getState().getStates())
                out.write(f'{"  " * depth}{a.getRoleName()} {a.name!r} {a.description!r} [{states}]\n')
                for i in range(a.childCount):
                    c = a.getChildAtIndex(i)
                    if c is not None and has(c, pyatspi.STATE_SHOWING):
                        write(c, depth + 1)
            for a in apps:
                if a is not None and a.name == 'velmora':
                    write(a, 0)
    except Exception as error:         # the record is a help, never the failure
        print(f'could not write the tree: {error}', flush=True)


def notices_up(win):
    """The names of the notices up now: the alerts among the window's own children."""
    children = [win.getChildAtIndex(i) for i in range(win.childCount)]
    return [c.name for c in children if c is not None and c.getRoleName() == 'alert']


def focused_inside(root):
    return any(has(a, pyatspi.STATE_FOCUSED) for a in walk(root))


def group_row(win, name):
    rows = find_all(win, BUTTONS, name)
    return rows[0] if len(rows) == 1 else None


def create_group(win, name):
    press(find(win, BUTTONS, 'Create Group'))
    dialog = find(win, 'dialog', 'Create Group')
    # The page behind takes no input while the dialog is open.
    settings = find_all(win, BUTTONS, 'Settings')
    if settings and has(settings[0], pyatspi.STATE_SENSITIVE):
        raise Failure('the page behind the dialog still takes input')
    field = find(dialog, 'text', 'Group Name')
    click(field)
    wait_for(lambda: has(field, pyatspi.STATE_FOCUSED), what='focus in the group name')
    type_text(name, field)
    screenshot(f'dialog-{name}')
    # Tab stays inside the dialog.
    for _ in range(6):
        key('Tab')
        time.sleep(0.05)
        wait_for(lambda: focused_inside(dialog), 3, 'focus kept inside the dialog')
    press(find(dialog, BUTTONS, 'Create Group'))
    # The notice is announced: an alert that names the new group. A reader hears it when
    # it comes up; on a busy machine it may be gone again before a walk of the tree gets there.
    # It is up for 4 s: the wait looks only where a notice is put (among the window's own
    # children), since a walk of the whole tree takes seconds when the machine is busy, and
    # the events heard meanwhile (the notice's among them) wait until the walk is over.
    notice = f"Group '{name}' created successfully"
    pressed = time.monotonic()
    wait_for(lambda: notice in ALERTS_HEARD or notice in notices_up(win), 15, f'alert {notice!r}')
    announced = time.monotonic()
    wait_for(lambda: group_row(win, name), 15, f'row of group {name}')
    listed = time.monotonic()
    wait_for(lambda: not find_all(win, 'dialog', 'Create Group'), 10, 'the dialog closing')
    print(f'created {name}: announced after {announced - pressed:.1f} s, listed after {listed - pressed:.1f} s, '
          f'dialog closed after {time.monotonic() - pressed:.1f} s', flush=True)


EVENTS_HEARD = []
ALERTS_HEARD = set()


def on_event(event):
    """What a screen reader does with an event: it looks at the object at once (and at
    the child that was added or removed), while the window may be changing under it."""
    EVENTS_HEARD.append(event.type)
    for a in (event.source, event.any_data):
        if isinstance(a, pyatspi.Accessible):
            try:
                if a.getRoleName() == 'alert':
                    ALERTS_HEARD.add(a.name)
                a.getState()
                if a.childCount:
                    a.getChildAtIndex(0)
                a.parent
            except Exception:
                pass


def listen_like_a_screen_reader():
    """Only while someone listens does the client send these events (children added and
    removed, states, names, focus); a screen reader listens to all of them."""
    R.registerEventListener(on_event, 'object:children-changed', 'object:state-changed',
                            'object:property-change', 'object:text-changed', 'focus:', 'window:')


def handle_events():
    """Delivers the events heard so far to on_event (the driver has no main loop of its own)."""
    context = GLib.MainContext.default()
    for _ in range(1000):
        if not context.pending():
            break
        context.iteration(False)


def main():
    global client
    listen_like_a_screen_reader()
    log = open(f'{OUT}/client.log', 'w')
    client = subprocess.Popen([CLIENT], stdout=log, stderr=subprocess.STDOUT)
    started = time.monotonic()

    # The tree read from the very start, through the splash and the entrance of the
    # registration screen, until two seconds after the register button appeared.
    app = find_app('velmora')
    reads = 0
    appeared = None
    while True:
        check_alive()
        handle_events()
        try:
            reads += read_everything(app)
            if appeared is None and find_all(app, BUTTONS, 'Register Device'):
                appeared = time.monotonic()
        except Exception:
            pass
        if appeared is not None and time.monotonic() - appeared > 2.0:
            break
        if time.monotonic() - started > 60:
            raise Failure('the registration screen did not appear')
    print(f'read {reads} nodes while starting; {len(EVENTS_HEARD)} events heard', flush=True)

    win = find(app, ('frame', 'filler', 'window'), 'Velmora')
    register = find(win, BUTTONS, 'Register Device')
    screenshot('1-registration')
    click(register)
    # Registration itself: the window may still be busy animating, so press until it goes.
    wait_for(lambda: find_all(win, BUTTONS, 'Create Group'), 30, 'the home screen')
    screenshot('2-home')

    create_group(win, 'Alpha')
    create_group(win, 'Beta')
    screenshot('3-two-groups')

    switches = []
    for turn in range(20):
        name = 'Alpha' if turn % 2 == 0 else 'Beta'
        begun = time.monotonic()
        # The list is rebuilt whenever the groups change: find the row afresh until the
        # press lands on one that is still there.
        wait_for(lambda: press(group_row(win, name)) or True, 10, f'press on row {name}')
        wait_for(lambda: (row := group_row(win, name)) and has(row, pyatspi.STATE_CHECKED),
                 10, f'{name} checked after switch {turn + 1}')
        switches.append(time.monotonic() - begun)
        other = group_row(win, 'Beta' if name == 'Alpha' else 'Alpha')
        if other is not None and has(other, pyatspi.STATE_CHECKED):
            raise Failure('two rows are checked at once')
    print('switched groups 20 times, in ' + ' '.join(f'{t:.1f}' for t in switches) + ' s', flush=True)

    press(find(win, BUTTONS, 'Settings'))
    device_name = find(win, 'label', description='Device Name').name
    device_id = find(win, 'label', description='Device ID').name
    version = find(win, 'label', description='Version').name
    screenshot('4-settings')
    print(f'settings: name={device_name!r} id={device_id!r} version={version!r}', flush=True)
    if device_name != 'Linux设备':
        raise Failure(f'device name {device_name!r}')
    if not re.fullmatch(r'[0-9a-f]{8}', device_id):
        raise Failure(f'device id {device_id!r}')
    if VERSION and version != VERSION:
        raise Failure(f'version {version!r}, expected {VERSION!r}')

    press(find(win, BUTTONS, 'Back'))
    press(find(win, BUTTONS, 'Logout'))
    confirm = find(win, 'dialog')
    press(find(confirm, BUTTONS, 'Confirm'))
    find(win, BUTTONS, 'Register Device', timeout=30)
    # The registration screen's entrance once more, read while it runs.
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        check_alive()
        handle_events()
        try:
            read_everything(app)
        except Exception:
            pass
    screenshot('5-logged-out')
    check_alive()


result = 1
try:
    main()
    result = 0
    print('window test passed', flush=True)
except Failure as failure:
    print(f'window test FAILED: {failure}', flush=True)
    result = 1
finally:
    for line in SLOW_WAITS:
        print(f'slow wait: {line}', flush=True)
    if client is not None and client.poll() is None:
        client.send_signal(signal.SIGTERM)
        try:
            client.wait(10)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    log_text = open(f'{OUT}/client.log', errors='replace').read() if os.path.exists(f'{OUT}/client.log') else ''
    for marker in ('ERROR: AddressSanitizer', 'runtime error:', 'ERROR: LeakSanitizer'):
        if marker in log_text:
            print(f'window test FAILED: the client reported "{marker}"; see {OUT}/client.log', flush=True)
            result = 1
sys.exit(result)
