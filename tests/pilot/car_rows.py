# SPDX-License-Identifier: MIT
"""The car programs' faults: a halt that cannot start, fails, is killed,
cannot open its attributes or hangs; a motion that hangs or fails; the run
limit, its defaults and the retries' schedule; programs killed and reaped."""

import os
import re
import signal
import time

from pilot.fixture import NOT_STARTED, Pilot, WAIT, drive, drive_start, own_pilot, until_of


def halt_cannot_start(p):
    """The holder leaves and rover_halt cannot start (EACCES): tried again
    until it can; a later motion waits behind it; told once."""
    w = p.watch()
    c = drive(p)
    os.chmod(os.path.join(p.dir, "rover_halt"), 0o644)
    c.close()
    w.wait(NOT_STARTED)
    b = p.connect()
    b.wait("seat free")
    b.send("rover_astern\n")
    b.wait("seat yours")
    time.sleep(0.3)
    assert p.runs() == ["halt", "ahead"], f"nothing ran while the halt could not: {p.runs()}"
    os.chmod(os.path.join(p.dir, "rover_halt"), 0o755)
    w.wait("car rover_halt closed")
    w.wait("car rover_astern asked")
    assert p.runs() == ["halt", "ahead", "halt", "astern"], p.runs()
    assert len([t for t in w.lines if re.fullmatch(NOT_STARTED, t)]) == 1, w.lines
    return [w, b]


def halt_failing(mode):
    def row(p):
        w = p.watch()
        c = drive(p)
        p.mode("rover_halt", mode)
        c.close()
        reason = "hung" if mode == "hang" else "failed"
        w.wait(f"error rover_halt {reason}")
        p.runs_until(lambda r: r.count("halt") >= 4)
        p.mode("rover_halt", None)
        w.wait("car rover_halt closed")
        runs = p.runs()
        assert runs[:2] == ["halt", "ahead"] and set(runs[2:]) == {"halt"}, runs
        assert w.lines.count(f"error rover_halt {reason}") == 1, w.lines
        assert w.lines.count("car rover_halt closed") == 1, w.lines
        if mode == "cantopen":
            # The first try's lines are told; the retries' are not.
            assert w.lines.count("driver rover_halt: can't open value") == 1, w.lines
        return [w]
    row.__doc__ = f"rover_halt {mode}: tried again until a run holds, told once"
    return row


def motion_hangs(p):
    """A car program that never ends is killed at the run limit; a halt
    starts at once, and runs again once the killed one is reaped: the halt
    told as holding started with it gone. The next command runs."""
    w = p.watch()
    p.mode("rover_ahead", "hangpid")
    c = drive_start(p)
    w.wait("error rover_ahead hung")
    w.wait("car rover_halt failed")
    assert p.runs() == ["halt", "ahead", "halt", "halt"], p.runs()
    assert p.seen()[-1] == "halt gone", f"the last halt ran with the killed one still there: {p.seen()}"
    assert w.lines.count("car rover_halt failed") == 1, w.lines
    p.mode("rover_ahead", None)
    os.unlink(os.path.join(p.dir, "rover_ahead.pid"))
    c.send("rover_astern\n")
    w.wait("car rover_astern asked")
    assert p.runs() == ["halt", "ahead", "halt", "halt", "astern"], p.runs()
    return [w, c]


def hung_group_killed(p):
    """A hung program that started one of its own: the whole process group
    is killed at the run limit, not only the program."""
    p.mode("rover_ahead", "hangkids")
    c = drive_start(p)
    c.wait("error rover_ahead hung")
    c.wait("car rover_halt failed")
    with open(os.path.join(p.dir, "kid")) as f:
        gone_or_zombie(int(f.read()))
    return [c]


def late_joiner(p):
    """A page that connects while a failed halt is still tried hears that
    failure right after its seat line, not only the last motion."""
    w = p.watch()
    c = drive(p)
    p.mode("rover_halt", "fail")
    c.close()
    w.wait("error rover_halt failed")
    late = p.connect()
    late.wait("car .*")
    assert late.lines[:3] == ["seat free", "error rover_halt failed", "car rover_ahead asked"], late.lines
    p.mode("rover_halt", None)
    late.wait("car rover_halt closed")
    again = p.connect()
    again.wait("car .*")
    assert again.lines[:2] == ["seat free", "car rover_halt closed"], "the failure is over once the halt holds: " \
        f"{again.lines}"
    return [w, late, again]


