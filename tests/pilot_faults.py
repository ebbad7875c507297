# SPDX-License-Identifier: MIT
"""The pilot's faults, one row each: the real rover_pilot against a folder of
fake car programs that log each run, driven by plain UNIX-socket clients.
Each row asserts the order of the runs the fakes log and the lines the
clients hear; where a time is the behaviour (a default, the retries'
schedule, the watchdog's half), its bounds come from that number, with the
fakes' own clocks, never from how fast the pilot happens to be.

usage: pilot_faults.py BIN_DIR [--emulator "..."]"""

import argparse
import os
import re
import resource
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PROGRAMS = ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard",
            "rover_halt", "rover_sunwise", "rover_widdershins"]

# Each fake logs its name, and its start's time in times; for each program
# that left its pid in NAME.pid, whether it was still there (seen); then it
# does what NAME.mode in its folder says.
FAKE = """#!/bin/sh
echo {name} >> {dir}/log
echo "{name} $(date +%s.%N)" >> {dir}/times
for f in {dir}/*.pid; do
  [ -e "$f" ] || continue
  read pid < "$f"
  if [ -e /proc/$pid ]; then echo "{name} alive"; else echo "{name} gone"; fi >> {dir}/seen
done
mode=
[ -e {dir}/{name}.mode ] && read mode < {dir}/{name}.mode
case "$mode" in
  fail) exit 1 ;;
  killed) kill -KILL $$ ;;
  cantopen) echo "can't open value"; echo "can't open pwm1_speed" ;;
  hang) exec /bin/sleep 60 ;;
  hangpid) echo $$ > {dir}/{name}.pid; exec /bin/sleep 60 ;;
  pid) echo $$ > {dir}/{name}.pid ;;
  hangkids) /bin/sleep 60 & echo $! > {dir}/kid; exec /bin/sleep 60 ;;
  fds) ls -l /proc/$$/fd > {dir}/{name}.fds ;;
  gate) n=0; while [ ! -e {dir}/gate ] && [ $n -lt 2000 ]; do /bin/sleep 0.01; n=$((n + 1)); done ;;
esac
exit 0
"""

WAIT = 10  # seconds any one line may take: a hang fails the row, not the run
ROW_SECONDS = 40  # and all of a row's waits together, however many lines
row_deadline = float("inf")
# A program that cannot start: posix_spawn says so, except under qemu-user,
# whose vfork is a fork: there the child's exec fails and it exits 127.
NOT_STARTED = r"error rover_halt (unstarted|failed)"


