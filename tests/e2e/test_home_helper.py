"""home-helper with real SDL2: under Xvfb for the window, focus, keys and
clicks, and under SDL's dummy driver (which saves every presented frame) to
count what was drawn.

Runs on the host, not in the TV simulator. The test bitmaps paint each band in
one colour, so a pixel of a screenshot tells which band is shown."""

import fcntl
import glob
import os
import select
import signal
import struct
import subprocess
import time

import pytest

from c1_support import ARM_MACHINE

ASSETS = os.path.join(os.path.dirname(__file__), "..", "..", "home-helper", "assets")

STATES = "crwdf"
BAND_COLOURS = {
    "en": {"header": (255, 0, 0), "c": (0, 255, 0), "r": (0, 0, 255),
           "w": (255, 255, 0), "d": (0, 255, 255), "f": (255, 0, 255)},
    "ru": {"header": (128, 0, 0), "c": (0, 128, 0), "r": (0, 0, 128),
           "w": (128, 128, 0), "d": (0, 128, 128), "f": (128, 0, 128)},
}
BACKGROUND = (25, 26, 31)
# Margin after X reports the focus, before the first key.
FOCUS_SETTLE = 1.0
# Seconds; generous on a shared two-core machine. The emulated ARM machine
# (scripts/test-target.sh) takes more than 10 s at times to start the window.
WAIT = 30.0 if ARM_MACHINE else 10.0


# ---- bitmaps ---------------------------------------------------------------

def write_bmp(path, width, height, colour_of_row):
    """A bottom-up 24-bit BMP; colour_of_row(y) gives the colour of row y."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        r, g, b = colour_of_row(y)
        rows.append(bytes((b, g, r)) * width + b"\0" * (stride - width * 3))
    data = b"".join(reversed(rows))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def band_picture(path, language):
    colours = BAND_COLOURS[language]

    def colour_of_row(y):
        if y < 125:
            return colours["header"]
        return colours[STATES[min((y - 125) // 146, 4)]]

    write_bmp(path, 960, 855, colour_of_row)


def read_bmp(path):
    """(width, height, pixel(x, y) -> (r, g, b)) of an uncompressed 24/32-bit BMP."""
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    step = bits // 8
    stride = (width * step + 3) & ~3
    top_down = height < 0
    height = abs(height)

    def pixel(x, y):
        row = y if top_down else height - 1 - y
        i = offset + row * stride + x * step
        return (data[i + 2], data[i + 1], data[i])

    return width, height, pixel


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """A working directory with both test bitmaps."""
    folder = tmp_path_factory.mktemp("pictures")
    band_picture(folder / "pair-en.bmp", "en")
    band_picture(folder / "pair-ru.bmp", "ru")
    return folder


# ---- screen geometry --------------------------------------------------------

def to_screen(width, height, x, y):
    """Logical 960x540 point to a pixel of a width x height window (letterboxed)."""
    scale = min(width / 960, height / 540)
    left = (width - 960 * scale) / 2
    top = (height - 540 * scale) / 2
    return int(left + x * scale), int(top + y * scale)


# Logical rows: background above the header, header 58..182, band 196..341,
# background below. Points near each edge catch a misplaced band.
HEADER_POINTS = [(480, 60), (20, 120), (940, 181)]
BAND_POINTS = [(480, 198), (20, 270), (940, 340)]
BACKGROUND_POINTS = [(480, 40), (480, 190), (480, 360)]


def shown(pixel, width, height, language):
    """The state whose band is on screen, or a description of what is wrong."""
    def at(points):
        return {pixel(*to_screen(width, height, x, y)) for x, y in points}

    colours = BAND_COLOURS[language]
    if at(HEADER_POINTS) != {colours["header"]}:
        return f"header {at(HEADER_POINTS)}"
    if at(BACKGROUND_POINTS) != {BACKGROUND}:
        return f"background {at(BACKGROUND_POINTS)}"
    band = at(BAND_POINTS)
    for state in STATES:
        if band == {colours[state]}:
            return state
    return f"band {band}"


# ---- the X server and the program ------------------------------------------

def start_xvfb():
    """A private Xvfb and its display name; -displayfd lets it pick a free
    display number itself."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + WAIT
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            xvfb.kill()
            pytest.fail("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


@pytest.fixture(scope="module")
def display():
    xvfb, name = start_xvfb()
    yield name
    xvfb.terminate()
    xvfb.wait()


class Helper:
    """One home-helper process with pipes on standard input and output."""

    def __init__(self, program, args, cwd, env, stdin=subprocess.PIPE):
        self.env = env
        self.proc = subprocess.Popen([program, *args], cwd=cwd, env=env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.output = b""
        self.language = "en"  # of the test bitmap shown; tests of "ru" say so

    def send(self, data):
        os.write(self.proc.stdin.fileno(), data)

    def close_input(self):
        self.proc.stdin.close()

    def _collect(self, timeout):
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], timeout)
        if ready:
            try:
                self.output += os.read(fd, 4096)
            except BlockingIOError:
                pass

    def lines(self):
        self._collect(0)
        return self.output.decode().splitlines()

    def wait_lines(self, count):
        deadline = time.monotonic() + WAIT
        while len(self.output.splitlines()) < count and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._collect(0)
                break
            self._collect(0.05)
        return self.lines()

    def wait_exit(self):
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            return "still running"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if f is not None and not f.closed:
                f.close()


