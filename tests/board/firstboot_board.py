# SPDX-License-Identifier: MIT
"""A board image made as image builders make one, and two boards flashed
from it: the Debian board's pristine image with the package installed from
a chroot (no systemd running: no key made; the key unit's own command makes
one there, which the builder removes), then two copies of that image, each
booted for the first time. Each makes a key of its own at boot (two keys,
each root:www-data 0640, none in the journal), drives with it and not with
the other's; each answers as board.local with its drive page (avahi-browse)
and says where to go at its login prompt. Then one key file removed: the
next boot makes a new one. debian_board.py starts the image while its own
board runs, and boots the copies after it."""

import json
import os
import shutil
import subprocess
import threading
import time

import boards
import key_rows

HERE = os.path.dirname(os.path.abspath(__file__))
# What the image builder adds beside the package: Avahi, which it
# recommends, and avahi-browse to show the board's service on the board.
EXTRA = ["avahi-daemon", "avahi-utils"]
LINK = "http://board.local/drive.html"


def extra_debs(image, folder):
    """EXTRA and what they need that the image lacks, as armhf .debs in
    folder (downloaded once per image)."""
    done = os.path.join(folder, ".done")
    if os.path.exists(done):
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "partial"))
    status = os.path.join(boards.OUT, "image-status")
    with open(status, "wb") as f:
        f.write(boards.sh("debugfs", "-R", "cat /var/lib/dpkg/status", image, capture_output=True).stdout)
    boards.sh("apt-get", *boards.apt_options(), "-o", f"Dir::State::status={status}", "-o", "APT::Architecture=armhf",
              "-o", "APT::Architectures::=armhf", "-o", f"Dir::Cache::archives={folder}", "-y",
              "--no-install-recommends", "install", "--download-only", *EXTRA, stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(folder, "partial"))
    open(done, "w").close()


def build_image(k, pristine, deb, ko, times):
    """The image with the package installed; returns (its path, what the
    chroot printed)."""
    out = boards.OUT
    t = time.monotonic()
    avahi = os.path.join(out, "avahi-debs-" + os.path.basename(pristine))
    extra_debs(pristine, avahi)
    stage = os.path.join(out, "image-inputs")
    shutil.rmtree(stage, ignore_errors=True)
    shutil.copytree(avahi, os.path.join(stage, "avahi"), ignore=shutil.ignore_patterns(".done"))
    shutil.copy(deb, stage)
    shutil.copy(ko, stage)
    shutil.copy(os.path.join(HERE, "image_build.sh"), stage)
    inputs = os.path.join(out, "image-inputs.tar")
    boards.sh("tar", "-cf", inputs, "-C", stage, ".")
    # The Debian board's initrd with another /init.
    tree = os.path.join(out, "image-initrd")
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(os.path.join(out, "debian-initrd"), tree, symlinks=True)
    shutil.copy(os.path.join(HERE, "image_init.sh"), os.path.join(tree, "init"))
    initrd = boards.initramfs(tree, os.path.join(out, "image-initrd.cpio.gz"))
    image = os.path.join(out, "debian-with-package.img")
    boards.sh("cp", "--sparse=always", pristine, image)
    argv = boards.qemu(k, initrd, append="rdinit=/init", extra=[
        "-drive", f"file={image},format=raw,if=none,id=root", "-device", "virtio-blk-device,drive=root",
        "-drive", f"file={inputs},format=raw,if=none,id=inputs,readonly=on", "-device", "virtio-blk-device,drive=inputs"])
    r = subprocess.run(argv, capture_output=True, timeout=900)
    console = r.stdout.decode("utf-8", "replace")
    with open(os.path.join(out, "image-build.log"), "w") as f:
        f.write(console)
    boards.took(times, "the image with the package (beside the board above)", t)
    return image, [line.strip() for line in console.splitlines() if line.strip().startswith("@@")]


def check_chroot(report, said):
    def line(prefix):
        return next((s[len(prefix):].strip() for s in said if s.startswith(prefix)), None)
    report.check("the image builder's chroot: the package installs, with no systemd running",
                 [] if "@@installed" in said and "@@built 0" in said else [said])
    report.check("installed in a chroot, the package makes no drive key",
                 [] if line("@@key after install:") == "none" else [said])
    report.check("installed in a chroot, leaf-rover-key.service is enabled",
                 [] if line("@@enabled") == "enabled" else [said])
    made = line("@@made by /usr/sbin/leaf-rover-key --new:")
    report.check("in the chroot, the unit's own command makes a key, root:www-data 0640",
                 [] if made == "root:www-data:640 35" else [said])


