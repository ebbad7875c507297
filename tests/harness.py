"""Shared by the tests, the benchmarks and the rig: a stand-in motor driver at
its real sysfs path inside a private mount namespace, and a reader of the
system calls a program makes on it."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

DRIVER = "/sys/class/mydriver/my_device"
ATTRIBUTES = ("value", "pwm1_speed", "pwm2_speed", "pwm3_speed", "pwm4_speed")
# Longer than any value, so a write that does not truncate leaves a tail.
SENTINEL = b"sentinel-never-written-by-the-car\n"
FLAGS = "O_WRONLY|O_TRUNC"


def in_private_namespace(argv=None, env_flag="ROVER_PRIVATE_NS"):
    """Re-runs this script inside a private mount namespace (a user namespace
    too when not root) with a tmpfs over /sys/class, then returns there."""
    if os.environ.get(env_flag) == "1":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "rover-driver", "/sys/class"], check=True)
        return
    argv = argv or [sys.executable] + sys.argv
    prefix = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    probe = subprocess.run(prefix + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: no private mount namespace here:", probe.stderr.decode().strip())
        sys.exit(77)
    env = dict(os.environ, **{env_flag: "1"})
    sys.stdout.flush()
    os.execvpe(prefix[0], prefix + argv, env)


def really_root():
    """True when root in the first user namespace, where another uid exists."""
    with open("/proc/self/uid_map") as f:
        return f.read().split()[:3] == ["0", "0", "4294967295"]


def lay_driver(faults=None, present=True, root="/sys/class", mode=0o644):
    """Lays out the stand-in driver under root, the five attributes holding
    the sentinel in files of the given mode. faults maps an attribute to missing, dir, readonly or full."""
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
            f.write(SENTINEL)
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


_CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+|\?)(?: (\w+))?")
_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


def _string(text):
    m = _STRING.search(text)
    return bytes.fromhex(m.group(1).replace("\\x", "")) if m else None


def _parse(lines):
    """Events on the driver and on standard output, in order."""
    events, fds, foreign = [], {}, []
    for line in lines:
        m = _CALL.match(line)
        if not m:
            continue
        call, args, result, errno = m.groups()
        if call in ("open", "openat", "creat"):
            path = _string(args).decode(errors="replace")
            flags = args.rsplit(", ", 1)[-1] if call != "creat" else "O_CREAT|O_WRONLY|O_TRUNC"
            if call == "open" and args.count(", ") == 2 or call == "openat" and args.count(", ") == 3:
                flags = args.rsplit(", ", 2)[-2]  # a mode follows the flags
            if path.startswith("/sys/class/"):
                name = path[len(DRIVER) + 1:] if path.startswith(DRIVER + "/") else path
                ok = result != "?" and int(result) >= 0
                events.append(("open", name, flags, "ok" if ok else errno))
                if ok:
                    fds[int(result)] = name
            elif re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", flags) and path != "/dev/tty":
                foreign.append(path)
        elif call == "write":
            fd = int(args.split(",", 1)[0])
            data = _string(args)
            if fd in fds:
                events.append(("write", fds[fd], data))
            elif fd == 1:
                events.append(("stdout", data))
        elif call == "close":
            fd = int(args)
            if fd in fds and result == "0":
                events.append(("close", fds.pop(fd)))
    return events, foreign


def traced(command, emulator=(), stdout=subprocess.PIPE, user=None, cwd=None):
    """Runs command (its program under the emulator, if any) under strace.
    Returns (exit status, standard output, driver events, foreign writes)."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace")
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
        run = subprocess.run(
            ["strace", "-ff", "-qq", "-xx", "-s", "4096", "-o", log,
             "-e", "trace=open,openat,creat,write,close", "--"] + prefix + list(emulator) + list(command),
            stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=cwd)
        lines = []
        # The guest's calls all come from one thread; reading each thread's
        # log on its own keeps them from interleaving with a helper thread.
        for name in sorted(os.listdir(tmp)):
            with open(os.path.join(tmp, name), errors="replace") as f:
                lines.extend(f.read().splitlines())
        events, foreign = _parse(lines)
        out = run.stdout if stdout == subprocess.PIPE else b""
        return run.returncode, out, events, foreign, run.stderr


def emulator_from(argv_value):
    return shlex.split(argv_value) if argv_value else []


def run_group(groups, private=False, options=None):
    """The command line every suite takes: BIN_DIR GROUP [--emulator "..."],
    plus --NAME N for each of options (a name and its default). Runs that
    group of cases (in a private mount namespace if asked), handing it the
    options as keywords, and exits with the report's status."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("group", choices=list(groups))
    parser.add_argument("--emulator", default="")
    for name, default in (options or {}).items():
        parser.add_argument(f"--{name}", type=int, default=default)
    args = parser.parse_args()
    if private:
        in_private_namespace()
    report = Report()
    groups[args.group](report, os.path.abspath(args.bin_dir), emulator_from(args.emulator),
                       **{name: getattr(args, name) for name in options or {}})
    report.finish()


class Report:
    """Counts cases and prints the closing line ctest and CI read."""

    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"     {p}")
        else:
            self.passed += 1
            print(f"ok   {name}")

    def skip(self, name, why):
        self.skipped += 1
        print(f"skip {name}: {why}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped")
        sys.exit(1 if self.failed else 0)
