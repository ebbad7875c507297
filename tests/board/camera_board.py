# SPDX-License-Identifier: MIT
"""The camera on the Debian board: Debian's ustreamer run by the package's
rover-camera.service, and the kernel's own virtual camera, vivid, from
Debian's armmp kernel (its modules handed to the board with the package).
Everything is seen from the host through the board's lighttpd, as a
browser sees it.

debian_board.py calls stage() while it packs the board's inputs, and
check() once the package is installed and lighttpd set up."""

import json
import os
import socket
import statistics
import subprocess
import threading
import time

import boards  # noqa: E402  (first: it puts the tests' camera reader in reach)
import camera_http as ch

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = "vivid"
SOCKET = "/run/leaf-rover/camera/camera.sock"
SINK = "leaf-rover-camera"


def stage(k, inputs):
    """vivid and what it depends on (read from the modules themselves), laid
    out under inputs/modules/ as under /lib/modules/RELEASE/."""
    return boards.stage_modules(k, [CAMERA], inputs)


def state(where, cookie):
    status, _, body = ch.get(where, "/camera/state", cookie)
    if status != 200:
        return None
    return json.loads(body)["result"]


def wait_online(where, cookie, online, seconds):
    """Seconds until /camera/state says online (True or False), or None."""
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        try:
            s = state(where, cookie)
            if s is not None and s["source"]["online"] is online:
                return time.monotonic() - started
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.2)
    return None


def settings(board):
    _, text = board.run(". /etc/default/leaf-rover-camera && echo \"$CAMERA_RESOLUTION $CAMERA_FPS\"")
    size, fps = text.split()[-2:]
    return tuple(int(v) for v in size.split("x")), float(fps)


def rate(stream, count):
    """(frames per second over count parts, the parts' sizes, the largest gap)."""
    parts = stream.parts(count)
    times = [t for t, _, _ in parts]
    gaps = [b - a for a, b in zip(times, times[1:])]
    return (count - 1) / (times[-1] - times[0]), {ch.jpeg_size(b) for _, _, b in parts}, max(gaps)


class Stalled:
    """A viewer that opens the stream and never reads it, with a small window."""

    def __init__(self, where, cookie):
        host, port = where.split(":")
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect((host, int(port)))
        self.sock.sendall(f"GET /camera/stream HTTP/1.1\r\nHost: {where}\r\nCookie: {cookie['Cookie']}\r\n\r\n".encode())

    def close(self):
        self.sock.close()


