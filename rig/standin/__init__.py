# SPDX-License-Identifier: MIT
"""Stand-ins for what surrounds the ten programs on the board: the motor
driver (sandbox), the leaf recognizer (recognizer) and the web server (web).
The rig, the tests and the benchmarks all use them; they use nothing of
theirs."""

import os


def built_programs(build_dir):
    """The car commands and pages a build folder holds, as CMake lists them:
    {"commands": [...], "pages": [...]}."""
    lists = {}
    with open(os.path.join(build_dir, "programs.txt")) as f:
        for line in f:
            key, _, names = line.partition("=")
            lists[key.strip()] = names.split()
    return lists
