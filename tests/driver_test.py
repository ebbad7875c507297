# SPDX-License-Identifier: MIT
"""The car commands and the motor library against a stand-in driver: the exact
open flags, bytes and order of every attribute write, read back from strace,
and what the attributes hold afterwards.

usage: driver_test.py BIN_DIR GROUP [--emulator "qemu-arm -L ..."]
GROUP is commands, faults or library."""

import subprocess

import harness
from harness import DRIVER, FLAGS, SENTINEL
from standin import sandbox
from standin.sandbox import ATTRIBUTES
from expect import BACK, CCW, CW, F, GO, PROGRAMS, S, W, Z, drive, left, right, text

# name, calls in one process, writes in order
LIBRARY = [
    ("turn 80 leaves the slow side at the base", ["smart:30,80"], drive(GO, F, b"06000\0")),
    ("zero speed ignores the turn", ["smart:0,55"], drive(GO, Z, Z)),
    ("slow value below zero travels unsigned", ["smart:100,200"], drive(GO, b"14000\0", text(100 * (80 - 200) + 6000))),
    ("stop after backward keeps the backward code", ["smart:-30,0", "smart:0,0"], drive(BACK, F, F) + drive(BACK, Z, Z)),
    ("backward turning left", ["smart:-30,-90"], drive(BACK, S, F)),
    ("forward after backward", ["smart:-30,-90", "smart:30,90"], drive(BACK, S, F) + drive(GO, F, S)),
    ("most negative speed and turn wrap", ["smart:-2147483648,-2147483648"], drive(BACK, b"06000\0", b"06000\0")),
    ("largest speed wraps", ["smart:2147483647,1"], drive(GO, text(2147483647 * 80 + 6000), text(2147483647 * 79 + 6000))),
    ("left 6000", ["left:6000"], left(b"06000\0")),
    ("right 0", ["right:0"], right(Z)),
    ("left keeps the five lowest digits", ["left:123456"], left(b"23456\0")),
    ("left pads short values", ["left:7"], left(b"00007\0")),
    ("left of a negative number", ["left:-300"], left(text(2**32 - 300))),
    ("left of the largest value", ["left:4294967295"], left(b"67295\0")),
    ("set_car side flag picks the slow pair", ["car:1,1,5,6", "car:0,0,5,6"], drive(BACK, b"00006\0", b"00005\0") + drive(GO, b"00005\0", b"00006\0")),
    ("go and back", ["go", "back"], [("value", GO), ("value", BACK)]),
    ("spins", ["cw", "ccw"], drive(CW, W, W) + drive(CCW, W, W)),
]


def expected_events(writes, faults, present):
    events = []
    for name, data in writes:
        kind = faults.get(name) if present else "missing"
        if kind in ("missing", "dir", "unwritable"):
            errno = {"missing": "ENOENT", "dir": "EISDIR", "unwritable": "EACCES"}[kind]
            events += [("open", name, FLAGS, errno), ("stdout", b"can't open %s\n" % name.encode())]
        else:
            events += [("open", name, FLAGS, "ok"), ("write", name, data), ("close", name)]
    return events


def expected_tree(before, writes, faults):
    after = dict(before)
    for attribute, data in writes:
        p = f"{DRIVER}/{attribute}"
        if faults.get(attribute) is None and p in after and after[p] != "dir":
            after[p] = data
    return after


def without_unreadable(tree, faults):
    """/dev/full reads as zeros: what was written there cannot be read back."""
    full = {f"{DRIVER}/{a}" for a, kind in faults.items() if kind == "full"}
    return {p: v for p, v in tree.items() if p not in full}


