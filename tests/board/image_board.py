# SPDX-License-Identifier: MIT
"""The card image (release/make-image) as a board boots it: from U-Boot
(Debian's u-boot-qemu as the emulated board's firmware) reading the card,
two cards flashed from one image, each with its own leaf-rover.txt. The
image's layout and that nothing secret is in it; U-Boot to the drive page;
what a new owner does on the first boot (the login prompt, avahi-browse,
the key, a drive of the stand-in driver, apt-get upgrade from the
repository); the settings file's lines, good, bad and missing; two cards
that are two cars. The cards boot side by side, each on a core of its own.

usage: python3 tests/board/image_board.py [--deb leaf-rover_VERSION_armhf.deb]"""

import argparse
import json
import os
import re
import subprocess
import time

import boards  # noqa: E402  (first: it puts the tests' own harness and tables in reach)
import apt_rows  # noqa: E402
import debian_board  # noqa: E402
import debian_machine  # noqa: E402
import firstboot_board  # noqa: E402
import harness  # noqa: E402
import image_card  # noqa: E402
import image_settings  # noqa: E402
from image_settings import SETTINGS  # noqa: E402

def check_layout(report, img, k):
    """The partitions, extlinux.conf and what the boot partition holds;
    returns the kernel version extlinux.conf names."""
    table = json.loads(subprocess.run(["sfdisk", "-J", img], capture_output=True, check=True).stdout)["partitiontable"]
    parts = table["partitions"]
    disk_id = table.get("id", "").lower().removeprefix("0x")
    problems = []
    shape = [(p["start"] * 512, p["size"] * 512, p["type"], p.get("bootable", False)) for p in parts]
    if table["label"] != "dos" or len(parts) != 2 or shape[0] != (image_card.BOOT_AT, image_card.BOOT_SIZE, "c", True) \
            or shape[1][2] != "83" or shape[1][0] != image_card.BOOT_AT + image_card.BOOT_SIZE:
        problems.append(f"partitions: {table}")
    report.check("the image: an MBR table, FAT boot partition (bootable) at 16 MiB, ext4 root after it", problems)

    conf = image_card.boot_text(img, "/extlinux/extlinux.conf")
    fields = dict(re.findall(r"^\s*(linux|initrd|fdtdir|append)\s+(.*)$", conf, re.M))
    version = re.sub(r"^/vmlinuz-", "", fields.get("linux", ""))
    files = image_card.boot_files(img)
    problems = []
    if fields.get("initrd") != f"/initrd.img-{version}" or fields.get("fdtdir") != f"/dtbs/{version}/":
        problems.append(f"extlinux.conf: {fields}")
    if f"root=PARTUUID={disk_id}-02" not in fields.get("append", "").split():
        problems.append(f"the root is not partition 2 of disk {disk_id} by PARTUUID: {fields.get('append')}")
    for name in (fields.get("linux"), fields.get("initrd")):
        if name not in files:
            problems.append(f"{name} is not on the boot partition")
    if not any(n.startswith(f"/dtbs/{version}/") and n.endswith(".dtb") for n in files):
        problems.append("no device tree under fdtdir")
    if version != k["release"]:
        problems.append(f"its kernel {version} is not the one the stand-in driver is built for ({k['release']})")
    report.check(f"extlinux.conf names the kernel {version}, its initrd, its device trees and the root by "
                 f"PARTUUID={disk_id}-02, all on the boot partition", problems)

    template = image_card.boot_text(img, "/leaf-rover.txt")
    with open(os.path.join(boards.TOP, "man", "leaf-rover.7")) as f:
        manual = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
    problems = [n for n in SETTINGS if not re.search(rf"^#{n}=", template, re.M)]
    problems += [f"{n} not in leaf-rover(7)" for n in SETTINGS if f"{n}=" not in manual]
    report.check("the boot partition's leaf-rover.txt shows each setting, and leaf-rover(7) describes each", problems)
    return version, disk_id


