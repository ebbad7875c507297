# SPDX-License-Identifier: MIT
"""The pilot's own life: its default silence, sleeping when idle,
systemd's notify socket and watchdog, its guard when it freezes or
crashes, its socket kept from a second pilot, and how it stops."""

import os
import resource
import signal
import socket
import subprocess
import tempfile
import time

from pilot.fixture import NOT_STARTED, Pilot, WAIT, drive, own_pilot


@own_pilot
def default_silence(bin_dir, emulator):
    """Without --silence the holder's silence halts the car after 500 ms."""
    with Pilot(bin_dir, emulator) as p:
        gaps = []
        w = p.watch()
        for k in range(3):
            c = p.connect()
            c.wait("seat free")
            # Before the line goes: the pilot's 500 ms start when it reads
            # it, which may be before this thread runs again.
            sent = time.time()
            c.send("rover_ahead\n")
            c.wait("car rover_halt silence")
            ran = p.times("ahead")[-1]
            gaps.append(min(t for t in p.times() if t > ran) - sent)
            c.close()
            w.wait("car rover_halt closed")
        w.close()
        assert all(g >= 0.5 for g in gaps) and min(gaps) < 0.6, f"halted {gaps} s after the last line"
        assert p.stop() == 0, p.stderr


@own_pilot
def idle_sleeps(bin_dir, emulator):
    """With nobody connected the pilot does not wake, before anyone has
    connected as after the last one left: no beats for no one."""
    def woken(p):
        time.sleep(0.3)
        before = p.wakes()
        time.sleep(1.1)
        return p.wakes() - before
    with Pilot(bin_dir, emulator, connect=False) as p:
        woke = woken(p)
        assert woke <= 1, f"woke {woke} times in 1.1 s before anyone connected"
        p.watch().close()
        woke = woken(p)
        assert woke <= 1, f"woke {woke} times in 1.1 s after the last one left"


