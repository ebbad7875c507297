# SPDX-License-Identifier: MIT
"""What every suite shares: the command line, the report, and a reader of the
system calls a program makes on the driver, from strace.

The stand-ins (driver, recognizer, web server) are the rig's: this module
is the tests' one way to them (import standin after harness)."""

import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rig"))
from standin.sandbox import DRIVER  # noqa: E402

# Longer than any value, so a write that does not truncate leaves a tail.
SENTINEL = b"sentinel-never-written-by-the-car\n"
FLAGS = "O_WRONLY|O_TRUNC"


_CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+|\?)(?: (\w+))?")
_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


def _string(text):
    m = _STRING.search(text)
    return bytes.fromhex(m.group(1).replace("\\x", "")) if m else None


def _parse(lines):
    """Events on the driver and on standard output, in order; the files
    opened for writing elsewhere; and every other open, (path, flags)."""
    events, fds, foreign, files = [], {}, [], []
    for line in lines:
        m = _CALL.match(line)
        if not m:
            continue
        call, args, result, errno = m.groups()
        if call in ("open", "openat", "creat"):
            path = _string(args).decode(errors="replace")
            flags = args.rsplit(", ", 1)[-1] if call != "creat" else "O_CREAT|O_WRONLY|O_TRUNC"
            if call == "open" and args.count(", ") == 2 or call == "openat" and args.count(", ") == 3:
                flags = args.rsplit(", ", 2)[-2]  # a mode follows the flags
            if path.startswith("/sys/class/"):
                name = path[len(DRIVER) + 1:] if path.startswith(DRIVER + "/") else path
                ok = result != "?" and int(result) >= 0
                events.append(("open", name, flags, "ok" if ok else errno))
                if ok:
                    fds[int(result)] = name
            else:
                files.append((path, flags))
                if re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", flags) and path != "/dev/tty":
                    foreign.append(path)
        elif call == "write":
            fd = int(args.split(",", 1)[0])
            data = _string(args)
            if fd in fds:
                events.append(("write", fds[fd], data))
            elif fd == 1:
                events.append(("stdout", data))
        elif call == "close":
            fd = int(args)
            if fd in fds and result == "0":
                events.append(("close", fds.pop(fd)))
    return events, foreign, files


def traced(command, emulator=(), stdout=subprocess.PIPE, user=None, cwd=None):
    """Runs command (its program under the emulator, if any) under strace.
    Returns (exit status, standard output, driver events, foreign writes,
    standard error, every other open as (path, flags))."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace")
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
        run = subprocess.run(
            ["strace", "-ff", "-qq", "-xx", "-s", "4096", "-o", log,
             "-e", "trace=open,openat,creat,write,close", "--"] + prefix + list(emulator) + list(command),
            stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=cwd)
        lines = []
        # The guest's calls all come from one thread; reading each thread's
        # log on its own keeps them from interleaving with a helper thread.
        for name in sorted(os.listdir(tmp)):
            with open(os.path.join(tmp, name), errors="replace") as f:
                lines.extend(f.read().splitlines())
        events, foreign, files = _parse(lines)
        out = run.stdout if stdout == subprocess.PIPE else b""
        return run.returncode, out, events, foreign, run.stderr, files


def emulator_from(argv_value):
    return shlex.split(argv_value) if argv_value else []


def run_group(groups, options=None):
    """The command line every suite takes: BIN_DIR GROUP [--emulator "..."],
    plus --NAME N for each of options (a name and its default). Runs that
    group of cases, handing it the options as keywords, and exits with the
    report's status."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("group", choices=list(groups))
    parser.add_argument("--emulator", default="")
    for name, default in (options or {}).items():
        parser.add_argument(f"--{name}", type=int, default=default)
    args = parser.parse_args()
    report = Report()
    groups[args.group](report, os.path.abspath(args.bin_dir), emulator_from(args.emulator),
                       **{name: getattr(args, name) for name in options or {}})
    report.finish()


class Report:
    """Counts cases and prints the closing line ctest and CI read."""

    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"     {p}")
        else:
            self.passed += 1
            print(f"ok   {name}")

    def skip(self, name, why):
        self.skipped += 1
        print(f"skip {name}: {why}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped")
        sys.exit(1 if self.failed else 0)
