# SPDX-License-Identifier: MIT
"""The package's version as the programs must print it, and the forms a
Debian version takes that the build must carry whole into --version: a
packager's revision, a stable update, a release candidate, an epoch.

Each form is tried in a throwaway build of this tree, configured as the
build under test was (its toolchain, type and options) but reading a copy
of the changelog with that version on top; only the targets a row needs
are built."""

import os
import re
import subprocess
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHANGELOG = os.path.join(TOP, "debian", "changelog")
FORMS = ["0.2.0-1", "0.2.0+deb12u1", "0.3.0~rc1", "1:0.3.0", "1:0.3.0~rc1-2+b1"]
# The build's settings a throwaway build takes over from the one under test.
CARRIED = ("CMAKE_TOOLCHAIN_FILE", "CMAKE_BUILD_TYPE", "CMAKE_CXX_FLAGS", "ROVER_SANITIZE", "ROVER_STATIC")


def changelog_version():
    """The whole version of the changelog's top entry."""
    with open(CHANGELOG) as f:
        return re.match(r"\S+ \(([^)]+)\)", f.readline()).group(1)


def _carried(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            cache = f.read()
    except FileNotFoundError:
        return []
    found = re.findall(rf"^({'|'.join(CARRIED)}):\w+=(.*)$", cache, re.M)
    return [f"-D{name}={value}" for name, value in found if value]


def builds(build_dir, targets):
    """Yields (version, folder, failure) for each form: folder a build
    whose changelog's top entry carries that version, targets built;
    failure the configure's or build's output if either failed, else
    None."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(CHANGELOG) as f:
            first, rest = f.readline(), f.read()
        changelog, folder = os.path.join(tmp, "changelog"), os.path.join(tmp, "build")
        for form in FORMS:
            with open(changelog, "w") as f:
                f.write(re.sub(r"\([^)]+\)", f"({form})", first, count=1) + rest)
            steps = [["cmake", "-S", TOP, "-B", folder, "-DBUILD_TESTING=OFF", f"-DROVER_CHANGELOG={changelog}"]
                     + _carried(build_dir)]
            if targets:
                steps.append(["cmake", "--build", folder, "-j2", "--target"] + targets)
            failure = None
            for step in steps:
                r = subprocess.run(step, capture_output=True, text=True, stdin=subprocess.DEVNULL)
                if r.returncode:
                    failure = f"{' '.join(step[:2])}: status {r.returncode}: {(r.stdout + r.stderr)[-2000:]}"
                    break
            yield form, folder, failure
