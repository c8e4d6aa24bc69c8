"""A small W3C WebDriver client for veltro_desktop's window, standard library only, and the
processes around it: a private Xvfb display, WebKitWebDriver, and a wrapper that records the
program's exit code. Used by tests/window_e2e.py and tools/run_headless.py.

WebKitWebDriver starts the program itself, from the absolute path in the capabilities'
"webkitgtk:browserOptions", with "--automation" so that the program lets it drive the window.
When the session ends the driver kills what it started; the wrapper runs the program in a
session of its own under a watcher that writes the exit code, so the code outlives that kill.
"""
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# The bound of a wait for something the driver, the program or its page must do: only a hang
# reaches it, however busy the machine.
HANG = 60.0


class WebDriverError(Exception):
    pass


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tools_present():
    return bool(shutil.which("WebKitWebDriver") and shutil.which("Xvfb"))


class Session:
    """A W3C WebDriver session over plain HTTP."""

    def __init__(self, base):
        self.base = base
        self.id = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def ready(self):
        try:
            return bool(self.request("GET", "/status", timeout=HANG).get("ready"))
        except (OSError, WebDriverError):
            return False

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.id = self.request("POST", "/session", caps, timeout=120)["sessionId"]
        # A script that waits for the page (async_script) may take a minute; the driver's own
        # limit is 30 seconds unless told otherwise.
        self.cmd("POST", "/timeouts", {"script": int(HANG * 1000)})

    def cmd(self, method, path, body=None, timeout=60):
        return self.request(method, f"/session/{self.id}{path}", body, timeout)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """`source` ends by calling done(value); done is the last argument."""
        return self.cmd("POST", "/execute/async",
                        {"script": "const done = arguments[arguments.length - 1];\n" + source,
                         "args": list(args)}, timeout=2 * HANG)

    def find(self, css):
        return self.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def clear_and_type(self, css, text):
        element = self.find(css)
        self.cmd("POST", f"/element/{element}/clear", {})
        if text:
            self.cmd("POST", f"/element/{element}/value", {"text": text})

    def set_value(self, css, text):
        """Sets an input's value the way typing ends, in one step: the value through the
        element's native setter (which the page's framework does not intercept), then an input
        event. For long texts, which key by key would take the driver minutes."""
        self.script("""
          const e = document.querySelector(arguments[0]);
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          setter.call(e, arguments[1]);
          e.dispatchEvent(new Event('input', {bubbles: true}));
        """, css, text)

    def click(self, css):
        self.cmd("POST", f"/element/{self.find(css)}/click", {})

    def screenshot_after_two_frames(self):
        """PNG bytes of the window after two animation frames (the last change painted)."""
        import base64
        self.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        return base64.b64decode(self.cmd("GET", "/screenshot"))

    def wait_for_page(self, limit=HANG):
        """The page's address once its view and the bridge are in place, or None."""
        return wait_for("the page", lambda: self.script(
            "return document.querySelector('.hero-state') && "
            "typeof window.__VELTRO_BRIDGE__ === 'object' ? location.href : null"), limit)


def wait_for(what, probe, limit=HANG, quiet=False):
    """Polls `probe` until it returns something truthy; that value, or None after `limit`."""
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
        except WebDriverError as e:
            last = e
            if "no such element" not in str(e):
                raise
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.1)
    if not quiet:
        print(f"      (waited {limit}s for {what}; last seen: {last!r})", flush=True)
    return None


class Processes:
    """Child processes stopped in reverse order of starting."""

    def __init__(self):
        self.procs = []

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_xvfb(procs, size="1400x1000x24"):
    """Starts Xvfb on a free display; its name (":N"). -noreset keeps the server from resetting
    when its last client leaves, which would refuse the next program's connection meanwhile."""
    read_fd, write_fd = os.pipe()
    procs.add(subprocess.Popen([shutil.which("Xvfb"), "-displayfd", str(write_fd), "-screen", "0",
                                size, "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    os.close(write_fd)
    with os.fdopen(read_fd) as r:
        number = r.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return ":" + number


def program_environment(work_dir, display):
    """The environment for the driver and the program: the display, a home of its own for the
    page's storage and WebKit's caches, and nothing that changes how WebKit renders."""
    env = dict(os.environ)
    for name in ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                 "WAYLAND_DISPLAY"):
        env.pop(name, None)
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
        env[var] = os.path.join(work_dir, sub)
        os.makedirs(env[var], mode=0o700, exist_ok=True)
    env["DISPLAY"] = display
    env["NO_AT_BRIDGE"] = "1"
    return env


def write_wrapper(work_dir, program, exit_file, log_file):
    """A script for the driver to start in place of the program (see the top of this file)."""
    wrapper = os.path.join(work_dir, "veltro_desktop_wrapper.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"setsid sh -c '\"$@\" >>{shlex.quote(log_file)} 2>&1; "
                f"echo $? >{shlex.quote(exit_file)}' sh {shlex.quote(program)} \"$@\" &\n"
                "wait $!\n")
    os.chmod(wrapper, 0o755)
    return wrapper


def start_driver(procs, env, log_path):
    """Starts WebKitWebDriver on a free port; a Session not yet started, or None."""
    port = free_tcp_port()
    with open(log_path, "w") as log:
        procs.add(subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}"], env=env,
                                   stdout=log, stderr=subprocess.STDOUT))
    session = Session(f"http://127.0.0.1:{port}")
    return session if wait_for("WebKitWebDriver", session.ready) else None


def start_test_gateway(procs, gateway):
    """Starts the test gateway program; its first line (endpoint and identity keys)."""
    proc = procs.add(subprocess.Popen([gateway], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True))
    return json.loads(proc.stdout.readline())
