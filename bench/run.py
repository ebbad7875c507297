#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a car command and a page request cost, next to the floor: an empty
program, and for the pages an empty CGI, built with the same flags.

  bench/run.py                      Release build of the work tree; prints the
                                    table and writes bench/RESULTS.md
  bench/run.py --compare A B        two commits built and measured side by side
                                    in one run, as ratios B / A
Options: --seconds S per wrk run (default 2), --wrk-rounds N, --no-wrk, --no-armhf,
--no-pilot, --presses N, --rounds N, --idle SECONDS for the pilot; --no-key, or
--key-only: the drive key's check against the same-origin check alone
(--key-rounds N, --upgrades N); --results FILE (- for none)."""

import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "rig"))  # the stand-ins: this folder's one entry point
from standin import board, built_programs, sandbox, web  # noqa: E402
import key_check  # noqa: E402  (this folder's own)

OUT = os.path.join(TOP, "out", "bench")


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build(source, build_dir, toolchain=None):
    args = ["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DROVER_BENCH=ON",
            "-DBUILD_TESTING=OFF"]
    if toolchain:
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    sh(*args, stdout=subprocess.DEVNULL)
    # As many jobs as this process may use cores (nproc), not the machine's count.
    sh("cmake", "--build", build_dir, "-j", str(len(os.sched_getaffinity(0))), stdout=subprocess.DEVNULL)
    return build_dir


def in_page_dir(fn):
    with tempfile.TemporaryDirectory() as cwd:
        with open(os.path.join(cwd, "state.txt"), "w") as f:
            f.write("7\n")
        return fn(cwd)


def instructions(program, cwd):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program],
                       cwd=cwd, capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", r.stderr).group(1))


def syscalls(program, cwd):
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run(["strace", "-c", "-f", "-o", log.name, program], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        text = open(log.name).read()
    return int(re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M).group(1))


def opened(program, cwd):
    """Files the program opens, besides the driver, as strace shows them."""
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", log.name, program], cwd=cwd,
                       stdout=subprocess.DEVNULL, check=True)
        paths = re.findall(r'open(?:at)?\([^"]*"([^"]+)"', open(log.name).read())
    return [p for p in paths if not p.startswith(sandbox.DRIVER)]


def peak_rss(program, cwd):
    launcher = os.path.join(os.path.dirname(program), "peak_rss")
    r = subprocess.run([launcher, program], cwd=cwd, capture_output=True, text=True, check=True)
    return int(r.stdout.split()[-1])


def stripped_size(program):
    if not os.path.exists(program):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "p")
        shutil.copy(program, copy)
        strip = "arm-linux-gnueabihf-strip" if "ARM" in subprocess.run(
            ["file", copy], capture_output=True, text=True).stdout else "strip"
        sh(strip, copy)
        return os.path.getsize(copy)


def attribute_calls(program):
    """Opens, writes and closes the program makes on the driver's attributes."""
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,write,close", "-o", log.name, program],
                       stdout=subprocess.DEVNULL, check=True)
        calls, fds = 0, set()
        for line in open(log.name):
            m = re.search(r'(open(?:at)?)\(.*"' + re.escape(sandbox.DRIVER) + r'/\w+".*= (-?\d+)', line)
            if m:
                calls += 1
                if int(m.group(2)) >= 0:
                    fds.add(int(m.group(2)))
                continue
            m = re.search(r"(write|close)\((\d+)", line)
            if m and int(m.group(2)) in fds:
                calls += 1
                if m.group(1) == "close":
                    fds.discard(int(m.group(2)))
        return calls


def programs_of(*builds):
    """The car commands and pages, as the first build that lists them says."""
    lists = next(built_programs(b) for b in builds if os.path.exists(os.path.join(b, "programs.txt")))
    return lists["commands"], lists["pages"]


