# SPDX-License-Identifier: MIT
"""The Debian board as a machine: its root file system image (the card
image's Debian recipe with the test board's additions, built once per its
inputs), its initrd (busybox and the modules for the disk, ext4 and the
network), the board's package, and qemu-system-arm running it, with the
root shell its test unit keeps on the serial console. debian_board.py
drives it; second_board.py and firstboot_board.py start more of them."""

import hashlib
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
import boards  # noqa: E402  (first: it puts the tests' own harness and tables in reach)
import apt_rows  # noqa: E402

DEBIAN = os.path.join(HERE, "debian")
# The Debian recipe the board shares with the card image.
RECIPE = os.path.join(boards.TOP, "release", "image", "debian.sh")
NET_MODULES = ["virtio_mmio", "virtio_blk", "crc32c_generic", "ext4", "virtio_net"]


def image():
    """The pristine root file system image, built once per its inputs."""
    key = hashlib.sha256()
    # devtmpfs fills /dev on the board; no device nodes in the image.
    for path in [os.path.join(DEBIAN, name) for name in sorted(os.listdir(DEBIAN))] + [RECIPE]:
        with open(path, "rb") as f:
            key.update(os.path.basename(path).encode() + f.read())
    key.update(subprocess.run(["dpkg-query", "-W", "mmdebstrap"], capture_output=True).stdout)
    path = os.path.join(boards.OUT, f"debian-{key.hexdigest()[:16]}.img")
    if os.path.exists(path):
        return path, 0
    if os.geteuid() != 0:
        sys.exit("building the Debian board's image needs root (once; the boots do not)")
    started = time.monotonic()
    work = os.path.join(boards.OUT, "debian-build")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    script = (f'set -e; mount -t proc proc /proc; sh {DEBIAN}/make_image.sh {work}/root.tar; '
              f'mkdir {work}/root; tar -xpf {work}/root.tar -C {work}/root --numeric-owner --exclude=./dev/*; '
              f'mke2fs -q -t ext4 -L board -d {work}/root {path}.new 1G')
    if boards.run_in_own_userns(["sh", "-c", script]) != 0:
        sys.exit("building the Debian board's image failed")
    os.rename(path + ".new", path)
    shutil.rmtree(work, ignore_errors=True)
    return path, time.monotonic() - started


def initrd(k):
    """busybox and the drivers for the disk, ext4 and the network, each after
    what it depends on (read from the modules themselves)."""
    modules = boards.modules_in_order(k, NET_MODULES)
    tree = os.path.join(boards.OUT, "debian-initrd")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "modules"))
    shutil.copy(k["busybox"], os.path.join(tree, "bin", "busybox"))
    os.symlink("busybox", os.path.join(tree, "bin", "sh"))
    for name, path in modules:
        shutil.copy(path, os.path.join(tree, "modules", name + ".ko"))
    with open(os.path.join(tree, "modules", "order"), "w") as f:
        f.write("".join(name + "\n" for name, _ in modules))
    shutil.copy(os.path.join(HERE, "initrd_init.sh"), os.path.join(tree, "init"))
    os.chmod(os.path.join(tree, "init"), 0o755)
    return boards.initramfs(tree, os.path.join(boards.OUT, "debian-initrd.cpio.gz"))


def package():
    """The board's own .deb, cross-built by dpkg-buildpackage."""
    r = boards.sh("sh", os.path.join(boards.TOP, "tests", "package_build.sh"), "armhf", os.path.join(boards.OUT, "package"),
                  stdout=subprocess.PIPE, text=True)
    return r.stdout.strip()


