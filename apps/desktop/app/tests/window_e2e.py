#!/usr/bin/env python3
"""The desktop program end to end, in its real window: WebKitWebDriver drives veltro_desktop
(started with --automation) on a private Xvfb display, against the test gateway program.

    window_e2e.py --program PATH --gateway PATH [--work-dir DIR]

Before any window: without a display, start-up fails with exit code 101 and its text. Then one
program launch covers, in order: the page loads under its content security policy; the window is
1160 by 820 and shrinks no further than 920 by 640; a call to a framework command outside the
grant fails with the ACL text, the app module reports the program's identity, an unknown command
is not found and the program's own command answers; a fetch to another origin is blocked by the
policy; a wrong pin shows the authentication error; a gateway that never answers shows the
time-out; connecting to the test gateway goes connecting -> connected with the suite and the
session configuration, keepalives count, and disconnect returns to not connected; connected
again, the window closes and the program exits with 0. A screenshot of the connected page is
saved in the work folder.

Plain W3C WebDriver over HTTP, standard library only. Exits 77 (skipped) when WebKitWebDriver or
Xvfb is missing.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from webdriver import (HANG, Processes, WebDriverError, free_tcp_port,  # noqa: E402
                       program_environment, start_driver, start_test_gateway, start_xvfb,
                       tools_present, wait_for, write_wrapper)

SKIP = 77
# The program sends a keepalive as soon as a session is up, then one every this many seconds.
KEEPALIVE_INTERVAL = 15
failures = []


def check(ok, what):
    print(("ok  " if ok else "FAIL") + "  " + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


# What the page shows, read in one go.
READ_VIEW = """
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
const stat = (label) => {
  for (const s of document.querySelectorAll('.stat')) {
    const l = s.querySelector('.label'), v = s.querySelector('.value');
    if (l && v && l.textContent.includes(label)) return v.textContent;
  }
  return null;
};
const kv = {};
for (const row of document.querySelectorAll('.kv')) {
  const k = row.querySelector('.k'), v = row.querySelector('.v');
  if (k && v) kv[k.textContent.trim()] = v.textContent.trim();
}
return {state: text('.hero-state'), meta: text('.hero-meta'), button: text('.hero .btn-large'),
        keepalives: stat('Keepalives'), mtu: stat('MTU'), kv};
"""

# Every state line the page shows from now on, and every pair of keepalive count and connection
# time, recorded as they change.
WATCH_STATES = """
window.__e2eStates = [];
window.__e2eTicks = [];
const stat = (label) => {
  for (const s of document.querySelectorAll('.stat')) {
    const l = s.querySelector('.label'), v = s.querySelector('.value');
    if (l && v && l.textContent.includes(label)) return v.textContent;
  }
  return null;
};
const push = (list, item) => {
  if (list.length === 0 || JSON.stringify(list[list.length - 1]) !== JSON.stringify(item)) {
    list.push(item);
  }
};
const record = () => {
  const e = document.querySelector('.hero-state');
  push(window.__e2eStates, e ? e.textContent : null);
  push(window.__e2eTicks, {keepalives: stat('Keepalives'), uptime: stat('Connection time')});
};
record();
if (window.__e2eObserver) window.__e2eObserver.disconnect();
window.__e2eObserver = new MutationObserver(record);
window.__e2eObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
"""


def keepalive_count(view):
    digits = "".join(c for c in (view.get("keepalives") or "") if c.isdigit())
    return int(digits) if digits else -1


def uptime_seconds(text):
    """The connection time tile's "m:ss" in seconds; None for anything else."""
    match = re.match(r"\s*(\d+):(\d\d) m:s", text or "")
    return int(match.group(1)) * 60 + int(match.group(2)) if match else None


