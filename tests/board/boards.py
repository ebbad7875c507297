# SPDX-License-Identifier: MIT
"""What the emulated boards are made of: Debian's own armhf kernel (the
version linux-image-armmp points at), our stand-in motor driver module built
against its headers, the board's static programs, and qemu-system-arm.
Everything is kept under out/board/, keyed by what it was made from."""

import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))  # the tests' harness and tables: this folder's one entry point
# The card image's build, which the boards share (tests use release/, never the reverse).
sys.path.insert(0, os.path.join(TOP, "release", "image"))
from userns import run_in_own_userns  # noqa: E402,F401  (the Debian board builds its image with it)
OUT = os.path.join(TOP, "out", "board")
MODULE_SOURCE = os.path.join(TOP, "rig", "standin", "kmod")


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def apt_options():
    """apt with a state of its own, which knows armhf as well: the host's own
    package setup is left as it is."""
    state = os.path.join(OUT, "apt")
    for d in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(state, d), exist_ok=True)
    open(os.path.join(state, "status"), "a").close()
    return ["-o", f"Dir::State={state}", "-o", f"Dir::State::status={state}/status", "-o", f"Dir::Cache={state}",
            "-o", "APT::Architecture=amd64", "-o", "APT::Architectures::=amd64", "-o", "APT::Architectures::=armhf",
            "-o", "Debug::NoLocking=1", "-q"]


def apt(*args, capture=False):
    tool = "apt-cache" if args[0] in ("depends", "policy", "show") else "apt-get"
    r = subprocess.run([tool] + apt_options() + list(args), check=True, text=True,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL, stderr=subprocess.PIPE)
    return r.stdout


def kernel():
    """Downloads and unpacks the armhf kernel, its headers and kbuild (once
    per version); returns {"version", "root", "vmlinuz", "modules", "headers", "common"}."""
    apt("update")
    depends = apt("depends", "linux-image-armmp:armhf", capture=True)
    release = re.search(r"Depends: linux-image-(\S+)-armmp", depends).group(1)
    version = re.search(r"Candidate: (\S+)", apt("policy", f"linux-image-{release}-armmp:armhf", capture=True)).group(1)
    root = os.path.join(OUT, f"kernel-{release}-armmp-{version}")
    if not os.path.exists(os.path.join(root, ".unpacked")):
        debs = os.path.join(OUT, "debs")
        shutil.rmtree(debs, ignore_errors=True)
        os.makedirs(debs)
        kbuild = "linux-kbuild-" + ".".join(release.split(".")[:2])
        sh("apt-get", *apt_options(), "download", f"linux-image-{release}-armmp:armhf",
           f"linux-headers-{release}-armmp:armhf", f"linux-headers-{release}-common", f"{kbuild}:amd64",
           "busybox-static:armhf", cwd=debs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        for deb in sorted(os.listdir(debs)):
            sh("dpkg-deb", "-x", os.path.join(debs, deb), root)
        sizes = {deb: os.path.getsize(os.path.join(debs, deb)) for deb in os.listdir(debs)}
        with open(os.path.join(root, "downloads.txt"), "w") as f:
            for deb, size in sorted(sizes.items()):
                f.write(f"{size} {deb}\n")
        open(os.path.join(root, ".unpacked"), "w").close()
    return {
        "release": f"{release}-armmp", "version": version, "root": root,
        "vmlinuz": os.path.join(root, "boot", f"vmlinuz-{release}-armmp"),
        "modules": os.path.join(root, "lib", "modules", f"{release}-armmp"),
        "headers": os.path.join(root, "usr", "src", f"linux-headers-{release}-armmp"),
        "common": os.path.join(root, "usr", "src", f"linux-headers-{release}-common"),
        "busybox": os.path.join(root, "bin", "busybox"),
    }



def stage_modules(k, names, inputs):
    """The kernel's modules NAMES and what they depend on, laid out under
    inputs/modules/ as under /lib/modules/RELEASE/; returns their names,
    each after its dependencies."""
    modules = modules_in_order(k, names)
    for _, path in modules:
        at = os.path.join(inputs, "modules", os.path.relpath(path, k["modules"]))
        os.makedirs(os.path.dirname(at), exist_ok=True)
        shutil.copy(path, at)
    return [name for name, _ in modules]


def modules_in_order(k, names):
    """Where each of the kernel's modules NAMES and what they depend on (read
    from the modules themselves) lie, each after its dependencies."""
    paths = {}
    for d, _, files in os.walk(k["modules"]):
        for f in files:
            if f.endswith(".ko"):
                paths[f[:-3].replace("-", "_")] = os.path.join(d, f)
    order = []

    def add(name):
        if name in order:
            return
        with open(paths[name], "rb") as f:
            m = re.search(rb"(?:^|\0)depends=([^\0]*)", f.read())
        for dep in (m.group(1).decode().split(",") if m else []):
            if dep:
                add(dep.replace("-", "_"))
        order.append(name)
    for name in names:
        add(name)
    return [(name, paths[name]) for name in order]


def module(k, source=MODULE_SOURCE):
    """The stand-in driver built against the kernel's headers, warnings at
    W=1 being errors. Returns the .ko path."""
    build = os.path.join(OUT, f"module-{k['release']}")
    shutil.rmtree(build, ignore_errors=True)
    shutil.copytree(source, build)
    r = subprocess.run(["make", "-C", k["common"], f"O={k['headers']}", f"M={build}", "ARCH=arm",
                        "CROSS_COMPILE=arm-linux-gnueabihf-", "W=1", "modules"],
                       capture_output=True, text=True)
    warnings = [line for line in (r.stdout + r.stderr).splitlines() if "warning:" in line or "error:" in line]
    if r.returncode != 0 or warnings:
        sys.exit("the stand-in driver module does not build cleanly:\n" + r.stdout + r.stderr)
    return os.path.join(build, "rover_motor_sim.ko")


def store(line):
    """One line of the stand-in driver's store_log, "SEQ NAME LEN [failed] HEX",
    as (name, length, bytes, failed)."""
    _, name, length, *rest = line.split()
    failed = bool(rest) and rest[0] == "failed"
    if failed:
        rest = rest[1:]
    return name, int(length), bytes.fromhex(rest[0] if rest else ""), failed


def programs():
    """The board's build (static, with the benchmarks' empty programs)."""
    build = os.path.join(OUT, "armhf-static")
    sh("cmake", "-S", TOP, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={TOP}/cmake/armhf.cmake", "-DROVER_STATIC=ON",
       "-DROVER_BENCH=ON", "-DBUILD_TESTING=OFF", "-DROVER_WERROR=ON", stdout=subprocess.DEVNULL)
    sh("cmake", "--build", build, "-j", str(len(os.sched_getaffinity(0))), stdout=subprocess.DEVNULL)
    return build


def initramfs(tree, out):
    """A gzipped newc cpio of the folder tree."""
    names = subprocess.run(["find", ".", "-mindepth", "1"], cwd=tree, check=True, capture_output=True).stdout
    archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--owner=0:0"], cwd=tree, input=names,
                             check=True, capture_output=True).stdout
    with open(out, "wb") as f:
        f.write(subprocess.run(["gzip", "-9n"], input=archive, check=True, capture_output=True).stdout)
    return out


