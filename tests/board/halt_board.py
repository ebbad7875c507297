# SPDX-License-Identifier: MIT
"""The Debian board: a dead, frozen or crashed pilot is followed by a halt.
The car is held moving through the pilot's socket (tests/board/hold.pl, on
the board) while the pilot's main process gets SIGKILL, SIGSEGV (with
systemd-coredump's pipe as core_pattern), SIGSTOP (its guard halts the
car and kills it after --silence) and SIGTERM (it halts first), in interleaved rounds
(ROVER_HALT_ROUNDS, 1 by default) beside a floor taken in each: the
stand-in driver's store log must show the motion, then (on SIGTERM the
pilot's own, on SIGSTOP the guard's as it finds it frozen) the halt of
the guard beside the pilot as it ends, then the one ExecStopPost= runs, then the new
pilot's own halt as it starts; the new pilot must then drive. The figures
are printed as min/median/max: the signal to the halt, how long the halt's
five stores took from first to last, and to the new pilot started and
ready.
And at boot the pilot starts only once udev has handled the driver, so its
first halt lands.

Called from debian_board.py: check_late_driver() as the driver is loaded
after the pilot started, check() with the package installed and the driver
loaded, check_boot() after a reboot, before anything drives."""

import os
import re
import time

import boards
from expect import PROGRAMS

HERE = os.path.dirname(os.path.abspath(__file__))
HOLD = "/root/hold.pl"
UNIT = "rover-pilot.service"
MOTION = PROGRAMS["rover_ahead"]
HALT = PROGRAMS["rover_halt"]
# What the guard says as it ends a pilot silent while it might move the car.
GUARD_KILLS = "the pilot was silent while it might move the car: halted and killed"
# The times are figures, not pass marks: on this emulated board (qemu's TCG,
# one core) systemd alone takes about a second from a process's end to the
# exec of its ExecStopPost= (fork of PID 1, the unit's mount namespace),
# where real hardware takes milliseconds. What is checked is the order.


def show(board, unit, *names):
    """systemctl show's NAME=VALUE lines of unit as a dict."""
    _, out = board.run(f"systemctl show {unit} " + " ".join(f"-p {n}" for n in names))
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def span_ms(text):
    """A systemd time span as shown ("1s", "500ms", "1min 30s") in ms."""
    units = {"min": 60000, "s": 1000, "ms": 1, "us": 0.001}
    return sum(float(n) * units[u] for n, u in re.findall(r"([\d.]+)(min|ms|us|s)", text))


def stores(board):
    """Every store since the driver was loaded, indexed by its number: the
    driver shows only its newest (a page's worth), and those it no longer
    shows are None. So len() counts them all, and a slice from an earlier
    len() holds exactly the stores made since."""
    _, log = board.run("cat /sys/class/mydriver/my_device/store_log")
    lines = [line for line in log.splitlines() if line.strip()]
    first = int(lines[0].split()[0]) if lines else 0
    return [None] * first + [boards.store(line) for line in lines]


def writes(log):
    return [s and (s[0], s[2]) for s in log]


def hold(board, signal, pid, command="rover_ahead", motion=None, asleep=""):
    """Holds command, sends signal to pid once it has landed (none: lets
    go; command -: no motion, only the signal); motion: once that many of
    its stores have landed, and asleep: once a process of that name sleeps
    in the driver (then no halt is waited for). Returns (problems, ms from
    the signal to the halt's stores, the signal's time in ms of
    CLOCK_MONOTONIC, ms from the halt's first store to its last)."""
    if motion is None:
        motion = len(MOTION) if command != "-" else 0
    halt = 0 if asleep else len(HALT)
    status, out = board.run(f"perl {HOLD} {command} {motion} {halt} {signal} {pid} {asleep}", seconds=90)
    m = re.search(r"(?:halted (\d+) ms after|sent) \S+ at ([\d.]+)(?:, its stores over (\d+) ms)?", out)
    if status or not m:
        return [f"hold.pl: {out[-300:]}"], None, None, None
    # /proc/uptime is CLOCK_BOOTTIME, which is CLOCK_MONOTONIC on a board
    # that never sleeps: systemd's own timestamps are on the same clock.
    ms, spread = (int(m.group(1)), int(m.group(3))) if m.group(1) else (None, None)
    return [], ms, float(m.group(2)) * 1000, spread


def restarted(board, old_pid, seconds=30):
    """The unit's properties once a pilot other than old_pid is active."""
    deadline = time.monotonic() + seconds
    while True:
        now = show(board, UNIT, "MainPID", "ActiveState", "NRestarts", "ExecMainStartTimestampMonotonic",
                   "ActiveEnterTimestampMonotonic")
        if now.get("ActiveState") == "active" and now.get("MainPID") not in ("0", old_pid):
            return now
        if time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def settled(board, count, seconds=10):
    """The store log once it holds count stores (or after seconds)."""
    deadline = time.monotonic() + seconds
    while True:
        log = stores(board)
        if len(log) >= count or time.monotonic() > deadline:
            return log
        time.sleep(0.2)


