"""Page tests in the engine the program ships (WebKitGTK, driven by WebKitWebDriver and its MiniBrowser).

One Xvfb (-displayfd, no TCP) and one private session bus per run; the page-test server with the harness;
one WebDriver session per (time zone, dark, reduced motion), reused by every test that asks for it. The
`page` fixture opens pages with fresh storage; after each test no page error, missing id or policy
violation may remain that the test did not declare. The `program` fixture runs the real program.

Paths come from the environment CTest sets: MORVEL_WEB_SERVE, MORVEL_DESKTOP, MORVEL_DEVTOOL,
MORVEL_PUBLISHER_SIM and MORVEL_TEST_ARTIFACTS (defaults: under build/test of the source tree).
"""
import ctypes
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

HERE = pathlib.Path(__file__).resolve().parent
WEB_TESTS = HERE.parent
REPO = WEB_TESTS.parent.parent
BUILD = pathlib.Path(os.environ.get("MORVEL_BUILD_DIR", REPO / "build" / "test"))
WEB_SERVE = os.environ.get("MORVEL_WEB_SERVE", str(BUILD / "tools" / "morvel-web-serve"))
DESKTOP = os.environ.get("MORVEL_DESKTOP", str(BUILD / "bundle" / "Ro Kalmet.app" / "Contents" / "MacOS" / "morvel-desktop"))
DEVTOOL = os.environ.get("MORVEL_DEVTOOL", str(BUILD / "tools" / "morvel-devtool"))
PUBLISHER_SIM = os.environ.get("MORVEL_PUBLISHER_SIM", str(BUILD / "tools" / "morvel-publisher-sim"))
ARTIFACTS = pathlib.Path(os.environ.get("MORVEL_TEST_ARTIFACTS", BUILD / "test-artifacts")) / "web"
WEBDRIVER = "/usr/bin/WebKitWebDriver"
BROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
DEFAULT_TZ = "Asia/Shanghai"
WAIT_LIMIT = 20.0  # seconds; generous for a loaded 2-core machine

# The engine's own environment: tests run as root, where WebKit's sandbox cannot start, and CI has no GPU.
ENGINE_ENV = {
    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
    "LIBGL_ALWAYS_SOFTWARE": "1",
}


def _read_line_from_fd(fd, limit=WAIT_LIMIT):
    deadline = time.monotonic() + limit
    data = b""
    import select
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("no answer within %.0f s" % limit)
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    os.close(fd)
    return data.decode().strip()


def _stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="session")
def display():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1600x1200x24"],
        pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        yield ":" + _read_line_from_fd(read_end)
    finally:
        _stop(xvfb)


@pytest.fixture(scope="session")
def bus():
    read_end, write_end = os.pipe()
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_end],
        pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        yield _read_line_from_fd(read_end)
    finally:
        _stop(daemon)


class WebServer:
    """A running morvel-web-serve: `url(path, other=False)` addresses it."""

    def __init__(self, harness=True, web=None):
        command = [WEB_SERVE, "--exit-with-parent"] + (["--web", str(web)] if web else [])
        if harness:
            command += ["--harness", str(WEB_TESTS / "harness")]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        line = _read_line_from_fd(os.dup(self.process.stdout.fileno()))
        prefix = "morvel-web-serve ready "
        if not line.startswith(prefix):
            raise RuntimeError("morvel-web-serve said: %r" % line)
        ports = json.loads(line[len(prefix):])
        self.port, self.other_port = ports["port"], ports["otherPort"]

    def url(self, path, other=False):
        return "http://127.0.0.1:%d/%s" % (self.other_port if other else self.port, path.lstrip("/"))

    def get(self, path, other=False):
        """(status, headers, body bytes) of one GET."""
        try:
            with urllib.request.urlopen(self.url(path, other), timeout=WAIT_LIMIT) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def stop(self):
        _stop(self.process)
        self.process.stdout.close()


@pytest.fixture(scope="session")
def server():
    running = WebServer()
    yield running
    running.stop()


