# SPDX-License-Identifier: MIT
"""The stand-in motor driver: plain files at the driver's real sysfs path,
inside a private mount namespace, so the car programs run unmodified and
the machine's own /sys is never touched.

An entry script that needs the driver takes two steps, once, at its top:

    sandbox.reexec_private()     # never returns outside the namespace
    sandbox.scratch_sys_class()  # inside: a tmpfs over /sys/class

A single program can instead be started with the driver by private(argv)."""

import os
import shlex
import shutil
import subprocess
import sys

DRIVER = "/sys/class/mydriver/my_device"
ATTRIBUTES = ("value", "pwm1_speed", "pwm2_speed", "pwm3_speed", "pwm4_speed")
# A stopped car, as the rig's driver starts.
STOPPED = {"value": b"0x00\0", "pwm1_speed": b"00000\0", "pwm2_speed": b"00000\0",
           "pwm3_speed": b"00000\0", "pwm4_speed": b"00000\0"}
# The namespace the script was started in; set only for the re-run.
_OUTER = "ROVER_OUTER_MOUNT_NS"


def _unshare():
    """unshare's options for a private mount namespace (with a user namespace
    that maps us to root when we are not root)."""
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation", "private"]
    return ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]


def _mount_ns():
    return os.readlink("/proc/self/ns/mnt")


def available():
    """None, or why no private mount namespace can be had here."""
    probe = subprocess.run(_unshare() + ["true"], capture_output=True)
    return None if probe.returncode == 0 else probe.stderr.decode().strip() or "unshare failed"


def reexec_private():
    """Re-runs this script, with its arguments, in a private mount namespace.
    Returns only in the re-run; exits 77 (skipped) where there is none."""
    outer = os.environ.pop(_OUTER, None)
    if outer is not None and outer != _mount_ns():
        return
    why = available()
    if why:
        print("SKIP: no private mount namespace here:", why)
        sys.exit(77)
    sys.stdout.flush()
    os.execvpe("unshare", _unshare() + [sys.executable] + sys.argv, dict(os.environ, **{_OUTER: _mount_ns()}))


def scratch_sys_class():
    """In the private namespace: an empty tmpfs over /sys/class."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "rover-driver", "/sys/class"], check=True)


# The parent-death signal, set by setpriv just before the exec: whatever
# the rig starts with it ends when the rig does, SIGKILL included, rather
# than run on orphaned. Set from the rig's one thread, whose end it is.
def with_parent(argv, signal="KILL"):
    """argv, killed by the kernel (with signal) as its parent ends."""
    return ["setpriv", "--pdeathsig", signal, "--"] + list(argv)


def private(argv, driver_dir, own_pids=False, last=()):
    """argv run in a private mount namespace of its own with driver_dir at the
    driver's real path: how the rig starts what drives the car.

    own_pids: in a PID namespace of its own too, whose first process (a
    shell) waits for argv and then exits with its status (128 + N for signal
    N); the kernel then kills whatever is left in the namespace, and the
    namespace's end, unshare's, comes only once all of it is gone. Should
    unshare end first (its parent killed, with nobody left to halt the car
    after), the shell is sent SIGTERM and passes it on to argv, which ends
    as told to; then the shell kills whatever argv left, and runs last (the
    halt) before it ends."""
    mounts = 'mount -t tmpfs -o mode=755 rover-driver /sys/class && mkdir -p "$2" && mount --bind "$1" "$2"'
    if not own_pids:
        return _unshare() + ["--", "sh", "-c", mounts + ' && shift 2 && exec "$@"', "sh", driver_dir, DRIVER] + list(argv)
    # A job started in the background gets /dev/null for its input unless
    # told otherwise: the input is kept on 9 and given back.
    # The shell's own word on how the job ended ("Killed") is not the rig's.
    # The namespace's first process takes no signal it has no trap for:
    # SIGTERM is trapped from the start, and once argv runs it is passed on
    # (SIGCONT too: a frozen one takes it at once). A wait a trap cut short
    # is waited again, until argv has ended. What argv left (its guard, mid
    # halt) is killed before last runs: the namespace's end would kill it
    # at any point, between a truncate and its write.
    script = (mounts + ' || exit 125\nlast=$3\nshift 3\ntrap told=1 TERM\nexec 9<&0\n"$@" 0<&9 9<&- &\nrun=$!\n'
              'pass_on() { told=1; kill -TERM $run; kill -CONT $run; }\ntrap pass_on TERM\n[ -z "${told:-}" ] || pass_on\n'
              'exec 2>/dev/null\nwait $run\nstatus=$?\nwhile kill -0 $run; do wait $run; status=$?; done\n'
              'if [ -n "${told:-}" ] && [ -n "$last" ]; then kill -s KILL -1; sh -c "$last" >/dev/null; fi\nexit $status')
    return (_unshare() + ["--pid", "--fork", "--kill-child=TERM", "--", "sh", "-c", script, "sh", driver_dir, DRIVER,
                          " ".join(shlex.quote(a) for a in last)] + list(argv))


def really_root():
    """True when root in the first user namespace, where another uid exists."""
    with open("/proc/self/uid_map") as f:
        return f.read().split()[:3] == ["0", "0", "4294967295"]


def lay_driver(faults=None, present=True, root="/sys/class", mode=0o644, fill=None):
    """Lays out the stand-in driver under root: the five attributes, each
    holding fill (default: a stopped car) in a file of the given mode. faults
    maps an attribute to missing, dir, readonly or full (/dev/full bound over
    it, which refuses every write)."""
    faults = faults or {}
    with open("/proc/self/mounts") as f:
        binds = [line.split()[1] for line in f if line.split()[1].startswith(root + "/mydriver")]
    for mount in reversed(binds):
        subprocess.run(["umount", mount], check=True)
    shutil.rmtree(os.path.join(root, "mydriver"), ignore_errors=True)
    if not present:
        return
    d = root + DRIVER[len("/sys/class"):]
    os.makedirs(d)
    for a in ATTRIBUTES:
        p = os.path.join(d, a)
        kind = faults.get(a)
        if kind == "missing":
            continue
        if kind == "dir":
            os.mkdir(p)
            continue
        with open(p, "wb") as f:
            f.write(STOPPED[a] if fill is None else fill)
        os.chmod(p, 0o444 if kind == "readonly" else mode)
        if kind == "full":
            subprocess.run(["mount", "--bind", "/dev/full", p], check=True)


def driver_tree(root="/sys/class"):
    """Every path below root with what it holds, to show what a run changed."""
    tree = {}
    for d, dirs, files in os.walk(root):
        for name in dirs:
            tree[os.path.join(d, name)] = "dir"
        for name in files:
            p = os.path.join(d, name)
            try:
                with open(p, "rb") as f:
                    tree[p] = f.read(64)
            except OSError as e:
                tree[p] = "unreadable: " + e.strerror
    return tree