def retries_and_stop(p):
    """A halt that keeps failing is tried again 50 ms after, then twice as
    long each time, never more than a second apart; a Stop pressed while it
    waits runs at once, and the tries start over from 50 ms."""
    # The gaps the schedule gives: 50 ms doubled, at most 1 s.
    schedule = [min(0.05 * 2 ** k, 1.0) for k in range(7)]
    w = p.watch()
    c = drive(p)
    p.mode("rover_halt", "fail")
    c.close()
    p.runs_until(lambda r: r.count("halt") >= 2 + len(schedule) + 1)
    tries = p.times()[1:]
    gaps = [b - a for a, b in zip(tries, tries[1:])]
    for gap, want in zip(gaps, schedule):
        assert want <= gap < want + 0.5, f"gaps {[round(g, 3) for g in gaps]}, want {schedule}"
    time.sleep(0.1)  # between tries: the next is most of a second away
    pressed = time.time()
    w.send("rover_halt\n")
    p.runs_until(lambda r: len(p.times()) >= len(tries) + 3)
    now, after = p.times()[len(tries) + 1:len(tries) + 3]
    assert now - pressed < 0.5, f"the Stop's halt ran {now - pressed:.3f} s after the press"
    assert after - now < 0.5, f"the next try came {after - now:.3f} s later: the tries did not start over"
    p.mode("rover_halt", None)
    w.wait("car rover_halt closed")
    return [w]


def gone_or_zombie(pid):
    """Waits until the process pid has ended (a zombie counts)."""
    until = until_of()
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return
        if state == "Z":
            return
        assert time.monotonic() < until, f"the hung program's child {pid} lives on ({state})"
        time.sleep(0.01)


@own_pilot
def cannot_start_hung_halt(bin_dir, emulator):
    """A pilot that cannot start (its socket's folder is missing) halts the
    car before it exits 1; a halt hung there, with a child of its own, has
    its whole process group killed at the run limit."""
    with Pilot(bin_dir, emulator, ["--run-limit", "300", "--socket", "/nonexistent/pilot.sock"],
               connect=False, modes={"rover_halt": "hangkids"}) as p:
        assert p.proc.wait(WAIT) == 1, p.proc.returncode
        with open(os.path.join(p.dir, "kid")) as f:
            gone_or_zombie(int(f.read()))


@own_pilot
def parent_ignores_sigchld(bin_dir, emulator):
    """Started by a parent that ignores SIGCHLD: the pilot still hears each
    program end, and the halt holds."""
    with Pilot(bin_dir, emulator, ["--run-limit", "300"],
              preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)) as p:
        w = p.watch()
        c = drive(p)
        c.close()
        w.wait("car rover_halt closed")
        assert p.runs() == ["halt", "ahead", "halt"], p.runs()
        w.close()
        assert p.stop() == 0, p.stderr


@own_pilot
def default_run_limit(bin_dir, emulator):
    """Without --run-limit a hung program is killed after 1000 ms."""
    with Pilot(bin_dir, emulator) as p:
        p.mode("rover_ahead", "hang")
        c = drive_start(p)
        c.wait("error rover_ahead hung")
        c.wait("car rover_halt .*")  # the silence's halt, wanted since 500 ms
        started = p.times("ahead")[0]
        gap = min(t for t in p.times() if t > started) - started
        # Each time is taken a little after its program started: a few ms either way.
        assert 0.95 <= gap < 1.5, f"killed {gap:.3f} s after it started"
        assert p.stop() == 0, p.stderr


@own_pilot
def run_limit_alone(bin_dir, emulator):
    """A program that hangs once its holder has gone, with nothing else to
    wake the pilot (no connection, so no beat): killed at the run limit
    (1000 ms), not at the next wake-up of something else."""
    with Pilot(bin_dir, emulator) as p:
        p.mode("rover_ahead", "hang")
        c = drive_start(p)
        c.wait("seat yours")
        started = p.times_until("ahead", lambda t: t)[0]
        c.close()
        gap = p.times_until("halt", lambda t: [h for h in t if h > started])[0] - started
        assert 0.95 <= gap < 1.5, f"killed {gap:.3f} s after it started"
        assert p.stop() == 0, p.stderr


def motion_fails(p):
    """A motion that exits 1: told, and the halt follows."""
    c = drive(p, "rover_astern")
    p.mode("rover_sunwise", "fail")
    c.send("rover_sunwise\n")
    c.wait("error rover_sunwise failed")
    c.wait("car rover_halt failed")
    assert p.runs() == ["halt", "astern", "sunwise", "halt"], p.runs()
    return [c]


def halt_not_replaced(p):
    """Holder A leaves while its rover_ahead runs; B's rover_astern comes
    before it ends: A's halt still runs between them."""
    w = p.watch()
    p.mode("rover_ahead", "gate")
    a = p.connect()
    a.wait("seat free")
    a.send("rover_ahead\n")
    a.wait("seat yours")
    p.runs_until(lambda r: r[-1:] == ["ahead"])
    a.close()
    w.wait("seat free")
    b = p.connect()
    b.wait("seat free")
    b.send("rover_astern\n")
    b.wait("seat yours")
    open(os.path.join(p.dir, "gate"), "w").close()
    w.wait("car rover_halt closed")
    w.wait("car rover_astern asked")
    assert p.runs() == ["halt", "ahead", "halt", "astern"], p.runs()
    return [w, b]