def measure_programs(bin_dir, armhf_dir, commands, pages):
    """One row per program; the floors first."""
    rows = {}
    floor_files = None
    for name in ["floor", "floor_cgi"] + commands + pages:
        program = os.path.join(bin_dir, name)

        def each(cwd):
            row = {"instructions": instructions(program, cwd), "syscalls": syscalls(program, cwd),
                   "rss_kb": peak_rss(program, cwd), "size": stripped_size(program),
                   "size_armhf": stripped_size(os.path.join(armhf_dir, name)) if armhf_dir else None,
                   "opened": opened(program, cwd)}
            row["attribute_calls"] = attribute_calls(program)
            return row
        sandbox.lay_driver()
        rows[name] = in_page_dir(each)
        if name == "floor":
            floor_files = set(rows[name]["opened"])
    for row in rows.values():
        row["other_files"] = sorted(set(row["opened"]) - floor_files)
    return rows


def wrk(url, seconds):
    r = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s", url], capture_output=True, text=True)
    m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    if not m or bad:
        raise RuntimeError(f"wrk {url}: {r.stdout}{r.stderr}")
    return float(m.group(1))


def measure_server(bin_dirs, seconds, rounds=15):
    """Requests per second for each target under one lighttpd with the
    board's settings. This machine's speed drifts by tens of percent within
    a minute, so the runs are short and interleaved, their order reversed
    every other round, and each ratio is taken within one round: returns
    {target: (median rate, quartiles of the ratio to the same build's floor
    CGI)}.

    The board's /cgi-bin/ runs its three pages alone, so each build's page
    and floor CGI run side by side from a folder of this run's own, under
    /bench-cgi/, where the same lighttpd treats both alike; the first
    build's page is also measured as the board serves it, at
    /cgi-bin/specimen_page."""
    run = tempfile.mkdtemp(prefix="rover-bench-")
    try:
        targets = []
        cgi = os.path.join(run, "cgi-bin")
        os.makedirs(cgi)
        side = os.path.join(run, "bench-cgi")
        os.makedirs(side)
        for folder in (cgi, side):
            with open(os.path.join(folder, "state.txt"), "w") as f:
                f.write("7\n")
        for label, bin_dir in bin_dirs.items():
            for p in ("specimen_page", "floor_cgi"):
                shutil.copy2(os.path.join(bin_dir, p), os.path.join(side, f"{label}-{p}"))
            targets += [(label, "floor_cgi", f"/bench-cgi/{label}-floor_cgi"),
                        (label, "specimen_page", f"/bench-cgi/{label}-specimen_page")]
        first = next(iter(bin_dirs))
        shutil.copy2(os.path.join(bin_dirs[first], "specimen_page"), cgi)
        targets.append((first, "specimen_page at /cgi-bin/", "/cgi-bin/specimen_page"))
        # The static file is the leaf page's own response, served as a file.
        static = os.path.join(run, "static")
        os.makedirs(static)
        with open(os.path.join(static, "leaf.html"), "wb") as f:
            f.write(in_page_dir(lambda cwd: subprocess.run(
                [os.path.join(bin_dirs[first], "specimen_page")], cwd=cwd,
                capture_output=True).stdout).split(b"\n\n", 1)[1])
        targets.append((first, "static file", "/leaf.html"))
        listener = web.listen()
        port = web.port(listener)
        snippet = next((p for p in (os.path.join(b, "dist", "lighttpd.conf") for b in bin_dirs.values())
                        if os.path.exists(p)), os.devnull)
        conf = web.config(run, port, static, cgi, snippet)
        with open(conf, "a") as f:
            f.write(f'$HTTP["url"] =~ "^/bench-cgi/" {{ cgi.assign = ( "" => "" ) '
                    f'alias.url += ( "/bench-cgi/" => "{side}/" ) }}\n')
        server = web.start(conf, listener)
        rates = {t: [] for t in targets}
        ratios = {t: [] for t in targets}
        try:
            for i in range(rounds):
                this = {}
                for t in (targets if i % 2 == 0 else targets[::-1]):
                    this[t] = wrk(f"http://127.0.0.1:{port}{t[2]}", seconds)
                for t in targets:
                    rates[t].append(this[t])
                    ratios[t].append(this[t] / this[(t[0], "floor_cgi", f"/bench-cgi/{t[0]}-floor_cgi")])
        finally:
            web.stop(server)
        return {(t[0], t[1]): (statistics.median(rates[t]), statistics.quantiles(ratios[t], n=4)) for t in targets}
    finally:
        shutil.rmtree(run, ignore_errors=True)


