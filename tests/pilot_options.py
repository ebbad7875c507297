# SPDX-License-Identifier: MIT
"""rover_pilot's command line, one row each: --help and --version on standard
output with status 0, both forms of every option (--opt=value and --opt
value) taken, and each bad value named in one line on standard error with
status 2, before anything is started; the manual page listing the same
options as --help; and --version printing the whole Debian version in each
form one takes (the pilot built again for each).

usage: pilot_options.py BIN_DIR [--emulator "..."]"""

import argparse
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

import versions
from harness import Report

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAMS = ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard",
            "rover_halt", "rover_sunwise", "rover_widdershins"]
OPTIONS = ["--socket", "--programs", "--silence", "--seat", "--run-limit", "--guard"]
TRY = "Try 'rover_pilot --help'.\n"


def bad(option, why, text):
    head = f"rover_pilot: {option}: {why}" if option else f"rover_pilot: {why}"
    return (head + (f': "{text}"' if text is not None else "") + "\n" + TRY).encode()


# args, status, stdout (bytes, or a check of them), stderr (bytes)
ROWS = [
    (["--version"], 0, f"rover_pilot {versions.changelog_version()}\n".encode(), b""),
    (["--help"], 0, "help", b""),
    (["--help", "--silence=5x"], 0, "help", b""),
    (["--silence", "5x"], 2, b"", bad("--silence", "not a number of milliseconds", "5x")),
    (["--silence=5x"], 2, b"", bad("--silence", "not a number of milliseconds", "5x")),
    (["--seat="], 2, b"", bad("--seat", "not a number of milliseconds", "")),
    (["--run-limit=1.5"], 2, b"", bad("--run-limit", "not a number of milliseconds", "1.5")),
    (["--silence=99999999999999999999"], 2, b"", bad("--silence", "not a number of milliseconds", "99999999999999999999")),
    (["--silence=0"], 2, b"", bad("--silence", "not between 1 and 600000 milliseconds", "0")),
    (["--seat", "-5"], 2, b"", bad("--seat", "not between 1 and 600000 milliseconds", "-5")),
    (["--run-limit=600001"], 2, b"", bad("--run-limit", "not between 1 and 600000 milliseconds", "600001")),
    (["--silence"], 2, b"", bad("--silence", "needs a value", None)),
    (["--socket"], 2, b"", bad("--socket", "needs a value", None)),
    (["--bogus"], 2, b"", bad(None, "unknown option", "--bogus")),
    (["-h"], 2, b"", bad(None, "unknown option", "-h")),
    (["--help=yes"], 2, b"", bad("--help", "takes no value", "--help=yes")),
    (["--version=1"], 2, b"", bad("--version", "takes no value", "--version=1")),
    (["extra"], 2, b"", bad(None, "takes no arguments", "extra")),
    # The first bad one is named, and nothing after it is read.
    (["--seat=2000", "--silence=5x", "--run-limit=0"], 2, b"", bad("--silence", "not a number of milliseconds", "5x")),
]


def run(bin_dir, emulator, args):
    return subprocess.run(emulator + [os.path.join(bin_dir, "rover_pilot")] + args,
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=30)


def help_problems(out):
    text = out.decode()
    problems = []
    if not text.startswith("usage: rover_pilot [OPTION]...\n"):
        problems.append(f"help does not start with its usage line: {text[:60]!r}")
    for o in OPTIONS + ["--help", "--version"]:
        if not re.search(rf"^  {o}[= ]", text, re.M):
            problems.append(f"help does not list {o}")
    for default in ["/run/leaf-rover/pilot.sock", "(default 500)", "(default 2000)", "(default 1000)"]:
        if default not in text:
            problems.append(f"help does not give the default {default}")
    if max(len(line) for line in text.splitlines()) > 79:
        problems.append("help has lines wider than 79 columns")
    return problems


def table(report, bin_dir, emulator):
    for args, status, out, err in ROWS:
        r = run(bin_dir, emulator, args)
        problems = []
        if r.returncode != status:
            problems.append(f"status {r.returncode}, not {status}")
        if out == "help":
            problems += help_problems(r.stdout)
        elif r.stdout != out:
            problems.append(f"stdout {r.stdout!r}, not {out!r}")
        if r.stderr != err:
            problems.append(f"stderr {r.stderr!r}, not {err!r}")
        report.check(" ".join(shlex.quote(a) for a in args), problems)


