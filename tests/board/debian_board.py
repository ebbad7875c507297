# SPDX-License-Identifier: MIT
"""Board 2, the Debian board: a minimal Debian bookworm armhf system built
from Debian's archive, booted with Debian's armhf kernel under
qemu-system-arm, and the package installed on it as a user would: from
its apt repository (apt_rows.py), then the README's steps. The pages, a photo and the home page served to the
host; the pilot's unit running as its own user; the udev rule; a drive
through the board's lighttpd, stopped by the dead-man. Then a reboot, and
all of it again; and beside those, on a second board started from the
first one's saved state (second_board.py), removal, purge and upgrades
from the previous release (upgrade_board.py).

The repository is release/make-repo's, served from the host over qemu's
user network; a higher version is published into it and installed with
apt-get upgrade.

Building the image needs root (once; it is kept under out/board/, keyed by
what it is made from); the boots do not."""

import hashlib
import json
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
import camera_board  # noqa: E402
import crowd_rows  # noqa: E402
import firstboot_board  # noqa: E402
import guard_board  # noqa: E402
import halt_board  # noqa: E402
import apt_rows  # noqa: E402
import harness  # noqa: E402
import key_rows  # noqa: E402
import second_board  # noqa: E402
import surface_rows  # noqa: E402
import upgrade_board  # noqa: E402
from expect import DEMO, PROGRAMS, page_of  # noqa: E402


DEBIAN = os.path.join(HERE, "debian")
# The Debian recipe the board shares with the card image.
RECIPE = os.path.join(boards.TOP, "release", "image", "debian.sh")
NET_MODULES = ["virtio_mmio", "virtio_blk", "crc32c_generic", "ext4", "virtio_net"]
CGI_HEADER = b"Content-type: text/html\n\n"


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


def check_served(report, base, when):
    """The board's lighttpd, seen from the host."""
    problems = []
    status, kind, body = boards.fetch(base, "/cgi-bin/specimen_page")
    if body != page_of(23)[len(CGI_HEADER):]:
        problems.append(f"leaf page {body[:120]!r}")
    if kind != "text/html; charset=utf-8":
        problems.append(f"leaf page type {kind!r}")
    for name, page in DEMO.items():
        if boards.fetch(base, f"/cgi-bin/{name}")[2] != page[len(CGI_HEADER):]:
            problems.append(f"{name} differs")
    for path, source in (("/home.html", "home.html"), ("/drive.html", "drive.html"), ("/drive.js", "drive.js"),
                         ("/drive.css", "drive.css"), ("/leaf_photo/23.jpg", "leaf_photo/23.jpg")):
        with open(os.path.join(boards.TOP, "site", source), "rb") as f:
            if boards.fetch(base, path)[2] != f.read():
                problems.append(f"{path} is not the site's file")
    report.check(f"{when}: pages, a photo and the home page served to the host", problems)


def check_units(report, board, when, connect=False):
    """connect: first connect to the pilot's socket, as the web server
    would: with no driver loaded, that is what starts the pilot."""
    problems = []
    if connect:
        board.run("perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => \"/run/leaf-rover/pilot.sock\") or die \"$!\\n\"'; "
                  "for i in $(seq 100); do systemctl -q is-active rover-pilot.service && break; sleep 0.2; done")
    for unit in ("rover-pilot.socket", "rover-pilot.service", "lighttpd.service"):
        status, out = board.run(f"systemctl is-active {unit}")
        if out.strip() != "active":
            problems.append(f"{unit}: {out.strip()}")
    _, user = board.run("ps -o user= -C rover_pilot")
    if user.strip() != "rover-pilot":
        problems.append(f"the pilot runs as {user.strip()!r}")
    _, sock = board.run("stat -c %U:%G:%a /run/leaf-rover/pilot.sock")
    if sock.strip() != "root:www-data:660":
        problems.append(f"socket {sock.strip()}")
    report.check(f"{when}: the pilot's units run, as rover-pilot, on a socket only www-data may use", problems)


def check_attributes(report, board, when):
    _, out = board.run("cd /sys/class/mydriver/my_device && stat -c '%n %G %A' value pwm1_speed pwm2_speed pwm3_speed pwm4_speed")
    rows = [line.split() for line in out.splitlines() if line.strip()]
    bad = [r for r in rows if len(r) != 3 or r[1] != "rover-pilot" or r[2][5] != "w"]
    report.check(f"{when}: udev gives rover-pilot's group write access to the five attributes",
                 [f"attributes: {out!r}"] if bad or len(rows) != 5 else [])


