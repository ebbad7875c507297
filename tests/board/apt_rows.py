# SPDX-License-Identifier: MIT
"""The Debian board gets the package as the README says: the archive's
keyring and the sources file from release/make-repo's repository, then
apt-get install leaf-rover, the repository served from the host over
qemu's user network. Then a higher version published into the same
repository and apt-get upgrade: the pilot's service restarted with the
car halted across it (nothing but whole halts in the driver's store log,
the old pilot's stop before the new pilot's start), the drive key, an
admin's edited conffile and disabled unit kept. Last, a Packages file
altered after signing: apt-get update refuses it and nothing is
installed. debian_board.py calls these at those points."""

import gzip
import os
import re
import subprocess
import sys

import boards
import halt_board
import key_rows
import upgrade_board

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_REPO = os.path.join(boards.TOP, "release", "make-repo")
# Where the board finds the repository: qemu hands each connection there
# to serve_stdio.py on the host.
ADDRESS = "10.0.2.100"
URL = f"http://{ADDRESS}"
# What the inputs disk brings: the keyring and the sources file.
INPUTS = "/root/in/apt"
SNIPPET = upgrade_board.SNIPPET
ADMIN_LINE = "# the admin's own line, kept across apt-get upgrade"
ADMIN_DISABLED = "rover-camera.service"
APT = "DEBIAN_FRONTEND=noninteractive apt-get -q -y"


def netdev(repo):
    """qemu's guestfwd= for the repository at repo (no commas: qemu's
    option syntax)."""
    return f"guestfwd=tcp:{ADDRESS}:80-cmd:{sys.executable} {os.path.join(HERE, 'serve_stdio.py')} {repo}"


def publish(repo, debs):
    """make-repo over repo, signed with the test key under out/signing."""
    run = subprocess.run([sys.executable, MAKE_REPO, "--url", URL, repo] + list(debs), cwd=boards.TOP,
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"make-repo failed: {run.stderr}")


def stage(repo, deb, folder):
    """The repository made afresh with deb; its keyring and sources file
    into folder (the board's INPUTS)."""
    parent = os.path.dirname(repo)
    subprocess.run(["rm", "-rf", parent], check=True)
    os.makedirs(parent)
    publish(repo, [deb])
    os.makedirs(folder)
    for name in ("leaf-rover-archive-keyring.gpg", "leaf-rover.sources"):
        with open(os.path.join(repo, name), "rb") as f, open(os.path.join(folder, name), "wb") as g:
            g.write(f.read())


def version(board):
    _, out = board.run("dpkg-query -W -f '${Version}' leaf-rover")
    return out.strip()


def install(report, board):
    # The board reaches no Debian mirror here: what the package needs of
    # Debian's is in the image, and apt asks our repository alone.
    status, out = board.run(
        "mkdir -p /root/no-mirror && mv /etc/apt/sources.list /root/no-mirror/ && "
        f"cp {INPUTS}/leaf-rover-archive-keyring.gpg /usr/share/keyrings/ && "
        f"cp {INPUTS}/leaf-rover.sources /etc/apt/sources.list.d/ && "
        f"apt-get -q update 2>&1 && {APT} install leaf-rover </dev/null 2>&1", seconds=400)
    report.check("the README's three steps: the keyring, the sources file, apt-get install leaf-rover "
                 f"(from the host's repository over qemu's user network)", [out[-600:]] if status else [])
    _, states = board.run("systemctl is-active rover-pilot.service rover-pilot.socket rover-motor.target")
    report.check("right after the install, with no motor driver: the pilot not started, its socket listening",
                 [] if states.split() == ["inactive", "active", "inactive"] else [states])