def check_nothing_of_the_build(report, img, deb):
    """The folder the .deb was installed from is the build's, not the card's:
    nothing of it in the root (mmdebstrap mounts it there during the build)."""
    root = f"{img}?offset={image_card.BOOT_AT + image_card.BOOT_SIZE}"
    folder = os.path.dirname(os.path.abspath(deb))
    r = subprocess.run(["debugfs", "-R", f"stat {folder}", root], capture_output=True, text=True)
    report.check(f"nothing of the build in the image: not the folder the package came from ({folder})",
                 [] if "not found" in r.stdout + r.stderr else [(r.stdout + r.stderr).strip()[:200]])


def check_nothing_secret(report, img):
    """No key, machine id or host key in the image's files, nor their
    kinds of text anywhere in its bytes."""
    root = f"{img}?offset={image_card.BOOT_AT + image_card.BOOT_SIZE}"
    problems = []
    for path, want in (("/etc/machine-id", "Size: 0"), ("/etc/leaf-rover/drive.key", "not found"),
                       ("/etc/ssh/ssh_host_ed25519_key", "not found"), ("/etc/ssh/ssh_host_rsa_key", "not found")):
        r = subprocess.run(["debugfs", "-R", f"stat {path}", root], capture_output=True, text=True)
        if want not in r.stdout + r.stderr:
            problems.append(f"{path}: {(r.stdout + r.stderr).strip()[:200]}")
    listing = subprocess.run(["debugfs", "-R", "ls -p /etc/ssh", root], capture_output=True, text=True).stdout
    if "ssh_host_" in listing:
        problems.append(f"/etc/ssh holds host keys: {listing}")
    # A private key file: its PEM block at the start of a file (a block of
    # 4 KiB in either file system). Libraries carry test keys of their own
    # inside their code, never at a file's start.
    found = image_card.raw_has(img, [rb"-----BEGIN [A-Z ]*PRIVATE KEY-----\r?\n[A-Za-z0-9+/]{40}"], aligned=4096)
    problems += [f"the raw image holds a private key file ({n!r})" for n in sorted(found)]
    private = subprocess.run(["debugfs", "-R", "ls -p /etc/ssl/private", root], capture_output=True, text=True).stdout
    if [f for f in private.split("/") if f.endswith((".key", ".pem"))]:
        problems.append(f"/etc/ssl/private: {private}")
    report.check("nothing secret in the image: machine-id empty, no drive key, no SSH host key, "
                 "no private key file in its bytes", problems)


def boot(card, times):
    """Power-on to the login prompt and the page answering."""
    card.wait_console(r"\S+ login: ", 900)
    card.login_at = time.monotonic() - card.started
    boards.wait_port(card.base, 300)
    card.page_at = time.monotonic() - card.started
    card.wait_ssh(card.ssh_private, 300)


def check_boot(report, card, name, notes):
    text = card.text
    problems = []
    for said in ("U-Boot 2023.01", "extlinux/extlinux.conf", "Starting kernel"):
        if said not in text:
            problems.append(f"the console never said {said!r}")
    _, state = card.run("systemctl is-system-running --wait", seconds=300)
    _, target = card.run("systemctl get-default; systemctl is-active $(systemctl get-default)")
    if state.strip() not in ("running", "degraded") or not target.endswith("active"):
        problems.append(f"{state} / {target}")
    _, failed = card.run("systemctl --failed --no-legend --plain | cut -d' ' -f1")
    report.check(f"card {name}: U-Boot reads extlinux.conf from the card, boots Debian's kernel and initrd, and "
                 f"systemd reaches {target.split()[0]} ({state.strip()}; failed units: {failed.strip() or 'none'})",
                 problems)
    prompt = text[:card.wait_console(r"\S+ login: ", 1).end()]
    notes[f"the console at its login prompt (card {name})"] = "\n".join(prompt.splitlines()[-8:])