def put_hold(board):
    with open(os.path.join(HERE, "hold.pl")) as f:
        script = f.read()
    assert "\nHOLD_PL\n" not in script
    status, out = board.run(f"cat > {HOLD} <<'HOLD_PL'\n{script}HOLD_PL")
    return [out] if status else []


# The floor beside the figures: the same halt after the same SIGKILL, from a
# unit with nothing but a process to kill and ExecStopPost=.
FLOOR_UNIT = """[Service]
ExecStart=/bin/sleep infinity
ExecStopPost=/usr/bin/rover_halt
"""


def floor(board):
    """ms from SIGKILL to the halt's stores for the bare unit, or None."""
    board.run(f"printf '%s' '{FLOOR_UNIT}' > /run/systemd/system/rover-floor.service && systemctl daemon-reload "
              "&& systemctl start rover-floor.service")
    pid = show(board, "rover-floor.service", "MainPID").get("MainPID", "0")
    problems, ms, _, _ = hold(board, "KILL", pid, command="-")
    board.run("systemctl reset-failed rover-floor.service; rm /run/systemd/system/rover-floor.service; "
              "systemctl daemon-reload")
    return None if problems else ms


# How many interleaved rounds of each ending (and of the floor): one keeps
# CI's board short; ROVER_HALT_ROUNDS=10 gives the figures their spread.
ROUNDS = int(os.environ.get("ROVER_HALT_ROUNDS", "1"))
# signal, what ends the pilot, the whole halts that follow the motion: the
# guard's, ExecStopPost='s, the new pilot's as it starts; on SIGTERM the
# pilot's own first, on SIGSTOP the guard's as it finds the pilot frozen.
ENDINGS = [
    ("KILL", "SIGKILL", 3),
    ("SEGV", "SIGSEGV (a crash, core_pattern {core})", 3),
    ("STOP", "SIGSTOP (frozen: its guard halts the car and kills it after --silence)", 4),
    ("TERM", "SIGTERM (it halts, then its guard does)", 4),
]


def journal_count(board, text):
    _, out = board.run(f"journalctl -q -b -u {UNIT} -o cat | grep -c '{text}' || true")
    return int(out.strip() or 0)


def end_once(board, signal, halts):
    """One ending while moving: (problems, figures)."""
    before = show(board, UNIT, "MainPID", "NRestarts")
    kills, silenced = journal_count(board, "Watchdog timeout"), journal_count(board, GUARD_KILLS)
    base = len(stores(board))
    problems, ms, at, spread = hold(board, signal, before.get("MainPID", "0"))
    after = restarted(board, before.get("MainPID"))
    log = settled(board, base + len(MOTION) + halts * len(HALT))[base:]
    if writes(log) != MOTION + HALT * halts or any(s is None or s[3] for s in log):
        problems.append(f"stores after the motion began: {log}")
    _, left = board.run(f"cat /sys/fs/cgroup/system.slice/{UNIT}/cgroup.procs | xargs -r -n1 sh -c "
                        "'cat /proc/$0/comm' 2>/dev/null")
    if any(name.startswith("rover_") and name not in ("rover_pilot", "rover_pilot_gua", "rover_halt")
           for name in left.split()):
        problems.append(f"a motion program outlived the pilot: {left.split()}")
    if after.get("ActiveState") != "active" or int(after.get("NRestarts", 0)) != int(before.get("NRestarts", 0)) + 1:
        problems.append(f"not restarted once: before {before}, after {after}")
    if signal == "STOP" and (journal_count(board, GUARD_KILLS) != silenced + 1
                             or journal_count(board, "Watchdog timeout") != kills):
        problems.append("the journal does not show the guard's kill, and no watchdog's, of the frozen pilot")
    figures = {"halt": ms, "spread": spread}
    if at is not None:
        figures["started"] = int(after.get("ExecMainStartTimestampMonotonic", 0)) / 1000 - at
        figures["ready"] = int(after.get("ActiveEnterTimestampMonotonic", 0)) / 1000 - at
        # Seen halted (a bound from above) before the new pilot started:
        # the halts were the guard's and ExecStopPost's, the last the new
        # pilot's.
        if ms is not None and not ms < figures["started"]:
            problems.append(f"the halt was seen {ms} ms after the signal, the new pilot started at "
                            f"{figures['started']:.0f}")
    return problems, figures


def spread(values):
    """min/median/max of the figures taken, in ms."""
    got = sorted(v for v in values if v is not None)
    if not got:
        return "none"
    return f"{got[0]:.0f}/{got[len(got) // 2]:.0f}/{got[-1]:.0f}"