def check_drive(report, board, base, when):
    before = len(halt_board.stores(board))
    _, key = board.run("leaf-rover-key")
    r = subprocess.run(["node", os.path.join(HERE, "drive_once.mjs"), base.split("//")[1], key.strip()],
                       capture_output=True, text=True, timeout=120)
    seen = json.loads(r.stdout or "{}")
    # What the drive stored: the command, then the dead-man's halt (the
    # close that follows halts once more).
    writes = halt_board.writes(halt_board.stores(board)[before:])[:10]
    want = PROGRAMS["rover_ahead"] + PROGRAMS["rover_halt"]
    problems = []
    if seen.get("nocookie") != 403:
        problems.append(f"no drive key's cookie got {seen.get('nocookie')}")
    if seen.get("foreign") != 403:
        problems.append(f"a foreign Origin got {seen.get('foreign')}")
    if seen.get("own") != 101 or not seen.get("moved") or not seen.get("halted"):
        problems.append(f"drive: {seen}")
    if writes != want:
        problems.append(f"stores {writes}")
    report.check(f"{when}: a drive through the board's lighttpd moves the car, the dead-man stops it "
                 f"(moved after {seen.get('moved')} ms, halted after {seen.get('halted')} ms)", problems)


class Stop(Exception):
    """--halt-only: the rest of the run left out."""


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", help="install this package instead of the one built here")
    parser.add_argument("--halt-only", action="store_true",
                        help="install, load the driver and run the halt's rows (halt_board, guard_board) alone")
    args = parser.parse_args()
    report = harness.Report()
    times = {}
    started = time.monotonic()
    k = boards.kernel()
    ko = boards.module(k)
    t = boards.took(times, "the kernel and the driver module", started)
    disk_image, built = image()
    t = boards.took(times, "the image" + ("" if built else " (kept from an earlier run)"), t)
    initrd_path = initrd(k)
    deb = args.deb or package()
    inputs = os.path.join(boards.OUT, "debian-inputs.tar")
    stage = os.path.join(boards.OUT, "debian-inputs")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    shutil.copy(deb, stage)
    shutil.copy(ko, stage)
    camera_board.stage(k, stage)
    crowd_rows.stage(k, stage)
    upgrade_board.previous_release(deb, os.path.join(stage, "previous"))
    repo = os.path.join(boards.OUT, "debian-apt", "repo")
    apt_rows.stage(repo, deb, os.path.join(stage, "apt"))
    boards.sh("tar", "-cf", inputs, "-C", stage, ".")
    disk = second_board.overlay(disk_image, os.path.join(boards.OUT, "debian-disk.qcow2"))
    boards.took(times, "the initrd, the inputs and the repository", t)
    # An image made with the package installed, and two boards flashed from it.
    image_build = None if args.halt_only else firstboot_board.start(k, disk_image, deb, ko, times)
    board = Board(k, initrd_path, disk, inputs, repo)
    second = None
    try:
        base = f"http://{board.forwarded()}"
        t = time.monotonic()
        first = board.wait_shell(300)
        _, state = board.run("systemctl is-system-running --wait", seconds=300)
        boards.took(times, "first boot", t)
        report.check(f"the board boots Debian to {state.strip()!r}", [] if state.strip() in ("running", "degraded") else [state])
        _, failed = board.run("systemctl --failed --no-legend --plain | cut -d' ' -f1")
        print(f"     failed units: {failed.strip() or 'none'}")
        mine = board.listening()
        report.check("qemu listens on the forwarded port on 127.0.0.1 only", [] if mine == [base.split("//")[1]] else [mine])

        t = time.monotonic()
        board.run("ip link set lo up; ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0")
        status, out = board.run("mkdir -p /root/in && root=$(findmnt -n -o SOURCE /) && for d in /dev/vda /dev/vdb; do "
                                "[ $d = $root ] || tar -xf $d -C /root/in; done")
        report.check("the inputs disk unpacked", [out[-500:]] if status else [])
        apt_rows.install(report, board)
        t = boards.took(times, "the install through apt", t)
        _, link = board.run("stat -c '%a %U %G' /run/leaf-rover/state")
        report.check("right after the install, state.txt's folder is there, the recognizer's group's to write",
                     [] if link.strip() == "2775 root leaf-rover-state" else [link])
        check_units(report, board, "after dpkg -i, and a first connection", connect=True)
        key = key_rows.made_at_install(report, board)
        # The README's steps.
        status, out = board.run("lighty-enable-mod cgi leaf-rover && systemctl restart lighttpd", seconds=180)
        report.check("the README's lighttpd steps", [out[-300:]] if status else [])
        report.check("lighttpd answers after the restart", [] if boards.wait_port(base, 120) else ["no answer"])
        board.run("echo 23 > /run/leaf-rover/state/state.txt")
        check_served(report, base, "after install")
        # The stand-in driver, loaded after boot, and at boot from now on.
        status, out = board.run("mkdir -p /lib/modules/$(uname -r)/extra && cp /root/in/rover_motor_sim.ko "
                                "/lib/modules/$(uname -r)/extra/ && depmod -a && modprobe rover_motor_sim && udevadm settle "
                                "&& echo rover_motor_sim > /etc/modules-load.d/rover-motor-sim.conf")
        report.check("the stand-in driver loads on the board", [out] if status else [])
        check_attributes(report, board, "loaded after boot")
        halt_board.check_late_driver(report, board)
        if not args.halt_only:
            check_drive(report, board, base, "after install")
        t = boards.took(times, "units, key, pages, driver and a drive after the install", t)
        halt_board.check(report, board)
        guard_board.check(report, board)
        t = boards.took(times, "the pilot killed, frozen and crashed", t)
        if args.halt_only:
            raise Stop
        key_rows.kept_on_upgrade(report, board, key)
        key = key_rows.new_voids(report, base, board, key)
        t = boards.took(times, "the drive key kept and renewed", t)
        camera_board.check(report, board, base, lambda when: check_drive(report, board, base, when))
        t = boards.took(times, "the camera", t)
        # Removal, purge, and upgrades from the previous release, on a
        # second board from this one's state, beside the rows below.
        second = second_board.start(board, key, sys.modules[__name__], times)
        t = time.monotonic()
        surface_rows.check(report, board, base)
        crowd_rows.check(report, board, base)
        boards.took(times, "the web surface and a crowd from one address", t)

        t = time.monotonic()
        installed = apt_rows.upgrade(report, board, repo, deb, os.path.dirname(repo))
        check_drive(report, board, base, "after apt-get upgrade")
        apt_rows.tampered(report, board, repo, installed)
        boards.took(times, "apt-get upgrade, altered Packages", t)

        t = time.monotonic()
        board.qemu.stdin.write(b"systemctl reboot\n")
        board.qemu.stdin.flush()
        board.wait_shell(300, not_boot=first)
        _, state = board.run("systemctl is-system-running --wait", seconds=300)
        t = boards.took(times, "reboot", t)
        report.check(f"after a reboot the board comes up {state.strip()!r}", [] if state.strip() in ("running", "degraded") else [state])
        board.run("ip link set lo up; ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0")
        check_units(report, board, "after a reboot")
        check_attributes(report, board, "at boot (coldplug)")
        halt_board.check_boot(report, board)
        report.check("after a reboot lighttpd answers", [] if boards.wait_port(base, 120) else ["no answer"])
        board.run("echo 23 > /run/leaf-rover/state/state.txt")
        check_served(report, base, "after a reboot")
        check_drive(report, board, base, "after a reboot")
        crowd_rows.loaded(report, board, "at boot")
        boards.took(times, "checks after the reboot", t)
    except Stop:
        pass
    except TimeoutError as e:
        report.check("the board answered throughout", [f"timed out: {e}; see out/board/debian-board.log"])
    finally:
        board.stop()
    # The copies' first boots while the second board ends its rows.
    try:
        if image_build is not None:
            times.update(firstboot_board.run(report, image_build, k, Board))
    finally:
        if second:
            second_board.finish(report, second, times)
    print("     " + ", ".join(f"{name} {seconds:.0f} s" for name, seconds in times.items()))
    report.finish()


if __name__ == "__main__":
    main()
