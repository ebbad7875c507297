# SPDX-License-Identifier: MIT
"""The board's drive path on a PC, for the pilot suite: a build staged as the
package lays it out, the pilot under strace against a stand-in driver, and
lighttpd with the shipped settings in front. Prints one JSON line saying
where everything is, then takes commands on standard input, one per line:

  kill    SIGKILL the pilot (as a crash would)   -> {"killed": true}
  start   start it again                          -> {"trace": PATH}
  term    SIGTERM the pilot, wait for its end      -> {"status": N}
  stop    SIGTERM the pilot, stop lighttpd        -> {"status": N}

usage: staged_board.py BUILD_DIR [--emulator "..."] [--silence MS] [--seat MS]"""

import argparse
import json
import os
import signal
import sys
import tempfile

# The suites' shared modules are one folder up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402
from standin import board, sandbox, web  # noqa: E402
from expect import PROGRAMS  # noqa: E402


def child_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return int(f.read().split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--emulator", default="")
    # None: the pilot's own default, which the suite holds to the 500 ms
    # the pilot documents.
    parser.add_argument("--silence", type=int, default=None)
    parser.add_argument("--seat", type=int, default=1000)
    args = parser.parse_args()
    # The suites that drive through it are marked skipped on these words
    # (CTest's SKIP_REGULAR_EXPRESSION): the pilot runs with the stand-in
    # driver in a private mount namespace, which some build chroots refuse.
    why = sandbox.available()
    if why:
        print("SKIP: no private mount namespace here:", why, file=sys.stderr, flush=True)
        sys.exit(77)
    emulator = harness.emulator_from(args.emulator)
    root = tempfile.mkdtemp(prefix="rover-pilot-")
    where = board.stage(os.path.abspath(args.build), root, emulator)
    # The staged board also goes by board.example (as an admin's names file
    # would say), for the rows that tell a Host of its own from its Origin.
    with open(os.path.join(root, "stage", "etc", "leaf-rover", "names"), "a") as f:
        f.write("board.example\n")
    options = ["--seat", str(args.seat)]
    if args.silence is not None:
        options += ["--silence", str(args.silence)]
    starts = 0

    def start():
        nonlocal starts
        starts += 1
        trace = os.path.join(root, f"trace.{starts}")
        return board.start_pilot(where, emulator, trace, options), trace

    pilot, trace = start()
    listener = web.listen()
    port = web.port(listener)
    server = web.start(web.config(root, port, where["www"], where["cgi"], where["snippet"], run=where["run"]), listener)
    print(json.dumps({
        "root": root, "base": f"127.0.0.1:{port}", "driver": where["driver"], "programs": where["bin"], "trace": trace,
        "silence": 500 if args.silence is None else args.silence, "seat": args.seat,
        "key": board.key(where), "key_file": where["key"], "key_command": where["key_command"],
        "expected": {p: [[a, data.hex()] for a, data in writes] for p, writes in PROGRAMS.items()},
    }), flush=True)
    for line in sys.stdin:
        word = line.strip()
        if word == "kill":
            # strace runs the pilot as its child.
            os.kill(child_of(pilot.pid), signal.SIGKILL)
            pilot.wait()
            print(json.dumps({"killed": True}), flush=True)
        elif word == "term":
            os.kill(child_of(pilot.pid), signal.SIGTERM)
            print(json.dumps({"status": pilot.wait()}), flush=True)
        elif word == "start":
            pilot, trace = start()
            print(json.dumps({"trace": trace}), flush=True)
        elif word == "stop":
            break
    if pilot.poll() is None:
        os.kill(child_of(pilot.pid), signal.SIGTERM)
    status = pilot.wait()
    web.stop(server)
    print(json.dumps({"status": status}), flush=True)


if __name__ == "__main__":
    main()
