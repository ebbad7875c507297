# SPDX-License-Identifier: MIT
"""The staged board's UNIX sockets wherever the build is: a socket path
past the 107 bytes a UNIX socket's path may have is refused with the path
named, before lighttpd or the pilot is started with it; one that fits
binds.

usage: stage_test.py BUILD_DIR"""

import os
import socket
import sys
import tempfile

import harness
from standin import board


def main():
    build = os.path.abspath(sys.argv[1])
    report = harness.Report()
    with tempfile.TemporaryDirectory(prefix="rover-stage-") as tmp:
        # Paths of an exact length: tmp, then a folder name padding it out.
        for length, fits in ((107, True), (108, False), (200, False)):
            path = os.path.join(tmp, "x" * (length - len(tmp) - 1))
            problems = []
            try:
                board.unix_path(path)
                if not fits:
                    problems.append("accepted")
                else:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.bind(path)
            except SystemExit as e:
                if fits:
                    problems.append(f"refused: {e}")
                elif path not in str(e) or "107" not in str(e):
                    problems.append(f"the error does not name the path and the limit: {e}")
            except OSError as e:
                problems.append(f"bind: {e}")
            report.check(f"a socket path of {length} bytes: {'bound' if fits else 'refused, the path named'}",
                         problems)
        # A board staged so deep that run/pilot.sock does not fit.
        deep = os.path.join(tmp, "d" * (110 - len(tmp)))
        problems = []
        try:
            board.stage(build, deep)
            problems.append("staged")
        except SystemExit as e:
            if os.path.join(deep, "run", "pilot.sock") not in str(e):
                problems.append(f"the error does not name the pilot's socket: {e}")
        report.check("a board staged too deep: refused, naming the pilot's socket", problems)
    report.finish()


if __name__ == "__main__":
    main()
