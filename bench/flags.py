#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What Debian's default build flags cost the programs at start-up, against
the project's own Release flags: each program and the empty floor program
built three ways, its instructions per run (callgrind, on the PC) and its
time per run on the board's build under qemu-user.

  release   CMake's Release flags, as the test suites build (-O3, no stack protector)
  debian    dpkg-buildflags as dh applies them to the package (-O2 -g,
            -fstack-protector-strong, -D_FORTIFY_SOURCE=2, -z relro)
  debian-sp the same without the stack protector (hardening=-stackprotector)
  debian-all the package's own: hardening=+all (adds -z now, bind now)

usage: bench/flags.py [--runs N]   (N runs per program under qemu, default 300)"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
OUT = os.path.join(TOP, "out", "bench-flags")
EMULATOR = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]
PROGRAMS = ["floor", "rover_ahead", "rover_halt", "floor_cgi", "specimen_page"]
KINDS = {
    "release": None,
    "debian": "",
    "debian-sp": "hardening=-stackprotector",
    "debian-all": "hardening=+all",
}


def flags_env(maint, arch):
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS=maint)
    argv = ["dpkg-buildflags", "--export=sh"]
    if arch == "armhf":
        argv = ["dpkg-architecture", "-aarmhf", "-f", "-c"] + argv
    text = subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stdout
    for name, value in re.findall(r'^export (\w+)="(.*)"$', text, re.M):
        env[name] = value
    return env


def build(kind, arch):
    build_dir = os.path.join(OUT, f"{arch}-{kind}")
    args = ["cmake", "-S", TOP, "-B", build_dir, "-DROVER_BENCH=ON", "-DBUILD_TESTING=OFF"]
    if arch == "armhf":
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={TOP}/cmake/armhf.cmake")
    maint = KINDS[kind]
    if maint is None:
        env = dict(os.environ)
        args.append("-DCMAKE_BUILD_TYPE=Release")
    else:
        # What dh_auto_configure does: no build type, the flags from the environment.
        env = flags_env(maint, arch)
        env["CXXFLAGS"] = env["CXXFLAGS"] + " " + env["CPPFLAGS"]
        args.append("-DCMAKE_BUILD_TYPE=None")
    subprocess.run(["rm", "-rf", build_dir])
    subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(len(os.sched_getaffinity(0)))], check=True, stdout=subprocess.DEVNULL)
    return build_dir


def path_of(build_dir, name):
    return os.path.join(build_dir, name)


def needed(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    return " ".join(re.findall(r"\(NEEDED\).*\[(.*)\]", out))


def stripped_size(program):
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run(["arm-linux-gnueabihf-strip", "-o", f.name, program], check=True)
        return os.path.getsize(f.name)


def instructions(program, cwd):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program],
                       cwd=cwd, capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", r.stderr).group(1))


def per_run(program, cwd, runs):
    """Milliseconds of wall time per run under qemu-user, the best of 3 batches."""
    best = None
    for _ in range(3):
        t = time.perf_counter()
        for _ in range(runs):
            subprocess.run(EMULATOR + [program], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ms = (time.perf_counter() - t) * 1000 / runs
        best = ms if best is None else min(best, ms)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    subprocess.run(["sh", os.path.join(TOP, "deps.sh"), "build", "cross", "bench", "package"], check=True)
    os.makedirs(OUT, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as cwd:
        # The pages read state.txt; the car commands find no driver here,
        # the same in every build.
        with open(os.path.join(cwd, "state.txt"), "w") as f:
            f.write("7\n")
        for kind in KINDS:
            pc, arm = build(kind, "native"), build(kind, "armhf")
            for name in PROGRAMS:
                rows.append((kind, name, instructions(path_of(pc, name), cwd), per_run(path_of(arm, name), cwd, args.runs),
                             stripped_size(path_of(arm, name)), needed(path_of(arm, name))))
    print("| build | program | instructions (amd64, callgrind) | ms per run (armhf, qemu-user) | armhf size, stripped | armhf NEEDED |")
    print("|---|---|---|---|---|---|")
    for kind, name, ins, ms, size, libs in rows:
        print(f"| {kind} | {name} | {ins} | {ms:.3f} | {size} | {libs} |")
    base = {(n): (i, m) for k, n, i, m, _, _ in rows if k == "release"}
    print()
    for kind, name, ins, ms, _, _ in rows:
        if kind != "release":
            print(f"{kind} / release, {name}: instructions {ins / base[name][0]:.4f}, time {ms / base[name][1]:.3f}")


if __name__ == "__main__":
    sys.exit(main())