def check_prompt(report, card, host, key):
    prompt = card.text[:card.wait_console(rf"{host} login: ", 1).end()]
    tail = "\n".join(prompt.splitlines()[-8:])
    problems = [] if f"http://{host}.local/drive.html" in tail and "sudo leaf-rover-key --qr" in tail else [tail]
    if key and key in card.text:
        problems.append("the console shows the key")
    report.check(f"card {host}: the console's login prompt names http://{host}.local/drive.html and "
                 "sudo leaf-rover-key --qr, not the key", problems)


def check_grown(report, card):
    _, out = card.run("cat /sys/class/block/vda/size /sys/class/block/vda2/start /sys/class/block/vda2/size; "
                      "findmnt -bno SIZE /; journalctl -b -o cat -u leaf-rover-growroot.service")
    numbers = out.split()[:4]
    total, start, size, fs = (int(x) for x in numbers)
    problems = [] if start + size == total and fs * 10 > size * 512 * 9 else [out]
    report.check(f"the root grew to fill the {image_card.CARD_SIZE} card at first boot: partition 2 ends where "
                 f"the card does, the file system {fs >> 20} MiB", problems)


def driver(report, card, ko):
    card.put(ko, "/root/rover_motor_sim.ko")
    status, out = card.run("mkdir -p /lib/modules/$(uname -r)/extra && mv /root/rover_motor_sim.ko "
                           "/lib/modules/$(uname -r)/extra/ && depmod -a && modprobe rover_motor_sim && udevadm settle")
    report.check("card A: the stand-in driver loads (modprobe)", [out] if status else [])
    debian_board.check_attributes(report, card, "card A")


def shot(report, card, key, notes):
    os.makedirs(os.path.join(boards.TOP, "out", "artifacts"), exist_ok=True)
    path = os.path.join(boards.TOP, "out", "artifacts", "image-first-drive.png")
    seen = image_card.outside("drive_shot.mjs", card.base.split("//")[1], key, path)
    notes["the first drive, in a phone's browser"] = f"{seen}; {path}"
    report.check("card A, in a phone-size browser: the key given, Ahead held moves the car, let go stops it",
                 [] if seen.get("key") == 204 and seen.get("moving") and seen.get("stopped") and not seen.get("error")
                 else [seen])