def upgrade(report, board, repo, deb, folder):
    """A higher version of deb published into repo and apt-get upgrade, the
    pilot running, the driver loaded."""
    newer = upgrade_board.with_version(deb, os.path.join(folder, "leaf-rover-next.deb"), lambda v: f"{v}+next")
    want = subprocess.run(["dpkg-deb", "-f", newer, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()
    publish(repo, [newer])
    key = key_rows.read_key(board)
    old = halt_board.show(board, halt_board.UNIT, "MainPID", "ActiveState")
    status, out = board.run(f"echo \"{ADMIN_LINE}\" >> {SNIPPET} && systemctl disable --now {ADMIN_DISABLED} 2>&1")
    report.check(f"the admin edits the lighttpd settings and disables {ADMIN_DISABLED}", [out] if status else [])
    base = len(halt_board.stores(board))
    _, since = board.run("date +%s")
    status, out = board.run(f"apt-get -q update 2>&1 && {APT} upgrade </dev/null 2>&1", seconds=400)
    problems = [out[-600:]] if status else []
    if version(board) != want:
        problems.append(f"installed: {version(board)}, not {want}")
    report.check(f"{want} published into the same repository: apt-get upgrade installs it", problems)

    now = halt_board.restarted(board, old.get("MainPID"))
    log = halt_board.stores(board)[base:]
    runs = halt_board.halt_runs(log)
    _, journal = board.run(f"journalctl -q -o cat -u {halt_board.UNIT} --since=@{since.strip()}")
    stopped = [i for i, line in enumerate(journal.splitlines()) if re.match(r"Stopped|rover-pilot.service: Deactivated", line)]
    started = [i for i, line in enumerate(journal.splitlines()) if line.startswith("Started")]
    problems = []
    if old.get("ActiveState") != "active" or now.get("ActiveState") != "active" or now.get("MainPID") == old.get("MainPID"):
        problems.append(f"the pilot before {old}, after {now}")
    if runs is None or len(runs) < 2 or any(r != halt_board.HALT for r in runs):
        problems.append(f"stores since the upgrade began: {log}")
    if not stopped or not started or stopped[0] > started[-1]:
        problems.append(f"the pilot's journal: {journal[-600:]}")
    report.check(f"across the upgrade the car stays halted: the old pilot stopped, then the new one started; "
                 f"the store log holds {len(runs or [])} whole halts and nothing else", problems)
    shown = " | ".join(" ".join(f"{n}={d.rstrip(bytes(1)).decode(errors='replace')}" for n, d in run)
                       for run in (runs or []))
    print(f"     the store log across apt-get upgrade: {len(log)} stores: {shown}")

    problems = [] if key_rows.read_key(board) == key else ["the drive key changed"]
    _, kept = board.run(f"grep -cxF \"{ADMIN_LINE}\" {SNIPPET}; ls /etc/lighttpd/conf-available/")
    if kept.split()[:1] != ["1"] or ".dpkg-" in kept:
        problems.append(f"the settings: {kept}")
    _, unit = board.run(f"systemctl is-enabled {ADMIN_DISABLED}; systemctl is-active {ADMIN_DISABLED}")
    if unit.split() != ["disabled", "inactive"]:
        problems.append(f"{ADMIN_DISABLED}: {unit}")
    report.check("apt-get upgrade kept the drive key, the admin's edit (no .dpkg-dist) and the disabled unit",
                 problems)
    board.run(f"systemctl enable --now {ADMIN_DISABLED}")
    return want


def tampered(report, board, repo, installed):
    """Every Packages file of the published tree altered after signing (a
    version no one published), as a mirror in the middle might: a board
    fetching afresh refuses them and installs nothing."""
    dist = os.path.join(repo, "dists", "bookworm", "main")
    for arch in os.listdir(dist):
        path = os.path.join(dist, arch, "Packages")
        with open(path) as f:
            text = f.read()
        text = re.sub(r"^Version: (.*)$", r"Version: \1+tampered", text, flags=re.M)
        with open(path, "w") as f:
            f.write(text)
        with gzip.open(path + ".gz", "wt") as f:
            f.write(text)
    status, out = board.run("rm -rf /var/lib/apt/lists/* && apt-get -q update 2>&1", seconds=300)
    problems = [] if status and re.search(r"Hash Sum mismatch|unexpected size|File has unexpected", out) else \
        [f"apt-get update: exit {status}: {out[-600:]}"]
    status, out = board.run(f"{APT} upgrade </dev/null 2>&1; apt-cache policy leaf-rover", seconds=300)
    if "tampered" in out or version(board) != installed:
        problems.append(f"after it: {version(board)}; {out[-400:]}")
    report.check("a Packages file altered after signing: apt-get update refuses it, nothing installed", problems)
    # The .debs apt downloaded are apt's, not the package's: gone, so that
    # the purge's rows find only what the package left.
    board.run("apt-get clean")