def check(report, board, base, drive):
    """The camera rows. drive(when) is the board's own drive check. With
    ROVER_CAMERA_BENCH=FILE, the figures bench/camera.py prints, into FILE."""
    where = base.split("//")[1]
    size, fps = settings(board)
    _, key = board.run("leaf-rover-key")
    cookie = ch.log_in(where, key.strip())

    # No key, no picture.
    problems = []
    for path in ("/camera/stream", "/camera/snapshot", "/camera/state"):
        status, _, body = ch.get(where, path)
        if status != 403 or body[:2] == b"\xff\xd8":
            problems.append(f"{path}: {status}")
    report.check("without the drive key's cookie the board's /camera/ answers 403", problems)

    # Started with no camera at all: it waits, offline, and serves "no signal".
    problems = []
    _, out = board.run("systemctl is-active rover-camera; "
                       "ps -o user:20=,group:20=,supgrp:60= -p $(systemctl show -p MainPID --value rover-camera); "
                       f"stat -c '%U:%G:%a' {SOCKET} /run/leaf-rover/camera; test -e /dev/video0 && echo has-video0")
    lines = out.split("\n")
    if lines[0].strip() != "active" or "has-video0" in out:
        problems.append(f"service or camera: {out!r}")
    who = lines[1].split() if len(lines) > 1 else []
    if who[:2] != ["rover-camera", "rover-camera"] or "video" not in (who[2].split(",") if len(who) > 2 else []):
        problems.append(f"ustreamer runs as {who}")
    if lines[2:4] != ["rover-camera:www-data:660", "rover-camera:www-data:2750"]:
        problems.append(f"socket and folder {lines[2:4]}")
    if wait_online(where, cookie, False, 30) is None:
        problems.append("/camera/state never answered offline")
    _, pid = board.run("systemctl show -p MainPID --value rover-camera")
    report.check("the camera service runs before any camera, as rover-camera in group video, on a socket "
                 "only www-data may open, offline", problems)

    # The module loaded after the service: the same ustreamer picks it up.
    status, out = board.run("cp -r /root/in/modules/. /lib/modules/$(uname -r)/ && depmod -a && modprobe vivid "
                            "&& udevadm settle && stat -c '%G %a' /dev/video0")
    waited = wait_online(where, cookie, True, 30)
    _, again = board.run("systemctl show -p MainPID --value rover-camera; systemctl show -p NRestarts --value rover-camera")
    problems = [] if status == 0 and out.strip().endswith("video 660") else [f"vivid: {out!r}"]
    if waited is None:
        problems.append("never online")
    if again.split()[:2] != [pid.strip(), "0"]:
        problems.append(f"ustreamer was restarted: pid {pid.strip()} -> {again.split()}")
    report.check(f"vivid loaded after the service: /dev/video0 is root:video 0660 and the same ustreamer is "
                 f"online {waited if waited is None else round(waited, 1)} s later", problems)

    status, headers, body = ch.get(where, "/camera/snapshot", cookie)
    report.check(f"/camera/snapshot: a valid {size[0]}x{size[1]} JPEG",
                 [] if (status, headers.get("content-type"), ch.jpeg_size(body)) == (200, "image/jpeg", size)
                 else [f"{status} {headers.get('content-type')} {ch.jpeg_size(body)} {body[:20]!r}"])

    free = fps  # until measured
    s = ch.Stream(where, "/camera/stream", cookie, timeout=20)
    try:
        s.part()
        got, sizes, gap = rate(s, 21)
        # The pace is the emulated board's, which a small host slows (3.8 of
        # 5 fps seen on 2 cores): a figure to print. What must hold is that
        # frames keep coming, never faster than configured.
        free = got
        report.check(f"/camera/stream: every frame a {size[0]}x{size[1]} JPEG, {got:.2f} fps for {fps:g} configured",
                     [] if sizes == {size} and 0.5 * fps <= got <= 1.2 * fps else [f"{got:.2f} fps, sizes {sizes}"])

        # Unplugged and plugged in again, on the same connection.
        board.run(f"echo {CAMERA}.0 > /sys/bus/platform/drivers/{CAMERA}/unbind")
        gone = wait_online(where, cookie, False, 20)
        s.parts(2)  # "no signal" frames meanwhile
        board.run(f"echo {CAMERA}.0 > /sys/bus/platform/drivers/{CAMERA}/bind")
        plugged = time.monotonic()
        back = wait_online(where, cookie, True, 30)
        # The connection's frames come at the configured pace again.
        resumed = None
        while time.monotonic() - plugged < 30:
            _, sizes, gap = rate(s, 4)
            if sizes == {size} and gap < 2.5 / fps:
                resumed = time.monotonic() - plugged
                break
        problems = []
        if gone is None or back is None or resumed is None or resumed > 10:
            problems.append(f"offline after {gone}, online after {back}, frames after {resumed}")
        report.check(f"unbind and bind: offline after {gone and round(gone, 1)} s, the same connection's frames "
                     f"back at the pace {resumed and round(resumed, 1)} s after the bind", problems)
    except (OSError, EOFError, ValueError) as e:
        report.check("the stream through unbind and bind", [f"{type(e).__name__}: {e}"])
    finally:
        s.close()

    # The recognizer's way to the frames: the shared-memory sink, for the
    # camera's group only; the camera itself stays open once.
    status, out = board.run(f"setpriv --reuid=nobody --regid=rover-camera --clear-groups "
                            f"ustreamer-dump --sink {SINK} --output - --count 1 2>/dev/null | head -c 3 | od -An -tx1; "
                            f"setpriv --reuid=nobody --regid=nogroup --clear-groups "
                            f"ustreamer-dump --sink {SINK} --output - --count 1 >/dev/null 2>&1; echo other $?")
    lines = [line.strip() for line in out.splitlines() if line.strip()]
    report.check("the recognizer's sink: a JPEG for the group rover-camera, nothing for others",
                 [] if lines[:1] == ["ff d8 ff"] and lines[-1:] != ["other 0"] else [f"{lines}"])

    # A stalled viewer slows neither another viewer nor driving.
    stalled = Stalled(where, cookie)
    time.sleep(2)
    s = ch.Stream(where, "/camera/stream", cookie, timeout=20)
    try:
        s.part()
        got, sizes, gap = rate(s, 16)
        # Held up by the stalled one, it would get next to nothing.
        report.check(f"with a viewer that never reads, another gets {got:.2f} fps of {fps:g} "
                     f"({free:.2f} with no stalled viewer)",
                     [] if 0.5 * free <= got <= 1.2 * fps and sizes == {size} else [f"{got:.2f} fps, sizes {sizes}"])
        drive("while one viewer watches and another has stalled")
    finally:
        s.close()
        stalled.close()

    # ustreamer killed: systemd starts it again and the view comes back.
    board.run("systemctl kill -s KILL rover-camera")
    back = wait_online(where, cookie, True, 30)
    _, restarts = board.run("systemctl show -p NRestarts --value rover-camera")
    report.check(f"ustreamer killed: systemd starts it again, online {back and round(back, 1)} s later",
                 [] if back is not None and restarts.strip() == "1" else [f"online after {back}, restarts {restarts!r}"])
    if os.environ.get("ROVER_CAMERA_BENCH"):
        measure(board, base, key.strip(), cookie, os.environ["ROVER_CAMERA_BENCH"])