class XHelper(Helper):
    """home-helper on the Xvfb display, driven with xdotool."""

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True,
                              text=True, timeout=WAIT).stdout.strip()

    def window(self):
        return self.xdotool("search", "--name", "^Home Helper$").split()[0]

    def wait_visible(self):
        assert self.wait_lines(1) == ["visible"]
        # Keys typed before X gives the window the input focus are lost.
        window = self.window()
        deadline = time.monotonic() + WAIT
        while self.xdotool("getwindowfocus") != window:
            assert time.monotonic() < deadline, "window never got the input focus"
            time.sleep(0.05)
        # SDL takes the focus over from X a little later (it holds a focus-in
        # back for a moment); on a loaded machine keys sent at once can still
        # find the window without keyboard focus and are dropped.
        time.sleep(FOCUS_SETTLE)

    def screen(self):
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             check=True, capture_output=True, timeout=WAIT).stdout
        assert len(raw) == 1920 * 1080 * 3

        def pixel(x, y):
            i = (y * 1920 + x) * 3
            return tuple(raw[i:i + 3])

        return shown(pixel, 1920, 1080, self.language)

    def wait_shown(self, state):
        deadline = time.monotonic() + WAIT
        while (now := self.screen()) != state and time.monotonic() < deadline:
            time.sleep(0.05)
        assert now == state

    def switch(self, state):
        """Sends a state letter and waits until its band is on screen."""
        self.send(state.encode())
        self.wait_shown(state)


# For the asan preset: SDL2 and the libraries it loads keep memory to the end
# of the process (renderer, textures, D-Bus). home-helper allocates nothing
# itself, so the leak report would only be theirs; every other check stays on.
BASE_ENV = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}


@pytest.fixture
def program(build_dir):
    path = os.path.join(build_dir, "home-helper", "home-helper")
    assert os.access(path, os.X_OK), "home-helper is not built"
    return path


@pytest.fixture
def run_x(program, display, pictures):
    """Starts home-helper on the display; every process is killed afterwards."""
    started = []

    def start(args=(), cwd=pictures, env_changes=None):
        env = {**BASE_ENV, "DISPLAY": display, "SDL_VIDEODRIVER": "x11"}
        env.update(env_changes or {})
        env = {k: v for k, v in env.items() if v is not None}
        helper = XHelper(program, list(args), cwd, env)
        started.append(helper)
        return helper

    yield start
    for helper in started:
        helper.stop()


@pytest.fixture
def x(run_x):
    """A running English window that has the input focus."""
    helper = run_x()
    helper.wait_visible()
    return helper


# ---- start-up and the command line -----------------------------------------

@pytest.mark.parametrize("args, language", [
    ([], "en"),
    (["ru"], "ru"),
    (["RU"], "en"),
    (["rus"], "en"),
    (["ru", "ru"], "en"),
    (["en", "ru"], "en"),
    ([""], "en"),
])
def test_argument_chooses_bitmap(run_x, args, language):
    helper = run_x(args)
    helper.language = language
    helper.wait_visible()
    helper.wait_shown("c")


