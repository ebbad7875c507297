# SPDX-License-Identifier: MIT
"""Board 1, the driver board: Debian's armhf kernel under qemu-system-arm
with our stand-in motor driver module and the static programs in a small
initramfs. Every car command against a real driver, as root and as a user;
the faults only a kernel driver has; the pages through the board's web
server; where sysfs is not a file; and what each program costs per run.

usage: driver_board.py [--module-source DIR]   (another module source, to
       show that a broken driver fails the suite)"""

import argparse
import os
import shutil
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
import boards  # noqa: E402  (first: it puts the tests' own harness and tables in reach)
import harness  # noqa: E402
from expect import DEMO, PROGRAMS, page_of, no_leaf  # noqa: E402
from standin import built_programs  # noqa: E402
from standin.sandbox import ATTRIBUTES  # noqa: E402


CGI_HEADER = b"Content-type: text/html\n\n"
# Where a plain file and a sysfs attribute part ways, and which choice of
# ours rests on it.
FACTS = {
    "notrunc": ("writing 'ab' over '123456789' without O_TRUNC",
                "the attribute holds 'ab': each store replaces the whole value",
                "O_TRUNC is kept all the same: it makes a plain-file stand-in behave like the driver"),
    "trunc": ("opening with O_TRUNC and writing nothing",
              "the attribute keeps 'ab' (a plain file is emptied): truncation does not reach a store",
              "a failed write leaves the last value, so no program writes in pieces"),
    "split": ("writing 'abcdef' in two writes of 3",
              "two stores, the attribute holds 'def': each write call is one whole store",
              "every value goes out in one write call, its zero byte included"),
    "size": ("stat of an attribute", "4096 bytes, whatever it holds",
             "nothing reads the size; the monitor and the tests read up to the first zero byte"),
}


def parse(console):
    """The board's @@ lines: cases, pages, facts, costs."""
    cases, pages, facts, costs, board = {}, {}, {}, {}, None
    current = None
    section = None
    for line in console.splitlines():
        line = line.rstrip("\r")
        if line.startswith("@@board "):
            board = line[8:]
        elif line.startswith("@@case "):
            current = {"log": [], "attrs": {}}
            cases[line[7:]] = current
            section = None
        elif line.startswith("@@status "):
            current["status"] = int(line[9:])
        elif line.startswith("@@stdout"):
            current["stdout"] = bytes.fromhex(line[9:].strip())
        elif line in ("@@log", "@@attrs"):
            section = line[2:]
        elif line == "@@end":
            current, section = None, None
        elif line.startswith("@@page "):
            _, name, state, *data = line.split(" ")
            pages[(name, state)] = bytes.fromhex("".join(data))
        elif line.startswith("@@fact "):
            _, name, *values = line.split(" ")
            facts[name] = values
        elif line.startswith("@@cost "):
            _, name, runs, t0, t1 = line.split(" ")
            costs[name] = (float(t1) - float(t0)) * 1000 / int(runs)
        elif current is not None and section == "log" and line.strip():
            current["log"].append(boards.store(line))
        elif current is not None and section == "attrs" and line.strip():
            name, value = line.split(" ", 1)
            current["attrs"][name] = None if value == "-" else bytes.fromhex(value)
    return board, cases, pages, facts, costs


def final(writes, skip=()):
    state = {a: b"" for a in ATTRIBUTES}
    for a, data in writes:
        if a not in skip:
            state[a] = data
    return state


def cant_open(names):
    return b"".join(b"can't open %s\n" % n.encode() for n in names)


def order(writes):
    return [a for a, _ in writes]


