# SPDX-License-Identifier: MIT
"""The board's file system on a PC: a build installed under ROOT/stage as the
package lays it out on the board, with the board's drive key in its
etc/leaf-rover/drive.key, a folder standing in for /run/leaf-rover, a folder
of driver attribute files, and the pilot started against them.

For a build of the board's own (ARM) programs, each staged program becomes
a small script that runs it under the emulator, so lighttpd and the pilot
start it as they would on the board."""

import os
import shlex
import shutil
import socket
import subprocess
import time

from . import sandbox

# Where the staged board keeps its drive key, under the rig's root.
KEY = os.path.join("stage", "etc", "leaf-rover", "drive.key")
# The bytes a UNIX socket's path may have, its closing NUL included.
SUN_PATH = 108


def unix_path(path):
    """path, when a UNIX socket can be bound there. Otherwise the run ends
    naming it: past the limit, bind() fails, and lighttpd fails to start
    with no word of which path."""
    if len(os.fsencode(path)) >= SUN_PATH:
        raise SystemExit(f"a UNIX socket's path has at most {SUN_PATH - 1} bytes; this one has "
                         f"{len(os.fsencode(path))}: {path} (stage the board in a shorter folder)")
    return path


def stage(build, root, emulator=()):
    """Installs build under root/stage and returns where things are. A drive
    key staged there before is kept, as an upgrade on the board keeps it."""
    try:
        with open(os.path.join(root, KEY), "rb") as f:
            kept, group = f.read(), os.fstat(f.fileno()).st_gid
    except OSError:
        kept = None
    shutil.rmtree(root, ignore_errors=True)
    stage_dir = os.path.join(root, "stage")
    # The install rules dh_auto_install runs for the package: one list of
    # what goes where (debian/ adds only the udev rule and the manual pages).
    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DESTDIR=stage_dir))
    # The package is configured with its settings in /etc (debhelper's
    # CMAKE_INSTALL_SYSCONFDIR); a build folder configured plainly puts
    # them under the prefix. They go where the board has them, the one
    # place the board's scripts read them from.
    settings = os.path.join(stage_dir, "usr", "etc")
    if os.path.isdir(settings):
        shutil.copytree(settings, os.path.join(stage_dir, "etc"), dirs_exist_ok=True)
        shutil.rmtree(settings)
    usr = os.path.join(stage_dir, "usr")
    where = {
        "root": root,
        "www": os.path.join(usr, "share", "leaf-rover", "www"),
        "cgi": os.path.join(usr, "lib", "cgi-bin"),
        "bin": os.path.join(usr, "bin"),
        "pilot": os.path.join(usr, "sbin", "rover_pilot"),
        "guard": os.path.join(usr, "sbin", "rover_pilot_guard"),
        "snippet": os.path.join(usr, "share", "leaf-rover", "lighttpd.conf"),
        "run": os.path.join(root, "run"),
        "driver": os.path.join(root, "driver"),
        "key": os.path.join(root, KEY),
        "key_command": os.path.join(usr, "sbin", "leaf-rover-key"),
    }
    os.makedirs(where["run"])
    # lighttpd's settings name the pilot's socket there.
    unix_path(os.path.join(where["run"], "pilot.sock"))
    # The recognizer's folder, as /run/leaf-rover/state on the board.
    where["state"] = os.path.join(where["run"], "state")
    os.makedirs(where["state"])
    # On the board the link points into /run/leaf-rover/state.
    os.unlink(os.path.join(where["cgi"], "state.txt"))
    os.symlink(os.path.join(where["state"], "state.txt"), os.path.join(where["cgi"], "state.txt"))
    if emulator:
        _emulate(where, list(emulator))
    # The board's own drive key, made as the package's install makes it.
    if kept is None:
        new_key(where)
    else:
        os.makedirs(os.path.dirname(where["key"]), exist_ok=True)
        with open(os.open(where["key"], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640), "wb") as f:
            f.write(kept)
            if os.geteuid() == 0:
                os.fchown(f.fileno(), 0, group)
    os.makedirs(where["driver"])
    for a in sandbox.ATTRIBUTES:
        with open(os.path.join(where["driver"], a), "wb") as f:
            f.write(sandbox.STOPPED[a])
    return where


def new_key(where):
    """Makes the staged board a new drive key with its own command, as
    `leaf-rover-key --new` on the board; returns it."""
    return subprocess.run([where["key_command"], "--new"], check=True, capture_output=True, text=True).stdout.strip()


def key(where):
    """The staged board's drive key, as `leaf-rover-key` prints it."""
    return subprocess.run([where["key_command"]], check=True, capture_output=True, text=True).stdout.strip()


def _emulate(where, emulator):
    real = os.path.join(where["root"], "arm")
    os.makedirs(real)
    folders = [where["bin"], where["cgi"]]
    for folder in folders:
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.access(path, os.X_OK):
                continue
            moved = os.path.join(real, name)
            shutil.move(path, moved)
            emulated(moved, emulator, path)