def test_start_up_failures_end_with_status_2(run_x, tmp_path, pictures):
    only_ru = tmp_path / "only-ru"
    only_ru.mkdir()
    band_picture(only_ru / "pair-ru.bmp", "ru")
    only_en = tmp_path / "only-en"
    only_en.mkdir()
    band_picture(only_en / "pair-en.bmp", "en")
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "pair-en.bmp").write_bytes(b"BM" + b"\0" * 100)
    # Planted where the bitmap is looked up: a FIFO would stall a plain open
    # for good, before "visible"; neither it nor a directory is a bitmap.
    fifo = tmp_path / "fifo"
    fifo.mkdir()
    os.mkfifo(fifo / "pair-en.bmp")
    directory = tmp_path / "directory"
    (directory / "pair-en.bmp").mkdir(parents=True)

    cases = [
        ("no pair-en.bmp", run_x([], cwd=only_ru)),
        ("no pair-ru.bmp", run_x(["ru"], cwd=only_en)),
        ("not a bitmap", run_x([], cwd=broken)),
        ("a FIFO", run_x([], cwd=fifo)),
        ("a directory", run_x([], cwd=directory)),
        # Without SDL_VIDEODRIVER=x11, SDL would fall back to an offscreen driver.
        ("no display", run_x([], env_changes={"DISPLAY": None})),
        ("no X server", run_x([], env_changes={"DISPLAY": ":32767"})),
        # Drivers that show nothing count as no display: a controller waiting
        # for "visible" would wait for good (SDL falls back to offscreen on its own).
        ("no display, SDL's choice", run_x([], env_changes={"DISPLAY": None, "SDL_VIDEODRIVER": None})),
        ("offscreen driver", run_x([], env_changes={"SDL_VIDEODRIVER": "offscreen"})),
        ("dummy driver", run_x([], env_changes={"SDL_VIDEODRIVER": "dummy"})),
    ]
    assert {name: helper.wait_exit() for name, helper in cases} == {name: 2 for name, _ in cases}
    assert all(helper.lines() == [] for _, helper in cases)


# ---- the controller's input -------------------------------------------------

def test_state_letters_switch_the_band(x):
    x.wait_shown("c")
    for state in "rwdfc":
        x.switch(state)
    x.send(b"dq\n\0CRWDF")  # only the d counts
    x.wait_shown("d")
    assert x.proc.poll() is None
    assert x.lines() == ["visible"]


@pytest.mark.parametrize("when", ["at start", "after visible"])
def test_end_of_input_exits_0(run_x, when):
    helper = run_x()
    if when == "after visible":
        helper.wait_visible()
    helper.close_input()
    assert helper.wait_exit() == 0


@pytest.mark.parametrize("data, after_input", [
    # "x" ends the read at once: the d before it is never drawn.
    (b"dx", ""),
    (b"xd", ""),
    # 16 bytes per read: the first read draws d, the next one meets x.
    (b"rwdq\n\0CRWDF#@ 19" + b"x", "d"),
    (b"rwdq\n\0CRWDF#@ 1" + b"x", ""),
])
def test_input_reads_and_x_counted_in_frames(build_dir, pictures, tmp_path, data, after_input):
    """SDL's dummy driver saves each presented frame as a bitmap in the
    working directory, which counts exactly what was drawn. The shipped
    program refuses that driver (no display); the test build
    home-helper-frames accepts it and is otherwise the same.

    Until the input is read the window shows c, drawn once in the first pass
    and again in each pass that SDL reported window events in (the dummy
    driver reports the window's creation, handled in the first pass, so a
    second c comes unless the input is there first). None of the input's
    letters is c, so every frame after those shows what the input drew."""
    for name in ("pair-en.bmp", "pair-ru.bmp"):
        os.symlink(pictures / name, tmp_path / name)
    env = {**BASE_ENV, "SDL_VIDEODRIVER": "dummy", "SDL_VIDEO_DUMMY_SAVE_FRAMES": "1"}
    program = os.path.join(build_dir, "home-helper", "home-helper-frames")
    assert os.access(program, os.X_OK), "home-helper-frames is not built"
    helper = Helper(program, [], tmp_path, env)
    try:
        deadline = time.monotonic() + WAIT
        while not glob.glob(str(tmp_path / "SDL_window*.bmp")) and time.monotonic() < deadline:
            time.sleep(0.02)
        helper.send(data)
        assert helper.wait_exit() == 0
    finally:
        helper.stop()
    drawn = ""
    for path in sorted(glob.glob(str(tmp_path / "SDL_window*.bmp"))):
        width, height, pixel = read_bmp(path)
        drawn += shown(pixel, width, height, "en")
    assert drawn.startswith("c") and drawn.lstrip("c") == after_input, drawn


# ---- keys -------------------------------------------------------------------

def escape_and_output(helper):
    """Ends the run with Escape. X delivers events in order, so every line the
    earlier keys and clicks cause is written before the program exits."""
    helper.xdotool("key", "Escape")
    assert helper.wait_exit() == 0
    return helper.lines()