def expected_cases():
    """Each case: (stdout, log as (name, data, failed), attributes)."""
    want = {}
    for p, writes in PROGRAMS.items():
        log = [(a, d, False) for a, d in writes]
        want[f"{p} as root"] = (b"", log, final(writes))
        want[f"{p} as a user granted the attributes"] = (b"", log, final(writes))
    ahead, spin, portside = PROGRAMS["rover_ahead"], PROGRAMS["rover_sunwise"], PROGRAMS["rover_portside"]
    want["rover_ahead as a user not granted them"] = (cant_open(order(ahead)), [], final([]))
    absent = {a: None for a in ATTRIBUTES}
    want["module not loaded"] = (cant_open(order(ahead)), [], absent)
    want["module not loaded, spin"] = (cant_open(order(spin)), [], absent)
    for a in ATTRIBUTES:
        kept = [(n, d) for n, d in ahead if n != a]
        want[f"{a} missing"] = (cant_open([a]), [(n, d, False) for n, d in kept], dict(final(kept), **{a: None}))
        kept = [(n, d) for n, d in spin if n != a]
        want[f"{a} read-only, as root"] = (cant_open([a]), [(n, d, False) for n, d in kept], final(kept))
        want[f"{a} store fails"] = (b"", [(n, d, n == a) for n, d in portside], final(portside, skip=(a,)))
    return want


