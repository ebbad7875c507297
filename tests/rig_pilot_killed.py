# SPDX-License-Identifier: MIT
"""The rig supervises its pilot as systemd does on the board: a pilot
killed (SIGKILL) or frozen (SIGSTOP: its guard kills it after --silence,
well before the rig's watchdog) while the car moves is followed by a halt,
before any new pilot starts, and a new pilot then drives. A pilot killed while a car program hangs, writing on:
the program is gone by the halt, and nothing writes after it. Runs against a rig that is up; the pilot's socket and
the driver are its files. Prints each figure.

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


def until(what, look, alive=None, seconds=10):
    """Until look() holds, sending alive every 100 ms as a held button does."""
    deadline = time.monotonic() + seconds
    beat = time.monotonic()
    while not look():
        if time.monotonic() > deadline:
            sys.exit(f"never: {what}")
        if alive and time.monotonic() >= beat:
            try:
                alive.sendall(b"alive\n")
            except OSError:
                pass
            beat += 0.1
        time.sleep(0.002)


def row(rig, said, sig, why):
    """Moves the car, sends sig to the pilot, and checks the halt comes
    before a new pilot starts; returns the ms from the signal to the halt."""
    pilots = re.findall(r"the pilot: pid (\d+)", said())
    if not pilots:
        sys.exit("the rig names no pilot")
    holder = socket.socket(socket.AF_UNIX)
    holder.connect(os.path.join(rig, "run", "pilot.sock"))
    holder.sendall(b"rover_ahead\n")
    until("rover_ahead lands", lambda: driver(rig) == state_after("rover_ahead"))
    restarts = said().count("a new pilot starts")
    os.kill(int(pilots[-1]), sig)
    sent = time.monotonic()
    # The held button goes on saying alive: only the rig may stop the car.
    until(f"halted after {signal.Signals(sig).name}", lambda: driver(rig) == sandbox.STOPPED, alive=holder)
    halted = time.monotonic()
    # Read after the driver: the line is said before a new pilot starts.
    if said().count("a new pilot starts") != restarts:
        sys.exit(f"{signal.Signals(sig).name}: the car was seen halted only once a new pilot was starting")
    until("a new pilot runs", lambda: len(re.findall(r"the pilot: pid (\d+)", said())) == len(pilots) + 1)
    if why not in said().split("a new pilot starts")[restarts]:
        sys.exit(f"{signal.Signals(sig).name}: the rig did not say {why!r} before the restart")
    holder.close()
    return (halted - sent) * 1000


# Stands in for a car program stuck writing: a motion's value, again and
# again, until it is killed.
WRITER = """#!/bin/sh
while :; do printf '0xFF\\000' > /sys/class/mydriver/my_device/value; /bin/sleep 0.02; done
"""


def writers(path):
    """The pids of the stuck writer's shells still alive."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[1:2] == [path.encode()]:
                    found.append(int(pid))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return found


def killed_while_hanging(rig, said):
    """rover_astern swapped for the writer, driven, the pilot killed while
    it writes: by the time the car is seen halted no writer is left, and
    the car stays halted. Returns the ms from the kill to the halt."""
    program = os.path.join(rig, "stage", "usr", "bin", "rover_astern")
    aside = program + ".real"
    os.rename(program, aside)
    try:
        with open(program, "w") as f:
            f.write(WRITER)
        os.chmod(program, 0o755)
        pilots = re.findall(r"the pilot: pid (\d+)", said())
        holder = socket.socket(socket.AF_UNIX)
        holder.connect(os.path.join(rig, "run", "pilot.sock"))
        holder.sendall(b"rover_astern\n")
        until("the writer writes", lambda: driver(rig)["value"] == b"0xFF\0" and writers(program))
        # Well within the pilot's own run limit (1 s), which would kill it.
        os.kill(int(pilots[-1]), signal.SIGKILL)
        killed = time.monotonic()
        until("halted after the pilot was killed with a writer running", lambda: driver(rig) == sandbox.STOPPED)
        halted = time.monotonic()
        left = writers(program)
        if left:
            sys.exit(f"halted with the killed pilot's program still running: {left}")
        time.sleep(0.3)  # fifteen of the writer's turns
        if driver(rig) != sandbox.STOPPED:
            sys.exit(f"a write after the halt: {driver(rig)}")
        until("a new pilot runs", lambda: len(re.findall(r"the pilot: pid (\d+)", said())) == len(pilots) + 1)
        holder.close()
        return (halted - killed) * 1000
    finally:
        os.replace(aside, program)


def main():
    rig, log = sys.argv[1], sys.argv[2]
    said = lambda: open(log).read()  # noqa: E731
    killed = row(rig, said, signal.SIGKILL, "the pilot ended (signal 9): car halted")
    frozen = row(rig, said, signal.SIGSTOP, "the pilot ended (signal 9): car halted")
    hanging = killed_while_hanging(rig, said)
    driving = socket.socket(socket.AF_UNIX)
    driving.connect(os.path.join(rig, "run", "pilot.sock"))
    driving.sendall(b"rover_sunwise\n")
    until("the new pilot drives rover_sunwise", lambda: driver(rig) == state_after("rover_sunwise"))
    driving.close()
    until("the new pilot halts when let go", lambda: driver(rig) == sandbox.STOPPED)
    print(f"halted by the rig before a new pilot started: {killed:.0f} ms after SIGKILL, {frozen:.0f} ms after "
          f"SIGSTOP (its guard, at --silence 500 ms), {hanging:.0f} ms after SIGKILL with a program stuck writing, which was gone "
          "by then; the new pilot drives")


if __name__ == "__main__":
    main()