@pytest.mark.parametrize("state, key", [("d", "Return"), ("r", "KP_Enter")])
def test_enter_confirms_once(x, state, key):
    x.switch(state)
    x.xdotool("key", key)
    assert x.wait_lines(2) == ["visible", "pair"]
    x.wait_shown("w")
    x.xdotool("key", key)  # the state is w now
    assert escape_and_output(x) == ["visible", "pair"]


@pytest.mark.parametrize("state", "cwf")
def test_enter_outside_d_and_r_does_nothing(x, state):
    x.switch(state)
    x.xdotool("key", "Return")
    assert escape_and_output(x) == ["visible"]


def test_enter_released_after_switch_to_c_does_nothing(x):
    x.switch("d")
    x.xdotool("keydown", "Return")
    time.sleep(0.5)
    x.switch("c")
    x.xdotool("keyup", "Return")
    assert escape_and_output(x) == ["visible"]


def test_enter_held_into_d_does_not_confirm(x):
    # Pressed in c and held past the auto-repeat delay, so that repeats arrive
    # in d too: repeats must not arm, and the release alone must not confirm.
    x.xdotool("keydown", "Return")
    time.sleep(1.0)
    x.switch("d")
    time.sleep(0.5)
    x.xdotool("keyup", "Return")
    assert escape_and_output(x) == ["visible"]


def test_focus_loss_disarms_enter_and_visible_stays_single(x):
    window = x.window()
    root = subprocess.run(["xwininfo", "-root"], env=x.env, check=True, capture_output=True,
                          text=True).stdout.split("Window id: ")[1].split()[0]
    x.switch("d")
    x.xdotool("keydown", "Return")
    time.sleep(0.5)
    x.xdotool("windowfocus", root)
    time.sleep(0.3)
    x.xdotool("keyup", "Return")
    x.xdotool("windowfocus", window)
    time.sleep(0.3)
    x.wait_shown("d")
    assert escape_and_output(x) == ["visible"]


@pytest.mark.parametrize("key", ["Escape", "BackSpace", "XF86Back"])
def test_back_keys_exit_0(x, key):
    x.xdotool("key", key)
    assert x.wait_exit() == 0
    assert x.lines() == ["visible"]


def test_quit_event_exits_0(x):
    # SDL turns SIGTERM into its quit event.
    x.proc.send_signal(signal.SIGTERM)
    assert x.wait_exit() == 0


# The controller shares standard input's open file description with the
# program; every way out leaves it as it was. Without the display, Xlib ends
# the program itself with status 1, within seconds and without spinning.
EXIT_ROADS = {
    "x": (lambda helper, write_end, xvfb: os.write(write_end, b"x"), 0),
    "end of input": (lambda helper, write_end, xvfb: os.close(write_end), 0),
    "Escape": (lambda helper, write_end, xvfb: helper.xdotool("key", "Escape"), 0),
    "display lost": (lambda helper, write_end, xvfb: (xvfb.kill(), xvfb.wait()), 1),
}


@pytest.mark.parametrize("road", sorted(EXIT_ROADS))
def test_every_exit_puts_standard_input_back(program, pictures, road):
    leave, status = EXIT_ROADS[road]
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(read_end, fcntl.F_GETFL)
    xvfb, display = start_xvfb()
    env = {**BASE_ENV, "DISPLAY": display, "SDL_VIDEODRIVER": "x11"}
    helper = XHelper(program, [], pictures, env, stdin=read_end)
    try:
        helper.wait_visible()
        assert fcntl.fcntl(read_end, fcntl.F_GETFL) == flags | os.O_NONBLOCK
        leave(helper, write_end, xvfb)
        assert helper.wait_exit() == status
        assert fcntl.fcntl(read_end, fcntl.F_GETFL) == flags
    finally:
        helper.stop()
        xvfb.kill()
        xvfb.wait()
        for fd in (read_end, write_end):
            try:
                os.close(fd)
            except OSError:
                pass


def confirm_unread(helper, write_end):
    """A confirmation whose "pair" line finds nobody reading."""
    os.write(write_end, b"d")
    helper.wait_shown("d")
    helper.proc.stdout.close()
    helper.xdotool("key", "Return")


# A controller that closed the reading end of our standard output: the write
# of that line fails, and the program ends in order (status 0, standard
# input's flags back) instead of dying of SIGPIPE.
UNREAD_LINES = {
    "visible": lambda helper, write_end: helper.proc.stdout.close(),
    "pair": confirm_unread,
}


