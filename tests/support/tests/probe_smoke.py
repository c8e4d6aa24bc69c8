#!/usr/bin/env python3
"""gateway_probe against the test gateway program, as a user would run them: every profile and
mode with the gateway's key pinned, then gateways that misbehave. Usage:
    probe_smoke.py TEST_GATEWAY GATEWAY_PROBE
"""
import json
import os
import subprocess
import sys
import tempfile
import time

GATEWAY, PROBE = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def start_gateway(*extra):
    port_file = tempfile.NamedTemporaryFile(delete=False)
    port_file.close()
    os.unlink(port_file.name)
    proc = subprocess.Popen([GATEWAY, "--port-file", port_file.name, *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    info = json.loads(proc.stdout.readline())
    give_up = time.monotonic() + 60  # only a hang reaches it
    while time.monotonic() < give_up and proc.poll() is None:
        if os.path.exists(port_file.name) and os.path.getsize(port_file.name) > 0:
            break
        time.sleep(0.01)
    with open(port_file.name) as f:
        check(info["endpoint"] == "127.0.0.1:" + f.read(), "port file matches the endpoint")
    os.unlink(port_file.name)
    return proc, info


def probe(endpoint, *args):
    return subprocess.run([PROBE, endpoint, *args], capture_output=True, text=True, timeout=180)


# A gateway that only misbehaves is waited on until the deadline, and the probe then fails with
# the first failure it saw. A short deadline keeps this quick, but a loaded machine can be slower
# than any short one: a reply that came too late leaves only the plain time-out. So such probes run
# with a short deadline first, and those that ended in the plain time-out run again with one four
# times as long, up to one that only a hang reaches.
TIMED_OUT = "io error: timed out waiting for gateway reply\n"
GENEROUS_MS = 60_000


def decided_at_the_deadline(count, run):
    """run(indices, deadline_ms) runs those cases at once and gives {index: (code, stderr)}."""
    results = {}
    pending = list(range(count))
    deadline_ms = 250
    while pending:
        results.update(run(pending, deadline_ms))
        if deadline_ms >= GENEROUS_MS:
            break
        pending = [i for i in pending if results[i][1] == TIMED_OUT]
        deadline_ms *= 4
    return results


proc, info = start_gateway()
try:
    for profile, sig in (("BASE", "ML-DSA-44"), ("STRONG", "ML-DSA-65"), ("ULTRA", "ML-DSA-87")):
        for mode, label in (("classical", "Classical"), ("hybrid", "Hybrid"), ("pq", "PQ-only")):
            name = f"{profile} {mode}"
            r = probe(info["endpoint"], "--profile", profile, "--mode", mode,
                      "--pin", info["identity"][profile], "--keepalives", "2", "--interval-ms", "10")
            check(r.returncode == 0, f"{name}: exit 0 (stderr: {r.stderr.strip()})")
            if r.returncode != 0:
                continue
            lines = r.stdout.splitlines()
            check(len(lines) == 1, f"{name}: one line of output")
            out = json.loads(lines[0])
            check(out["sig"] == sig and out["mode"] == label and out["aead"] == "AES-256-GCM",
                  f"{name}: suite {out}")
            check(out["post_quantum"] == (mode != "classical"), f"{name}: post_quantum")
            check(out["gateway_identity"] == info["identity"][profile], f"{name}: identity")
            check(out["session_config"]["assigned_ip"] == "10.77.0.2", f"{name}: configuration")
    wrong_pin = info["identity"]["BASE"]

    def probe_wrong_pin(indices, deadline_ms):
        r = probe(info["endpoint"], "--profile", "ULTRA", "--mode", "hybrid", "--pin", wrong_pin,
                  "--recv-timeout-ms", str(deadline_ms))
        return {0: (r.returncode, r.stderr)}

    code, err = decided_at_the_deadline(1, probe_wrong_pin)[0]
    check(code == 1 and err == "authentication failed: gateway identity does not match pinned key\n",
          f"wrong pin: {code} {err!r}")
    r = probe(info["endpoint"], "--profile", "ULTRA")
    check(r.returncode == 2, "missing --mode is a usage error")
    # The wait takes 1 ms to one hour: both ends are taken (1 ms may well time out, as a
    # protocol error; an hour connects at once).
    for value, codes in (("1", (0, 1)), ("3600000", (0,))):
        r = probe(info["endpoint"], "--profile", "BASE", "--mode", "classical",
                  "--recv-timeout-ms", value)
        check(r.returncode in codes, f"--recv-timeout-ms {value}: {r.returncode} {r.stderr!r}")
finally:
    proc.terminate()
    proc.wait(timeout=30)

# Millisecond values out of range are refused with a clear text before anything is sent.
for option, value in (("--recv-timeout-ms", "0"), ("--recv-timeout-ms", "3600001"),
                      ("--recv-timeout-ms", "10000000000000"),
                      ("--recv-timeout-ms", "18446744073709551615"),
                      ("--recv-timeout-ms", "18446744073709551616"), ("--recv-timeout-ms", "-1"),
                      ("--recv-timeout-ms", "1.5"), ("--recv-timeout-ms", ""),
                      ("--interval-ms", "3600001"), ("--interval-ms", "10000000000000")):
    least = 1 if option == "--recv-timeout-ms" else 0
    r = probe("127.0.0.1:9", "--profile", "BASE", "--mode", "classical", option, value)
    check(r.returncode == 2 and r.stderr.startswith(
        f"gateway_probe: {option} takes a whole number of milliseconds from {least} to 3600000 "
        "(one hour)\n"), f"{option} {value!r}: {r.returncode} {r.stderr!r}")
r = probe("127.0.0.1:9", "--profile", "BASE", "--mode", "classical", "--recv-timeout-ms")
check(r.returncode == 2 and "--recv-timeout-ms takes" in r.stderr, f"no value: {r.stderr!r}")

# Each gateway is probed at the same time as the others: they all wait out the same deadline. The
# one that connects gets a deadline only a hang reaches: its genuine reply ends the wait.
cases = ((["--bad-signature"], 1, "authentication failed: gateway signature verification failed\n"),
         (["--version", "2"], 1, "unsupported protocol version: got 2, expected 1\n"),
         (["--config-reply", "keepalive-kind"], 1,
          "handshake failed: expected session config (Control) packet after handshake\n"),
         (["--stray", "foreign-hello"], 0, ""))


def probe_misbehaving(indices, deadline_ms):
    gateways = {i: start_gateway(*cases[i][0]) for i in indices}
    try:
        probes = {i: subprocess.Popen(
            [PROBE, info["endpoint"], "--profile", "STRONG", "--mode", "pq",
             "--pin", info["identity"]["STRONG"], "--recv-timeout-ms",
             str(deadline_ms if cases[i][1] != 0 else GENEROUS_MS)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for i, (_, info) in gateways.items()}
        results = {}
        for i, p in probes.items():
            _, err = p.communicate(timeout=GENEROUS_MS / 1000 * 2)
            results[i] = (p.returncode, err)
        return results
    finally:
        for proc, _ in gateways.values():
            proc.terminate()
            proc.wait(timeout=30)


for i, (code, err) in sorted(decided_at_the_deadline(len(cases), probe_misbehaving).items()):
    flags, want_code, message = cases[i]
    check(code == want_code and err == message, f"{flags}: {code} {err!r}")

sys.exit(1 if failures else 0)
