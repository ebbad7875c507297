# SPDX-License-Identifier: MIT
"""What the pilot's fault rows share: the real rover_pilot in a folder of
fake car programs that log each run (FAKE), the plain UNIX-socket clients
that drive it, and the time every wait is bounded by."""

import os
import re
import resource
import signal
import socket
import subprocess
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
row_deadline = float("inf")  # the row's, set by the runner before each
# A program that cannot start: posix_spawn says so, except under qemu-user,
# whose vfork is a fork: there the child's exec fails and it exits 127.
NOT_STARTED = r"error rover_halt (unstarted|failed)"


def own_pilot(row):
    """A row that starts its own pilots: called with (bin_dir, emulator)
    rather than with one the runner started."""
    row.own_pilot = True
    return row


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


def drive_start(p, command="rover_ahead"):
    c = p.connect()
    c.wait("seat free")
    c.send(command + "\n")
    return c
