"""The pilot's faults, one row each: the real rover_pilot against a folder of
fake car programs that log each run, driven by plain UNIX-socket clients.
Each row asserts the order of the runs the fakes log and the lines the
clients hear, not how long anything took.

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
import time

PROGRAMS = ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard",
            "rover_halt", "rover_sunwise", "rover_widdershins"]

# Each fake logs its name, then does what NAME.mode in its folder says.
FAKE = """#!/bin/sh
echo {name} >> {dir}/log
mode=
[ -e {dir}/{name}.mode ] && read mode < {dir}/{name}.mode
case "$mode" in
  fail) exit 1 ;;
  killed) kill -KILL $$ ;;
  cantopen) echo "can't open value"; echo "can't open pwm1_speed" ;;
  hang) exec /bin/sleep 60 ;;
  gate) while [ ! -e {dir}/gate ]; do /bin/sleep 0.01; done ;;
esac
exit 0
"""

WAIT = 10  # seconds any one line may take: a hang fails the row, not the run
# A program that cannot start: posix_spawn says so, except under qemu-user,
# whose vfork is a fork: there the child's exec fails and it exits 127.
NOT_STARTED = r"error rover_halt (did not run|failed)"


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
        until = time.monotonic() + WAIT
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
        until = time.monotonic() + WAIT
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
    def __init__(self, bin_dir, emulator, options=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="rover-faults-")
        for name in PROGRAMS:
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(FAKE.format(name=name, dir=self.dir))
            os.chmod(path, 0o755)
        self.socket = os.path.join(self.dir, "pilot.sock")
        self.expect_status = 0
        self.proc = subprocess.Popen(
            [*emulator, os.path.join(bin_dir, "rover_pilot"), "--socket", self.socket, "--programs", self.dir,
             *options], stderr=subprocess.PIPE,
            env={**{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}, **(env or {})})
        until = time.monotonic() + WAIT
        while not os.path.exists(self.socket):
            assert self.proc.poll() is None and time.monotonic() < until, "the pilot did not start"
            time.sleep(0.01)
        # The halt it starts with, ended and told.
        self.watch().close()

    def connect(self):
        return Client(self.socket)

    def watch(self):
        c = self.connect()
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

    def runs(self):
        # Until the first program has run (the pilot's own halt as it starts,
        # slow under an emulator) there is no log.
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [line.strip().removeprefix("rover_") for line in f]
        except FileNotFoundError:
            return []

    def runs_until(self, test):
        until = time.monotonic() + WAIT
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
        self.stderr = self.proc.stderr.read().decode()
        return status

    def cpu_ticks(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])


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
    """A car program that never ends is killed at the run limit; the halt
    follows, and the next command runs."""
    w = p.watch()
    p.mode("rover_ahead", "hang")
    c = p.connect()
    c.wait("seat free")
    c.send("rover_ahead\n")
    w.wait("error rover_ahead hung")
    w.wait("car rover_halt failed")
    p.mode("rover_ahead", None)
    c.send("rover_astern\n")
    w.wait("car rover_astern asked")
    assert p.runs() == ["halt", "ahead", "halt", "astern"], p.runs()
    return [w, c]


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


def every_slot_taken(p):
    """16 connections open, the holder among them: a 17th displaces the
    watcher silent longest, never the holder."""
    c = drive(p)
    watchers = [p.watch() for _ in range(15)]
    for w in watchers[1:]:
        w.send("alive\n")  # heard from: not the quietest
    late = p.connect()
    late.wait("seat taken")
    watchers[0].wait("error busy")
    assert watchers[0].closed(), "the quietest watcher is closed"
    for w in watchers[1:]:
        assert "error busy" not in w.lines, w.lines
    c.send("rover_astern\n")
    late.wait("car rover_astern asked")
    assert p.runs() == ["halt", "ahead", "astern"], p.runs()
    return [c, late, *watchers]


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
    stopped_by(signal.SIGTERM),
    stopped_by(signal.SIGHUP),
    stopped_by(signal.SIGQUIT),
    stop_without_halt,
    out_of_descriptors,
    flood_across_a_second,
    every_slot_taken,
    told_systemd("a path", "unset"),
    told_systemd("an abstract name", "unset"),
    told_systemd("a path", "other"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--emulator", default="")
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    failed = 0
    for row in ROWS:
        name = row.__name__ if row.__name__ != "row" else row.__doc__.split(":")[0]
        if args.rows and not any(r in name for r in args.rows):
            continue
        if getattr(row, "own_pilot", False):
            try:
                row(args.bin, emulator)
                print(f"ok   {' '.join(row.__doc__.split())}")
            except (AssertionError, OSError) as e:
                failed += 1
                print(f"FAIL {' '.join(row.__doc__.split())}\n     {e}")
            continue
        p = Pilot(args.bin, emulator, ["--run-limit", "300"])
        try:
            for c in row(p) or []:
                c.close()
            status = p.stop()
            assert status == p.expect_status, f"the pilot ended with {status}: {p.stderr}"
            print(f"ok   {' '.join(row.__doc__.split())}")
        except (AssertionError, OSError) as e:
            failed += 1
            p.stop(signal.SIGKILL)
            print(f"FAIL {' '.join(row.__doc__.split())}\n     {e}\n     pilot said: {p.stderr.strip()}")
        finally:
            subprocess.run(["rm", "-rf", p.dir])
    print(f"{failed} of the rows failed" if failed else "all rows passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