def qemu(k, initrd, extra=(), append=""):
    """qemu-system-arm as the board: the virt machine (highmem off, which
    this kernel needs), one Cortex-A15, 256 MiB, nothing by default, the
    serial console on standard output."""
    return ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "1", "-m", "256",
            "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio",
            "-kernel", k["vmlinuz"], "-initrd", initrd,
            "-append", "console=ttyAMA0 panic=-1 quiet loglevel=1 " + append] + list(extra)


def side_by_side(work, names):
    """work(name) for each name at once (each emulated board has a core of
    its own); returns the seconds until all are done."""
    import threading
    started = time.monotonic()
    threads = [threading.Thread(target=work, args=(n,)) for n in names]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return time.monotonic() - started


def monitor(path, command, seconds=120):
    """One command to the qemu monitor listening on the UNIX socket at
    path; returns what it printed before its next prompt."""
    import socket
    prompt = b"(qemu) "
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(seconds)
        s.connect(path)
        said = b""
        for send in (None, command):
            if send is not None:
                said = b""
                s.sendall(send.encode() + b"\n")
            while not said.endswith(prompt):
                chunk = s.recv(4096)
                if not chunk:
                    raise TimeoutError(f"qemu's monitor closed during {command!r}")
                said += chunk
    # The monitor echoes the command line with terminal escapes before its answer.
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", said[:-len(prompt)].decode("utf-8", "replace"))
    return text.split("\n", 1)[1] if "\n" in text else ""


def took(times, name, since):
    """The seconds from since (time.monotonic()) to now, as times[name],
    printed now: where a board's run spends its time, group by group.
    Returns now, the next group's start."""
    now = time.monotonic()
    times[name] = now - since
    print(f"     -- {name}: {times[name]:.0f} s", flush=True)
    return now


def fetch(base, path):
    """A page of a board through its forwarded port: status, type, body."""
    with urllib.request.urlopen(base + path, timeout=30) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read()


def wait_port(base, seconds):
    """Until the board's web server answers through qemu's forward."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            fetch(base, "/home.html")
            return True
        except OSError:
            time.sleep(0.5)
    return False