class Board:
    """qemu-system-arm running the Debian board, and the root shell on its
    serial console that the test unit of the image keeps there."""

    def __init__(self, k, initrd_path, disk, inputs, repo=None, log="debian-board.log", loadvm=None):
        """disk: raw, or a qcow2 overlay (.qcow2), which can hold a snapshot;
        loadvm: the name of the snapshot in it to start from, instead of a boot."""
        self.disk = disk
        self.made_with = (k, initrd_path, inputs, repo)
        self.monitor_path = os.path.join(tempfile.mkdtemp(prefix="rover-board-"), "monitor")
        fmt = "qcow2" if disk.endswith(".qcow2") else "raw"
        argv = boards.qemu(k, initrd_path, append="rdinit=/init systemd.show_status=false", extra=[
            "-drive", f"file={disk},format={fmt},if=none,id=root", "-device", "virtio-blk-device,drive=root",
            "-drive", f"file={inputs},format=raw,if=none,id=inputs,readonly=on", "-device", "virtio-blk-device,drive=inputs",
            # Port 0: qemu takes a free one; the run reads which from the socket table.
            "-netdev", "user,id=net,restrict=on,ipv6=off,hostfwd=tcp:127.0.0.1:0-:80" + (f",{apt_rows.netdev(repo)}" if repo else ""),
            "-device", "virtio-net-device,netdev=net",
            "-monitor", f"unix:{self.monitor_path},server=on,wait=off"] + (["-loadvm", loadvm] if loadvm else []))
        argv.remove("-no-reboot")  # the reboot is part of the test
        self.qemu = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.log = open(os.path.join(boards.OUT, log), "w")
        self.count = 0
        threading.Thread(target=self._read, daemon=True).start()

    def listening(self):
        """Where qemu listens: ["ADDRESS:PORT", ...]."""
        table = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        return [line.split()[3] for line in table.splitlines() if f"pid={self.qemu.pid}," in line]

    def forwarded(self):
        """ADDRESS:PORT of the forwarded port, once qemu has bound it."""
        deadline = time.monotonic() + 30
        while not self.listening():
            if self.qemu.poll() is not None or time.monotonic() > deadline:
                raise TimeoutError("qemu never listened on its forwarded port")
            time.sleep(0.05)
        return self.listening()[0]

    def _read(self):
        for raw in self.qemu.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.log.write(line + "\n")
            self.log.flush()
            self.lines.put(line)
        self.lines.put(None)

    def wait_shell(self, seconds, not_boot=None):
        """Until the test shell answers, in a boot other than not_boot;
        returns the boot's id."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                _, boot = self.run("cat /proc/sys/kernel/random/boot_id", seconds=3)
            except TimeoutError:
                continue
            m = re.search(r"[0-9a-f]{8}-[0-9a-f-]{27}", boot)
            if m and m.group(0) != not_boot:
                return m.group(0)
            time.sleep(1)
        raise TimeoutError("the board's test shell never answered")

    def run(self, command, seconds=120):
        """(status, output) of a shell command on the board."""
        self.count += 1
        mark = f"@@rc{self.count}"
        self.qemu.stdin.write(f"{command}\necho {mark} $?\n".encode())
        self.qemu.stdin.flush()
        out = []
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(command) from None
            if line is None:
                raise TimeoutError(f"{command}: qemu ended")
            m = re.search(re.escape(mark) + r" (\d+)$", line)
            if m:
                before = line[:m.start()]
                if before:
                    out.append(before)
                return int(m.group(1)), "\n".join(out)
            out.append(line)
            if time.monotonic() > deadline:
                raise TimeoutError(command)

    def monitor(self, command):
        """What qemu's monitor prints for command."""
        return boards.monitor(self.monitor_path, command)

    def set_clock(self):
        """The host's time on the board: one started from a snapshot, or
        paused, has its clock where the pause began."""
        self.run(f"date -u -s @{time.time():.3f} >/dev/null")

    def stop(self):
        try:
            self.qemu.stdin.write(b"poweroff\n")
            self.qemu.stdin.flush()
            self.qemu.wait(120)
        except (OSError, subprocess.TimeoutExpired):
            self.qemu.kill()
            self.qemu.wait()
        shutil.rmtree(os.path.dirname(self.monitor_path), ignore_errors=True)
