# SPDX-License-Identifier: MIT
"""The pilot's descriptors: none stray into a program; the spare pipe
that lets it answer and halt when the process is out of them; nothing
written to descriptor 0."""

import os
import resource
import signal
import socket
import subprocess
import tempfile
import time

from pilot.fixture import NOT_STARTED, Pilot, WAIT, drive, own_pilot, unread, until_of


@own_pilot
def stray_descriptor(bin_dir, emulator):
    """A descriptor the pilot's parent left open without close-on-exec does
    not reach the car programs."""
    where = tempfile.mkdtemp(prefix="rover-stray-")
    stray = os.open(os.path.join(where, "stray"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        p = Pilot(bin_dir, emulator, pass_fds=(stray,))
    finally:
        os.close(stray)
    try:
        p.mode("rover_ahead", "fds")
        drive(p).close()
        with open(os.path.join(p.dir, "rover_ahead.fds")) as f:
            fds = f.read()
        assert "rover_ahead.fds" in fds and "stray" not in fds, fds
        assert p.stop() == 0, p.stderr
    finally:
        p.stop(signal.SIGKILL)
        subprocess.run(["rm", "-rf", p.dir, where])


def spare_after_failed_start(p):
    """Out of descriptors, the halt's pipe takes the spare and its start
    fails: the spare is made again."""
    room = [p.watch() for _ in range(4)]
    c = drive(p)
    assert p.pipes() == 2, "the spare pipe is held"
    p.descriptors_left(1, room)
    os.chmod(os.path.join(p.dir, "rover_halt"), 0o644)
    w = p.watch()
    c.close()
    w.wait(NOT_STARTED)
    assert p.pipes() == 2, f"{p.pipes()} pipe ends after the failed start, not the spare's two"
    os.chmod(os.path.join(p.dir, "rover_halt"), 0o755)
    w.wait("car rover_halt closed")
    assert p.pipes() == 2, "the spare pipe after the halt"
    return [w, *room]


@own_pilot
def out_while_spare_used(bin_dir, emulator):
    """Out of descriptors while the spare is a running program's pipe: the
    pilot stops listening rather than spin; once the program ends, the
    waiting connection is answered."""
    # No halt of the silence's or the run limit's while no program could start.
    with Pilot(bin_dir, emulator, ["--run-limit", "30000", "--silence", "30000"]) as p:
        for c in spare_in_use(p):
            c.close()
        assert p.stop() == 0, p.stderr


def spare_in_use(p):
    p.mode("rover_ahead", "gate")
    room = [p.watch() for _ in range(4)]
    # These four and nothing else: the connection the pilot's start was
    # seen with is gone, and so is the start's halt with its pipe (slow to
    # start, it may still run when the first pages come): every descriptor
    # freed before any is counted.
    room[-1].wait("watching 4")
    if "car rover_halt start" not in room[-1].lines:
        room[-1].wait("car rover_halt start")
    c = p.connect()
    c.wait("watching 5")
    # None left but the spare: the program's pipe takes it.
    limit = resource.prlimit(p.proc.pid, resource.RLIMIT_NOFILE)
    p.descriptors_left(0, room)
    c.send("rover_ahead\n")
    p.runs_until(lambda r: r[-1:] == ["ahead"])
    # The spare is the program's pipe now, its writing end closed: one
    # descriptor free, which the spare needs back. A connection kept there
    # would leave a halt no pipe: turned away, at once.
    p.pipes_until(1)
    n = p.connect()
    assert n.wait(r"seat .*|error busy") == "error busy", "the spare's descriptor kept for a connection"
    assert n.closed(), "the connection turned away is closed"
    # None free at all: the pilot stops listening, and says so.
    p.no_descriptors()
    said = sum(b"cannot accept" in line for line in p.said)
    late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    late.connect(p.socket)
    p.said_until("cannot accept", said + 1)
    before = p.cpu_ticks()
    time.sleep(0.5)
    spent = p.cpu_ticks() - before
    assert spent < 10, f"{spent} ticks of CPU in half a second out of descriptors"
    early = unread(late)
    assert early is None, f"answered with no descriptor to answer with: {early!r}"
    # The program ends: its pipe's last end closes, one descriptor comes
    # free, not the spare's two: the waiting connection is turned away.
    open(os.path.join(p.dir, "gate"), "w").close()
    c.wait("car rover_ahead asked")
    late.settimeout(WAIT)
    assert late.recv(64) == b"error busy\n", "the waiting connection is answered"
    late.close()
    resource.prlimit(p.proc.pid, resource.RLIMIT_NOFILE, limit)
    return [c, *room]


def out_of_descriptors(p):
    """accept() fails with EMFILE: connections are turned away, the pilot
    does not spin, halts still run (pipe2 fails: the spare makes room),
    the pilot stops as asked, and once a connection closes another is taken."""
    c = drive(p)
    fds = [int(n) for n in os.listdir(f"/proc/{p.proc.pid}/fd")]
    resource.prlimit(p.proc.pid, resource.RLIMIT_NOFILE, (max(fds) + 3, max(fds) + 3))
    held = []
    for _ in range(20):
        n = p.connect()
        line = n.wait(r"seat taken|error busy")
        if line == "error busy":
            n.close()
            break
        held.append(n)
    else:
        raise AssertionError("never turned away")
    before = p.cpu_ticks()
    time.sleep(1)
    spent = p.cpu_ticks() - before
    assert spent < 20, f"{spent} ticks of CPU in a second while out of descriptors"
    # Meanwhile the holder fell silent: the dead-man's halt ran, pipe and all.
    c.wait("car rover_halt silence")
    held[0].send("rover_halt\n")
    c.wait("car rover_halt viewer")
    held.pop(0).close()
    time.sleep(0.1)
    again = p.connect()
    again.wait("seat taken")
    assert p.runs() == ["halt", "ahead", "halt", "halt"], (p.runs(), c.lines)
    assert p.stop() == 0, p.stderr
    c.wait("car rover_halt stop")
    return [c, again, *held]


@own_pilot
def nothing_to_standard_input(bin_dir, emulator):
    """The pilot's standard input a socket: nothing is written to it, not
    the start's halt before anyone connected, nor a drive's lines."""
    ours, its = socket.socketpair()
    try:
        with Pilot(bin_dir, emulator, stdin=its, connect=False, modes={"rover_halt": "pid"}) as p:
            its.close()
            # The start's halt reaped, its line broadcast: to no connection.
            until = until_of()
            while not (pid := p.logged("rover_halt.pid")) or os.path.exists(f"/proc/{pid[0]}"):
                assert time.monotonic() < until, "the start's halt never reaped"
                time.sleep(0.01)
            w = p.watch()
            drive(p).close()
            w.wait("car rover_halt closed")
            got = unread(ours)
            assert got is None, f"written to descriptor 0: {got!r}"
            w.close()
            assert p.stop() == 0, p.stderr
    finally:
        ours.close()
        its.close()