def focus_windows_of(pid, display):
    """Gives the shown windows of process `pid` the X input focus. No window manager runs on the test display, so a
    window opened later (another session's, a real program's) keeps the focus until it goes, and a page then reads
    `document.hasFocus()` as false."""
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env,
                           capture_output=True, text=True, timeout=WAIT_LIMIT)
    for window in found.stdout.split():
        subprocess.run(["xdotool", "windowfocus", window], env=env, capture_output=True, timeout=WAIT_LIMIT)


class Browser:
    """One WebDriver session of the engine with its own time zone and appearance settings."""

    def __init__(self, display, bus, tz, dark, reduced_motion):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options
        self.home = tempfile.mkdtemp(prefix="morvel-web-")
        settings = pathlib.Path(self.home, "config", "gtk-3.0")
        settings.mkdir(parents=True)
        settings.joinpath("settings.ini").write_text(
            "[Settings]\ngtk-application-prefer-dark-theme=%s\ngtk-theme-name=%s\ngtk-enable-animations=%s\n"
            % ("true" if dark else "false", "Adwaita-dark" if dark else "Adwaita",
               "false" if reduced_motion else "true"))
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus, TZ=tz, HOME=self.home,
                   XDG_CONFIG_HOME=str(settings.parent), XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"), **ENGINE_ENV)
        env.pop("WAYLAND_DISPLAY", None)
        port = _free_port()
        self.driver_process = subprocess.Popen([WEBDRIVER, "--port=%d" % port], env=env,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_LIMIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.driver_process.poll() is not None:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.05)
        options = Options()
        options.binary_location = BROWSER
        options.add_argument("--automation")
        self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=options)
        self.driver.set_script_timeout(WAIT_LIMIT)
        self.driver.set_page_load_timeout(WAIT_LIMIT)
        self.display = display

    def focus(self):
        """Gives this session's browser window the input focus (see `focus_windows_of`)."""
        children = subprocess.run(["pgrep", "-P", str(self.driver_process.pid)], capture_output=True, text=True)
        for pid in children.stdout.split():
            focus_windows_of(pid, self.display)

    def close(self):
        try:
            self.driver.quit()
        finally:
            _stop(self.driver_process)
            shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture(scope="session")
def browsers(display, bus):
    """browsers(tz=, dark=, reduced_motion=): the session of that kind, started at its first use."""
    opened = {}

    def get(tz=DEFAULT_TZ, dark=False, reduced_motion=False):
        key = (tz, bool(dark), bool(reduced_motion))
        if key not in opened:
            opened[key] = Browser(display, bus, *key)
        return opened[key]

    yield get
    for browser in opened.values():
        browser.close()


class PageError(AssertionError):
    pass