def boot(k, initrd_path, disk, name, board_class, boots):
    """Boots disk; puts (board, boot id, first boot's seconds) or the error
    into boots[name]."""
    started = time.monotonic()
    try:
        board = board_class(k, initrd_path, disk, os.path.join(boards.OUT, "image-inputs.tar"),
                            log=f"firstboot-{name.replace(' ', '-')}.log")
        boots[name] = board
        board.boot_id = board.wait_shell(300)
        board.run("systemctl is-system-running --wait", seconds=300)
        board.seconds = time.monotonic() - started
        board.run("ip link set lo up; ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0")
    except Exception as e:  # noqa: BLE001 (reported below, the other copy still checked)
        boots[name + " error"] = e


def outside(script, *args):
    r = subprocess.run(["node", os.path.join(HERE, script), *args], capture_output=True, text=True, timeout=120)
    if not r.stdout.strip():
        return {"status": r.returncode, "stderr": r.stderr[-500:]}
    return json.loads(r.stdout.strip().splitlines()[-1])


def own_key(report, board, name):
    problems = []
    _, mode = board.run(f"stat -c %U:%G:%a {key_rows.KEY}")
    key = key_rows.read_key(board)
    if mode.strip() != "root:www-data:640":
        problems.append(f"{key_rows.KEY}: {mode.strip()}")
    if not key_rows.FORM.match(key):
        problems.append(f"the key is not seven groups of four: {key!r}")
    _, result = board.run("systemctl show -P Result leaf-rover-key.service; "
                          "systemctl show -P ExecMainStatus leaf-rover-key.service")
    if result.split() != ["success", "0"]:
        problems.append(f"leaf-rover-key.service: {result.split()}")
    _, logged = board.run(f"journalctl -b --no-pager | {key_rows.count_of(key)}")
    if key and logged.strip() != "0":
        problems.append(f"the key is in the journal ({logged.strip()} lines)")
    report.check(f"copy {name}, first boot: leaf-rover-key.service made a key, root:www-data 0640, not logged",
                 problems)
    return key


def drives(report, board, base, key, name):
    status, out = board.run("for i in $(seq 240); do systemctl -q is-active lighttpd rover-pilot.socket && break; "
                            "sleep 0.5; done; systemctl is-active lighttpd")
    # Through qemu's forward, as the host reaches it: the units being up
    # on the board is not yet the board answering there.
    answers = boards.wait_port(base, 120)
    seen = outside("drive_once.mjs", base.split("//")[1], key)
    report.check(f"copy {name}: its own key drives it, the dead-man stops it",
                 [] if seen.get("own") == 101 and seen.get("moved") and seen.get("halted")
                 else [out, f"answering on {base}: {answers}", seen])


def found_by_name(report, board, name, notes, host="board"):
    """avahi-browse on the board, once Avahi has announced the drive page
    as host.local."""
    out = ""
    for _ in range(30):
        _, out = board.run("avahi-browse -rpt _http._tcp")
        if "path=/drive.html" in out:
            break
        time.sleep(1)
    resolved = [line.split(";") for line in out.splitlines() if line.startswith("=;") and "IPv4" in line]
    ours = [f for f in resolved if len(f) >= 10 and f[6] == f"{host}.local" and f[8] == "80"
            and '"path=/drive.html"' in f[9]]
    notes[f"avahi-browse -rpt _http._tcp (copy {name})"] = out
    report.check(f"copy {name}: avahi-browse shows the drive page as {host}.local, port 80, path=/drive.html",
                 [] if ours else [out])


def login_prompt(report, board, name, key, notes):
    """What a console shows: agetty as the console's getty runs it, on a
    terminal of its own (script's), until it waits at its login prompt."""
    board.run("timeout 5 script -qfc 'agetty --noclear - linux' /tmp/prompt.txt </dev/null >/dev/null 2>&1")
    _, out = board.run("grep -v '^Script ' /tmp/prompt.txt | tr -d '\\r'")
    notes[f"the console at its login prompt (agetty, copy {name})"] = out
    problems = [] if LINK in out and "leaf-rover-key" in out and "board login:" in out else [out]
    if key and key in out:
        problems.append("the prompt shows the key")
    report.check(f"copy {name}: the login prompt names {LINK} and the command that shows the key, not the key",
                 problems)


