# SPDX-License-Identifier: MIT
"""What the drive key's check costs, against the same-origin check alone
that stood in front of /drive before it (bench/same-origin.lua): two
lighttpds with the board's settings, one with each check, in front of one
pilot, measured in one run in interleaved rounds, each ratio taken within
its round.

- an upgrade let through (the same-origin check: the board's own Origin;
  the key's: that and a valid cookie), opened, its first line read and
  closed: the client's time per upgrade, and lighttpd's own CPU time;
- a refused request (GET /drive from a foreign Origin, no cookie: 403 from
  both), as many as lighttpd answers: wrk's requests per second."""

import json
import math
import os
import re
import shutil
import statistics
import subprocess
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_seconds(pid):
    """The CPU time of a process of one thread (lighttpd), in seconds: the
    scheduler's own count, in nanoseconds, where the kernel keeps it; else
    user and system time, in clock ticks, which a short run may not fill."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def refused_rate(port, seconds):
    r = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s", "-H", "Origin: http://evil.example",
                        f"http://127.0.0.1:{port}/drive"], capture_output=True, text=True)
    m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    total = re.search(r"(\d+) requests in", r.stdout)
    refused = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    # Every answer must be the refusal: a request let through measures nothing.
    if not m or not refused or refused.group(1) != total.group(1):
        raise RuntimeError(f"wrk: {r.stdout}{r.stderr}")
    return float(m.group(1))


def upgrades(port, count, cookie, server):
    before = cpu_seconds(server.pid)
    r = subprocess.run(["node", os.path.join(HERE, "key.mjs"), f"127.0.0.1:{port}", str(count)] + ([cookie] if cookie else []),
                       stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(r.stdout)["ms"], (cpu_seconds(server.pid) - before) / count * 1e6


def measure(bin_dir, out, board, web, rounds=8, count=400, seconds=2):
    """{"upgrade": {...}, "refused": {...}}: for each, the medians of both
    checks and of the ratio key / same-origin over the rounds."""
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=HERE, check=True)
    where = board.stage(bin_dir, os.path.join(out, "key-board"))
    # The same settings with the same-origin check in the key's place.
    alone = os.path.join(where["root"], "same-origin-alone")
    os.makedirs(alone)
    with open(where["snippet"]) as f:
        settings = f.read()
    assert '"/drive-key.lua"' in settings, "the settings no longer name the drive key's check"
    with open(os.path.join(alone, "lighttpd.conf"), "w") as f:
        f.write(settings.replace('"/drive-key.lua"', '"/same-origin.lua"'))
    # and beside them the scripts they name (the names' check, the guard of
    # /cgi-bin/), the settings' folder being where they are looked for.
    share = os.path.dirname(where["snippet"])
    for script in os.listdir(share):
        if script.endswith(".lua"):
            shutil.copy(os.path.join(share, script), alone)
    shutil.copy(os.path.join(HERE, "same-origin.lua"), alone)
    pilot = board.start_pilot(where)
    servers = {}
    try:
        for label, snippet in (("key", where["snippet"]), ("alone", os.path.join(alone, "lighttpd.conf"))):
            run = os.path.join(where["root"], f"web-{label}")
            os.makedirs(run)
            listener = web.listen()
            port = web.port(listener)
            servers[label] = (web.start(web.config(run, port, where["www"], where["cgi"], snippet, run=where["run"]), listener), port)
        key_port = servers["key"][1]
        given = urllib.request.Request(f"http://127.0.0.1:{key_port}/drive", method="POST",
                                       data=urllib.parse.urlencode({"key": board.key(where)}).encode())
        with urllib.request.urlopen(given) as r:
            cookie = r.headers["Set-Cookie"].split(";")[0]
        seen = {label: {"ms": [], "cpu_us": [], "rate": []} for label in servers}
        ratios = {"ms": [], "cpu_us": [], "rate": []}
        for i in range(rounds):
            this = {}
            for label in (("key", "alone") if i % 2 == 0 else ("alone", "key")):
                server, port = servers[label]
                ms, cpu = upgrades(port, count, cookie if label == "key" else None, server)
                this[label] = {"ms": statistics.median(ms), "cpu_us": cpu, "rate": refused_rate(port, seconds)}
            for what in ratios:
                # Where the CPU time comes in clock ticks, a short run may
                # see none, and then there is no ratio to take.
                ratios[what].append(this["key"][what] / this["alone"][what] if this["alone"][what] else math.nan)
                for label in servers:
                    seen[label][what].append(this[label][what])
    finally:
        for server, _ in servers.values():
            web.stop(server)
        pilot.terminate()
        pilot.wait()
    med = statistics.median
    return {
        "rounds": rounds, "count": count, "seconds": seconds,
        "upgrade_ms": (med(seen["alone"]["ms"]), med(seen["key"]["ms"]), med(ratios["ms"])),
        "upgrade_cpu_us": (med(seen["alone"]["cpu_us"]), med(seen["key"]["cpu_us"]), med(ratios["cpu_us"])),
        "refused_rate": (med(seen["alone"]["rate"]), med(seen["key"]["rate"]), med(ratios["rate"])),
    }


def report(f):
    a, k, r = f["refused_rate"]
    lines = [
        f"The drive key's check (`dist/drive-key.lua`) against the same-origin check alone (`bench/same-origin.lua`): "
        f"two lighttpds with the board's settings in front of one pilot, {f['rounds']} interleaved rounds; "
        f"each ratio is taken within its round, the medians shown:", "",
        "| | same-origin alone | drive key | × same-origin |", "|---|---:|---:|---:|",
        f"| upgrade let through, opened, first line read, closed (bench/key.mjs, {f['count']} in a row): client's ms each "
        f"| {f['upgrade_ms'][0]:.3f} | {f['upgrade_ms'][1]:.3f} | {f['upgrade_ms'][2]:.3f} |",
        f"| the same: lighttpd's CPU µs each | {f['upgrade_cpu_us'][0]:.0f} | {f['upgrade_cpu_us'][1]:.0f} "
        f"| {f['upgrade_cpu_us'][2]:.3f} |",
        f"| refused (GET /drive, foreign Origin, no cookie: 403), wrk 2 threads 8 connections {f['seconds']} s: requests/s "
        f"| {a:,.0f} | {k:,.0f} | {r:.3f} |",
        "", f"Per refused request the key's check costs {1e6 / k - 1e6 / a:.1f} µs more of lighttpd's time "
        f"(1/rate: {1e6 / a:.1f} against {1e6 / k:.1f} µs).",
    ]
    return lines