def two_cars(report, img, cards, keys):
    ids = {}
    for name, card in cards.items():
        _, machine = card.run("cat /etc/machine-id")
        _, host_key = card.run("cut -d' ' -f2 /etc/ssh/ssh_host_ed25519_key.pub")
        ids[name] = (machine.strip(), host_key.strip(), keys[name])
    (ma, ha, ka), (mb, hb, kb) = ids["A"], ids["B"]
    problems = []
    if not re.fullmatch(r"[0-9a-f]{32}", ma) or ma == mb:
        problems.append(f"machine ids {ma!r} {mb!r}")
    if not ha or ha == hb:
        problems.append(f"SSH host keys {ha!r} {hb!r}")
    if not ka or ka == kb:
        problems.append("the same drive key")
    needles = [re.escape(v.encode()) for v in (ma, mb, ha, hb, ka, kb) if v]
    problems += [f"the image holds {n[:16]!r}..." for n in sorted(image_card.raw_has(img, needles))]
    report.check("two cards from one image are two cars: their own machine ids, SSH host keys and drive keys, "
                 "none of them in the image", problems)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", help="the board's package (else built here)")
    parser.add_argument("--build-only", action="store_true",
                        help="build the image (kept under out/board/) and stop: the run does it ahead, in idle time")
    args = parser.parse_args()
    # A run of its own, beside run.sh's: the Debian tools and the browser
    # the rows use.
    boards.sh("sh", os.path.join(boards.TOP, "deps.sh"), "image", "browser")
    web = os.path.join(boards.TOP, "tests", "web")
    if not os.path.isdir(os.path.join(web, "node_modules", "playwright-core")):
        boards.sh("npm", "ci", "--no-audit", "--no-fund", "--loglevel=error", cwd=web)
    report = harness.Report()
    times, notes = {}, {}
    started = time.monotonic()
    deb = args.deb or debian_machine.package()
    # Built ahead, from a repository of its own: the suite may stage its
    # own meanwhile. The image is kept by what the files hold, not where.
    apt = os.path.join(boards.OUT, "image-apt-ahead" if args.build_only else "image-apt")
    repo = os.path.join(apt, "repo")
    files = os.path.join(apt, "files")
    apt_rows.stage(repo, deb, files)
    img, times["image build"] = image_card.image(deb, os.path.join(files, "leaf-rover-archive-keyring.gpg"),
                                                 os.path.join(files, "leaf-rover.sources"))
    print(f"     the image: {os.path.getsize(img) >> 20} MiB raw, {os.path.getsize(img + '.xz') >> 20} MiB as .xz "
          f"({os.path.getsize(img + '.xz')} bytes)")
    if args.build_only:
        print(f"     built in {times['image build']:.0f} s" if times["image build"] else "     kept from an earlier run")
        return
    # The kernel the boards run, and the stand-in driver built for it: the
    # image must hold the same (a build ahead needs neither, and may run
    # while the driver board's suite makes them).
    k = boards.kernel()
    ko = boards.module(k)
    version, _ = check_layout(report, img, k)
    check_nothing_secret(report, img)
    check_nothing_of_the_build(report, img, deb)
    private, public = image_card.ssh_key()
    texts = {"A": image_settings.settings_a(public), "B": image_settings.settings_b(public)}
    disks = {n: image_card.card(img, n, texts[n]) for n in texts}
    times["preparing"] = time.monotonic() - started - times["image build"]
    cards, errors = {}, {}

    def power_on(name):
        try:
            card = image_card.Card(disks[name], name, repo)
            card.ssh_private = private
            cards[name] = card
            boot(card, times)
        except Exception as e:  # noqa: BLE001 (said below; the other card still checked)
            errors[name] = e
    times["two first boots"] = boards.side_by_side(power_on, texts)
    try:
        report.check("both cards boot to their login prompt, page and SSH", [f"{n}: {e}" for n, e in errors.items()])
        if errors:
            return
        a, b = cards["A"], cards["B"]
        for n, c in cards.items():
            print(f"     card {n}: power-on to the login prompt {c.login_at:.0f} s, to the page answering "
                  f"{c.page_at:.0f} s")
            check_boot(report, c, n, notes)
        keys = {n: firstboot_board.own_key(report, c, n) for n, c in cards.items()}
        check_prompt(report, a, "car-a", keys["A"])
        check_prompt(report, b, "car-b", keys["B"])
        image_settings.check_a(report, a, texts["A"])
        image_settings.check_b(report, b, texts["B"])
        check_grown(report, a)
        for n, c in cards.items():
            firstboot_board.found_by_name(report, c, n, notes, host=f"car-{n.lower()}")
        two_cars(report, img, cards, keys)
        b.stop()
        t = time.monotonic()
        driver(report, a, ko)
        debian_board.check_drive(report, a, a.base, "card A, its first boot")
        shot(report, a, keys["A"], notes)
        # The emulated board reaches only the suite's repository, not Debian's.
        a.run("mkdir -p /root/no-mirror && mv /etc/apt/sources.list /root/no-mirror/")
        apt_rows.upgrade(report, a, repo, deb, os.path.dirname(repo))
        debian_board.check_drive(report, a, a.base, "card A, after apt-get upgrade")
        times["drive and upgrade"] = time.monotonic() - t
    except TimeoutError as e:
        report.check("the cards answered throughout", [f"timed out: {e}; see out/board/card-*.log"])
    finally:
        for c in cards.values():
            c.stop()
        with open(os.path.join(boards.OUT, "card-notes.txt"), "w") as f:
            for what, text in notes.items():
                f.write(f"## {what}\n{text}\n\n")
        print("     " + ", ".join(f"{name} {seconds:.0f} s" for name, seconds in times.items()))
        report.finish()


if __name__ == "__main__":
    main()
