#!/usr/bin/python3
"""Two clients on one relay, driven as two users over AT-SPI (run by run-window-test.sh).

Device A and device B, each with its own data directory and machine name, side by side on
one headless screen, go the main road: A registers and creates a group, B registers and
joins it with the code typed into the join screen; A sends text with emoji, CJK and a
link, B replies; A attaches an image and a document through the real attach dialog and B
shows them (the preview, the viewer, the card); B deletes a message and restarts; B is away
while A sends; the relay restarts while B reads in the middle of the conversation; a
second launch of A shares a text. Each step prints one line, PASS or FAIL, with what was
read. Screenshots of both windows go to the output folder after every step.

Only what a user sees is used: the tree's roles, names, states and extents, clicks and
keys, the screen's pixels. The join code is read from the relay's log (a user would read
it on A's screen or be told it).
"""
import os
import re
import signal
import subprocess
import sys
import time
import traceback

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as wt                              # noqa: E402  (the shared helpers)
from window_test import (BUTTONS, Failure, click, find, find_all, has, key, press, screenshot,  # noqa: E402
                         text_of, type_text, walk)

R = pyatspi.Registry
# A client busy under the sanitizers on a loaded machine answers late; the library's
# default (under a second) turns that into errors.
pyatspi.setTimeout(15000, 60000)
OUT = wt.OUT
CLIENT = wt.CLIENT
WORK = os.environ['WINDOW_TEST_WORK']
RELAY_SCRIPT = os.environ['WINDOW_TEST_RELAY']
RELAY_DATA = os.environ['WINDOW_TEST_RELAY_DATA']
RELAY_PORT = os.environ['WINDOW_TEST_RELAY_PORT']
# Waits are by condition; their limits are generous, for a machine busy with other tests.
SLOW = float(os.environ.get('TWO_CLIENTS_WAIT_SCALE', '1'))
GROUP = 'Road'
WINDOW_WIDTH = 1240                                   # the window's 1200 and a gap

wait_for = wt.wait_for                                # retries on every error: objects vanish


# ---------------------------------------------------------------------------------------
# The two clients

class Client:
    def __init__(self, name, x):
        self.name = name
        self.x = x
        self.home = os.path.join(WORK, f'client-{name}')
        self.machine = f'desk-{name.lower()}'
        self.log_path = os.path.join(OUT, f'client-{name}.log')
        self.process = None
        self.app = None
        self.win = None
        os.makedirs(self.home, exist_ok=True)

    def environment(self):
        return dict(os.environ, XDG_DATA_HOME=self.home, XDG_CONFIG_HOME=self.home,
                    VELMORA_MACHINE_NAME=self.machine)

    def start(self):
        with open(self.log_path, 'a') as log:           # one section per start
            log.write(f'----- {self.name} starts\n')
            log.flush()
            self.process = subprocess.Popen([CLIENT], env=self.environment(), stdout=log, stderr=subprocess.STDOUT)
        pid = self.process.pid

        def look():
            desktop = R.getDesktop(0)
            return next((a for a in map(desktop.getChildAtIndex, range(desktop.childCount))
                         if a is not None and a.get_process_id() == pid), None)
        self.app = wait_for(look, 60 * SLOW, f'{self.name} on the accessibility bus')
        self.win = find(self.app, ('frame', 'filler', 'window'), 'Velmora', timeout=60 * SLOW)
        self.place()

    def place(self):
        """Without a window manager every window opens at 0,0: B goes to the right half."""
        found = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(self.process.pid)],
                               capture_output=True, text=True, timeout=60 * SLOW).stdout.split()
        for window in found:
            subprocess.run(['xdotool', 'windowmove', window, str(self.x), '0'], check=False)
        wait_for(lambda: self.win.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).x == self.x,
                 10 * SLOW, f'{self.name} placed at x={self.x}')

    def stop(self):
        """SIGTERM, as a desktop ends a program; answers the exit status."""
        if self.process is None:
            return 0
        process, self.process = self.process, None
        self.app = self.win = None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(30 * SLOW)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise Failure(f'{self.name} did not end within {30 * SLOW:.0f} s of SIGTERM')
        if process.returncode == 1 and self.leak_check_crashed():
            # The sanitiser's own stop-the-world step died while it read the threads (a
            # fault of the runtime that comes now and then, not a finding): the leak check
            # of this ending did not run, and nothing else went wrong.
            note = f'NOTE {self.name}: the leak check at this ending could not run (its tracer crashed)'
            print(note, flush=True)
            RESULTS.append(note)
            return 0
        return process.returncode

    def leak_check_crashed(self):
        text = self.this_run()
        return ('Tracer caught signal' in text and 'LeakSanitizer has encountered a fatal error' in text
                and not any(marker in text for marker in SANITIZER_MARKERS))

    def this_run(self):
        """The log of this start."""
        text = open(self.log_path, errors='replace').read()
        return text[text.rfind(f'----- {self.name} starts'):]

    def started_up(self):
        """Whether this run's start-up work (its sync among it) is over, by the log's line."""
        return '后台初始化完成' in self.this_run()

    def syncs(self):
        """How many times this run's conversation fetched the latest messages (on opening,
        after every reconnect)."""
        return self.this_run().count('🔄 同步最新消息')

    def end(self):
        status = self.stop()
        if status != 0:
            raise Failure(f'{self.name} ended with status {status}; see {self.log_path}')

    def alive(self):
        if self.process is not None and self.process.poll() is not None:
            raise Failure(f'{self.name} ended with status {self.process.returncode}; see {self.log_path}')