def run_case(report, name, runs, faults=None, present=True, stdout="pipe", user=None, emulator=()):
    """runs: (argv, writes) pairs, one process each, on one driver."""
    faults = dict(faults or {})
    sandbox.lay_driver({a: ("readonly" if k == "unwritable" else k) for a, k in faults.items()}, present,
                       mode=0o666 if user else 0o644, fill=SENTINEL)
    before = sandbox.driver_tree()
    problems, all_writes = [], []
    for argv, writes in runs:
        if stdout == "closed":
            out_arg = None
            argv = ["sh", "-c", 'exec "$@" >&-', "sh"] + list(emulator) + argv
            emu = ()
        elif stdout == "full":
            out_arg = open("/dev/full", "wb")
            emu = emulator
        else:
            out_arg, emu = subprocess.PIPE, emulator
        status, out, events, foreign, err, _ = harness.traced(argv, emu, stdout=out_arg, user=user)
        if out_arg not in (None, subprocess.PIPE):
            out_arg.close()
        want = expected_events(writes, faults, present)
        if events != want:
            problems.append(f"{argv[-1] if stdout == 'closed' else argv[0]}: driver calls differ")
            for i in range(max(len(events), len(want))):
                got_e = events[i] if i < len(events) else None
                want_e = want[i] if i < len(want) else None
                mark = "  " if got_e == want_e else "!="
                problems.append(f"  {mark} got {got_e}  want {want_e}")
        want_out = b"".join(e[1] for e in want if e[0] == "stdout")
        if stdout == "pipe" and out != want_out:
            problems.append(f"standard output {out!r}, want {want_out!r}")
        if status != 0:
            problems.append(f"exit status {status}")
        if err and not err.startswith(b"strace"):
            problems.append(f"standard error {err[:200]!r}")
        if foreign:
            problems.append(f"opened for writing outside the driver: {foreign}")
        all_writes += writes
    after = without_unreadable(sandbox.driver_tree(), faults)
    want_after = without_unreadable(expected_tree(before, all_writes, faults), faults)
    if after != want_after:
        problems.append(f"driver afterwards {after}, want {want_after}")
    report.check(name, problems)


def commands(report, bin_dir, emulator):
    for program, writes in PROGRAMS.items():
        run_case(report, program, [([f"{bin_dir}/{program}"], writes)], emulator=emulator)
        run_case(report, f"{program} ignores its arguments",
                 [([f"{bin_dir}/{program}", "--help", "-30", ""], writes)], emulator=emulator)
    run_case(report, "rover_halt after rover_astern starts from zero flags",
             [([f"{bin_dir}/rover_astern"], PROGRAMS["rover_astern"]),
              ([f"{bin_dir}/rover_halt"], PROGRAMS["rover_halt"])], emulator=emulator)


def faults(report, bin_dir, emulator):
    ahead = ([f"{bin_dir}/rover_ahead"], PROGRAMS["rover_ahead"])
    spin = ([f"{bin_dir}/rover_sunwise"], PROGRAMS["rover_sunwise"])
    run_case(report, "driver absent", [ahead], present=False, emulator=emulator)
    run_case(report, "driver absent, spin", [spin], present=False, emulator=emulator)
    for a in ATTRIBUTES:
        run_case(report, f"{a} missing", [ahead], {a: "missing"}, emulator=emulator)
        run_case(report, f"{a} is a directory, spin", [spin], {a: "dir"}, emulator=emulator)
        run_case(report, f"{a} refuses writes (/dev/full)", [spin], {a: "full"}, emulator=emulator)
    run_case(report, "two attributes missing", [ahead], {"value": "missing", "pwm3_speed": "dir"}, emulator=emulator)
    if sandbox.really_root():
        run_case(report, "read-only attribute, unprivileged user", [ahead], {"pwm1_speed": "unwritable"},
                 user=65534, emulator=emulator)
    else:
        report.skip("read-only attribute, unprivileged user", "needs real root to switch user")
    run_case(report, "standard output closed", [ahead], {"pwm2_speed": "missing"}, stdout="closed", emulator=emulator)
    run_case(report, "standard output full", [ahead], {"pwm2_speed": "missing"}, stdout="full", emulator=emulator)


def library(report, bin_dir, emulator):
    for name, calls, writes in LIBRARY:
        run_case(report, name, [([f"{bin_dir}/motor_calls"] + calls, writes)], emulator=emulator)
    run_case(report, "set_go with only value missing", [([f"{bin_dir}/motor_calls", "go"], [("value", GO)])],
             {"value": "missing"}, emulator=emulator)
    run_case(report, "set_clockwise with the driver absent",
             [([f"{bin_dir}/motor_calls", "cw"], PROGRAMS["rover_sunwise"])], present=False, emulator=emulator)


if __name__ == "__main__":
    sandbox.reexec_private()
    sandbox.scratch_sys_class()
    harness.run_group({"commands": commands, "faults": faults, "library": library})
