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
    for _ in range(100):
        if os.path.exists(port_file.name) and os.path.getsize(port_file.name) > 0:
            break
        time.sleep(0.05)
    with open(port_file.name) as f:
        check(info["endpoint"] == "127.0.0.1:" + f.read(), "port file matches the endpoint")
    os.unlink(port_file.name)
    return proc, info


def probe(endpoint, *args):
    return subprocess.run([PROBE, endpoint, *args], capture_output=True, text=True, timeout=60)


# A gateway that only misbehaves is waited on until the deadline: a short one keeps this quick.
SHORT = ["--recv-timeout-ms", "3000"]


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
    r = probe(info["endpoint"], "--profile", "ULTRA", "--mode", "hybrid", "--pin", wrong_pin,
              *SHORT)
    check(r.returncode == 1 and r.stderr ==
          "authentication failed: gateway identity does not match pinned key\n",
          f"wrong pin: {r.returncode} {r.stderr!r}")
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

# Each gateway is probed at the same time as the others: they all wait out the same deadline.
cases = ((["--bad-signature"], 1, "authentication failed: gateway signature verification failed\n"),
         (["--version", "2"], 1, "unsupported protocol version: got 2, expected 1\n"),
         (["--config-reply", "keepalive-kind"], 1,
          "handshake failed: expected session config (Control) packet after handshake\n"),
         (["--stray", "foreign-hello"], 0, ""))
gateways = [start_gateway(*flags) for flags, _, _ in cases]
try:
    probes = [subprocess.Popen([PROBE, info["endpoint"], "--profile", "STRONG", "--mode", "pq",
                                "--pin", info["identity"]["STRONG"], *SHORT],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
              for _, info in gateways]
    for (flags, code, message), p in zip(cases, probes):
        _, err = p.communicate(timeout=60)
        check(p.returncode == code and err == message, f"{flags}: {p.returncode} {err!r}")
finally:
    for proc, _ in gateways:
        proc.terminate()
        proc.wait(timeout=30)

sys.exit(1 if failures else 0)
