# SPDX-License-Identifier: MIT
"""The card image on the emulated board, as a board boots it: qemu's virt
machine with Debian's U-Boot (u-boot-qemu) as its firmware and a copy of
the image (a qcow2 overlay, bigger than the image, as a card is) as its
only disk, with a leaf-rover.txt of the suite's on the boot partition. The
suite reaches each card the way its owner does: over SSH as rover, with
the key the settings file gave, and by its web page; qemu's user network
forwards both to the host, and serves the suite's repository to the card.

The image is made by release/make-image and kept under out/board/, keyed
by what it is made from."""

import fcntl
import hashlib
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import threading
import time

import apt_rows
import boards

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
MAKE_IMAGE = os.path.join(boards.TOP, "release", "make-image")
RECIPE = os.path.join(boards.TOP, "release", "image")
MIB = 1 << 20
# Where make-image puts the boot partition, and how big it makes it.
BOOT_AT, BOOT_SIZE = 16 * MIB, 256 * MIB
# The card a board is given: bigger than the image, so that the root grows.
CARD_SIZE = "4G"


def image_path(deb, keyring, sources):
    """Where the card image for these inputs is kept."""
    key = hashlib.sha256()
    for path in [MAKE_IMAGE, deb, keyring, sources] + sorted(
            os.path.join(RECIPE, n) for n in os.listdir(RECIPE) if not n.startswith("__")):
        with open(path, "rb") as f:
            key.update(os.path.basename(path).encode() + f.read())
    key.update(subprocess.run(["dpkg-query", "-W", "mmdebstrap"], capture_output=True).stdout)
    return os.path.join(boards.OUT, f"card-{key.hexdigest()[:16]}.img")