class Page:
    """A page of the front end in the engine, with the fake shell and the fake clock of the harness."""

    READY_RULES = json.loads((WEB_TESTS / "tables" / "ready.json").read_text())

    def __init__(self, browser, server, test_name):
        self.browser = browser
        self.driver = browser.driver
        self.server = server
        self.test_name = test_name
        self.declared = {"errors": [], "violations": [], "missingIds": []}
        self.shell = _Proxy(self, "__fakeShell")
        self.clock = _Proxy(self, "__fakeClock")

    # --- opening ---
    def open(self, path="index.html", clock=None, size=(960, 640), ready=True, query=None, other=False):
        # Fresh storage: clear it from a blank page of the same origin before the page under test loads.
        self.driver.get(self.server.url("__harness__/blank.html", other))
        self.driver.execute_script("localStorage.clear(); sessionStorage.clear();")
        self.set_size(*size)
        params = dict(query or {})
        if clock is not None:
            params["clock"] = int(clock)
        address = self.server.url(path, other)
        if params:
            address += "?" + "&".join("%s=%s" % item for item in params.items())
        self.driver.get(address)
        self.browser.focus()
        if ready:
            self.shell.answer(self.READY_RULES)
            self.js("""
                if (window.__nativeReady !== undefined) { await window.__nativeReady; return; }
                while (__fakeShell.pendingCount() > 0) await new Promise(r => setTimeout(r, 10));""")
        return self

    # --- scripts ---
    def js(self, body, *args):
        """Runs `body` as an async function body with `args` as arguments[0..]; its value, or raises."""
        answer = self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "var args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);"
            "(async function () {" + body + "\n}).apply(null, args).then("
            "function (v) { done({ok: v === undefined ? null : v}); },"
            "function (e) { done({error: String(e && e.message !== undefined ? e.message : e)}); });",
            *args)
        if "error" in answer:
            raise PageError(answer["error"])
        return answer["ok"]

    def wait(self, condition, limit=WAIT_LIMIT, what=None):
        """Waits for `condition` (a JS expression text, or a Python callable) to be truthy."""
        deadline = time.monotonic() + limit
        while True:
            value = self.js("return (" + condition + ");") if isinstance(condition, str) else condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s" % (what or condition))
            time.sleep(0.02)

    # --- elements ---
    def _element(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.js("var e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
                       element_id)

    def shown(self, element_id):
        return self.js("""var e = document.getElementById(arguments[0]);
            if (!e || e.hidden || e.closest("[hidden]")) return false;
            var s = getComputedStyle(e); if (s.display === "none" || s.visibility === "hidden") return false;
            var r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0;""", element_id)

    def click(self, element_id):
        self._element(element_id).click()

    def type(self, element_id, text):
        self._element(element_id).send_keys(text)

    def keys(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(*keys).perform()

    def set_size(self, width, height):
        """Sets the viewport (not the window) to width x height CSS pixels."""
        self.driver.set_window_size(width, height)
        for _ in range(3):
            inner = self.driver.execute_script("return [window.innerWidth, window.innerHeight];")
            if inner == [width, height]:
                return
            size = self.driver.get_window_size()
            self.driver.set_window_size(size["width"] + width - inner[0], size["height"] + height - inner[1])

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / ("%s-%s.png" % (self.test_name, name))
        if not self.driver.save_screenshot(str(path)):
            raise AssertionError("no screenshot of " + name)
        return path

    # --- faults ---
    def declare(self, errors=(), violations=(), missing_ids=()):
        """Page faults the test expects: each an error text part, a violated directive, or an id."""
        self.declared["errors"] += list(errors)
        self.declared["violations"] += list(violations)
        self.declared["missingIds"] += list(missing_ids)

    def undeclared_faults(self):
        try:
            found = self.driver.execute_script(
                "return window.__fakeShell ? {errors: __fakeShell.errors(), violations: __fakeShell.violations(),"
                " missingIds: __fakeShell.missingIds()} : null;")
        except Exception as error:  # a page gone at the end of a test has nothing left to report
            return ["could not read the page's faults: %s" % error]
        if found is None:
            return []
        faults = []
        faults += ["error: " + e for e in found["errors"]
                   if not any(d in e for d in self.declared["errors"])]
        faults += ["violation: %s %s" % (v["directive"], v["blocked"]) for v in found["violations"]
                   if v["directive"] not in self.declared["violations"]]
        faults += ["missing id: " + i for i in found["missingIds"] if i not in self.declared["missingIds"]]
        return faults


class _Proxy:
    """page.shell.answer(rules), page.clock.tick(ms), ...: calls into the harness objects of the page."""

    def __init__(self, page, name):
        self._page, self._name = page, name

    def __getattr__(self, method):
        def call(*args):
            return self._page.js("return await window.%s.%s.apply(null, arguments);" % (self._name, method),
                                 *args)
        return call


@pytest.fixture
def page(request, browsers, server):
    """A page in the default session (Asia/Shanghai, light, motion)."""
    made = Page(browsers(), server, request.node.name)
    yield made
    faults = made.undeclared_faults()
    assert not faults, "page faults: %s" % faults


@pytest.fixture
def make_page(request, browsers, server):
    """make_page(tz=, dark=, reduced_motion=): a page in a session of that kind."""
    made = []

    def make(**kind):
        made.append(Page(browsers(**kind), server, request.node.name))
        return made[-1]

    yield make
    for one in made:
        faults = one.undeclared_faults()
        assert not faults, "page faults: %s" % faults


def _x_user_active(display):
    """Resets the X server's idle time on `display`, as input from the user would: a test driving the program is
    its user at work, and the page locks itself after 60 seconds of system idle time."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        return
    handle = ctypes.c_void_p(connection)
    x11.XResetScreenSaver(handle)
    x11.XFlush(handle)
    x11.XCloseDisplay(handle)


class Program:
    """The real morvel-desktop (development build) under the run's Xvfb, driven over its control channel.

    Each program has its own profile; it starts its own publisher double (with `knobs` when given) unless
    `services` names the one of another program (programs that meet in one room)."""

    def __init__(self, display, bus, test_name, services=None, knobs=None):
        self.test_name = test_name
        self.display = display
        self.home = tempfile.mkdtemp(prefix="morvel-program-")
        self.socket_path = os.path.join(self.home, "control", "control.sock")
        self.sim = None
        # The double's ready line (its ports, CA file and admin token) when this program started it.
        self.sim_ready = None
        if services is None:
            sim_dir = os.path.join(self.home, "sim")
            os.makedirs(sim_dir)
            arguments = [PUBLISHER_SIM, "--dir", sim_dir, "--exit-with-parent"]
            if knobs is not None:
                # The double's knobs from its first answer on (the admin request replaces them later).
                knob_file = os.path.join(self.home, "knobs.json")
                with open(knob_file, "w") as out:
                    json.dump(knobs, out)
                arguments += ["--knobs", knob_file]
            self.sim = subprocess.Popen(arguments,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ready = _read_line_from_fd(os.dup(self.sim.stdout.fileno()))
            self.sim_ready = json.loads(ready.split(" ready ", 1)[1])
            services = self.sim_ready["servicesConfig"]
        self.services = services
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus, HOME=self.home, TZ=DEFAULT_TZ,
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"), XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), MORVEL_SERVICES_CONFIG=services,
                   MORVEL_SHELL="gtk", MORVEL_SHELL_CONTROL=self.socket_path, **ENGINE_ENV)
        # Two programs compositing through software GL on one Xvfb now and then leave a window's pixels upside
        # down in the server, and the screenshots read the server: the real program paints without compositing.
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        env.pop("WAYLAND_DISPLAY", None)
        subprocess.run([DEVTOOL, "profile-init"], env=env, check=True, timeout=WAIT_LIMIT * 3,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.process = subprocess.Popen([DESKTOP], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_LIMIT * 3
        while True:
            try:
                self.connection = socket.socket(socket.AF_UNIX)
                self.connection.connect(self.socket_path)
                break
            except OSError:
                self.connection.close()
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("morvel-desktop opened no control channel")
                time.sleep(0.1)
        self.connection.settimeout(WAIT_LIMIT * 4)
        self.reader = self.connection.makefile("rb")
        self.next_id = 1

    def op(self, name, **fields):
        """One control op: its "ok" value, or AssertionError with its "error"."""
        request = dict(fields, id=self.next_id, op=name)
        self.next_id += 1
        _x_user_active(self.display)
        self.connection.sendall(json.dumps(request, ensure_ascii=False).encode() + b"\n")
        answer = json.loads(self.reader.readline())
        if "error" in answer:
            raise PageError(answer["error"])
        return answer["ok"]

    def eval(self, script, window="main"):
        return self.op("eval", window=window, script=script)

    def focus(self):
        """Gives the program's windows the input focus, as a user clicking into it would."""
        focus_windows_of(self.process.pid, self.display)

    def screenshot(self, window, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / ("%s-%s.png" % (self.test_name, name))
        # The window is grabbed as the toolkit last drew it: let the page paint what the test just changed.
        self.eval("await new Promise(function (done) {"
                  " requestAnimationFrame(function () { requestAnimationFrame(function () { setTimeout(done, 200); }); });"
                  " }); return true;", window=window)
        self.op("screenshot", window=window, path=str(path))
        return path

    def stop(self):
        try:
            self.reader.close()
            self.connection.close()
        finally:
            _stop(self.process)
            if self.sim is not None:
                _stop(self.sim)
                self.sim.stdout.close()
            shutil.rmtree(self.home, ignore_errors=True)


def programs_built():
    """The real program's tools that are not built (a test of the real program skips without them)."""
    return [p for p in (DESKTOP, DEVTOOL, PUBLISHER_SIM) if not os.access(p, os.X_OK)]


@pytest.fixture(scope="module")
def program(request, display, bus):
    missing = programs_built()
    if missing:
        pytest.skip("not built: %s" % ", ".join(missing))
    running = Program(display, bus, request.module.__name__)
    yield running
    running.stop()
