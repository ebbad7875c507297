#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the camera's view costs, as ratios, in one run.

On the rig (this PC): the same stream read through lighttpd (/camera/stream)
and straight from the camera's UNIX socket at once, each frame matched by
its timestamp: what lighttpd adds to each frame's arrival, and the frames
it drops. Against the rig's stand-in camera at --fps and against Debian's
ustreamer (--blank, no device: a frame a second).

With --board: the Debian board's run (tests/board/debian_board.py), whose
camera rows then also measure the board's frames per second delivered, its
CPU with 0, 1 and 4 viewers, and press-to-driver with 4 viewers against none.

  bench/camera.py [--seconds S] [--fps N] [--board]"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests"))  # the camera's stream reader
sys.path.insert(0, os.path.join(TOP, "rig"))  # the stand-ins
import camera_http as ch  # noqa: E402
from standin import board, camera, web  # noqa: E402

BUILD = os.path.join(TOP, "out", "bench-camera")


def read_for(where, path, seconds, into, headers=None):
    """Each part's arrival time, by the frame's own timestamp."""
    s = ch.Stream(where, path, headers, timeout=10)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            at, headers, _ = s.part()
            into[headers.get("x-timestamp")] = at
    finally:
        s.close()


def side_by_side(base, cookie, sock, seconds):
    direct, proxied = {}, {}
    threads = [threading.Thread(target=read_for, args=(sock, "/stream", seconds, direct)),
               threading.Thread(target=read_for, args=(base, "/camera/stream", seconds, proxied, cookie))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    both = [k for k in direct if k in proxied]
    # The first frames of either are whatever was latest when it connected.
    both = both[2:]
    added = [(proxied[k] - direct[k]) * 1000 for k in both]
    span = max(direct.values()) - min(direct.values())
    return {
        "frames direct": len(direct), "frames through lighttpd": len(proxied),
        "fps direct": (len(direct) - 1) / span if span else 0,
        "fps through lighttpd": (len(proxied) - 1) / (max(proxied.values()) - min(proxied.values())) if len(proxied) > 1 else 0,
        "dropped by lighttpd": len([k for k in list(direct)[2:-2] if k not in proxied]),
        "added ms median": statistics.median(added) if added else float("nan"),
        "added ms max": max(added) if added else float("nan"),
    }


def rig(seconds, fps):
    sys.path.insert(0, os.path.join(TOP, "tests"))
    subprocess.run(["sh", os.path.join(TOP, "deps.sh"), "build", "rig", "camera"], check=True)
    subprocess.run(["cmake", "-S", TOP, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(len(os.sched_getaffinity(0)))], check=True, stdout=subprocess.DEVNULL)
    results = {}
    with tempfile.TemporaryDirectory(dir=BUILD) as tmp:
        where = board.stage(BUILD, os.path.join(tmp, "board"))
        with open(os.path.join(where["state"], "state.txt"), "w") as f:
            f.write("12\n")
        listener = web.listen()
        base = f"127.0.0.1:{web.port(listener)}"
        server = web.start(web.config(where["root"], web.port(listener), where["www"], where["cgi"],
                                      where["snippet"], run=where["run"]), listener)
        sock = os.path.join(where["run"], "camera", "camera.sock")
        cookie = ch.log_in(base, board.key(where))
        try:
            cam = camera.start(where, fps=fps)
            try:
                results[f"stand-in camera, {fps:g} fps"] = side_by_side(base, cookie, sock, seconds)
            finally:
                cam.terminate()
                cam.wait()
            u = subprocess.Popen(["ustreamer", f"--device={tmp}/no-camera", "--blank",
                                  os.path.join(where["www"], "leaf_photo", "12.jpg"), "--unix", sock, "--unix-rm",
                                  "--unix-mode", "660"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1)
                results["ustreamer --blank, 1 fps"] = side_by_side(base, cookie, sock, max(seconds, 10))
            finally:
                u.terminate()
                u.wait()
        finally:
            web.stop(server)
    return results


def press_ratio(none, four, blocks, resamples=2000):
    """The ratio of the medians of press-to-driver, 4 viewers over none, with
    its spread: a bootstrap 95 % interval (presses drawn again, with
    replacement, from each cell) and the ratio in each pair of blocks."""
    import random
    rng = random.Random(1)
    ratio = statistics.median(four) / statistics.median(none)
    boot = sorted(statistics.median(rng.choices(four, k=len(four))) /
                  statistics.median(rng.choices(none, k=len(none))) for _ in range(resamples))
    low, high = boot[int(0.025 * resamples)], boot[int(0.975 * resamples) - 1]
    size = len(none) // blocks
    pairs = [statistics.median(four[k:k + size]) / statistics.median(none[k:k + size])
             for k in range(0, len(none), size)]
    return (f"board press-to-driver, {len(none)} presses a cell in {blocks} interleaved blocks: no viewer median "
            f"{statistics.median(none):.0f} ms (quartiles {statistics.quantiles(none)[0]:.0f}-"
            f"{statistics.quantiles(none)[2]:.0f}), 4 viewers {statistics.median(four):.0f} ms (quartiles "
            f"{statistics.quantiles(four)[0]:.0f}-{statistics.quantiles(four)[2]:.0f}); ratio {ratio:.2f} "
            f"(95 % bootstrap {low:.2f}-{high:.2f}; block pairs {min(pairs):.2f}-{max(pairs):.2f}); goal <= 1.1")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--fps", type=float, default=25)
    parser.add_argument("--board", action="store_true")
    args = parser.parse_args()
    for name, r in rig(args.seconds, args.fps).items():
        print(f"rig, {name}: through lighttpd / direct: frames {r['frames through lighttpd']}/{r['frames direct']}, "
              f"fps {r['fps through lighttpd']:.2f}/{r['fps direct']:.2f} = {r['fps through lighttpd'] / r['fps direct']:.3f}, "
              f"dropped {r['dropped by lighttpd']}, lighttpd adds {r['added ms median']:.2f} ms a frame "
              f"(median; max {r['added ms max']:.2f})")
    if args.board:
        with tempfile.NamedTemporaryFile(suffix=".json") as figures:
            subprocess.run([sys.executable, os.path.join(TOP, "tests", "board", "debian_board.py")],
                           env=dict(os.environ, ROVER_CAMERA_BENCH=figures.name), check=False)
            with open(figures.name) as f:
                text = f.read()
        if not text:
            sys.exit("the board run measured nothing; see out/board/debian-board.log")
        b = json.loads(text)
        print(f"board, {b['size']} at {b['fps']:g} fps configured: delivered {b['delivered']:.2f} fps "
              f"({b['delivered'] / b['fps']:.2f} of configured)")
        cpu = b["cpu"]
        print("board CPU busy, " + ", ".join(f"{n} viewers {cpu[n]:.0f} %" for n in ("0", "1", "4")) +
              f"; 4 viewers / none = {cpu['4'] / cpu['0']:.2f}, 1 viewer / none = {cpu['1'] / cpu['0']:.2f}")
        for name, busy in b.get("others", {}).items():
            print(f"board CPU busy, {name}: {busy:.0f} % ({busy / cpu['1']:.2f} of the defaults' 1 viewer)")
        print(press_ratio(b["press 0"], b["press 4"], b["blocks"]))


if __name__ == "__main__":
    main()
