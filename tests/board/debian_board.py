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

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
import boards  # noqa: E402  (first: it puts the tests' own harness and tables in reach)
import camera_board  # noqa: E402
import crowd_rows  # noqa: E402
import debian_machine  # noqa: E402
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


CGI_HEADER = b"Content-type: text/html\n\n"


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
    disk_image, built = debian_machine.image()
    t = boards.took(times, "the image" + ("" if built else " (kept from an earlier run)"), t)
    initrd_path = debian_machine.initrd(k)
    deb = args.deb or debian_machine.package()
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
    board = debian_machine.Board(k, initrd_path, disk, inputs, repo)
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
            times.update(firstboot_board.run(report, image_build, k, debian_machine.Board))
    finally:
        if second:
            second_board.finish(report, second, times)
    print("     " + ", ".join(f"{name} {seconds:.0f} s" for name, seconds in times.items()))
    report.finish()


if __name__ == "__main__":
    main()
