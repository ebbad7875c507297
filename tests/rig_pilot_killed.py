"""The rig supervises its pilot: a pilot killed while the car moves is
followed by a halt, before any new pilot starts, and a new pilot then
drives. Runs against a rig that is up; the pilot's socket and the driver
are its files.

usage: rig_pilot_killed.py RIG_OUT RIG_LOG    (RIG_OUT: the rig's out/rig)"""

import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rig"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from expect import PROGRAMS  # noqa: E402
from standin import sandbox  # noqa: E402


def state_after(program):
    state = dict(sandbox.STOPPED)
    state.update(dict(PROGRAMS[program]))
    return state


def driver(rig):
    return {a: open(os.path.join(rig, "driver", a), "rb").read() for a in sandbox.ATTRIBUTES}


def until(what, look, seconds=10):
    deadline = time.monotonic() + seconds
    while not look():
        if time.monotonic() > deadline:
            sys.exit(f"never: {what}")
        time.sleep(0.002)


def main():
    rig, log = sys.argv[1], sys.argv[2]
    said = lambda: open(log).read()  # noqa: E731
    pilots = re.findall(r"the pilot: pid (\d+)", said())
    if not pilots:
        sys.exit("the rig names no pilot")
    holder = socket.socket(socket.AF_UNIX)
    holder.connect(os.path.join(rig, "run", "pilot.sock"))
    holder.sendall(b"rover_ahead\n")
    until("rover_ahead lands", lambda: driver(rig) == state_after("rover_ahead"))
    restarts = said().count("a new pilot starts")
    os.kill(int(pilots[-1]), signal.SIGKILL)
    # The halt, while the log does not yet say that a new pilot starts: the
    # rig's, not the new pilot's own halt at its start.
    deadline = time.monotonic() + 10
    while driver(rig) != sandbox.STOPPED:
        if time.monotonic() > deadline:
            sys.exit("never halted after the kill")
        time.sleep(0.002)
    # Read after the driver: the line is said before a new pilot starts.
    if said().count("a new pilot starts") != restarts:
        sys.exit("the car was seen halted only once a new pilot was starting")
    until("a new pilot runs", lambda: len(re.findall(r"the pilot: pid (\d+)", said())) == len(pilots) + 1)
    holder.close()
    driver_now = socket.socket(socket.AF_UNIX)
    driver_now.connect(os.path.join(rig, "run", "pilot.sock"))
    driver_now.sendall(b"rover_sunwise\n")
    until("the new pilot drives rover_sunwise", lambda: driver(rig) == state_after("rover_sunwise"))
    driver_now.close()
    until("the new pilot halts when let go", lambda: driver(rig) == sandbox.STOPPED)
    print("killed pilot: halted by the rig before a new pilot started; the new pilot drives")


if __name__ == "__main__":
    main()