def both_forms(report, bin_dir, emulator):
    """--socket and --programs in either form are the ones the pilot uses:
    it listens on that path and runs that folder's programs, and ends 0 on
    SIGTERM once their halt has run."""
    for form in ("=", " "):
        with tempfile.TemporaryDirectory() as d:
            programs = os.path.join(d, "programs")
            os.mkdir(programs)
            for name in PROGRAMS:
                path = os.path.join(programs, name)
                with open(path, "w") as f:
                    f.write(f"#!/bin/sh\necho {name} >> {d}/log\n")
                os.chmod(path, 0o755)
            sock = os.path.join(d, "p.sock")
            pairs = [("--socket", sock), ("--programs", programs), ("--silence", "300"),
                     ("--seat", "400"), ("--run-limit", "500")]
            args = [w for o, v in pairs for w in ([o + "=" + v] if form == "=" else [o, v])]
            p = subprocess.Popen(emulator + [os.path.join(bin_dir, "rover_pilot")] + args,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env={"PATH": "/usr/bin:/bin"})
            problems = []
            try:
                line = b""
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                for _ in range(1000):  # the pilot makes the socket once it has read its options
                    try:
                        c.connect(sock)
                        break
                    except (FileNotFoundError, ConnectionRefusedError):
                        if p.poll() is not None:
                            break
                        time.sleep(0.01)
                c.settimeout(10)
                # The start's halt, run from the folder named, is told on connecting.
                while b"car rover_halt" not in line:
                    data = c.recv(4096)
                    if not data:
                        break
                    line += data
                if b"car rover_halt start" not in line:
                    problems.append(f"no start halt told: {line!r}")
                c.close()
            except OSError as e:
                problems.append(f"cannot talk to the pilot on {sock}: {e}")
            p.send_signal(signal.SIGTERM)
            try:
                _, err = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
            if p.returncode != 0:
                problems.append(f"status {p.returncode}: {err!r}")
            log = open(os.path.join(d, "log")).read().split() if os.path.exists(os.path.join(d, "log")) else []
            if not log or set(log) != {"rover_halt"}:
                problems.append(f"the folder's programs ran: {log}, not rover_halt alone")
            report.check(f"options given as --opt{'=value' if form == '=' else ' value'} are used", problems)


def version_forms(report, bin_dir, emulator):
    """Each form a Debian version takes, in a changelog's top entry, is
    --version's whole: the pilot built again with only that changed."""
    for form, folder, failure in versions.builds(bin_dir, ["rover_pilot"]):
        if failure:
            report.check(f"--version with {form} on top of the changelog", [failure])
            continue
        r = run(folder, emulator, ["--version"])
        want = (0, f"rover_pilot {form}\n".encode(), b"")
        report.check(f"--version with {form} on top of the changelog: {want[1]!r}",
                     [] if (r.returncode, r.stdout, r.stderr) == want else [f"status {r.returncode}, {r.stdout!r}, {r.stderr!r}"])


def manual(report, bin_dir, emulator):
    """The manual page lists the options --help lists, no more, no fewer."""
    helped = set(re.findall(r"^  (--[a-z-]+)", run(bin_dir, emulator, ["--help"]).stdout.decode(), re.M))
    with open(os.path.join(TOP, "man", "rover_pilot.8")) as f:
        page = f.read()
    options = page[page.index(".SH OPTIONS"):page.index(".SH", page.index(".SH OPTIONS") + 1)]
    listed = {o.replace("\\-", "-") for o in re.findall(r"^\.BI? ((?:\\-){2}[a-z][a-z\\-]*)", options, re.M)}
    report.check("rover_pilot(8) lists the options --help lists",
                 [] if helped == listed and helped else [f"--help: {sorted(helped)}, the page: {sorted(listed)}"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    report = Report()
    table(report, os.path.abspath(args.bin), emulator)
    both_forms(report, os.path.abspath(args.bin), emulator)
    manual(report, os.path.abspath(args.bin), emulator)
    version_forms(report, os.path.abspath(args.bin), emulator)
    report.finish()


if __name__ == "__main__":
    main()
