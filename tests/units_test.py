# SPDX-License-Identifier: MIT
"""The package's own service units, read as systemd reads them offline:
each exposed below 1.0 by `systemd-analyze security`, each setting it still
counts against a unit named in a comment of that unit (why it cannot be
used), and the camera's built-in defaults the same as its settings file's,
so that deleting the file changes nothing.

usage: units_test.py SOURCE_DIR"""

import os
import re
import subprocess
import sys

import harness

UNITS = ["rover-pilot.service", "rover-camera.service", "leaf-rover-key.service"]
LIMIT = 1.0


def exposure(dist, unit):
    """The overall exposure and the names of the settings counted against it."""
    argv = ["systemd-analyze", "security", "--offline=yes", "--no-pager", unit]
    if os.geteuid() != 0:
        # It makes /run/systemd/ even offline: a /run of its own, where a
        # build's user may not write the real one.
        argv = ["unshare", "-r", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /run && exec "$@"', "sh"] + argv
    run = subprocess.run(argv, cwd=dist, capture_output=True, text=True)
    out = run.stdout
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
    # A setting counted against the unit is marked ✗, or - where the
    # locale has no UTF-8.
    against = [line.split()[1] for line in out.splitlines() if line.startswith(("✗", "- "))]
    return (float(level.group(1)) if level else None), against, out or f"status {run.returncode}: {run.stderr}"


def comments(path):
    with open(path) as f:
        return "\n".join(line for line in f if line.lstrip().startswith("#"))


def unsandboxed(path):
    """Exec lines with a privilege prefix whose comment above does not name it."""
    unsaid, comment = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                comment.append(line)
                continue
            m = re.match(r"Exec\w+=[-@:]*(\+|!!|!)", line)
            if m and f'"{m.group(1)}"' not in "".join(comment):
                unsaid.append(line.strip())
            comment = []
    return unsaid


def settings_file(path):
    values = {}
    with open(path) as f:
        for line in f:
            m = re.match(r'^([A-Z_]+)=(?:"(.*)"|(\S*))\s*$', line)
            if m:
                values[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
    return values


def unit_defaults(path):
    values = {}
    with open(path) as f:
        for line in f:
            if line.startswith("Environment="):
                for pair in line[len("Environment="):].split():
                    name, _, value = pair.partition("=")
                    values[name] = value
    return values


def main():
    report = harness.Report()
    dist = os.path.join(sys.argv[1], "dist")
    for unit in UNITS:
        level, against, out = exposure(dist, unit)
        report.check(f"{unit}: exposure below {LIMIT}", [] if level is not None and level < LIMIT else [out])
        said = comments(os.path.join(dist, unit))
        # A setting is named as systemd-analyze names it, up to the "=".
        unsaid = [name for name in against if name.split("=")[0].split("/")[0] + "=" not in said]
        # Nothing read is nothing checked: that is a failure, not a pass.
        report.check(f"{unit}: each setting not used is said why, beside the others",
                     unsaid if level is not None else ["systemd-analyze gave no table"])
        # systemd-analyze counts the unit's settings, not a command run
        # outside them: each such command ("+", "!", "!!") is said why in
        # the comment right above it, prefix named.
        report.check(f"{unit}: each command run outside the sandbox is said why", unsandboxed(os.path.join(dist, unit)))
    camera = os.path.join(dist, "rover-camera.service")
    with open(camera) as f:
        text = f.read()
    report.check("the camera's settings file may be missing (EnvironmentFile=-)",
                 [] if "EnvironmentFile=-/etc/default/leaf-rover-camera\n" in text else ["no -"])
    shipped = settings_file(os.path.join(dist, "leaf-rover-camera.default"))
    built_in = unit_defaults(camera)
    report.check("the camera's built-in defaults are its settings file's", [] if shipped == built_in else [shipped, built_in])
    used = set(re.findall(r"\$\{?([A-Z_]+)\}?", text))
    report.check("every setting the camera uses has a default", sorted(used - set(built_in)))
    sys.exit(report.finish())


if __name__ == "__main__":
    main()