def image(deb, keyring, sources):
    """The card image for this package and repository, built once per its
    inputs; returns (path, seconds spent building)."""
    path = image_path(deb, keyring, sources)
    started = time.monotonic()
    # One build at a time: a run that builds it ahead (--build-only) and
    # the suite that boots it may meet here, and the second waits.
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path + ".xz.sha256"):
            return path, 0
        if os.geteuid() != 0:
            sys.exit("building the card image needs root (once; the boots do not)")
        r = subprocess.run([sys.executable, MAKE_IMAGE, "--deb", deb, "--keyring", keyring, "--sources", sources, path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"release/make-image failed:\n{r.stdout[-2000:]}{r.stderr[-4000:]}")
    return path, time.monotonic() - started


def mtools(*argv, capture=True):
    return subprocess.run(argv, check=True, capture_output=capture, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def boot_files(img):
    """The boot partition's files, with sizes: {"/extlinux/extlinux.conf": size, ...}."""
    out = mtools("mdir", "-i", f"{img}@@{BOOT_AT}", "-/", "-b", "::").stdout.decode()
    files = {}
    for name in out.split():
        name = name[2:] if name.startswith("::") else name
        files[name] = 1
    return files


def boot_text(img, name):
    return mtools("mtype", "-i", f"{img}@@{BOOT_AT}", "::" + name).stdout.decode()


def card(img, name, settings):
    """A qcow2 overlay of img, CARD_SIZE big, whose boot partition holds
    settings as leaf-rover.txt; returns its path."""
    disk = os.path.join(boards.OUT, f"card-{name}.qcow2")
    fat = os.path.join(boards.OUT, f"card-{name}-boot.vfat")
    boards.sh("qemu-img", "create", "-q", "-f", "qcow2", "-b", img, "-F", "raw", disk, CARD_SIZE)
    boards.sh("dd", f"if={img}", f"of={fat}", "bs=1M", f"skip={BOOT_AT // MIB}", f"count={BOOT_SIZE // MIB}",
              "status=none")
    text = os.path.join(boards.OUT, f"card-{name}.txt")
    with open(text, "w") as f:
        f.write(settings)
    mtools("mcopy", "-o", "-i", fat, text, "::leaf-rover.txt")
    boards.sh("qemu-io", "-f", "qcow2", "-c", f"write -q -s {fat} {BOOT_AT} {BOOT_SIZE}", disk)
    os.remove(fat)
    return disk


def ssh_key():
    """The suite's own SSH key pair (made once); returns (private key path, public key line)."""
    path = os.path.join(boards.OUT, "card-ssh", "id_ed25519")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        boards.sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "leaf-rover-suite", "-f", path)
    with open(path + ".pub") as f:
        return path, f.read().strip()


class Card:
    """qemu-system-arm booting a card from U-Boot; its serial console kept
    as text, its SSH and web ports forwarded to 127.0.0.1."""

    def __init__(self, disk, name, repo):
        self.name = name
        self.started = time.monotonic()
        self.monitor = os.path.join(boards.OUT, f"card-{name}.monitor")
        self.control = os.path.join(boards.OUT, f"card-{name}.ssh")
        for path in (self.monitor, self.control):
            if os.path.exists(path):
                os.remove(path)
        argv = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "1", "-m", "512",
                "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio", "-bios", UBOOT,
                "-drive", f"file={disk},format=qcow2,if=none,id=card", "-device", "virtio-blk-device,drive=card",
                # Port 0: qemu takes free ones; its monitor says which.
                "-netdev", "user,id=net,restrict=on,ipv6=off,hostfwd=tcp:127.0.0.1:0-:80,hostfwd=tcp:127.0.0.1:0-:22,"
                + apt_rows.netdev(repo),
                "-device", "virtio-net-device,netdev=net", "-monitor", f"unix:{self.monitor},server=on,wait=off"]
        self.qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.text = ""
        self.changed = threading.Condition()
        self.log = open(os.path.join(boards.OUT, f"card-{name}.log"), "w")
        threading.Thread(target=self._read, daemon=True).start()
        self.ports = self._ports()
        self.base = f"http://127.0.0.1:{self.ports[80]}"

    def _read(self):
        while True:
            chunk = os.read(self.qemu.stdout.fileno(), 65536)
            text = chunk.decode("utf-8", "replace").replace("\r", "")
            with self.changed:
                self.text += text
                self.changed.notify_all()
            self.log.write(text)
            self.log.flush()
            if not chunk:
                return

    def _ports(self):
        """{guest port: host port} from qemu's monitor, once it listens."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.monitor)
                    s.settimeout(30)
                    s.sendall(b"info usernet\n")
                    said = b""
                    while said.count(b"(qemu)") < 2:
                        said += s.recv(4096)
                forwards = re.findall(rb"HOST_FORWARD\]\s+\d+\s+127\.0\.0\.1\s+(\d+)\s+\S+\s+(\d+)", said)
                if len(forwards) == 2:
                    return {int(guest): int(host) for host, guest in forwards}
            except OSError:
                pass
            if self.qemu.poll() is not None:
                break
            time.sleep(0.1)
        raise TimeoutError(f"card {self.name}: qemu never said its forwarded ports")

    def wait_console(self, pattern, seconds, start=0):
        """Until the console shows pattern (after offset start); returns the match."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                m = re.search(pattern, self.text[start:])
                if m:
                    return m
                if self.qemu.poll() is not None or time.monotonic() > deadline:
                    raise TimeoutError(f"card {self.name}: the console never showed {pattern!r}")
                self.changed.wait(max(0.1, deadline - time.monotonic()))

    def ssh_argv(self, key):
        return ["ssh", "-p", str(self.ports[22]), "-i", key, "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=60", "-o", "ControlMaster=auto", "-o", f"ControlPath={self.control}",
                "-o", "ControlPersist=yes", "rover@127.0.0.1"]

    def wait_ssh(self, key, seconds):
        """Until the card lets rover in with key (its SSH server starts
        late in the first boot: it makes its host keys first)."""
        self.key = key
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if boards_banner(self.ports[22]):
                r = subprocess.run(self.ssh_argv(key) + ["true"], capture_output=True, text=True, timeout=120)
                if r.returncode == 0:
                    return
            if self.qemu.poll() is not None:
                break
            time.sleep(1)
        raise TimeoutError(f"card {self.name}: SSH never let rover in")

    def run(self, command, seconds=120):
        """(status, output) of a command as root on the card (rover's sudo)."""
        try:
            r = subprocess.run(self.ssh_argv(self.key) + ["sudo sh -c " + shlex.quote(command)],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds)
        except subprocess.TimeoutExpired:
            raise TimeoutError(command) from None
        if r.returncode == 255:
            raise TimeoutError(f"{command}: ssh: {r.stderr.strip()}")
        return r.returncode, (r.stdout + r.stderr).rstrip("\n")

    def put(self, local, remote):
        with open(local, "rb") as f:
            subprocess.run(self.ssh_argv(self.key) + ["sudo sh -c " + shlex.quote(f"cat > {remote}")], stdin=f, check=True,
                           timeout=120)

    def stop(self):
        try:
            if self.qemu.poll() is None and getattr(self, "key", None):
                subprocess.run(self.ssh_argv(self.key) + ["sudo", "systemctl", "poweroff"], capture_output=True,
                               timeout=60)
            self.qemu.wait(180)
        except (OSError, subprocess.SubprocessError):
            self.qemu.kill()
            self.qemu.wait()
        subprocess.run(["ssh", "-o", f"ControlPath={self.control}", "-O", "exit", "x"], capture_output=True)


def boards_banner(port):
    """Whether an SSH server answers on the port (its banner)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            return s.recv(64).startswith(b"SSH-")
    except OSError:
        return False


def raw_has(path, patterns, reach=4096, aligned=1):
    """Which of patterns (bytes regular expressions, each matching at most
    reach bytes) the file matches anywhere, or only at offsets that are a
    multiple of aligned (where a file of the image's file systems begins)."""
    found = set()
    tail = b""
    offset = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(16 * MIB), b""):
            window = tail + block
            start = offset - len(tail)
            for p in patterns:
                if any((start + m.start()) % aligned == 0 for m in re.finditer(p, window)):
                    found.add(p)
            tail = window[-reach:]
            offset += len(block)
    return found


def raw_offsets(path, pattern, reach=4096):
    """Where in the file pattern (a bytes regular expression matching at
    most reach bytes) matches, each offset once."""
    found = set()
    start, tail = 0, b""
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(16 * MIB), b""):
            window = tail + block
            found.update(start - len(tail) + m.start() for m in re.finditer(pattern, window))
            start += len(block)
            tail = window[-reach:]
    return sorted(found)


def outside(script, *args):
    r = subprocess.run(["node", os.path.join(boards.TOP, "tests", "board", script), *args], capture_output=True,
                       text=True, timeout=180)
    if not r.stdout.strip():
        return {"status": r.returncode, "stderr": r.stderr[-500:]}
    return json.loads(r.stdout.strip().splitlines()[-1])
