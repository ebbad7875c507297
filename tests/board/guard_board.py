# SPDX-License-Identifier: MIT
"""The Debian board: the pilot's guard against a store asleep in the
driver. The stand-in driver is loaded again with slow_at, so that one
store of a program sleeps 1.5 s, uninterruptibly and outside the driver's
lock, and the pilot is killed (SIGKILL) while it sleeps. For these rows a
runtime drop-in clears the unit's ExecStopPost= and holds its restart 5 s
back, so that between the kill and the new pilot the guard's is the one
halt:

- a motion asleep in its third store: the guard kills it and waits for it
  to be gone before it halts, so the late store lands first, then the
  halt, never the other way round;
- the pilot's own halt asleep in its second store (let go, then killed):
  the guard leaves a halt alone (ExecStopPost= runs one there too): its
  halt lands inside that one, and the rest of the pilot's halt after.

Called from debian_board.py once halt_board.check() has run; the driver
is loaded as before at the end."""

import halt_board
from halt_board import HALT, MOTION, UNIT

DROP_DIR = f"/run/systemd/system/{UNIT}.d"
DROP_IN = f"{DROP_DIR}/asleep.conf"
SETTINGS = "[Service]\\nExecStopPost=\\nRestartSec=5s\\n"
MODULE = "rover_motor_sim"

# what sleeps, its store's number since the module's load, the motion's
# stores landed before the signal, the stores that must follow the motion's
# first, the new pilot's halt aside
ROWS = [
    ("rover_ahead", 2, 2, MOTION[:3] + HALT),
    ("rover_halt", len(MOTION) + 1, len(MOTION), MOTION + HALT[:1] + HALT + HALT[1:]),
]


def load(board, params=""):
    status, out = board.run(f"modprobe -r {MODULE} && modprobe {MODULE} {params} && udevadm settle")
    return [f"modprobe {MODULE} {params}: {out}"] if status else []


def asleep(board, sleeper, slow_at, landed, want):
    problems = load(board, f"slow_at={slow_at} slow_ms=1500")
    if problems:
        return problems
    before = halt_board.show(board, UNIT, "MainPID")
    base = len(halt_board.stores(board))
    problems, _, _, _ = halt_board.hold(board, "KILL", before.get("MainPID", "0"), motion=landed, asleep=sleeper)
    after = halt_board.restarted(board, before.get("MainPID"))
    if after.get("ActiveState") != "active":
        problems.append(f"no new pilot: {after}")
    log = halt_board.settled(board, base + len(want) + len(HALT))[base:]
    if halt_board.writes(log) != want + HALT or any(s is None or s[3] for s in log):
        problems.append(f"stores since the motion began: {halt_board.writes(log)}, want {want + HALT}")
    return problems


def check(report, board):
    status, out = board.run(f"mkdir -p {DROP_DIR} && printf '{SETTINGS}' > {DROP_IN} && systemctl daemon-reload")
    report.check("the unit held back for the guard's rows (no ExecStopPost=, a restart 5 s on)",
                 [out] if status else [])
    if status:
        return
    try:
        for sleeper, slow_at, landed, want in ROWS:
            what = ("the guard kills a motion asleep in the driver and halts only once it is gone: its late store, "
                    "then the halt" if sleeper != "rover_halt" else
                    "the guard leaves the pilot's halt asleep in the driver alone: its halt lands inside that one, "
                    "whose rest follows")
            report.check(f"the pilot killed while {sleeper} sleeps in a store: {what}",
                         asleep(board, sleeper, slow_at, landed, want))
    finally:
        board.run(f"rm -f {DROP_IN} && systemctl daemon-reload")
        report.check("the driver loaded again as before, the unit as shipped", load(board))