def start(k, pristine, deb, ko, times):
    """Starts making the image, in the background of the Debian board's
    own run (its first boot and install: nothing there is timed); run()
    takes what this returns."""
    made = {}

    def build():
        try:
            made["image"], made["said"] = build_image(k, pristine, deb, ko, times)
        except Exception as e:  # noqa: BLE001 (reported by run())
            made["error"] = e
    thread = threading.Thread(target=build)
    thread.start()
    return thread, made


def run(report, started, k, board_class):
    """started: what start() returned; board_class: debian_board.Board."""
    notes = {}
    times = {}
    thread, made = started
    thread.join()
    if "error" in made:
        report.check("the image with the package is made", [repr(made["error"])])
        return times
    image, said = made["image"], made["said"]
    check_chroot(report, said)
    if "@@built 0" not in said:
        return times
    initrd_path = os.path.join(boards.OUT, "debian-initrd.cpio.gz")
    disks = {}
    for name in ("A", "B"):
        disks[name] = os.path.join(boards.OUT, f"firstboot-{name}.img")
        boards.sh("cp", "--sparse=always", image, disks[name])
    t = time.monotonic()
    boots = {}
    # Both first boots at once: each emulated board has a core of its own.
    boards.side_by_side(lambda n: boot(k, initrd_path, disks[n], n, board_class, boots), disks)
    boards.took(times, "two first boots", t)
    try:
        errors = [f"{n}: {boots[n + ' error']}" for n in disks if n + " error" in boots]
        report.check("both copies boot", errors)
        if errors:
            return times
        a, b = boots["A"], boots["B"]
        print(f"     first boots: A {a.seconds:.0f} s, B {b.seconds:.0f} s")
        bases = {n: f"http://{boots[n].forwarded()}" for n in disks}
        keys = {n: own_key(report, boots[n], n) for n in disks}
        report.check("the two copies made two different keys", [] if keys["A"] != keys["B"] else ["the same key"])
        for n in disks:
            drives(report, boots[n], bases[n], keys[n], n)
        # Each key on the other board: refused (the back-off this starts
        # comes after every drive above).
        for n, other in (("A", "B"), ("B", "A")):
            seen = outside("key_once.mjs", bases[n].split("//")[1], keys[other])
            report.check(f"copy {other}'s key does not open copy {n}",
                         [] if "403" in str(seen.get("error")) else [seen])
        # A's key file removed, and A started again from its disk (a cold
        # start: quicker here than a reboot) while B shows itself by name
        # and at its console.
        t = time.monotonic()
        a.run(f"rm {key_rows.KEY} && sync")
        a.stop()
        again = threading.Thread(target=boot, args=(k, initrd_path, disks["A"], "A again", board_class, boots))
        again.start()
        found_by_name(report, b, "B", notes)
        login_prompt(report, b, "B", keys["B"], notes)
        again.join()
        boards.took(times, "A's next boot, its key file removed, while B is found by name", t)
        if "A again error" in boots:
            report.check("copy A boots again", [str(boots["A again error"])])
            return times
        a = boots["A again"]
        fresh = key_rows.read_key(a)
        _, mode = a.run(f"stat -c %U:%G:%a {key_rows.KEY}")
        report.check("copy A, its key file removed: the next boot makes a new key, root:www-data 0640",
                     [] if key_rows.FORM.match(fresh) and fresh != keys["A"] and mode.strip() == "root:www-data:640"
                     else [fresh, mode])
        found_by_name(report, a, "A", notes)
    except TimeoutError as e:
        report.check("the copies answered throughout", [f"timed out: {e}; see out/board/firstboot-*.log"])
    finally:
        for board in boots.values():
            if isinstance(board, board_class) and board.qemu.poll() is None:
                board.stop()
        with open(os.path.join(boards.OUT, "firstboot-notes.txt"), "w") as f:
            for what, text in notes.items():
                f.write(f"## {what}\n{text}\n\n")
    return times