def until_of(seconds=WAIT):
    return min(time.monotonic() + seconds, row_deadline)


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(WAIT)
        self.lines, self.buf, self.seen = [], b"", 0

    def send(self, text):
        try:
            self.sock.sendall(text.encode())
        except ConnectionError:
            pass  # closed by the pilot: what it said before is still read

    def _more(self, until):
        self.sock.settimeout(max(0.01, until - time.monotonic()))
        try:
            data = self.sock.recv(4096)
        except ConnectionResetError:
            data = b""  # closed by the pilot with our lines unread
        if not data:
            raise EOFError
        self.buf += data
        *done, self.buf = self.buf.split(b"\n")
        self.lines += [d.decode() for d in done if d != b"beat"]

    def wait(self, pattern):
        """The next line (beats aside) past the last one waited for that
        matches; lines in between are skipped."""
        until = until_of()
        while True:
            for k in range(self.seen, len(self.lines)):
                if re.fullmatch(pattern, self.lines[k]):
                    self.seen = k + 1
                    return self.lines[k]
            try:
                self._more(until)
            except (socket.timeout, EOFError) as e:
                raise AssertionError(f"no line {pattern!r} ({type(e).__name__}); heard {self.lines}")

    def closed(self):
        until = until_of()
        try:
            while True:
                self._more(until)
        except EOFError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class Pilot:
    def __init__(self, bin_dir, emulator, options=(), env=None, preexec_fn=None, pass_fds=(), connect=True,
                 modes=None, stdin=None, stdout=None):
        self.dir = tempfile.mkdtemp(prefix="rover-faults-")
        for name in PROGRAMS:
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(FAKE.format(name=name, dir=self.dir))
            os.chmod(path, 0o755)
        # Modes the fakes have from the first run, the pilot's halt at start.
        for name, mode in (modes or {}).items():
            self.mode(name, mode)
        self.socket = os.path.join(self.dir, "pilot.sock")
        self.expect_status = 0
        self.said = []
        self.proc = subprocess.Popen(
            [*emulator, os.path.join(bin_dir, "rover_pilot"), "--socket", self.socket, "--programs", self.dir,
             *options], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn, pass_fds=pass_fds,
            env={**{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}, **(env or {})})
        # Read as it comes: a fake left hanging holds the pipe open, and the
        # row's end must not wait for it.
        self.reader = threading.Thread(target=lambda: self.said.extend(iter(self.proc.stderr.readline, b"")),
                                       daemon=True)
        self.reader.start()
        try:
            # The halt it starts with, ended and told; or, for a row that
            # must see the pilot before anyone ever connects, that halt run.
            if connect:
                self.watch(self._connected).close()
            else:
                self.runs_until(lambda r: r == ["halt"])
        except BaseException:
            # Nothing of a pilot that never came up is left holding the
            # suite's output open.
            self.proc.kill()
            self.proc.wait()
            raise

    def _connected(self):
        """A connection once the pilot listens: its socket's file appears
        at bind(), a moment before listen()."""
        until = until_of()
        while True:
            try:
                return Client(self.socket)
            except (FileNotFoundError, ConnectionRefusedError):
                assert self.proc.poll() is None and time.monotonic() < until, "the pilot did not start"
                time.sleep(0.01)

    # A row with a pilot of its own: whatever the row did, nothing of it
    # is left running or on disk.
    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop(signal.SIGKILL)
        subprocess.run(["rm", "-rf", self.dir])

    def connect(self):
        return Client(self.socket)

    def watch(self, connect=None):
        c = (connect or self.connect)()
        c.wait(r"seat (free|taken)")
        c.wait(r"car .*")
        return c

    def mode(self, name, mode):
        path = os.path.join(self.dir, name + ".mode")
        if mode is None:
            os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(mode + "\n")

    def logged(self, name):
        """The lines the fake programs wrote to NAME so far. Until the first
        program has run (the pilot's own halt as it starts, slow under an
        emulator) there is no such file."""
        try:
            with open(os.path.join(self.dir, name)) as f:
                return [line.strip() for line in f]
        except FileNotFoundError:
            return []

    def runs(self):
        return [line.removeprefix("rover_") for line in self.logged("log")]

    def runs_until(self, test):
        until = until_of()
        while not test(self.runs()):
            assert time.monotonic() < until, f"runs: {self.runs()}"
            time.sleep(0.01)
        return self.runs()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "hung"
        self.reader.join(1)
        self.stderr = b"".join(self.said).decode()
        return status

    def times(self, name="halt"):
        """When each run of rover_NAME started, in seconds of the wall clock."""
        return [float(t) for n, t in (line.split() for line in self.logged("times")) if n == "rover_" + name]

    def times_until(self, name, pick):
        """What pick() takes from times(name) once it takes something: each
        fake logs its run first and its time after, so a run in runs() may
        not have its time yet."""
        until = until_of()
        while not pick(self.times(name)):
            assert time.monotonic() < until, f"no time for rover_{name}: {self.runs()}"
            time.sleep(0.01)
        return pick(self.times(name))

    def seen(self):
        return [line.removeprefix("rover_") for line in self.logged("seen")]

    def fds(self):
        """What each of the pilot's descriptors is."""
        where = f"/proc/{self.proc.pid}/fd"
        return {int(n): os.readlink(f"{where}/{n}") for n in os.listdir(where)}

    def pipes(self):
        """How many pipe ends the pilot holds."""
        ends = 0
        for n in os.listdir(f"/proc/{self.proc.pid}/fd"):
            if int(n) <= 2:
                continue  # the standard ones, which this suite gave it
            try:
                ends += os.readlink(f"/proc/{self.proc.pid}/fd/{n}").startswith("pipe:")
            except FileNotFoundError:
                pass
        return ends

    def descriptors_left(self, left, room):
        """Limits the pilot's descriptors so that exactly left more can open.
        Its children share the limit, and /bin/sh wants room for descriptor
        10: where free numbers lie below that (an emulator's own
        descriptors), more watchers connect to fill them, kept in room."""
        for _ in range(64):
            fds = [int(n) for n in os.listdir(f"/proc/{self.proc.pid}/fd")]
            for limit in range(max(fds) + left + 1, 11, -1):
                if limit - len([f for f in fds if f < limit]) == left:
                    hard = resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE)[1]
                    resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (limit, hard))
                    return
            room.append(self.watch())
        raise AssertionError(f"no limit leaves {left} descriptors: {fds}")

    def pipes_until(self, ends):
        until = until_of()
        while self.pipes() != ends:
            assert time.monotonic() < until, f"the pilot holds {self.pipes()} pipe ends, not {ends}: {self.fds()}"
            time.sleep(0.01)

    def no_descriptors(self):
        """Limits the pilot's descriptors to those it holds, whatever
        numbers lie free above its lowest free one: none can open. Until
        raised again, no program may start (a shell wants descriptor 10).
        Gives the limit it had."""
        fds = {int(n) for n in os.listdir(f"/proc/{self.proc.pid}/fd")}
        lowest = min(set(range(len(fds) + 1)) - fds)
        before = resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (lowest, before[1]))
        return before

    def said_until(self, words, count):
        """Waits until the pilot has said words on standard error count times."""
        until = until_of()
        while sum(words in line.decode() for line in self.said) < count:
            assert self.proc.poll() is None and time.monotonic() < until, f"never said {words!r}: {self.said}"
            time.sleep(0.01)

    def wakes(self):
        """How often the pilot has gone to sleep and woken."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(next(line for line in f if line.startswith("voluntary_ctxt_switches")).split()[1])

    def cpu_ticks(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])


def unread(sock):
    """What sock has been sent and not read yet, or None: nothing."""
    sock.setblocking(False)
    try:
        return sock.recv(4096)
    except BlockingIOError:
        return None
    finally:
        sock.setblocking(True)


def drive(p, command="rover_ahead"):
    c = p.connect()
    c.wait("seat free")
    c.send(command + "\n")
    c.wait("seat yours")
    c.wait(f"car {command} asked")
    return c


# Each row: the fault, made in the fakes, and what must follow.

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


def cannot_start_hung_halt(bin_dir, emulator):
    """A pilot that cannot start (its socket's folder is missing) halts the
    car before it exits 1; a halt hung there, with a child of its own, has
    its whole process group killed at the run limit."""
    with Pilot(bin_dir, emulator, ["--run-limit", "300", "--socket", "/nonexistent/pilot.sock"],
               connect=False, modes={"rover_halt": "hangkids"}) as p:
        assert p.proc.wait(WAIT) == 1, p.proc.returncode
        with open(os.path.join(p.dir, "kid")) as f:
            gone_or_zombie(int(f.read()))


cannot_start_hung_halt.own_pilot = True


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


parent_ignores_sigchld.own_pilot = True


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


stray_descriptor.own_pilot = True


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


def out_while_spare_used(bin_dir, emulator):
    """Out of descriptors while the spare is a running program's pipe: the
    pilot stops listening rather than spin; once the program ends, the
    waiting connection is answered."""
    # No halt of the silence's or the run limit's while no program could start.
    with Pilot(bin_dir, emulator, ["--run-limit", "30000", "--silence", "30000"]) as p:
        for c in spare_in_use(p):
            c.close()
        assert p.stop() == 0, p.stderr


out_while_spare_used.own_pilot = True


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


def turned_away_quietly(p):
    """Out of descriptors, two connections one after the other are each
    turned away at once: no pause, nothing said of it."""
    room = [p.watch() for _ in range(5)]
    p.descriptors_left(0, room)
    # Until one is turned away (under an emulator its own descriptors come
    # and go), then two more, one after the other.
    for _ in range(5):
        n = p.connect()
        if n.wait(r"seat .*|error busy") == "error busy":
            n.close()
            break
        room.append(n)
    for _ in range(2):
        n = p.connect()
        n.wait(r"seat .*|error busy")
        n.close()
    assert p.stop() == 0, p.stderr
    assert "cannot accept" not in p.stderr, p.stderr
    return room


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


default_silence.own_pilot = True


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


default_run_limit.own_pilot = True


def drive_start(p, command="rover_ahead"):
    c = p.connect()
    c.wait("seat free")
    c.send(command + "\n")
    return c


def flood_at_fifty(p):
    """50 lines within a second are no flood; 51 are."""
    c = drive(p)
    time.sleep(1.1)
    c.send("alive\n" * 50)
    # Said 2.5 s after the press: the connection lived on, and the 50 are
    # all more than a second old.
    c.wait("seat lost")
    assert "error flood" not in c.lines, c.lines
    c.send("alive\n" * 51)
    c.wait("error flood")
    assert c.closed(), "the flooding connection is closed"
    return []


def delete_refused(p):
    """DEL in a line is a control byte, not a letter."""
    w = p.watch()
    c = drive(p)
    c.send("rover_a\x7fstern\n")
    c.wait("error control-byte")
    w.wait("car rover_halt bad-input")
    return [w]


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


idle_sleeps.own_pilot = True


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


watchdog_at_half.own_pilot = True


def guard_path(bin_dir, emulator):
    """The guard beside the pilot; none under an emulator, whose pilot
    cannot start a program of the board's own build."""
    return None if emulator else os.path.join(bin_dir, "rover_pilot_guard")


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


frozen_killed_by_guard.own_pilot = True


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


crash_tells_guard.own_pilot = True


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


run_limit_alone.own_pilot = True


def pressed_again_keeps_seat(bin_dir, emulator):
    """The holder lets go and presses again before the seat frees (--seat
    500), then holds the motion for twice that: the seat stays, the motion
    is not halted, until it lets go again."""
    with Pilot(bin_dir, emulator, ["--seat", "500"]) as p:
        c = drive(p)
        c.send("rover_halt\n")
        c.wait("seat frees 500")
        c.wait("car rover_halt asked")
        c.send("rover_ahead\n")
        c.wait("seat yours")
        c.wait("car rover_ahead asked")
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            c.send("alive\n")
            time.sleep(0.1)
        c.send("rover_halt\n")
        c.wait("seat frees 500")
        c.wait("seat lost")
        held = c.lines[:c.seen]
        assert held.count("seat lost") == 1 and "car rover_halt silence" not in held, held
        assert p.runs() == ["halt", "ahead", "halt", "ahead", "halt"], p.runs()
        c.close()
        assert p.stop() == 0, p.stderr


pressed_again_keeps_seat.own_pilot = True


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


live_socket_kept.own_pilot = True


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


def flood_across_a_second(p):
    """99 lines within 0.1 s, split across where a fixed one-second window
    would turn over: a flood."""
    c = drive(p)
    time.sleep(1.1)
    c.send("alive\n")
    time.sleep(0.95)
    c.send("alive\n" * 49)
    time.sleep(0.1)
    c.send("alive\n" * 49)
    c.wait("car rover_halt silence")
    c.wait("error flood")
    assert c.closed(), "the flooding connection is closed"
    p.runs_until(lambda r: len(r) == 4)
    assert p.runs() == ["halt", "ahead", "halt", "halt"], p.runs()
    return []


TABLE = 64  # the connections the pilot holds


def counts(c):
    """The numbers c was told as "watching N", each only when it changed."""
    told = [int(line.split()[1]) for line in c.lines if line.startswith("watching ")]
    assert all(a != b for a, b in zip(told, told[1:])), f"told the same number twice running: {told}"
    return told


def every_slot_taken(bin_dir, emulator):
    """64 connections open, one driving: none dropped, all hear the car
    move and "watching 64", and the 64th's Stop halts. A 65th is turned
    away, told "error busy" and nothing else, and its Stop, its first line,
    still halts; a turned-away one's motion runs nothing, and one that says
    nothing is closed all the same."""
    # No silence halt: every halt here is one a page asked for.
    with Pilot(bin_dir, emulator, ["--silence", "60000"]) as p:
        c = drive(p)
        pages = [c] + [p.watch() for _ in range(TABLE - 1)]
        for page in pages:
            page.wait(f"watching {TABLE}")
        c.send("rover_astern\n")
        for page in pages:
            page.wait("car rover_astern asked")
        pages[-1].send("rover_halt\n")
        for page in pages:
            page.wait("car rover_halt viewer")
        c.send("rover_ahead\n")
        for page in pages:
            page.wait("car rover_ahead asked")
        late = p.connect()
        late.wait("error busy")
        late.send("rover_halt\n")
        assert late.closed(), "the page turned away is closed once it has spoken"
        assert late.lines == ["error busy"], late.lines
        for page in pages:
            page.wait("car rover_halt viewer")
        mover, mute = p.connect(), p.connect()
        mover.wait("error busy")
        mute.wait("error busy")
        mover.send("rover_sunwise\n")
        assert mover.closed() and mute.closed(), "turned-away pages are closed"
        c.send("rover_astern\n")
        for page in pages:
            page.wait("car rover_astern asked")
        assert p.runs() == ["halt", "ahead", "astern", "halt", "ahead", "halt", "astern"], p.runs()
        for page in pages:
            assert "error busy" not in page.lines, page.lines
            assert counts(page)[-1] == TABLE, page.lines
        # Never more than the table, whatever came and went at once.
        assert max(counts(c)) == TABLE, c.lines
        for page in pages:
            page.close()
        assert p.stop() == 0, p.stderr


every_slot_taken.own_pilot = True


def watching_count(p):
    """"watching N" on connecting, after the seat and car lines, and to
    every connection whenever the number open changes, itself counted."""
    def greeted(n):
        c = p.connect()
        c.wait(f"watching {n}")
        # The car line may be "car none", the start's halt told later; the
        # connection the pilot's start was seen with may still be counted.
        assert c.lines[0] == "seat free" and c.lines[1].startswith("car ") and counts(c), c.lines
        assert not any(line.startswith("watching ") for line in c.lines[:2]), c.lines
        return c
    a = greeted(1)
    b = greeted(2)
    a.wait("watching 2")
    b.send("rover_ahead\n")
    b.wait("car rover_ahead asked")
    more = [p.watch() for _ in range(3)]
    for m in more:
        m.wait("watching 5")
    a.wait("watching 5")
    for m in more:
        m.close()
    b.close()
    # Told in the turn they went, before the halt their holder's going
    # started has run.
    a.wait("watching 1")
    a.wait("car rover_halt closed")
    assert counts(a)[-1] == 1 and max(counts(a)) == 5, a.lines
    return [a]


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


nothing_to_standard_input.own_pilot = True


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
    row.own_pilot = True
    return row


ROWS = [
    halt_cannot_start,
    halt_failing("fail"),
    halt_failing("killed"),
    halt_failing("cantopen"),
    halt_failing("hang"),
    motion_hangs,
    motion_fails,
    halt_not_replaced,
    hung_group_killed,
    late_joiner,
    retries_and_stop,
    parent_ignores_sigchld,
    stray_descriptor,
    spare_after_failed_start,
    out_while_spare_used,
    turned_away_quietly,
    default_silence,
    default_run_limit,
    flood_at_fifty,
    delete_refused,
    idle_sleeps,
    cannot_start_hung_halt,
    watchdog_at_half,
    stopped_by(signal.SIGTERM),
    stopped_by(signal.SIGHUP),
    stopped_by(signal.SIGQUIT),
    stop_without_halt,
    out_of_descriptors,
    flood_across_a_second,
    every_slot_taken,
    watching_count,
    nothing_to_standard_input,
    told_systemd("a path", "unset"),
    told_systemd("an abstract name", "unset"),
    told_systemd("a path", "other"),
    frozen_killed_by_guard,
    crash_tells_guard,
    run_limit_alone,
    pressed_again_keeps_seat,
    live_socket_kept,
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--emulator", default="")
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    global row_deadline
    failed = 0
    for row in ROWS:
        name = row.__name__ if row.__name__ != "row" else row.__doc__.split(":")[0]
        if args.rows and not any(r in name for r in args.rows):
            continue
        row_deadline = float("inf")
        if getattr(row, "own_pilot", False):
            row_deadline = time.monotonic() + ROW_SECONDS
            try:
                skipped = row(args.bin, emulator) == "skip"
                print(f"{'skip' if skipped else 'ok  '} {' '.join(row.__doc__.split())}")
            except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
                failed += 1
                print(f"FAIL {' '.join(row.__doc__.split())}\n     {e}")
            continue
        try:
            p = Pilot(args.bin, emulator, ["--run-limit", "300"])
        except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
            failed += 1
            print(f"FAIL {' '.join(row.__doc__.split())}\n     the pilot did not come up: {e}")
            continue
        row_deadline = time.monotonic() + ROW_SECONDS
        try:
            for c in row(p) or []:
                c.close()
            status = p.stop()
            assert status == p.expect_status, f"the pilot ended with {status}: {p.stderr}"
            print(f"ok   {' '.join(row.__doc__.split())}")
        except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
            failed += 1
            p.stop(signal.SIGKILL)
            print(f"FAIL {' '.join(row.__doc__.split())}\n     {e}\n     pilot said: {p.stderr.strip()}")
        finally:
            subprocess.run(["rm", "-rf", p.dir])
    print(f"{failed} of the rows failed" if failed else "all rows passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