def check(report, board):
    problems = put_hold(board)
    report.check("the holding client is on the board", problems)
    if problems:
        return
    _, core = board.run("cat /proc/sys/kernel/core_pattern")
    watchdog_ms = span_ms(show(board, UNIT, "WatchdogUSec").get("WatchdogUSec", ""))
    floors, taken = [], {signal: ([], []) for signal, _, _ in ENDINGS}
    for _ in range(ROUNDS):
        floors.append(floor(board))
        for signal, _, halts in ENDINGS:
            problems, figures = end_once(board, signal, halts)
            taken[signal][0].extend(problems)
            taken[signal][1].append(figures)
    # The crashes' dumps are this test's, not the package's: a purge later
    # must find nothing of ours, and they are no one's to read.
    board.run("rm -f /var/lib/systemd/coredump/core.rover_pilot.*")
    print(f"     {ROUNDS} interleaved rounds, min/median/max in ms from the signal (the watchdog: "
          f"{watchdog_ms:.0f} ms); floor, a bare unit's ExecStopPost= after its SIGKILL: {spread(floors)}")
    for signal, what, halts in ENDINGS:
        problems, figures = taken[signal]
        got = {k: spread(f.get(k) for f in figures) for k in ("halt", "spread", "started", "ready")}
        print(f"       {signal:4}  halted {got['halt']:>14}  its stores over {got['spread']:>11}  "
              f"new pilot started {got['started']:>16}, ready {got['ready']:>16}")
        report.check(f"{what.format(core=core.strip())} to the pilot while moving, {ROUNDS} rounds: the motion, "
                     f"then {halts} whole halts, the last the new pilot's as it starts, no car program left in the "
                     f"unit (halted {got['halt']} ms after, ready {got['ready']} ms after; floor {spread(floors)})",
                     problems)
    base = len(stores(board))
    problems, ms, _, _ = hold(board, "none", 0)
    log = stores(board)[base:]
    if writes(log) != MOTION + HALT:
        problems.append(f"stores: {log}")
    report.check(f"the restarted pilot drives, and halts when let go ({ms} ms after)", problems)


def check_boot(report, board):
    """At boot: the driver's device unit (the udev rule's tag) pulled in
    rover-motor.target and with it the pilot, which started after udev had
    handled the driver, and its halt at start landed on writable
    attributes."""
    _, device = board.run("systemd-escape -p --suffix=device $(readlink -f /sys/class/mydriver/my_device)")
    device = device.strip()
    dev = show(board, device, "ActiveState", "Wants", "ActiveEnterTimestampMonotonic")
    pilot = show(board, UNIT, "ExecMainStartTimestampMonotonic", "NRestarts")
    problems = []
    if dev.get("ActiveState") != "active" or "rover-motor.target" not in dev.get("Wants", "").split():
        problems.append(f"{device}: {dev}")
    if not int(dev.get("ActiveEnterTimestampMonotonic", 0)) <= int(pilot.get("ExecMainStartTimestampMonotonic", 0)):
        problems.append(f"the pilot started before udev handled the driver: {dev}, {pilot}")
    # A board still starting its services may be slow enough that the run
    # limit cuts that halt short (then it runs again): each run a whole
    # halt's first stores, the last one whole. An attribute not yet
    # writable would show as a store left out, and as the halt's
    # "can't open" in the journal.
    deadline = time.monotonic() + 20
    while True:
        log = stores(board)
        runs = halt_runs(log)
        if runs is None or (runs and runs[-1] == HALT) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    if not runs or runs[-1] != HALT or any(run != HALT[:len(run)] for run in runs):
        problems.append(f"stores since boot: {log}")
    _, refused = board.run(f"journalctl -q -b -o cat -u {UNIT} | grep \"can't open\" || true")
    if refused.strip():
        problems.append(f"the halt could not open an attribute: {refused.strip()}")
    report.check("at boot the driver's device unit starts the pilot once udev has handled the driver: "
                 f"its halt at start lands on writable attributes, the driver's first stores "
                 f"({len(runs or [])} runs, the last whole)", problems)


def halt_runs(log):
    """The store log cut into runs of rover_halt, or None if a store is not
    one a halt makes in its order: a run that could not open an attribute
    skips its store, so each run is HALT with some stores left out."""
    runs, at = [], len(HALT)
    for store in log:
        if store is None:
            return None
        name, _, data, failed = store
        if (name, data) not in HALT or failed:
            return None
        k = HALT.index((name, data))
        if k <= at:
            runs.append([])
        runs[-1].append((name, data))
        at = k
    return runs


def check_late_driver(report, board):
    """The pilot started (by a connection) before the driver was loaded: its
    halt at start could not land, stays wanted, and is tried again until a
    whole run lands, udev having made the attributes writable one by one:
    the loaded driver's stores are halts, the last one whole."""
    deadline = time.monotonic() + 10
    while True:
        runs = halt_runs(stores(board))
        if runs is None or (runs and runs[-1] == HALT) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    problems = [] if runs and runs[-1] == HALT else [f"stores: {stores(board)}"]
    report.check(f"a pilot started before the driver: its halt stays wanted and lands once the driver is loaded "
                 f"({len(runs or [])} runs, the last whole)", problems)