@own_pilot
def watchdog_at_half(bin_dir, emulator):
    """WATCHDOG=1 at half the watchdog's time (WATCHDOG_USEC 1 s: every
    500 ms), and a WATCHDOG_USEC too large to count in nanoseconds is taken
    as a long time, not as an overflow."""
    for usec, want in (("1000000", (0.45, 0.75)), ("9223372036854775807", None)):
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        where = tempfile.mkdtemp(prefix="rover-notify-")
        address = os.path.join(where, "notify")
        notify.bind(address)
        notify.settimeout(WAIT)
        p = Pilot(bin_dir, emulator, env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": usec})
        try:
            assert notify.recv(64) == b"READY=1"
            assert notify.recv(64) == b"WATCHDOG=1"
            if want:
                at = []
                for _ in range(3):
                    assert notify.recv(64) == b"WATCHDOG=1"
                    at.append(time.monotonic())
                gaps = [b - a for a, b in zip(at, at[1:])]
                assert all(want[0] <= g < want[1] for g in gaps), f"WATCHDOG=1 every {gaps} s"
            else:
                notify.settimeout(0.5)
                try:
                    extra = notify.recv(64)
                except socket.timeout:
                    extra = None
                assert extra is None, f"WATCHDOG_USEC {usec}: {extra!r} again at once"
            assert p.stop() == 0, p.stderr
        finally:
            p.stop(signal.SIGKILL)
            notify.close()
            subprocess.run(["rm", "-rf", where, p.dir])


def guard_path(bin_dir, emulator):
    """The guard beside the pilot; none under an emulator, whose pilot
    cannot start a program of the board's own build."""
    return None if emulator else os.path.join(bin_dir, "rover_pilot_guard")


@own_pilot
def frozen_killed_by_guard(bin_dir, emulator):
    """With its guard (--guard): a pilot frozen (SIGSTOP) while nobody is
    connected and nothing runs is left alone and does not wake; one frozen
    while it drives is killed within --silence of its last pulse, and the
    guard halts the car (no driver here: the motor library's can't open
    lines on its standard output) and says why."""
    guard = guard_path(bin_dir, emulator)
    if guard is None:
        return "skip"
    silence = 0.3
    with Pilot(bin_dir, emulator, ["--guard", guard, "--silence", str(int(silence * 1000))], connect=False,
               stdout=subprocess.PIPE) as p:
        time.sleep(0.3)
        before = p.wakes()
        time.sleep(1.1)
        woke = p.wakes() - before
        assert woke <= 1, f"woke {woke} times in 1.1 s with nobody connected, its guard beside it"
        p.proc.send_signal(signal.SIGSTOP)
        time.sleep(2 * silence)
        assert p.proc.poll() is None, "the guard killed a pilot frozen with nothing to do"
        p.proc.send_signal(signal.SIGCONT)
        c = drive(p)
        c.send("alive\n")
        p.proc.send_signal(signal.SIGSTOP)
        frozen = time.monotonic()
        status = p.proc.wait(WAIT)
        killed = time.monotonic() - frozen
        assert status == -signal.SIGKILL, f"the frozen pilot ended with {status}"
        # Its last pulse came at most half --silence before the freeze;
        # the guard allows --silence after it. The rest is scheduling.
        assert silence / 2 - 0.05 <= killed < silence + 0.5, f"killed {killed:.3f} s after the freeze"
        halted = p.proc.stdout.readline()
        assert halted.startswith(b"can't open "), f"the guard's halt said {halted!r}"
        p.reader.join(WAIT)
        said = b"".join(p.said).decode()
        assert "rover_pilot_guard: the pilot was silent while it might move the car: halted and killed" in said, said
        c.close()


@own_pilot
def crash_tells_guard(bin_dir, emulator):
    """With its guard: a pilot that crashes (SIGSEGV, sent) while it drives
    still ends by that signal, and the guard halts the car (its pulse's
    pipe closed from the crash's handler, before any core dump)."""
    guard = guard_path(bin_dir, emulator)
    if guard is None:
        return "skip"
    no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # noqa: E731
    with Pilot(bin_dir, emulator, ["--guard", guard], stdout=subprocess.PIPE, preexec_fn=no_core) as p:
        c = drive(p)
        p.proc.send_signal(signal.SIGSEGV)
        status = p.proc.wait(WAIT)
        assert status == -signal.SIGSEGV, f"the crashed pilot ended with {status}"
        halted = p.proc.stdout.readline()
        assert halted.startswith(b"can't open "), f"the guard's halt said {halted!r}"
        c.close()


@own_pilot
def live_socket_kept(bin_dir, emulator):
    """A second pilot given the socket a live one listens on exits 1 at once
    and leaves it: the first is still reachable after."""
    with Pilot(bin_dir, emulator) as first:
        second = subprocess.Popen([*emulator, os.path.join(bin_dir, "rover_pilot"), "--socket", first.socket,
                                   "--programs", first.dir], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, said = second.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            # It took the socket over: stopped as a stop would, it removes
            # the file on its way out.
            second.terminate()
            _, said = second.communicate()
        reachable = os.path.exists(first.socket)
        assert second.returncode == 1, f"the second pilot ended with {second.returncode}: {said}; the first's " \
            f"socket is {'there' if reachable else 'gone'}"
        assert b"Address already in use" in said, said
        first.watch().close()
        assert first.stop() == 0, first.stderr


def stopped_by(sig):
    def row(p):
        c = drive(p)
        assert p.stop(sig) == 0, p.stderr
        c.wait("car rover_halt stop")
        assert p.runs() == ["halt", "ahead", "halt"], p.runs()
        return [c]
    row.__doc__ = f"{signal.Signals(sig).name} while moving: halted, then the pilot exits 0"
    return row


def stop_without_halt(p):
    """SIGTERM while rover_halt cannot start: tried for a while, then the
    pilot says the car may still move and exits 1; it does not hang."""
    c = drive(p)
    os.chmod(os.path.join(p.dir, "rover_halt"), 0o644)
    assert p.stop() == 1
    assert "rover_halt did not hold: the car may still be moving" in p.stderr, p.stderr
    c.wait(NOT_STARTED)
    assert p.runs() == ["halt", "ahead"], p.runs()
    p.expect_status = 1
    return [c]


def told_systemd(name, watchdog_pid):
    """systemd's notify socket (a path, or an abstract name): READY=1 once
    the pilot listens, then WATCHDOG=1 from its loop while $WATCHDOG_PID is
    its own (or unset); none when it names another process."""
    def row(bin_dir, emulator):
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        where = tempfile.mkdtemp(prefix="rover-notify-")
        address = os.path.join(where, "notify") if name == "a path" else "\0rover-notify-" + os.path.basename(where)
        notify.bind(address)
        notify.settimeout(WAIT)
        env = {"NOTIFY_SOCKET": address if name == "a path" else "@" + address[1:], "WATCHDOG_USEC": "100000"}
        if watchdog_pid == "other":
            env["WATCHDOG_PID"] = "1"
        p = Pilot(bin_dir, emulator, env=env)
        try:
            got = [notify.recv(64).decode()]
            if watchdog_pid == "other":
                notify.settimeout(0.5)  # five of the watchdog's half-times
                try:
                    got.append(notify.recv(64).decode())
                except socket.timeout:
                    pass
                expected = ["READY=1"]
            else:
                got += [notify.recv(64).decode() for _ in range(3)]
                expected = ["READY=1"] + ["WATCHDOG=1"] * 3
            assert got == expected, got
            assert p.stop() == 0, p.stderr
        finally:
            p.stop(signal.SIGKILL)
            notify.close()
            subprocess.run(["rm", "-rf", where, p.dir])
    row.__doc__ = f"systemd's notify socket at {name}, $WATCHDOG_PID {watchdog_pid}: READY=1, and WATCHDOG=1 " \
        f"{'never' if watchdog_pid == 'other' else 'from the loop'}"
    return own_pilot(row)