def ctx_switches(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return (int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"]),
            int(fields["VmRSS"].split()[0]))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def presses_on_socket(path, n):
    """Press to car line on the pilot's own socket, no web server between:
    the same pace and commands as bench/drive.mjs."""
    import socket
    import time
    times = []
    with socket.socket(socket.AF_UNIX) as c:
        c.connect(path)
        lines = c.makefile("rb")
        for i in range(n):
            time.sleep(0.05)
            command = "rover_halt" if i % 2 else "rover_ahead"
            want = f"car {command} asked\n".encode()
            t = time.perf_counter()
            c.sendall(command.encode() + b"\n")
            while lines.readline() != want:
                pass
            times.append((time.perf_counter() - t) * 1000)
    return times


def measure_pilot(bin_dir, presses, rounds, idle_seconds):
    """The pilot on the staged build behind lighttpd: press to driver beside
    its two floors, taken in the same run in interleaved blocks: the same
    WebSocket path through the same lighttpd to a program that only echoes
    each line as its car line (bench/line_echo.cpp), and the same car
    programs started as the pilot starts them (bench/spawn_floor.cpp); the
    dead-man's lateness, and what the pilot costs while idle."""
    import json
    import socket
    import time
    sh("npm", "ci", "--no-audit", "--no-fund", "--loglevel=error", cwd=HERE)
    sandbox.lay_driver()
    where = board.stage(bin_dir, os.path.join(OUT, "pilot-board"))
    # The staged driver folder on a tmpfs, as near as files come to sysfs: on
    # ext4 a file truncated and written again is flushed at its close
    # (auto_da_alloc), a millisecond or more a press that the board has not.
    driver = where["driver"]
    saved = {}
    for a in os.listdir(driver):
        with open(os.path.join(driver, a), "rb") as f:
            saved[a] = f.read()
    sh("mount", "-t", "tmpfs", "-o", "mode=755", "rover-bench-driver", driver)
    for a, data in saved.items():
        with open(os.path.join(driver, a), "wb") as f:
            f.write(data)
    sock = os.path.join(where["run"], "pilot.sock")
    listener = web.listen()
    port = web.port(listener)
    server = web.start(web.config(where["root"], port, where["www"], where["cgi"], where["snippet"], run=where["run"]), listener)
    key = board.key(where)
    blocks = 3
    figures = {"direct": [], "echo": [], "echo_socket": [], "socket": [], "press": [], "late": []}

    def drive(n, r):
        out = subprocess.run(["node", os.path.join(HERE, "drive.mjs"), f"127.0.0.1:{port}", key, str(n), str(r), "500"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        return json.loads(out)
    pilot = None
    try:
        for block in range(blocks):
            n = presses // blocks
            # Where the pilot runs them: the staged programs, on the staged
            # driver folder (a file system of its own cost) at the driver's path.
            out = subprocess.run(sandbox.private([os.path.join(bin_dir, "spawn_floor"), str(n), "50",
                                                  os.path.join(where["bin"], "rover_ahead"),
                                                  os.path.join(where["bin"], "rover_halt")], where["driver"]),
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            figures["direct"] += [float(v) for v in out.split()]
            echo = subprocess.Popen([os.path.join(bin_dir, "line_echo"), sock])
            while not os.path.exists(sock):
                time.sleep(0.01)
            figures["echo"] += drive(n, 0)["press"]
            figures["echo_socket"] += presses_on_socket(sock, n)
            echo.terminate()
            echo.wait()
            pilot = board.start_pilot(where)
            figures["socket"] += presses_on_socket(sock, n)
            last = block == blocks - 1
            f = drive(n, rounds if last else 0)
            figures["press"] += f["press"]
            figures["late"] += f["late"]
            if not last:
                pilot.terminate()
                pilot.wait()
        time.sleep(4)  # the seat's deadline passes: nothing due after this
        idle = {}
        before, _ = ctx_switches(pilot.pid)
        time.sleep(idle_seconds)
        after, rss = ctx_switches(pilot.pid)
        idle["none"] = (after - before) * 60 / idle_seconds
        with socket.socket(socket.AF_UNIX) as c:
            c.connect(sock)
            time.sleep(0.5)
            before, _ = ctx_switches(pilot.pid)
            time.sleep(idle_seconds)
            after, rss = ctx_switches(pilot.pid)
        idle["connection"] = (after - before) * 60 / idle_seconds
    finally:
        web.stop(server)
        if pilot:
            pilot.terminate()
            pilot.wait()
    return {**figures, "idle": idle, "rss_kb": rss}


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    # The cores this run may use (nproc, taskset's), of the machine's.
    return f"{datetime.date.today()}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores, {cpu}"


def single(args):
    native = build(TOP, os.path.join(OUT, "native"))
    armhf = None
    if not args.no_armhf and shutil.which("arm-linux-gnueabihf-g++"):
        armhf = build(TOP, os.path.join(OUT, "armhf"), os.path.join(TOP, "cmake", "armhf.cmake"))
    commands, pages = programs_of(native)
    rows = measure_programs(native, armhf, commands, pages)
    floor, floor_cgi = rows["floor"]["instructions"], rows["floor_cgi"]["instructions"]
    lines = ["| program | instructions | × floor | system calls | attribute calls | other files opened "
             "| peak RSS (KiB) | stripped size | stripped size armhf |",
             "|---|---:|---:|---:|---:|---|---:|---:|---:|"]
    for name, r in rows.items():
        ratio = r["instructions"] / floor
        others = ", ".join(r["other_files"]) or "none"
        lines.append(f"| `{name}` | {r['instructions']:,} | {ratio:.3f} | {r['syscalls']} | {r['attribute_calls']} "
                     f"| {others} | {r['rss_kb']} | {r['size']:,} | "
                     + (f"{r['size_armhf']:,}" if r["size_armhf"] else "–") + " |")
    text = ["# Benchmark figures", "", f"Measured {machine()}, by `bench/run.py` (Release build).", "",
            "Instructions: valgrind callgrind, whole process from the first instruction of the loader. "
            "The floor is `int main() { return 0; }`; `floor_cgi` prints only the CGI header. "
            "Car commands run against the stand-in driver in a private mount namespace; "
            "pages in a directory whose state.txt holds 7.", ""] + lines
    targets = []
    for name in commands:
        r = rows[name]["instructions"] / floor
        targets.append(f"- `{name}`: {r:.3f} × floor (target ≤ 1.03), {rows[name]['attribute_calls']} attribute calls (want 15)")
    for name in pages:
        r = rows[name]["instructions"] / floor
        targets.append(f"- `{name}`: {r:.3f} × floor (target ≤ 1.10); {rows[name]['instructions'] / floor_cgi:.3f} × floor_cgi")
    text += ["", "Against the targets:", ""] + targets
    if not args.no_wrk:
        rps = measure_server({"tree": native}, args.seconds, args.wrk_rounds)
        text += ["", f"Requests per second through lighttpd on 127.0.0.1 (wrk, 2 threads, 8 connections; "
                 f"{args.wrk_rounds} rounds of {args.seconds} s runs, interleaved; the ratio is taken within each round, "
                 f"its median shown with the middle half of the rounds):", "",
                 "| target | requests/s (median) | × floor CGI | middle half |", "|---|---:|---:|---|"]
        for (label, name), (rate, (q1, q2, q3)) in rps.items():
            text.append(f"| {name} | {rate:,.0f} | {q2:.3f} | {q1:.3f} – {q3:.3f} |")
        q1, q2, q3 = rps[("tree", "specimen_page")][1]
        text.append(f"\nTarget: `specimen_page` ≥ 0.95 × floor CGI: median {q2:.3f}, middle half {q1:.3f} – {q3:.3f}.")
    if not args.no_pilot:
        f = measure_pilot(native, args.presses, args.rounds, args.idle)
        ms = lambda v: f"{v:.2f}"  # noqa: E731
        med = lambda k: statistics.median(f[k])  # noqa: E731
        share = med("press") - med("echo") - med("direct")
        text += ["", f"The pilot behind lighttpd (bench/drive.mjs, a WebSocket client on 127.0.0.1; "
                 f"{args.presses} presses alternating `rover_ahead` and `rover_halt`, in 3 blocks, each beside its "
                 f"floors; {args.rounds} dead-man rounds at the default 500 ms timeout):", "",
                 "| | median (ms) | 99th percentile (ms) |", "|---|---:|---:|",
                 f"| press to the car line, through the pilot (sent after the program's exit) | {ms(med('press'))} "
                 f"| {ms(percentile(f['press'], 99))} |",
                 f"| floor: the same path to a line echo that runs nothing (`bench/line_echo.cpp`) | {ms(med('echo'))} "
                 f"| {ms(percentile(f['echo'], 99))} |",
                 f"| floor: the same programs started as the pilot starts them (`bench/spawn_floor.cpp`) "
                 f"| {ms(med('direct'))} | {ms(percentile(f['direct'], 99))} |",
                 f"| the pilot alone: press to car line on its own UNIX socket, no web server (Python client) "
                 f"| {ms(med('socket'))} | {ms(percentile(f['socket'], 99))} |",
                 f"| floor: the same client on the line echo's own socket | {ms(med('echo_socket'))} "
                 f"| {ms(percentile(f['echo_socket'], 99))} |",
                 f"| the pilot's own share: press − echo − program (medians) | {ms(share)} | |",
                 f"| the pilot's own share without the web server: alone − its echo − program (medians) "
                 f"| {ms(med('socket') - med('echo_socket') - med('direct'))} | |",
                 f"| dead-man: halt's car line after last message, past the 500 ms | {ms(med('late'))} "
                 f"| {ms(percentile(f['late'], 99))} |",
                 "", "The staged driver folder is on a tmpfs, as near as files come to sysfs: on ext4 each "
                 "attribute truncated and written again is flushed at its close (auto_da_alloc), which cost about "
                 "2 ms a press and was most of what once showed as the pilot's share.",
                 "", f"Dead-man lateness, least of {len(f['late'])}: {min(f['late']):.2f} ms (never early: the "
                 f"deadline is the pilot's receipt of the last line plus 500 ms, to the nanosecond, and the "
                 f"client's clock starts before that).",
                 "", f"Idle pilot, wake-ups (context switches) per minute over {args.idle} s: "
                 f"{f['idle']['none']:.1f} with no connection, {f['idle']['connection']:.1f} with one idle connection "
                 f"(target: 0 with none; with one, 240 a minute are the beat every 250 ms); "
                 f"resident memory {f['rss_kb']} KiB."]
        text.append(f"\nTargets: the pilot's own share under 0.3 ms at the median: {ms(share)} ms; the dead-man "
                    f"within 50 ms of its timeout at the 99th percentile: {ms(percentile(f['late'], 99))} ms late.")
    if not args.no_key:
        text += [""] + key_check.report(key_check.measure(native, OUT, board, web, args.key_rounds, args.upgrades,
                                                          args.seconds))
    board_costs = os.path.join(TOP, "out", "board", "cost.md")
    if os.path.exists(board_costs):
        with open(board_costs) as f:
            text += ["", "On the emulated board (qemu-system-arm, Debian's armmp kernel, the static armhf programs; "
                     "100 runs each timed by /proc/uptime in the guest, from the last `sh tests/board/run.sh`, "
                     f"written {datetime.date.fromtimestamp(os.path.getmtime(board_costs))}). Emulation makes these "
                     "figures noisy to some ten percent from run to run; the floor is the same empty program, static:",
                     "", f.read().rstrip()]
    report = "\n".join(text) + "\n"
    print(report)
    if args.results != "-":
        with open(args.results, "w") as f:
            f.write(report)


def compare(args):
    builds = {}
    for label, rev in (("A", args.compare[0]), ("B", args.compare[1])):
        tree = os.path.join(OUT, f"tree-{label}")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        archive = subprocess.run(["git", "-C", TOP, "archive", rev], capture_output=True, check=True).stdout
        subprocess.run(["tar", "xf", "-", "-C", tree], input=archive, check=True)
        # The yardsticks come from this tree, so both sides have them.
        shutil.rmtree(os.path.join(tree, "bench"), ignore_errors=True)
        shutil.copytree(HERE, os.path.join(tree, "bench"), ignore=shutil.ignore_patterns("RESULTS.md"))
        with open(os.path.join(tree, "CMakeLists.txt")) as f:
            if "add_subdirectory(bench)" not in f.read():
                with open(os.path.join(tree, "CMakeLists.txt"), "a") as g:
                    g.write("\nadd_subdirectory(bench)\n")
        builds[label] = build(tree, os.path.join(tree, "build"))
    names = programs_of(*builds.values())
    rows = {label: measure_programs(d, None, *names) for label, d in builds.items()}
    print(f"A = {args.compare[0]}, B = {args.compare[1]}; {machine()}")
    print(f"{'program':20} {'instructions A':>15} {'instructions B':>15} {'B / A':>7}")
    for name in rows["A"]:
        a, b = rows["A"][name]["instructions"], rows["B"][name]["instructions"]
        print(f"{name:20} {a:15,} {b:15,} {b / a:7.3f}")
    if not args.no_wrk:
        rps = measure_server(builds, args.seconds, args.wrk_rounds)
        print(f"{'requests/s':20} {'A':>15} {'B':>15}   (each as × its own floor CGI)")
        a, b = rps[("A", "specimen_page")], rps[("B", "specimen_page")]
        print(f"{'specimen_page':20} {a[0]:15,.0f} {b[0]:15,.0f}   A {a[1][1]:.3f}, B {b[1][1]:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compare", nargs=2, metavar=("A", "B"))
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--no-wrk", action="store_true")
    parser.add_argument("--no-armhf", action="store_true")
    parser.add_argument("--no-pilot", action="store_true")
    parser.add_argument("--no-key", action="store_true", help="leave out the drive key's check")
    parser.add_argument("--key-only", action="store_true", help="only the drive key's check, printed")
    parser.add_argument("--presses", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--idle", type=int, default=30, help="seconds of each idle measurement")
    parser.add_argument("--wrk-rounds", type=int, default=15, help="interleaved rounds of wrk runs")
    parser.add_argument("--key-rounds", type=int, default=8, help="interleaved rounds of the drive key's check")
    parser.add_argument("--upgrades", type=int, default=400, help="WebSocket upgrades in each of those rounds")
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"),
                        help="where the figures are written (default bench/RESULTS.md; - for nowhere)")
    args = parser.parse_args()
    subprocess.run(["sh", os.path.join(TOP, "deps.sh"), "build", "bench"], check=True)
    sandbox.reexec_private()
    sandbox.scratch_sys_class()
    if args.key_only:
        print("\n".join(key_check.report(key_check.measure(build(TOP, os.path.join(OUT, "native")), OUT, board, web,
                                                           args.key_rounds, args.upgrades, args.seconds))))
        return
    (compare if args.compare else single)(args)


if __name__ == "__main__":
    main()