def connect(session, endpoint, pin):
    session.clear_and_type('input[aria-label="Gateway endpoint"]', endpoint)
    # A pin is 2,592 to 5,184 hex digits: set at once, not typed.
    session.set_value('input[aria-label="Gateway identity pin"]', pin)
    session.script(WATCH_STATES)
    session.click(".hero .btn-large")


def run_checks(session, gateway_info, silent_endpoint, work_dir):
    def view_when(what, predicate, limit):
        """The page's view once `predicate` holds for it, or None after `limit` seconds."""
        def probe():
            v = session.script(READ_VIEW)
            return v if predicate(v) else None
        return wait_for(what, probe, limit)

    # The page loads from the program's own scheme under its policy.
    loaded = session.wait_for_page()
    check(bool(loaded) and not loaded.startswith("http"),
          f"page loads from the app scheme ({loaded})")
    check(view_when("not connected", lambda v: v["state"] == "Not connected", HANG) is not None,
          "the page starts not connected")
    rect = session.cmd("GET", "/window/rect")
    check((rect["width"], rect["height"]) == (1160, 820), f"the window is 1160 by 820 ({rect})")
    small = session.cmd("POST", "/window/rect", {"width": 700, "height": 500})
    check((small["width"], small["height"]) == (920, 640),
          f"the window does not shrink below 920 by 640 ({small})")
    session.cmd("POST", "/window/rect", {"width": 1160, "height": 820})
    title = session.cmd("GET", "/title")
    check(title == "Veltro Console", f"the page has its title ({title})")
    # An inline script runs as it is inserted, if at all; the report of its refusal is an event
    # of its own, waited for (for half a minute at most: a policy that lets the script run sends
    # none).
    inline = session.async_script("""
      document.addEventListener('securitypolicyviolation', (e) =>
          done({ran: window.__e2eInline === 1, violation: e.violatedDirective}), {once: true});
      const s = document.createElement('script');
      s.textContent = 'window.__e2eInline = 1;';
      document.body.appendChild(s);
      setTimeout(() => done({ran: window.__e2eInline === 1, violation: null}), 30000);
    """)
    check(not inline["ran"] and inline["violation"] is not None,
          f"an inline script is refused by the policy ({inline})")

    # A framework command outside the grant.
    refused = session.async_script("""
      const size = {value: {Logical: {width: 10, height: 10}}};
      window.__VELTRO_BRIDGE__.invoke('plugin:window|set_size', size)
        .then((v) => done({ok: true, v}), (e) => done({ok: false, e}));
    """)
    check(refused == {"ok": False, "e": "Command plugin:window|set_size not allowed by ACL"},
          f"plugin:window|set_size fails with the ACL text ({refused})")
    identity = session.async_script("""
      const b = window.__VELTRO_BRIDGE__;
      Promise.all(['name', 'version', 'identifier'].map((c) => b.invoke('plugin:app|' + c, {})))
        .then((v) => done(v), (e) => done({error: e}));
    """)
    check(identity == ["Veltro", "0.1.0", "io.veltro.app"],
          f"the app module reports name, version and identifier ({identity})")
    unknown = session.async_script("""
      window.__VELTRO_BRIDGE__.invoke('VPN_STATUS', {}).then((v) => done({ok: true, v}),
                                                            (e) => done({ok: false, e}));
    """)
    check(unknown == {"ok": False, "e": "Command VPN_STATUS not found"},
          f"an unknown command fails with the not-found text ({unknown})")
    own = session.async_script("""
      window.__VELTRO_BRIDGE__.invoke('vpn_status', {})
        .then((v) => done({ok: true, phase: v.phase}), (e) => done({ok: false, e}));
    """)
    check(own == {"ok": True, "phase": "disconnected"}, f"vpn_status answers the page ({own})")

    # Another origin is out of connect-src.
    blocked_port = free_tcp_port()
    # A refused fetch ends with both its failure and the policy's report, in either order; a
    # fetch that goes through ends at once.
    fetched = session.async_script("""
      let violation = null, failed = false;
      document.addEventListener('securitypolicyviolation', (e) => {
        violation = e.blockedURI;
        if (failed) done({ok: false, violation});
      }, {once: true});
      fetch(arguments[0]).then(() => done({ok: true, violation}), () => {
        failed = true;
        if (violation !== null) done({ok: false, violation});
      });
      setTimeout(() => done({ok: !failed, violation}), 30000);
    """, f"http://127.0.0.1:{blocked_port}/")
    check(not fetched["ok"] and bool(fetched["violation"]),
          f"a fetch to another origin is blocked by the policy ({fetched})")

    endpoint = gateway_info["endpoint"]

    # A wrong pin: the gateway's signature checks out, its key is not the pinned one.
    connect(session, endpoint, "ab" * 32)
    wrong = view_when("the authentication error",
                      lambda v: v["state"] == "Connection error", HANG) or {}
    check("gateway identity does not match pinned key" in (wrong.get("meta") or ""),
          f"a wrong pin shows the authentication error ({wrong.get('meta')})")

    # A gateway that never answers: the 5-second receive deadline.
    connect(session, silent_endpoint, "")
    silent = view_when("the time-out", lambda v: v["state"] == "Connection error"
                       and "timed out" in (v["meta"] or ""), HANG) or {}
    check(bool(silent), f"an unreachable gateway shows the time-out ({silent.get('meta')})")

    # The whole road: connecting, connected with suite and configuration, keepalives, disconnect.
    # The default profile is ULTRA: pin the gateway's ULTRA identity key.
    connect(session, endpoint, gateway_info["identity"]["ULTRA"])
    connected = view_when("connected", lambda v: v["state"] == "● Protected", HANG)
    states = session.script("return window.__e2eStates;")
    check("Connecting…" in states and "● Protected" in states
          and states.index("Connecting…") < states.index("● Protected"),
          f"connecting, then connected ({states})")
    if check(connected is not None, "the tunnel connects"):
        kv = connected["kv"]
        check(kv.get("Key exchange", "").startswith("ML-KEM-1024 + X25519"),
              f"the suite is shown ({kv.get('Key exchange')})")
        check("ML-DSA-87" in kv.get("Authentication", ""),
              f"the signature ({kv.get('Authentication')})")
        check(kv.get("Cipher") == "AES-256-GCM", f"the cipher ({kv.get('Cipher')})")
        check(kv.get("Assigned IP", "—") not in ("", "—"),
              f"the assigned address ({kv.get('Assigned IP')})")
        check(kv.get("VPN DNS", "—") not in ("", "—"), f"the DNS servers ({kv.get('VPN DNS')})")
        check(any(c.isdigit() for c in connected["mtu"] or ""), f"the MTU ({connected['mtu']})")
        # The first keepalive goes out as soon as the session is up, long before the 15-second
        # interval; its record may reach the page well after the connected one (a slow machine,
        # a sanitizer build). "At once" is read on the program's clock, not the test's: the
        # record that first counts a keepalive carries the session's time when it went out.
        sent = view_when("the first keepalive", lambda v: keepalive_count(v) >= 1, HANG)
        first = keepalive_count(sent) if sent is not None else keepalive_count(connected)
        ticks = session.script("return window.__e2eTicks;")
        counted = next((t for t in ticks if keepalive_count(t) >= 1), {})
        sent_at = uptime_seconds(counted.get("uptime"))
        check(first >= 1 and sent_at is not None and sent_at < KEEPALIVE_INTERVAL,
              f"the first keepalive at once ({first}, sent at {counted.get('uptime')})")
        path = os.path.join(work_dir, "connected.png")
        with open(path, "wb") as f:
            f.write(session.screenshot_after_two_frames())
        print(f"      screenshot: {path}", flush=True)
        # Keepalives every 15 seconds.
        later = view_when("the second keepalive", lambda v: keepalive_count(v) > first, HANG)
        check(later is not None,
              f"keepalives count ({first} -> {later and keepalive_count(later)})")
        session.click(".hero .btn-large")
        done = view_when("not connected", lambda v: v["state"] == "Not connected", HANG)
        check(done is not None, "disconnect returns to not connected")

    # Connected again, unpinned, for the close: a running session does not hold the program.
    connect(session, endpoint, "")
    again = view_when("connected", lambda v: v["state"] == "● Protected", HANG)
    check(again is not None, "an unpinned connect succeeds (the window closes while connected)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--work-dir", default=None)
    ap.add_argument("--lsan-suppressions", default=None,
                    help="LeakSanitizer suppressions for WebKit's own memory (sanitizer builds)")
    opts = ap.parse_args()
    if not tools_present():
        print("skipped: WebKitWebDriver or Xvfb is not installed", flush=True)
        return SKIP

    program = os.path.abspath(opts.program)  # the driver needs an absolute path
    work_dir = os.path.abspath(opts.work_dir or tempfile.mkdtemp(prefix="veltro-window-e2e."))
    os.makedirs(work_dir, exist_ok=True)
    exit_file = os.path.join(work_dir, "exit-code")
    program_log = os.path.join(work_dir, "program.log")
    for stale in (exit_file, program_log):
        if os.path.exists(stale):
            os.unlink(stale)
    wrapper = write_wrapper(work_dir, program, exit_file, program_log)

    # Without a display the window cannot open: start-up fails with 101 and says why.
    no_display = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        no_display.pop(name, None)
    no_display["LSAN_OPTIONS"] = _lsan_options(opts.lsan_suppressions)
    failed = subprocess.run([program], env=no_display, capture_output=True, text=True, timeout=60)
    check(failed.returncode == 101
          and "error while running Veltro desktop application" in failed.stderr,
          f"without a display start-up fails with 101 "
          f"({failed.returncode}: {failed.stderr.strip()})")

    procs = Processes()
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # bound, never answers
    silent.bind(("127.0.0.1", 0))
    try:
        env = program_environment(work_dir, start_xvfb(procs))
        env["LSAN_OPTIONS"] = _lsan_options(opts.lsan_suppressions)
        env.pop("VELTRO_LOG", None)
        env["NO_COLOR"] = "1"
        gateway_info = start_test_gateway(procs, opts.gateway)
        print(f"      test gateway at {gateway_info['endpoint']}", flush=True)
        session = start_driver(procs, env, os.path.join(work_dir, "webdriver.log"))
        if not check(session is not None, "WebKitWebDriver starts"):
            return 1
        session.start(wrapper, ["--automation"])
        try:
            run_checks(session, gateway_info, "127.0.0.1:%d" % silent.getsockname()[1], work_dir)
        finally:
            # Closing the only window ends the program as a user's close would.
            try:
                session.cmd("DELETE", "/window")
            except (WebDriverError, OSError) as e:
                print(f"      closing the window: {e}", flush=True)
        code = wait_for("the program's exit", lambda: _read(exit_file), HANG)
        check(code == "0", f"closing the window exits with 0 (exit code {code!r})")
        try:
            session.cmd("DELETE", "")
        except (WebDriverError, OSError):
            pass
    finally:
        procs.stop_all()
        silent.close()

    if failures:
        print(f"{len(failures)} check(s) failed; program log: {program_log}", file=sys.stderr)
        try:
            with open(program_log) as f:
                sys.stderr.write(f.read()[-4000:])
        except OSError:
            pass
        return 1
    return 0


def _lsan_options(suppressions):
    """In a sanitizer build, what the system's web view keeps until exit is not our leak."""
    ours = ["fast_unwind_on_malloc=0", "suppressions=" + suppressions] if suppressions else []
    return ":".join(filter(None, [os.environ.get("LSAN_OPTIONS")] + ours))


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except OSError:
        return None


if __name__ == "__main__":
    sys.exit(main())