@pytest.mark.parametrize("line", sorted(UNREAD_LINES))
def test_a_line_nobody_reads_ends_the_program_in_order(program, pictures, display, line):
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(read_end, fcntl.F_GETFL)
    env = {**BASE_ENV, "DISPLAY": display, "SDL_VIDEODRIVER": "x11"}
    helper = XHelper(program, [], pictures, env, stdin=read_end)
    try:
        if line == "pair":
            helper.wait_visible()
        UNREAD_LINES[line](helper, write_end)
        # Input stays open: only the failed write can end the program.
        assert helper.wait_exit() == 0
        assert fcntl.fcntl(read_end, fcntl.F_GETFL) == flags
    finally:
        helper.stop()
        os.close(read_end)
        os.close(write_end)


# ---- clicks -----------------------------------------------------------------

# Window pixels at twice the logical size; the button is logical x 64..599, y 281..336.
INSIDE = [(640, 600), (128, 562), (1199, 673)]
OUTSIDE = [(127, 600), (1200, 600), (640, 561), (640, 674), (640, 300)]


def click(helper, point, button="1"):
    helper.xdotool("mousemove", str(point[0]), str(point[1]), "click", button)


def test_click_outside_d_and_r_or_the_button_does_nothing(x):
    for state in "cwf":
        x.switch(state)
        click(x, INSIDE[0])
    x.switch("r")
    for point in OUTSIDE:
        click(x, point)
    click(x, INSIDE[0], button="3")
    x.xdotool("mousemove", *map(str, INSIDE[0]), "mousedown", "1")
    x.xdotool("mousemove", *map(str, OUTSIDE[0]), "mouseup", "1")
    assert escape_and_output(x) == ["visible"]


def test_click_on_pair_button_confirms(x):
    expected = ["visible"]
    for state, point in zip("rdr", INSIDE):
        x.switch(state)
        click(x, point)
        expected.append("pair")
        assert x.wait_lines(len(expected)) == expected
        x.wait_shown("w")
    click(x, INSIDE[0])  # the state is w now
    assert escape_and_output(x) == expected


# ---- the shipped artwork ----------------------------------------------------

@pytest.mark.parametrize("name", ["pair-en.bmp", "pair-ru.bmp"])
def test_shipped_bitmaps_fit_the_layout(name):
    with open(os.path.join(ASSETS, name), "rb") as f:
        bits = struct.unpack_from("<H", f.read(30), 28)[0]
    width, height, pixel = read_bmp(os.path.join(ASSETS, name))
    assert (width, bits) == (960, 24) and height >= 855

    def click_region(state):
        """Colours on a grid over the click region, in band rows 85..140."""
        top = 125 + 146 * STATES.index(state)
        return [pixel(x, top + y) for x in range(72, 592, 8) for y in range(90, 137, 4)]

    # A button fills the region where a click confirms, and only there.
    button = max(set(click_region("r")), key=click_region("r").count)
    for state in STATES:
        share = click_region(state).count(button) / len(click_region(state))
        assert share > 0.6 if state in "rd" else share < 0.2, state


# ---- the reference pairing controller ---------------------------------------

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def test_pairing_controller_pairs_on_enter(program, pictures, display, tmp_path):
    """examples/home-helper-pair.sh under BusyBox ash drives the real window:
    it reports "visible", offers the pairing, and Enter in the window makes
    it report "paired" and close the window in order (exit 0)."""
    folder = tmp_path / "helper"
    folder.mkdir()
    os.symlink(program, folder / "home-helper")
    for name in ("pair-en.bmp", "pair-ru.bmp"):
        os.symlink(pictures / name, folder / name)
    env = {**BASE_ENV, "DISPLAY": display, "SDL_VIDEODRIVER": "x11", "HELPER_DIR": str(folder)}
    controller = subprocess.Popen(["busybox", "ash", os.path.join(EXAMPLES, "home-helper-pair.sh"),
                                   "20"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([controller.stdout], [], [], WAIT)
        assert ready and controller.stdout.readline() == b"visible\n"
        x = XHelper.__new__(XHelper)
        x.env = env
        window = x.window()
        deadline = time.monotonic() + WAIT
        while x.xdotool("getwindowfocus") != window:
            assert time.monotonic() < deadline, "window never got the input focus"
            time.sleep(0.05)
        time.sleep(FOCUS_SETTLE)
        x.xdotool("key", "Return")
        out, err = controller.communicate(timeout=WAIT)
        assert (controller.returncode, out) == (0, b"paired\n"), err
    finally:
        if controller.poll() is None:
            controller.kill()
            controller.wait()