def late_store(report, got):
    """The pilot's run limit against a store that sleeps in the driver: the
    motion (rover_ahead) is killed at 300 ms while its pwm2_speed store
    sleeps 1.5 s; the halt started then lands first, the motion's store
    after it, and the halt run again once the motion is reaped lands last:
    only then does the client hear the car halted. The pilot's own halts
    frame it: as it starts, and as SIGTERM stops it; and the client's
    leaving (the seat's holder gone) halts once more before that."""
    halt, motion = PROGRAMS["rover_halt"], PROGRAMS["rover_ahead"]
    late = motion[1]
    want = halt + motion[:1] + halt + [late] + halt + halt + halt
    assert late == ("pwm2_speed", b"08400\0"), "the board's init makes the motion's second store, pwm2_speed, slow"
    if got is None:
        report.check("a store asleep in the driver lands after the halt: the halt runs again", ["not run on the board"])
        return
    writes = [(n, d) for n, _, d, _ in got["log"]]
    heard = [line.split(" ", 1) for line in got["stdout"].decode(errors="replace").splitlines()]
    print("     the late store's log (each store in order; * the killed motion's):")
    for k, (n, d) in enumerate(writes):
        print(f"       {k:2} {n:10} {d!r}" + (" *" if k in (len(halt), 2 * len(halt) + 1) else ""))
    print("     the client heard (stores in the log as each line came):")
    for count, line in heard:
        print(f"       {count:>3} {line}")
    problems = []
    if got["status"] != 0:
        problems.append(f"the pilot exited {got['status']}")
    if writes != want:
        problems.append(f"stores {writes}, want {want}")
    if got["attrs"] != final(halt):
        problems.append(f"attributes at the end {got['attrs']}")
    told = {line: int(count) for count, line in heard}
    landed = 2 * len(halt) + 2  # the late store, and everything before it
    if "error rover_ahead hung" not in told:
        problems.append(f"no error rover_ahead hung: {heard}")
    if told.get("car rover_halt failed", -1) < landed + len(halt):
        problems.append(f"the halt was told before the late store and a halt after it had landed: {heard}")
    report.check("a store asleep in the driver past the run limit lands after the first halt: the halt runs again "
                 "once the killed motion is reaped, and only that one is told", problems)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-source", default=boards.MODULE_SOURCE)
    args = parser.parse_args()
    report = harness.Report()
    started = time.monotonic()
    k = boards.kernel()
    ko = boards.module(k, args.module_source)
    build = boards.programs()
    made = time.monotonic()
    lists = built_programs(build)
    tree = os.path.join(boards.OUT, "driver-board")
    shutil.rmtree(tree, ignore_errors=True)
    for d in ("bin", "lib", "etc", "proc", "sys", "dev", "tmp", "rover"):
        os.makedirs(os.path.join(tree, d))
    shutil.copy(k["busybox"], os.path.join(tree, "bin", "busybox"))
    os.symlink("busybox", os.path.join(tree, "bin", "sh"))
    shutil.copy(ko, os.path.join(tree, "lib"))
    shutil.copy(os.path.join(HERE, "driver_board_init.sh"), os.path.join(tree, "init"))
    os.chmod(os.path.join(tree, "init"), 0o755)
    for p in lists["commands"] + lists["pages"] + ["floor", "floor_cgi", "rover_pilot"]:
        shutil.copy(os.path.join(build, p), os.path.join(tree, "rover"))
    # The pilot's one client here: the board has no other.
    subprocess.run(["arm-linux-gnueabihf-g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static",
                    "-o", os.path.join(tree, "rover", "pilot_line"), os.path.join(HERE, "pilot_line.cpp")], check=True)
    with open(os.path.join(tree, "etc", "rover-programs"), "w") as f:
        f.write(f'commands="{" ".join(lists["commands"])}"\npages="{" ".join(lists["pages"])}"\n')
    with open(os.path.join(tree, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0::/:/bin/sh\ncar:x:1000:1000::/:/bin/sh\n")
    with open(os.path.join(tree, "etc", "group"), "w") as f:
        f.write("root:x:0:\ncar:x:1000:\n")
    initrd = boards.initramfs(tree, os.path.join(boards.OUT, "driver-board.cpio.gz"))
    r = subprocess.run(["timeout", "600"] + boards.qemu(k, initrd, append="rdinit=/init"),
                       capture_output=True, stdin=subprocess.DEVNULL)
    booted = time.monotonic()
    console = r.stdout.decode("utf-8", "replace")
    with open(os.path.join(boards.OUT, "driver-board.log"), "w") as f:
        f.write(console)
    board, cases, pages, facts, costs = parse(console)
    print(f"     {board}: kernel {k['release']} {k['version']}; made in {made - started:.0f} s, "
          f"booted and ran in {booted - made:.0f} s")
    report.check("the board ran to its end", [] if "@@done" in console else
                 [f"qemu status {r.returncode}; last console lines: {console.splitlines()[-5:]}"])

    late_store(report, cases.get("late store"))

    for name, (stdout, log, attrs) in expected_cases().items():
        got = cases.get(name)
        if got is None:
            report.check(name, ["not run on the board"])
            continue
        problems = []
        if got["status"] != 0:
            problems.append(f"exit status {got['status']}")
        if got["stdout"] != stdout:
            problems.append(f"standard output {got['stdout']!r}, want {stdout!r}")
        want_log = [(n, len(d), d, failed) for n, d, failed in log]
        if got["log"] != want_log:
            problems.append(f"stores {got['log']}, want {want_log}")
        if got["attrs"] != attrs:
            problems.append(f"attributes read back {got['attrs']}, want {attrs}")
        report.check(name, problems)

    want_pages = {("specimen_page", s): page_of(int(s)) for s in ("7", "0", "38", "39")}
    want_pages[("specimen_page", "none")] = no_leaf(0)
    want_pages.update({(p, "-"): body for p, body in DEMO.items()})
    for (name, state), page in want_pages.items():
        got = pages.get((name, state))
        body = page[len(CGI_HEADER):]
        report.check(f"{name} through the board's web server, state {state}",
                     [] if got == body else [f"got {got!r}"])

    want_facts = {"notrunc": ["6162", "616233343536373839"], "trunc": ["6162", ""],
                  "split": ["2", "646566"], "size": ["4096", "4"]}
    print("     | what | a sysfs attribute | what rests on it |")
    print("     |---|---|---|")
    for name, (what, sysfs, ours) in FACTS.items():
        print(f"     | {what} | {sysfs} | {ours} |")
        got = facts.get(name)
        report.check(f"sysfs, {what}", [] if got == want_facts[name] else [f"got {got}, want {want_facts[name]}"])

    if costs:
        floor = costs.get("floor")
        print("     cost per run on the emulated board (100 runs each, /proc/uptime):")
        for name, ms in costs.items():
            print(f"       {name:18} {ms:6.2f} ms" + (f"  {ms / floor:.2f} x floor" if floor else ""))
        with open(os.path.join(boards.OUT, "cost.md"), "w") as f:
            f.write("| program | ms per run | × floor |\n|---|---:|---:|\n")
            for name, ms in costs.items():
                f.write(f"| `{name}` | {ms:.2f} | {ms / floor:.2f} |\n")
    report.finish()


if __name__ == "__main__":
    main()