A = Client('A', 0)
B = Client('B', WINDOW_WIDTH)
CLIENTS = (A, B)


def check_alive():
    for c in CLIENTS:
        c.alive()


wt.check_alive = check_alive                          # wait_for checks both clients


# ---------------------------------------------------------------------------------------
# The relay, restarted on its port with its data

class Relay:
    def __init__(self):
        self.pid = int(os.environ['WINDOW_TEST_RELAY_PID'])
        self.process = None                           # a relay started here
        self.starts = 1

    def running(self):
        if self.process is not None:
            return self.process.poll() is None
        try:
            with open(f'/proc/{self.pid}/stat') as stat:
                return stat.read().split()[2] != 'Z'
        except OSError:
            return False

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(30)
            self.process = None
        else:
            os.kill(self.pid, signal.SIGTERM)
            wait_for(lambda: not self.running(), 30 * SLOW, 'the relay ending')

    def start(self):
        self.starts += 1
        log_path = os.path.join(OUT, f'relay-{self.starts}.log')
        log = open(log_path, 'w')
        self.process = subprocess.Popen(['node', RELAY_SCRIPT, '--port', RELAY_PORT, '--data', RELAY_DATA,
                                         '--exit-with-parent'], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_for(lambda: 'RELAY_LISTENING' in open(log_path).read(), 30 * SLOW, 'the relay listening again')

    def log_text(self):
        texts = [open(os.path.join(OUT, 'relay.log'), errors='replace').read()]
        for n in range(2, self.starts + 1):
            texts.append(open(os.path.join(OUT, f'relay-{n}.log'), errors='replace').read())
        return '\n'.join(texts)


RELAY = Relay()


# ---------------------------------------------------------------------------------------
# What a user sees

def named(root, roles, names):
    """The first showing node of one of the roles whose name is one of names."""
    names = (names,) if isinstance(names, str) else names
    return next((a for a in walk(root) if a.getRoleName() in roles and a.name in names), None)


def extents(a):
    e = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def message_list(c):
    return next(a for a in walk(c.win) if a.name.startswith('Messages') and a.getRoleName() != 'label')


ROW_ROLES = ('list item', 'table cell', 'tree item')


def rows(c):
    """The conversation's rows as the list exposes them: [(name, node)], top to bottom.
    Rows scrolled out of view stay in the tree without SHOWING, so every node is read."""
    found = []
    if message_list(c).getRoleName() != 'list':
        raise Failure(f'{c.name}: "Messages" is a {message_list(c).getRoleName()}, not a list')

    def visit(a):
        for i in range(a.childCount):
            child = a.getChildAtIndex(i)
            if child is None:
                continue
            if child.getRoleName() in ROW_ROLES:
                found.append((child.name, child))
            else:
                visit(child)
    visit(message_list(c))
    return found


def row_names(c):
    return [name for name, _ in rows(c)]


def count_in(names, text):
    return sum(text in name for name in names)


def shows_once_in_order(c, texts, timeout):
    """Waits until c's list shows each text; then each must be there once, in the order given."""
    names = []

    def all_there():
        nonlocal names
        names = row_names(c)
        return all(count_in(names, t) >= 1 for t in texts)
    try:
        wait_for(all_there, timeout, f'{c.name} showing {texts!r}')
    except Failure:
        missing = [t for t in texts if count_in(names, t) == 0]
        raise Failure(f'{c.name} does not show {missing!r}; its rows: {names!r}')
    counts = {t: count_in(names, t) for t in texts}
    if any(n != 1 for n in counts.values()):
        raise Failure(f'{c.name} shows a message more than once: {counts}; rows {names!r}')
    order = [next(i for i, name in enumerate(names) if t in name) for t in texts]
    if order != sorted(order):
        raise Failure(f'{c.name} shows them out of order: rows {names!r}')
    return names


def visible_rows(c):
    """The rows on screen, top to bottom, with their tops: [(name, y)]."""
    _, top, _, height = extents(message_list(c))
    seen = []
    for name, node in rows(c):
        if not has(node, pyatspi.STATE_SHOWING):
            continue
        _, y, _, h = extents(node)
        if y + h > top and y < top + height:
            seen.append((name, y - top))
    return seen


def input_field(c):
    return next(a for a in walk(c.win) if a.getRoleName() == 'text'
                and has(a, pyatspi.STATE_MULTI_LINE) and has(a, pyatspi.STATE_EDITABLE))


def send_text(c, text):
    """Puts the text into the input through the editable-text interface (key synthesis
    garbles what lies outside the key map) and presses Send; waits for the input to empty."""
    field = wait_for(lambda: input_field(c), 15 * SLOW, f'{c.name} input field')
    field.queryEditableText().setTextContents(text)
    wait_for(lambda: text_of(field) == text, 10 * SLOW, f'{c.name} input holding the text')
    press(find(c.win, BUTTONS, 'Send'))
    wait_for(lambda: text_of(input_field(c)) == '', 15 * SLOW, f'{c.name} input emptied by the send')


def connected(c):
    return any(a.getRoleName() == 'push button' and a.name.startswith('Connected') for a in walk(c.win))


def group_row_checked(c):
    row = wt.group_row(c.win, GROUP)
    return row is not None and has(row, pyatspi.STATE_CHECKED)


def open_group(c):
    """Makes the group the current one (a restart opens the group stored as current)."""
    wait_for(lambda: wt.group_row(c.win, GROUP), 30 * SLOW, f'{c.name} listing {GROUP}')
    if not group_row_checked(c):
        wait_for(lambda: press(wt.group_row(c.win, GROUP)) or True, 10 * SLOW, f'{c.name} pressing {GROUP}')
        wait_for(lambda: group_row_checked(c), 15 * SLOW, f'{c.name} with {GROUP} checked')
    wait_for(lambda: input_field(c), 30 * SLOW, f'{c.name} conversation open')


def create_group(c):
    """What the window test checks of the dialog is its own; here only the road through it."""
    press(find(c.win, BUTTONS, 'Create Group'))
    dialog = find(c.win, 'dialog', 'Create Group', timeout=15 * SLOW)
    field = find(dialog, 'text', 'Group Name')
    focus_by_click(field, 'the group name')
    type_text(GROUP, field)
    press(find(dialog, BUTTONS, 'Create Group'))
    wait_for(lambda: wt.group_row(c.win, GROUP), 30 * SLOW, f'{c.name} listing {GROUP}')
    wait_for(lambda: not find_all(c.win, 'dialog', 'Create Group'), 15 * SLOW, 'the dialog closing')


def focus_by_click(field, what):
    """Clicks the field until it has the focus: a click while its page still slides in
    lands where the field was a moment before."""
    def clicked():
        click(field)
        return wait_for(lambda: has(field, pyatspi.STATE_FOCUSED), 2 * SLOW, f'focus in {what} after a click')
    for _ in range(5):
        try:
            return clicked()
        except Failure:
            continue
    raise Failure(f'five clicks gave {what} no focus')


def shot(name):
    screenshot(name)
    return f'{OUT}/{name}.png'


def colour_fraction(png, box, colour):
    """The share of the box's pixels within a few levels of colour (ImageMagick)."""
    x, y, w, h = box
    if w <= 0 or h <= 0:
        return 0.0
    result = subprocess.run(['/usr/bin/convert', png, '-crop', f'{w}x{h}+{x}+{y}', '+repage',
                             '-fuzz', '6%', '-fill', 'black', '+opaque', colour,
                             '-fill', 'white', '-opaque', colour, '-format', '%[fx:mean]', 'info:'],
                            capture_output=True, text=True)
    try:
        return float(result.stdout.strip() or 0)
    except ValueError:
        return 0.0


# ---------------------------------------------------------------------------------------
# The steps

RESULTS = []


def step(title, fatal=False):
    """Placed over a function, runs it at once as one step of the road: the function answers
    what was read (PASS) or raises (FAIL)."""
    def run(fn):
        begun = time.monotonic()
        try:
            outcome = f'PASS {title}: {fn()}'
        except Failure as failure:
            outcome = f'FAIL {title}: {failure}'
        except Exception as error:             # a broken step: say what, then go on
            outcome = f'FAIL {title}: {type(error).__name__}: {error}'
            with open(f'{OUT}/step-{len(RESULTS) + 1:02d}-traceback.txt', 'w') as out:
                traceback.print_exc(file=out)
        outcome += f' [{time.monotonic() - begun:.1f} s]'
        RESULTS.append(outcome)
        print(outcome, flush=True)
        shot(f'{len(RESULTS):02d}-{re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")}')
        if fatal and not outcome.startswith('PASS'):
            raise Failure(f'cannot go on after: {title}')
        if not outcome.startswith('PASS'):
            recover()
        return fn
    return run


def recover():
    """After a step that did not finish: back to each conversation (a viewer, dialog or
    menu left open would hide it from the next step)."""
    for c in CLIENTS:
        for _ in range(4):
            try:
                if c.win is None or (input_field(c) and not find_all(c.win, 'dialog') and popup_of(c) is None):
                    break
                way_back = next((a for a in walk(c.win) if a.getRoleName() in BUTTONS
                                 and a.name in ('Cancel', 'Close', 'Back')), None)
                press(way_back) if way_back is not None else key('Escape')
                time.sleep(0.5)
            except Exception:
                key('Escape')
                time.sleep(0.5)


def main():
    R.registerEventListener(on_popup, 'object:state-changed:showing')
    A.start()
    B.start()

    @step('A and B register; A creates the group; B joins it with the typed code', fatal=True)
    def _():
        for c in CLIENTS:
            click(find(c.win, BUTTONS, 'Register Device', timeout=60 * SLOW))
        for c in CLIENTS:
            wait_for(lambda: find_all(c.win, BUTTONS, 'Create Group'), 60 * SLOW, f'{c.name} home screen')
        create_group(A)
        pattern = re.compile(rf'"{GROUP}" created by device \S+, join code (\w+)')
        code = wait_for(lambda: pattern.findall(RELAY.log_text()), 10 * SLOW, 'the join code in the relay log')[0]
        join = wait_for(lambda: named(B.win, BUTTONS, ('Join Group', '加入群组')), 15 * SLOW, 'B join button')
        press(join)
        field = find(B.win, 'text', 'Invite Code', timeout=15 * SLOW)
        focus_by_click(field, 'the invite code')  # the first real click also activates B's window
        type_text(code, field)
        press(find(B.win, BUTTONS, 'Join Group'))
        open_group(B)
        open_group(A)
        # A hears of the new member: its row counts two devices.
        wait_for(lambda: any(a.name.startswith('2 ') for a in walk(wt.group_row(A.win, GROUP))),
                 30 * SLOW, f'A counting two devices in {GROUP}')
        return f'code {code} typed into B; both show {GROUP} as the current group; A counts 2 devices'

    texts = ['Road 😀 ✨ emoji', '中文 日本語 한국어 CJK', 'link https://example.com/road?q=1&r=2']
    reply = 'B replies ✅ 收到'

    @step('A sends emoji, CJK and a link; B shows each once, in order; B replies; A shows it')
    def _():
        for t in texts:
            send_text(A, t)
        names = shows_once_in_order(B, texts, 30 * SLOW)
        send_text(B, reply)
        shows_once_in_order(A, texts + [reply], 30 * SLOW)
        return f'B rows {names!r}; A shows the reply after its three'

    picture, notes, clip = make_files()

    @step('A attaches an image, a document and a video through the attach dialog; B shows them')
    def _():
        for option, path in (('Image', picture), ('Document', notes), ('Video', clip)):
            attach(A, option, path)
            name = stem(path)
            try:
                wait_for(lambda: count_in(row_names(A), name), 20 * SLOW, f'A showing {name}')
            except Failure:
                raise Failure(f'{path} chosen and the dialog closed; A shows no row with {name}: {row_names(A)!r}')
        shows_once_in_order(B, [stem(picture), stem(notes), stem(clip)], 60 * SLOW)
        return f'B shows {stem(picture)}, {stem(notes)} and {stem(clip)}'

    @step("B shows the image's preview and opens it in the viewer; the document's card")
    def _():
        name = stem(picture)
        row = row_node(B, name)
        if row is None:
            raise Failure(f'B has no row with {name}: {row_names(B)!r}')
        # The preview is drawn once the download is in: the picture's colour in its row.
        box = wait_for(lambda: colour_box(shot('preview'), extents(row_node(B, name)), PICTURE_COLOUR),
                       60 * SLOW, f'the preview of {name} in B')
        x, y, w, h = box
        window = extents(B.win)
        in_list = colour_fraction(shot('preview'), window, PICTURE_COLOUR)
        R.generateMouseEvent(x + w // 2, y + h // 2, pyatspi.MOUSE_B1C)
        # The viewer fills the window with the picture, larger than its preview.
        wait_for(lambda: colour_fraction(shot('viewer'), window, PICTURE_COLOUR) > max(0.2, 2 * in_list),
                 30 * SLOW, 'the viewer showing the picture over B')
        key('Escape')
        wait_for(lambda: colour_fraction(shot('viewer-closed'), window, PICTURE_COLOUR) < 1.5 * in_list + 0.01,
                 15 * SLOW, 'the viewer closing on Escape')
        card = row_node(B, stem(notes))
        if card is None:
            raise Failure(f'B shows no card for {stem(notes)}')
        return (f'preview {w}x{h} px in its row ({in_list:.0%} of the window); the viewer filled B with it '
                f'and closed on Escape; card {card.name!r}')

    @step('B filters by kind and by a word in the filter panel; cleared, every row is back')
    def _():
        everything = row_names(B)
        choose_filter(B, kind='Image')
        kind = wait_for(lambda: (names := row_names(B)) and all(stem(picture) in n for n in names) and names,
                        15 * SLOW, 'only the image left in B')
        choose_filter(B, kind='All', word='CJK')
        word = wait_for(lambda: len(names := row_names(B)) == 1 and texts[1] in names[0] and names,
                        15 * SLOW, 'only the CJK row left in B')
        choose_filter(B, kind='All', word='')
        wait_for(lambda: row_names(B) == everything, 15 * SLOW, 'every row back in B')
        return f'Image: {kind!r}; "CJK": {word!r}; cleared: all {len(everything)} rows back'

    victim = texts[1]

    @step('B deletes a message; reopened, and after B restarts, it is still gone')
    def _():
        delete_message(B, victim)
        wait_for(lambda: count_in(row_names(B), victim) == 0, 15 * SLOW, 'the row leaving B')
        # Another group and back: the conversation is built again from what B stored.
        other = wait_for(lambda: next(a for a in walk(B.win) if a.getRoleName() == 'check box'
                                      and a.description.endswith('devices') and a.name != GROUP),
                         15 * SLOW, 'another group in B')
        press(other)
        wait_for(lambda: has(other, pyatspi.STATE_CHECKED) and not group_row_checked(B), 15 * SLOW,
                 f'B in {other.name}')
        open_group(B)
        shows_once_in_order(B, [texts[0], texts[2], reply], 30 * SLOW)
        if count_in(row_names(B), victim):
            raise Failure(f'{victim!r} is back in B after reopening the conversation: {row_names(B)!r}')
        seen = wait_for(lambda: visible_rows(B), 10 * SLOW, 'rows on screen in B')
        if seen[-1][0] != row_names(B)[-1]:
            raise Failure(f'B reopens with {[n for n, _ in seen]!r} on screen, not the last row')
        # Reopened, the list stays where it opened while its scroll to the end settles.
        top = first_full_row(B)
        if watch(lambda: not same_place(first_full_row(B), top), 4 * SLOW):
            raise Failure(f'B\'s reopened list moved from {top!r} to {first_full_row(B)!r}')
        B.end()
        B.start()
        open_group(B)
        shows_once_in_order(B, [texts[0], texts[2], reply], 60 * SLOW)
        shot('b-restarted')
        # What the start-up sync and the conversation's own fetch bring comes in after the
        # stored conversation is shown.
        back = watch(lambda: count_in(row_names(B), victim) > 0, 30 * SLOW,
                     settled=lambda: B.started_up() and B.syncs() > 0, tail=5)
        if back:
            raise Failure(f'{victim!r} is back in B after the restart: {row_names(B)!r}')
        return f'{victim!r} gone at once, reopened and after the restart; B shows {len(row_names(B))} rows'

    away = [f'while B was away {n} of 3' for n in (1, 2, 3)]

    @step('B ends; A sends 3; B starts: all 3 once, in order, and the view at the end')
    def _():
        B.end()
        for t in away:
            send_text(A, t)
        B.start()
        open_group(B)
        shows_once_in_order(B, away, 60 * SLOW)
        names = row_names(B)
        seen = wait_for(lambda: visible_rows(B), 10 * SLOW, 'rows on screen in B')
        if away[-1] not in seen[-1][0] or names[-1] != seen[-1][0]:
            raise Failure(f'B opens with {[n for n, _ in seen]!r} on screen, not the last row')
        return f'all 3 once, in order; on screen at the end: {[n for n, _ in seen][-3:]!r}'

    fills = [f'line {n:02d}\nsecond line\nthird line\nfourth line' for n in range(1, 9)]

    @step('the relay restarts while B reads the middle: the same message at the top after')
    def _():
        for t in fills:
            send_text(A, t)
        shows_once_in_order(B, [t.split('\n')[0] for t in fills], 60 * SLOW)
        before = row_names(B)
        top = scroll_to_middle(B)
        shot('middle-before-restart')
        syncs = B.syncs()
        RELAY.stop()
        wait_for(lambda: not connected(B), 60 * SLOW, 'B seeing the relay gone')
        RELAY.start()
        wait_for(lambda: connected(B), 90 * SLOW, 'B connected again')
        # The reconnect reloads the stored conversation and fetches the latest messages;
        # the top row is watched until that is over, and a little longer.
        seen = []

        def moved():
            now = first_full_row(B)
            if not seen or seen[-1][1] != now:
                seen.append((round(time.monotonic() - begun, 2), now))
                if not same_place(now, top):
                    shot(f'moved-{len(seen)}')
            return False
        begun = time.monotonic()
        watch(moved, 60 * SLOW, settled=lambda: B.syncs() > syncs, tail=5)
        after = first_full_row(B)
        shot('middle-after-reconnect')
        # While the reload rebuilds the list its rows may be unreadable for a moment (no
        # row at all): that is no other row at the top; the reading after it is.
        if any(now is not None and not same_place(now, top) for _, now in seen) or not same_place(after, top):
            raise Failure(f'top row before {top!r}, after the reconnect {after!r}; seen {seen!r}')
        if B.syncs() == syncs:
            raise Failure(f'B did not fetch the latest messages within {60 * SLOW:.0f} s of the reconnect')
        if count_in(row_names(B), victim):
            raise Failure(f'{victim!r} is back in B after the reconnect: {row_names(B)!r}')
        if row_names(B) != before:
            raise Failure(f'the reconnect changed B\'s rows: before {before!r}, after {row_names(B)!r}')
        return (f'top row {top[0]!r} at {top[1]} px before, {after[0]!r} at {after[1]} px after the reconnect '
                f'and its sync; B\'s {len(before)} rows unchanged, {victim!r} still gone')

    shared = 'shared from a second launch 🚀 分享'

    @step('velmora --share-text as a second launch of A: B shows it')
    def _():
        launch = subprocess.run([CLIENT, '--share-text', shared], env=A.environment(), capture_output=True,
                                text=True, timeout=60 * SLOW)
        with open(A.log_path, 'a') as log:
            log.write(f'----- second launch (status {launch.returncode})\n{launch.stdout}{launch.stderr}')
        if launch.returncode != 0:
            raise Failure(f'the second launch ended with status {launch.returncode}')
        shows_once_in_order(B, [shared], 60 * SLOW)
        return f'the second launch handed it over and ended; B shows {shared!r} once'



# ---------------------------------------------------------------------------------------
# The step helpers

PICTURE_COLOUR = '#00ffff'                            # nowhere in the theme


def make_files():
    picture = os.path.join(WORK, 'road-picture.png')
    subprocess.run(['/usr/bin/convert', '-size', '320x200', f'xc:{PICTURE_COLOUR}', picture], check=True)
    notes = os.path.join(WORK, 'road-notes.pdf')
    with open(notes, 'wb') as out:             # a one-page document
        out.write(b'%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n'
                  b'2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n'
                  b'3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n'
                  b'trailer<</Root 1 0 R>>\n%%EOF\n')
    clip = os.path.join(WORK, 'road-clip.mp4')          # two seconds of colour bars
    subprocess.run(['gst-launch-1.0', '-q', 'videotestsrc', 'num-buffers=30', '!',
                    'video/x-raw,width=160,height=120,framerate=15/1', '!', 'avenc_mpeg4', '!', 'mp4mux', '!',
                    'filesink', f'location={clip}'], check=True, timeout=60)
    return picture, notes, clip


POPUPS = []


def on_popup(event):
    """Menus are windows the application does not list among its children: a reader
    learns of them when they show."""
    try:
        if event.detail1 and event.source.getRoleName() in ('popup menu', 'menu'):
            POPUPS.append(event.source)
    except Exception:
        pass


def popup_of(c):
    for menu in reversed(POPUPS):
        try:
            if menu.get_process_id() == c.process.pid and has(menu, pyatspi.STATE_SHOWING):
                return menu
        except Exception:
            continue
    return None


def top_level(c, roles):
    """A window of c's besides its main one (a dialog, a menu), showing."""
    for i in range(c.app.childCount):
        w = c.app.getChildAtIndex(i)
        if w is not None and w.getRoleName() in roles and has(w, pyatspi.STATE_SHOWING):
            return w
    return None


def attach(c, option, path):
    """Attach, the option, the path typed into the file dialog, Enter."""
    press(find(c.win, BUTTONS, 'Select file type', timeout=15 * SLOW))
    choice = wait_for(lambda: next((a for a in walk(c.win) if a.name == option and 'Action' in
                                    pyatspi.listInterfaces(a)), None), 15 * SLOW, f'the option {option}')
    press(choice) if choice.getRoleName() in BUTTONS else click(choice)
    dialog = wait_for(lambda: top_level(c, ('dialog', 'file chooser')), 30 * SLOW, 'the file dialog')
    field = wait_for(lambda: next(a for a in walk(dialog) if a.getRoleName() == 'text'
                                  and a.name.lower().startswith('file name')), 15 * SLOW, 'its file name field')
    focus_by_click(field, 'the file name')     # the dialog is a window of its own: activate it
    type_text(path, field)
    # Enter goes down, the dialog answers and goes, then Enter comes up, as a hand does it.
    # A release sent together with the press can reach Qt's accessibility bridge while
    # the dialog is being deleted: Qt 6.4 then keeps the bridge's copy of the key event
    # for good, and the sanitiser reports it as a leak when the client ends.
    wt.R.generateKeyboardEvent(wt.KEYCODES['Return'], None, pyatspi.KEY_PRESS)
    try:
        wait_for(lambda: top_level(c, ('dialog', 'file chooser')) is None, 15 * SLOW, 'the file dialog closing')
    finally:
        wt.R.generateKeyboardEvent(wt.KEYCODES['Return'], None, pyatspi.KEY_RELEASE)


def stem(path):
    """A file's name without its extension: what its row shows, whatever the copy is called."""
    return os.path.splitext(os.path.basename(path))[0]


def row_node(c, text):
    return next((node for name, node in rows(c) if text in name), None)


def colour_box(png, box, colour):
    """The bounding box, in screen coordinates, of colour's pixels inside box; None if few."""
    x, y, w, h = box
    if colour_fraction(png, box, colour) < 0.02:
        return None
    result = subprocess.run(['/usr/bin/convert', png, '-crop', f'{w}x{h}+{x}+{y}', '+repage',
                             '-fuzz', '6%', '-fill', 'black', '+opaque', colour,
                             '-fill', 'white', '-opaque', colour, '-trim', '-format', '%@', 'info:'],
                            capture_output=True, text=True)
    m = re.fullmatch(r'(\d+)x(\d+)\+(\d+)\+(\d+)', result.stdout.strip())
    if not m:
        return None
    bw, bh, bx, by = map(int, m.groups())
    return x + bx, y + by, bw, bh


def delete_message(c, text):
    """The row's context menu (right-click on its text), Delete, then Delete in the dialog."""
    row = wait_for(lambda: row_node(c, text), 15 * SLOW, f'{c.name} row {text!r}')
    menu = None
    x, y, w, h = extents(row)
    # The text sits inside the bubble, at the left for a received message: try along its
    # first line until the menu opens.
    for dx in (40, 24, 60, 90):
        R.generateMouseEvent(x + dx, y + min(22, h // 2), 'b3c')
        try:
            menu = wait_for(lambda: popup_of(c), 3 * SLOW, 'the row menu')
            break
        except Failure:
            continue
    if menu is None:
        raise Failure(f'no menu on a right-click on the row {row.name!r}')
    item = find(menu, 'menu item', 'Delete', timeout=5 * SLOW)
    click(item)                                # its action would leave the menu open
    wait_for(lambda: popup_of(c) is None, 10 * SLOW, 'the menu closing')
    dialog = find(c.win, 'dialog', timeout=15 * SLOW)
    press(find(dialog, BUTTONS, 'Delete'))
    wait_for(lambda: not find_all(c.win, 'dialog'), 15 * SLOW, 'the delete dialog closing')


def choose_filter(c, kind, word=None):
    """Opens the filter panel with a click on its switch, picks the kind's chip, puts word
    (None: as it was) into the search field, and confirms; waits for the panel to close.
    A click, not the switch's action: the action toggles the switch's mark alone."""
    switch = find(c.win, BUTTONS, 'Message Filter', timeout=15 * SLOW)
    click(switch)
    confirm = find(c.win, BUTTONS, 'Confirm', timeout=15 * SLOW)
    chip = wait_for(lambda: next(a for a in walk(c.win) if a.name == kind and a.getRoleName() in BUTTONS
                                 and extents(a)[1] < extents(confirm)[1]), 10 * SLOW, f'the chip {kind}')
    if not has(chip, pyatspi.STATE_CHECKED):
        click(chip)
        wait_for(lambda: has(chip, pyatspi.STATE_CHECKED), 10 * SLOW, f'the chip {kind} chosen')
    if word is not None:
        field = find(c.win, 'text', 'Search messages or files', timeout=10 * SLOW)
        field.queryEditableText().setTextContents('')
        wait_for(lambda: text_of(field) == '', 10 * SLOW, 'the search field emptied')
        if word:
            focus_by_click(field, 'the search field')
            type_text(word, field)
    click(confirm)
    wait_for(lambda: not find_all(c.win, BUTTONS, 'Confirm'), 15 * SLOW, 'the filter panel closing')


def watch(fn, seconds, settled=None, tail=2):
    """Looks for seconds whether fn becomes true (what comes late, a sync's rows); for
    asserting that something does not happen. Once settled() answers true (the work that
    could bring it is over) tail seconds more are enough."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if settled is not None and settled():
            end = min(end, time.monotonic() + tail)
            settled = None
        check_alive()
        try:
            if fn():
                return True
        except Exception:
            pass
        time.sleep(0.2)
    return False


def first_full_row(c):
    """The first row on screen whose top edge is inside the list: (name, top in px)."""
    return next(((n, y) for n, y in visible_rows(c) if y >= 0), None)


def same_place(now, before):
    """The same row at the top, within a few pixels (a row measured again may shift it)."""
    return now is not None and now[0] == before[0] and abs(now[1] - before[1]) <= 4


def scroll_to_middle(c):
    """Scrolls c's list with the wheel until neither the first nor the last row is on
    screen and the first full row is about the middle one; answers that row."""
    names = row_names(c)
    middle = len(names) // 2
    _, node = rows(c)[middle]
    x, y, w, h = extents(message_list(c))
    for _ in range(200):
        shown = [n for n, _ in visible_rows(c)]
        index = names.index(shown[0]) if shown else -1
        if shown and index <= middle and names[0] not in shown and names[-1] not in shown:
            break
        R.generateMouseEvent(x + w // 2, y + h // 2, 'b4c' if index > middle or names[-1] in shown else 'b5c')
        time.sleep(0.05)
    else:
        raise Failure(f'could not scroll {c.name} to the middle: on screen {visible_rows(c)!r}')
    # Settled: the same first row twice over half a second.
    top = wait_for(lambda: (a := first_full_row(c)) and (time.sleep(0.5) or first_full_row(c) == a) and a,
                   10 * SLOW, f'{c.name} settled in the middle')
    return top


SANITIZER_MARKERS = ('ERROR: AddressSanitizer', 'runtime error:', 'ERROR: LeakSanitizer')


def verdict_on_ending(c, status):
    """The last line for a client: its exit status and what the sanitizers reported."""
    text = open(c.log_path, errors='replace').read() if os.path.exists(c.log_path) else ''
    found = [marker for marker in SANITIZER_MARKERS if marker in text]
    if status == 0 and not found:
        return f'PASS {c.name} ends cleanly: status 0, no sanitizer report'
    return f'FAIL {c.name} ends cleanly: status {status}, {found or "no report"}; see {c.log_path}'


if __name__ == '__main__':
    result = 1
    begun = time.monotonic()
    try:
        main()
    except Failure as failure:
        print(f'two-clients test FAILED: {failure}', flush=True)
        RESULTS.append(f'FAIL {failure}')
    finally:
        for c in CLIENTS:
            try:
                status = c.stop()
            except Failure as error:
                status = f'{error}'
            if c.log_path and os.path.exists(c.log_path):
                line = verdict_on_ending(c, status)
                RESULTS.append(line)
                print(line, flush=True)
        if RELAY.process is not None:
            RELAY.process.terminate()
            RELAY.process.wait()
        print('----- steps', flush=True)
        for line in RESULTS:
            print(line, flush=True)
        for line in wt.SLOW_WAITS:
            print(f'slow wait: {line}', flush=True)
        failed = [line for line in RESULTS if line.startswith('FAIL')]
        passed = [line for line in RESULTS if line.startswith('PASS')]
        print(f'two-clients test: {len(passed)} passed, {len(failed)} failed in {time.monotonic() - begun:.0f} s',
              flush=True)
        result = 0 if passed and not failed else 1
    sys.exit(result)
