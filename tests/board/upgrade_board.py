# SPDX-License-Identifier: MIT
"""The Debian board's package life rows: the previous release installed,
upgrades over it that keep the admin's choices (units left enabled keep
working; units disabled stay disabled and stopped; an edited conffile is
kept with no prompt), then removal and purge: lighttpd starting, with and
without the Lua module, whatever of ours is left enabled, and nothing of
ours left.

The previous release is this tree's package with a lower version: the same
files and install scripts, so the upgrade is the one dpkg and debhelper's
snippets make when nothing in the conffile changed."""

import os
import subprocess
import tempfile

PREVIOUS = "/root/in/previous"
UNITS = ("rover-pilot.socket", "rover-pilot.service")
SNIPPET = "/etc/lighttpd/conf-available/50-leaf-rover.conf"
ADMIN_LINE = "# the admin's own line, kept across upgrades"
# What the test itself put on the board (the stand-in driver, the test
# image's shell, the README's apt steps: the archive's keyring and the
# sources file), not the package.
TESTS_OWN = ("! -name rover_motor_sim.ko ! -name rover-motor-sim.conf ! -name rover-test-shell.service "
             "! -name leaf-rover.sources ! -name leaf-rover-archive-keyring.gpg")
OURS = f"find /etc /usr /var -name '*rover*' {TESTS_OWN}"


def previous_release(deb, folder):
    """The package at deb, with its version lowered to VERSION~previous,
    written into folder."""
    os.makedirs(folder, exist_ok=True)
    return with_version(deb, os.path.join(folder, "leaf-rover-previous.deb"), lambda v: f"{v}~previous")


def with_version(deb, out, change):
    """The package at deb written to out with its version changed by change
    (the old version to the new); the files and install scripts the same."""
    version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True, check=True).stdout.strip()
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(text.replace(f"\nVersion: {version}\n", f"\nVersion: {change(version)}\n"))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, stdout=subprocess.DEVNULL)
    return out


def lighttpd_starts(report, board, when):
    status, out = board.run("systemctl restart lighttpd && systemctl is-active lighttpd", seconds=180)
    report.check(f"{when}: lighttpd starts", [out[-300:]] if status else [])


def dpkg(report, board, what, args):
    """dpkg with nothing on its standard input: a conffile prompt would end
    it with an error instead of waiting."""
    status, out = board.run(f"dpkg {args} </dev/null 2>&1", seconds=300)
    report.check(what, [out[-500:]] if status else [])
    return out


def unit_states(board):
    _, enabled = board.run(f"systemctl is-enabled {' '.join(UNITS)}")
    _, active = board.run(f"systemctl is-active {' '.join(UNITS)}")
    return enabled.split(), active.split()


def check_gone(report, board, when):
    _, units = board.run(f"find /etc/systemd -name 'rover-*' {TESTS_OWN}")
    report.check(f"{when}: no rover-* unit or link left under /etc/systemd", [units] if units.strip() else [])
    _, left = board.run(OURS)
    report.check(f"{when}: nothing of ours left under /etc, /usr or /var", [left] if left.strip() else [])


def run(report, board, base, checks, after_remove=None, after_purge=None):
    """From the package installed, enabled in lighttpd and running: the
    rows above, ending with the package purged. checks: debian_board, for
    its drive and unit checks; after_remove, after_purge: other rows to run
    right after the removal and the purge."""
    # The previous release, as on a board that ran it before this one.
    dpkg(report, board, "dpkg -i of the previous release", f"-i {PREVIOUS}/leaf-rover-previous.deb")
    checks.check_units(report, board, "the previous release")

    # An admin who left the units as they were: the socket goes on working.
    before, _ = unit_states(board)
    dpkg(report, board, "upgrade to this release, units left enabled", "-i /root/in/*.deb")
    enabled, active = unit_states(board)
    report.check(f"after the upgrade the units are enabled as before ({' '.join(before)})",
                 [] if enabled == before and "enabled" in before else [enabled])
    checks.check_units(report, board, "after the upgrade")
    checks.check_drive(report, board, base, "after the upgrade")

    # An admin who disabled the units and edited the settings.
    dpkg(report, board, "back to the previous release", f"-i {PREVIOUS}/leaf-rover-previous.deb")
    status, out = board.run(f"systemctl disable --now {' '.join(UNITS)} && echo \"{ADMIN_LINE}\" >> {SNIPPET}")
    report.check("the admin disables the pilot's units and edits the settings", [out] if status else [])
    before, _ = unit_states(board)
    dpkg(report, board, "upgrade to this release, units disabled, settings edited: no conffile prompt",
         "-i /root/in/*.deb")
    enabled, active = unit_states(board)
    problems = []
    if enabled != before or "enabled" in before:
        problems.append(f"is-enabled {enabled}, before the upgrade {before}")
    if active != ["inactive", "inactive"]:
        problems.append(f"is-active {active}")
    _, links = board.run("find /etc/systemd/system -name 'rover-pilot*'")
    if links.strip():
        problems.append(f"links {links}")
    report.check("after the upgrade the disabled units stay disabled and stopped", problems)
    _, kept = board.run(f"grep -cxF \"{ADMIN_LINE}\" {SNIPPET}; ls /etc/lighttpd/conf-available/")
    report.check("the admin's edit is kept, with no .dpkg-dist or .dpkg-old beside it",
                 [] if kept.split()[:1] == ["1"] and ".dpkg-" not in kept else [kept])
    lighttpd_starts(report, board, "with the edited settings")

    # Removed, then the Lua module gone too: the settings, still enabled,
    # ask nothing of lighttpd any more.
    dpkg(report, board, "dpkg -r", "-r leaf-rover")
    lighttpd_starts(report, board, "after dpkg -r, our settings still enabled, the Lua module present")
    if after_remove:
        after_remove()
    dpkg(report, board, "the Lua module removed", "-r lighttpd-modules-lua")
    lighttpd_starts(report, board, "after dpkg -r, our settings still enabled, without the Lua module")
    dpkg(report, board, "dpkg -P", "-P leaf-rover")
    lighttpd_starts(report, board, "after dpkg -P")
    if after_purge:
        after_purge()
    check_gone(report, board, "after dpkg -P")

if __name__ == "__main__":
    # For piuparts: usage: upgrade_board.py DEB FOLDER (prints the previous release's path)
    import sys
    print(previous_release(sys.argv[1], sys.argv[2]))
