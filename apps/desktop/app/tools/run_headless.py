#!/usr/bin/env python3
"""Runs veltro_desktop on a virtual display (Xvfb) for a machine without one, as `make run` does
when DISPLAY is unset: waits for the page, saves a screenshot of it and says where, then keeps
the program running until Ctrl-C (or stops at once when standard input is not a terminal).

    run_headless.py --program PATH --screenshot PNG [--work-dir DIR]

Nobody can see the virtual display, so the window is driven through WebKitWebDriver, which needs
the program started with --automation.
"""
import argparse
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import (Processes, WebDriverError, program_environment, start_driver,  # noqa: E402
                       start_xvfb, tools_present, write_wrapper)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--screenshot", required=True)
    ap.add_argument("--work-dir", default=None)
    opts = ap.parse_args()
    if not tools_present():
        print("run: no display, and Xvfb or WebKitWebDriver is missing: run scripts/setup.sh",
              file=sys.stderr)
        return 1
    work_dir = os.path.abspath(opts.work_dir or tempfile.mkdtemp(prefix="veltro-run."))
    os.makedirs(work_dir, exist_ok=True)
    log = os.path.join(work_dir, "program.log")
    wrapper = write_wrapper(work_dir, os.path.abspath(opts.program),
                            os.path.join(work_dir, "exit-code"), log)
    procs = Processes()
    try:
        display = start_xvfb(procs)
        print(f"No display: the window opens on the virtual display {display} (Xvfb).", flush=True)
        session = start_driver(procs, program_environment(work_dir, display),
                               os.path.join(work_dir, "webdriver.log"))
        if session is None:
            print("run: WebKitWebDriver did not start", file=sys.stderr)
            return 1
        session.start(wrapper, ["--automation"])
        if not session.wait_for_page():
            print(f"run: the page did not load; see {log}", file=sys.stderr)
            return 1
        png = os.path.abspath(opts.screenshot)
        with open(png, "wb") as f:
            f.write(session.screenshot_after_two_frames())
        print(f"Screenshot of the loaded page: {png}", flush=True)
        print(f"Program log: {log}", flush=True)
        if sys.stdin.isatty():
            print("The program keeps running; Ctrl-C stops it.", flush=True)
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                pass
        try:
            session.cmd("DELETE", "")
        except (WebDriverError, OSError):
            pass
        return 0
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