def emulated(program, emulator, at):
    """A script at `at` that runs program under the emulator, so that what
    starts it (lighttpd, the pilot) starts it as it would on the board."""
    with open(at, "w") as f:
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in list(emulator) + [program]) + ' "$@"\n')
    os.chmod(at, 0o755)


def pilot_socket(where):
    """The pilot's listening socket at run/pilot.sock, where the board's
    lighttpd looks, bound here as the socket unit binds it on the board: one
    pilot after another takes it over, and connections made while none runs
    wait for the next."""
    sock = unix_path(os.path.join(where["run"], "pilot.sock"))
    if os.path.exists(sock):
        os.unlink(sock)
    s = socket.socket(socket.AF_UNIX)
    s.bind(sock)
    s.listen(16)
    return s


def notify_socket(where):
    """A datagram socket at run/notify.sock for the pilot's READY=1 and
    WATCHDOG=1, as systemd's $NOTIFY_SOCKET; it does not block."""
    path = unix_path(os.path.join(where["run"], "notify.sock"))
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.setblocking(False)
    return s


def start_pilot(where, emulator=(), trace=None, options=(), listener=None, notify=None, watchdog=None):
    """The pilot in a private mount namespace with the driver folder at the
    driver's real path. listener (from pilot_socket()): handed to it as
    systemd's socket activation does; without one it binds run/pilot.sock
    itself, and this returns once it listens. notify, watchdog: the path of
    notify_socket() and the seconds of a watchdog, given to it as systemd
    gives them. trace: a file for strace's record of every program started
    (the pilot itself included)."""
    sock = os.path.join(where["run"], "pilot.sock")
    argv = list(emulator) + [where["pilot"], "--socket", sock, "--programs", where["bin"]] + list(options)
    if listener is not None:
        assert trace is None, "under strace the pilot is not the process LISTEN_PID can name"
        # The socket as descriptor 3, LISTEN_PID naming the shell, whose pid
        # the exec chain (unshare, the namespace's shell, this one) keeps.
        handover = 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@" 3<&0 0</dev/null'
        env = {k: v for k, v in os.environ.items()
               if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDNAMES")}
        if notify:
            env["NOTIFY_SOCKET"] = notify
        if watchdog:
            env["WATCHDOG_USEC"] = str(int(watchdog * 1e6))
        # A PID namespace of its own: when the pilot ends, whatever it left
        # running is killed and gone before the namespace ends, as systemd
        # ends what is left in the unit; only then does the returned
        # process end. Its .pilot_pid is the pilot itself.
        # unshare ends with the rig, however the rig ends, and the pilot
        # with it: told to stop, it halts the car first; then what it left
        # is killed and the car halted again, as the rig would have.
        halt_argv = list(emulator) + [os.path.join(where["bin"], "rover_halt")]
        started = subprocess.Popen(sandbox.with_parent(sandbox.private(["sh", "-c", handover, "sh"] + argv, where["driver"],
                                                                       own_pids=True, last=halt_argv)),
                                   stdin=listener, start_new_session=True, env=env)
        started.pilot_pid = _pilot_in(started.pid, where["pilot"])
        return started
    if trace:
        argv = ["strace", "-f", "-qq", "-s", "256", "-e", "trace=execve", "-o", trace, "--"] + argv
    pilot = subprocess.Popen(sandbox.private(argv, where["driver"]))
    deadline = time.monotonic() + 20
    while not _listening(sock):
        if pilot.poll() is not None or time.monotonic() > deadline:
            pilot.terminate()
            raise RuntimeError(f"the pilot did not start listening on {sock}")
        time.sleep(0.02)
    return pilot


def _pilot_in(pid, pilot, seconds=10):
    """The pilot's pid, among the descendants of unshare (pid): the one
    running the pilot's file, once the execs before it are done."""
    pilot = os.path.realpath(pilot)
    deadline = time.monotonic() + seconds
    while True:
        todo = [pid]
        while todo:
            parent = todo.pop()
            try:
                with open(f"/proc/{parent}/task/{parent}/children") as f:
                    todo += [int(k) for k in f.read().split()]
                if parent != pid and os.readlink(f"/proc/{parent}/exe") == pilot:
                    return parent
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass
        if time.monotonic() > deadline:
            raise RuntimeError("the pilot's namespace did not start it")
        time.sleep(0.001)


def ended_how(status):
    """A pilot's end as start_pilot(listener=...) reports it: its exit
    status, or minus the signal that ended it."""
    return -(status - 128) if 128 < status < 128 + 65 else status


def halt(where, emulator=()):
    """rover_halt against the driver folder, as ExecStopPost= runs it on the
    board when the pilot's service ends. Returns None once the car is
    halted, or what went wrong."""
    r = subprocess.run(sandbox.private(list(emulator) + [os.path.join(where["bin"], "rover_halt")], where["driver"]),
                       capture_output=True, text=True)
    said = (r.stdout + r.stderr).strip()
    if r.returncode != 0 or "can't open" in said:
        return f"rover_halt exited {r.returncode}: {said}"
    return None


def _listening(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False
