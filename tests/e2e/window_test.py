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


def key_combo(modifier, name):
    R.generateKeyboardEvent(KEYCODES[modifier], None, pyatspi.KEY_PRESS)
    key(name)
    R.generateKeyboardEvent(KEYCODES[modifier], None, pyatspi.KEY_RELEASE)


def message_items(win):
    """The conversation as a reader hears it: the names of the message list's items."""
    lists = find_all(win, 'list', 'Messages')
    if len(lists) != 1:
        return None
    items = [lists[0].getChildAtIndex(i) for i in range(lists[0].childCount)]
    return [a.name for a in items if a is not None and a.getRoleName() == 'list item']


def focused_item(win):
    lists = find_all(win, 'list', 'Messages')
    for a in (lists[0].getChildAtIndex(i) for i in range(lists[0].childCount)) if lists else ():
        if a is not None and a.getRoleName() == 'list item' and has(a, pyatspi.STATE_FOCUSED):
            return a.name
    return None


def focused_name(win):
    return next((a.name for a in walk(win) if has(a, pyatspi.STATE_FOCUSED) and a.getRoleName() != 'list item'), None)


def box_of(a):
    return a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def pixels(name, box, grow=4):
    """The raw RGB bytes of a screenshot's box, grown by the focus ring's reach."""
    x, y, w, h = box
    crop = f'{w + 2 * grow}x{h + 2 * grow}+{max(0, x - grow)}+{max(0, y - grow)}'
    return subprocess.run(['/usr/bin/convert', f'{OUT}/{name}.png', '-crop', crop, '+repage', 'rgb:-'],
                          capture_output=True, check=True).stdout


def read_conversation_by_keyboard(win):
    """Three messages sent from the keyboard, read back over the accessibility bus in
    their order; a message's menu opened with the context menu key and closed with
    Escape; and the focus ring seen moving between two Tab stops."""
    # The indicator says what a click does.
    indicator = [a for a in find_all(win, BUTTONS) if a.description.startswith('Refresh')]
    if not indicator:
        raise Failure('the connection indicator does not say it can be clicked')
    print(f'indicator: {indicator[0].name!r}, {indicator[0].description!r}', flush=True)

    field = find(win, 'text', 'Input message, paste screenshot, or drag file here')
    click(field)
    wait_for(lambda: has(field, pyatspi.STATE_FOCUSED), what='focus in the message field')
    texts = ['first note', 'second note', 'third note']
    for text in texts:
        type_text(text, field)
        key('Return')
        wait_for(lambda: text_of(field) == '', 15, f'the field emptied after {text!r}')
    def in_order():
        names = message_items(win) or []
        mine = [n for n in names if any(t in n for t in texts)]
        return mine if len(mine) == 3 else None
    names = wait_for(in_order, 15, 'three messages in the list')
    for text, name in zip(texts, names):
        if text not in name or not name.startswith('Myself: '):
            raise Failure(f'the list reads {names!r}')
    print(f'read the conversation: {names!r}', flush=True)

    # Back from the field to the list (before it: the attach button): the current
    # message is the newest one on screen.
    key_combo('Shift_L', 'Tab')
    wait_for(lambda: focused_name(win) == 'Select file type', 15, 'focus on the attach button')
    key_combo('Shift_L', 'Tab')
    current = wait_for(lambda: focused_item(win), 15, 'a focused message')
    if texts[2] not in current:
        raise Failure(f'the keyboard starts from {current!r}')
    key('Up')
    wait_for(lambda: texts[1] in (focused_item(win) or ''), 15, 'Up moving to the second message')
    key('Menu')
    sheet = find(win, 'dialog', timeout=15)
    find(sheet, BUTTONS, 'Copy', timeout=15)
    screenshot('6-message-menu')
    key('Escape')
    wait_for(lambda: not find_all(win, 'dialog'), 15, 'the message menu closing on Escape')
    wait_for(lambda: texts[1] in (focused_item(win) or ''), 15, 'the focus back on the message')

    # The ring between two Tab stops: the list's current message, then the attach button.
    time.sleep(0.3)
    screenshot('7-focus-on-message')
    key('Tab')
    attach = wait_for(lambda: next((a for a in find_all(win, BUTTONS, 'Select file type')
                                    if has(a, pyatspi.STATE_FOCUSED)), None), 15, 'focus on the attach button')
    time.sleep(0.3)
    screenshot('8-focus-on-attach')
    box = box_of(attach)
    if pixels('7-focus-on-message', box) == pixels('8-focus-on-attach', box):
        raise Failure(f'no visible change in the focused control\'s box {box}')
    print(f'focus ring: the attach button\'s box {box} changed between two Tab stops', flush=True)

    # Tab follows the layout: the sidebar from top to bottom, the pane (the filter
    # switch, the list), then the input strip, and round again.
    order = []
    for _ in range(16):
        key('Tab')
        time.sleep(0.15)
        name = wait_for(lambda: focused_name(win) or focused_item(win), 15, 'the focus after Tab')
        order.append(name)
        if name == 'Group Management':
            screenshot('9-focus-on-group-settings')
        elif name and name.startswith('Input message'):
            screenshot('10-focus-on-field')
    print(f'tab order: {order!r}', flush=True)
    def at(name):
        return next((i for i, n in enumerate(order) if n == name), -1)
    stops = [at('Input message, paste screenshot, or drag file here'), at('Send'), at('Create Group'),
             at('Group Management'), at('Settings'), at('Logout'), at('Message Filter')]
    if -1 in stops or stops != sorted(stops):
        raise Failure(f'Tab does not follow the layout: {order!r}')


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

    read_conversation_by_keyboard(win)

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


# The helpers above are shared with the other drivers (two_clients_test.py imports them).
if __name__ == '__main__':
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