def busy(board, seconds):
    """The board's CPU busy share (%) over seconds, from /proc/stat."""
    _, out = board.run(f"head -1 /proc/stat; sleep {seconds}; head -1 /proc/stat", seconds=seconds + 60)
    a, b = ([int(v) for v in line.split()[1:]] for line in out.splitlines() if line.startswith("cpu "))
    total = sum(b) - sum(a)
    idle = (b[3] + b[4]) - (a[3] + a[4])
    return 100.0 * (total - idle) / total


def watching(where, cookie, count, stop, frames):
    def view(i):
        try:
            s = ch.Stream(where, "/camera/stream", cookie, timeout=30)
            while not stop.is_set():
                frames[i].append(s.part()[0])
            s.close()
        except (OSError, EOFError, ValueError):
            pass
    threads = [threading.Thread(target=view, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return threads


def drive_once(where, key):
    """One drive through the board's lighttpd (drive_once.mjs): what it saw."""
    r = subprocess.run(["node", os.path.join(HERE, "drive_once.mjs"), where, key], capture_output=True, text=True,
                       timeout=120)
    return json.loads(r.stdout or "{}")


def presses(where, key, count):
    """count presses on one connection (press_many.mjs): each one's ms."""
    r = subprocess.run(["node", os.path.join(HERE, "press_many.mjs"), where, key, str(count)], capture_output=True,
                       text=True, timeout=60 + 5 * count)
    seen = json.loads(r.stdout or "{}")
    if "error" in seen or len(seen.get("ms", [])) != count:
        raise RuntimeError(f"presses: {seen or r.stderr}")
    return seen["ms"]


def interleaved_presses(where, key, cookie, per_cell, blocks):
    """Press-to-driver with no viewer and with 4, in alternating blocks (so
    that whatever else the board does falls on both alike): per_cell
    presses each. Returns both lists, in order."""
    cells = {"0": [], "4": []}
    for b in range(2 * blocks):
        n = "0" if b % 2 == 0 else "4"
        stop = threading.Event()
        threads = watching(where, cookie, int(n), stop, {i: [] for i in range(int(n))})
        time.sleep(1 if threads else 0)
        try:
            cells[n] += presses(where, key, per_cell // blocks)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
    return cells


def measure(board, base, key, cookie, out, window=15, count=200, blocks=10):
    """Figures for bench/camera.py: frames delivered, CPU with 0, 1 and 4
    viewers, press-to-driver (the pilot's report of the program run) with 4
    viewers and none: count presses each, in interleaved blocks."""
    where = base.split("//")[1]
    size, fps = settings(board)
    figures = {"size": f"{size[0]}x{size[1]}", "fps": fps, "cpu": {}, "presses": count}
    time.sleep(3)
    figures["cpu"]["0"] = busy(board, window)
    cells = interleaved_presses(where, key, cookie, count, blocks)
    figures["press 0"], figures["press 4"] = cells["0"], cells["4"]
    figures["blocks"] = blocks
    for n in (1, 4):
        stop = threading.Event()
        frames = {i: [] for i in range(n)}
        threads = watching(where, cookie, n, stop, frames)
        time.sleep(3)
        figures["cpu"][str(n)] = busy(board, window)
        stop.set()
        for t in threads:
            t.join(30)
        rates = [(len(f) - 1) / (f[-1] - f[0]) for f in frames.values() if len(f) > 2]
        figures[f"delivered {n}"] = statistics.mean(rates) if rates else 0.0
    figures["delivered"] = figures["delivered 1"]
    # What the defaults save: 640x480 at 10 fps with one
    # viewer, and no viewer without --slowdown. Set in the one settings
    # file, as an admin would.
    figures["others"] = {}
    for name, fps_set, options, viewers in (("640x480 at 10 fps, 1 viewer", 10, "--slowdown", 1),
                                            ("640x480 at 5 fps, no viewer, no --slowdown", 5, "", 0)):
        board.run(f"sed -i -e 's/^CAMERA_FPS=.*/CAMERA_FPS={fps_set}/' -e 's/^CAMERA_OPTIONS=.*/CAMERA_OPTIONS=\"{options}\"/' "
                  "/etc/default/leaf-rover-camera && systemctl restart rover-camera")
        wait_online(where, cookie, True, 30)
        stop = threading.Event()
        frames = {i: [] for i in range(viewers)}
        threads = watching(where, cookie, viewers, stop, frames)
        time.sleep(3)
        figures["others"][name] = busy(board, window)
        stop.set()
        for t in threads:
            t.join(30)
    board.run(f"sed -i -e 's/^CAMERA_FPS=.*/CAMERA_FPS={fps:g}/' -e 's/^CAMERA_OPTIONS=.*/CAMERA_OPTIONS=\"--slowdown\"/' "
              "/etc/default/leaf-rover-camera && systemctl restart rover-camera")
    with open(out, "w") as f:
        json.dump(figures, f)
