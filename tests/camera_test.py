# SPDX-License-Identifier: MIT
"""The camera's path through the board's lighttpd settings: /camera/ to the
camera's UNIX socket, served by Debian's real ustreamer (a PC has no
camera: --blank FILE and a device that is not there, so it serves FILE as
its "no signal" frame, marked offline) and by the rig's stand-in camera.

  proxy      the three URLs, byte for byte against the file ustreamer serves;
             no drive key's cookie, 403; nothing else of ustreamer's reachable;
             /camera/../; a 10,000-byte query
  faults     50 viewers and a 51st, and memory; a viewer that never reads;
             ustreamer killed and started again; the socket missing
  standin    the stand-in camera: the same framing, frames that change,
             unplugged and plugged in again

usage: camera_test.py BUILD_DIR GROUP"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import harness
import camera_http as ch
from standin import board, camera, web

SITE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "site")
BLANK = os.path.join(SITE, "leaf_photo", "1.jpg")
BOUNDARY = "boundarydonotcross"


class Rig:
    """The staged site behind our lighttpd, the camera folder under run/."""

    def __init__(self, build, tmp):
        self.where = board.stage(build, os.path.join(tmp, "board"))
        self.folder = os.path.join(self.where["run"], "camera")
        os.makedirs(self.folder, exist_ok=True)
        self.sock = board.unix_path(os.path.join(self.folder, "camera.sock"))
        listener = web.listen()
        port = web.port(listener)
        self.base = f"127.0.0.1:{port}"
        conf = web.config(self.where["root"], port, self.where["www"], self.where["cgi"], self.where["snippet"],
                          run=self.where["run"])
        self.upload = os.path.join(tmp, "spool")
        os.makedirs(self.upload)
        with open(conf, "a") as f:
            # Where lighttpd would spool what a viewer does not take.
            f.write(f'server.upload-dirs = ( "{self.upload}" )\n')
        self.lighttpd = web.start(conf, listener)
        self.cookie = ch.log_in(self.base, board.key(self.where))
        self.backend = None

    def ustreamer(self, *extra):
        self.backend = subprocess.Popen(
            ["ustreamer", f"--device={self.folder}/no-camera", f"--blank={BLANK}", "--unix", self.sock,
             "--unix-rm", "--unix-mode", "660", *extra], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.sock, self.backend)
        return self.backend

    def stop(self):
        if self.backend and self.backend.poll() is None:
            self.backend.terminate()
            self.backend.wait()
        web.stop(self.lighttpd)


def wait_listening(path, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended with {process.returncode}")
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(path)
                return
            except OSError:
                time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {path}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stream_problems(s, count, expect=None):
    """What is wrong with the next count parts of an open stream."""
    problems = []
    if s.status != 200 or s.type != f"multipart/x-mixed-replace;boundary={BOUNDARY}":
        return [f"stream: {s.status} {s.type!r}"]
    for _, headers, body in s.parts(count):
        if headers.get("content-type") != "image/jpeg" or ch.jpeg_size(body) is None:
            problems.append(f"a part: {headers}, {body[:16]!r}")
        elif expect is not None and body != expect:
            problems.append(f"a frame of {len(body)} bytes is not the one served")
    return problems


def proxy(report, build, tmp):
    rig = Rig(build, tmp)
    try:
        rig.ustreamer()
        blank = read(BLANK)
        status, headers, body = ch.get(rig.base, "/camera/snapshot", rig.cookie)
        report.check("/camera/snapshot is ustreamer's frame, byte for byte",
                     [] if (status, headers.get("content-type"), body) == (200, "image/jpeg", blank)
                     else [f"{status} {headers.get('content-type')} {len(body)} bytes"])
        status, headers, body = ch.get(rig.base, "/camera/state", rig.cookie)
        problems = []
        try:
            state = json.loads(body)
            if state.get("ok") is not True or state["result"]["source"]["online"] is not False:
                problems.append(f"state {state}")
        except (ValueError, KeyError) as e:
            problems.append(f"not ustreamer's state: {e}: {body[:100]!r}")
        if status != 200 or headers.get("content-type") != "application/json":
            problems.append(f"{status} {headers.get('content-type')}")
        report.check("/camera/state is ustreamer's JSON: no camera, so offline", problems)
        s = ch.Stream(rig.base, "/camera/stream", rig.cookie)
        try:
            report.check("/camera/stream: multipart MJPEG, each part ustreamer's frame", stream_problems(s, 3, blank))
        finally:
            s.close()
        # No key, no picture: without the drive key's cookie, or with one from
        # another page's request, nothing of the camera's.
        problems = []
        for path in ("/camera/stream", "/camera/snapshot", "/camera/state", "/camera/"):
            for headers in ({}, {"Cookie": "leaf_rover_drive=1.00"}, dict(rig.cookie, Origin="http://elsewhere.example")):
                status, _, body = ch.get(rig.base, path, headers)
                if status != 403 or body[:2] == b"\xff\xd8":
                    problems.append(f"{path} with {sorted(headers)}: {status}")
        report.check("without the drive key's cookie, or from a foreign page, /camera/ answers 403", problems)
        # ustreamer's own index page, and anything else of its, is not ours to serve.
        problems = []
        for path in ("/camera/", "/camera/stream/", "/camera/streamx", "/camera/x/../..", "/camera/index.html",
                     "/camera/State"):
            status, _, body = ch.get(rig.base, path, rig.cookie)
            if status != 403 and not (status == 200 and body == read(os.path.join(SITE, "home.html"))):
                problems.append(f"{path}: {status} {body[:60]!r}")
        report.check("no other URL of ustreamer's is reachable", problems)
        problems = []
        for path in ("/camera/../", "/camera/%2e%2e/", "/camera/..%2f"):
            status, _, body = ch.get(rig.base, path, rig.cookie)
            if status == 200 and body != read(os.path.join(SITE, "home.html")) or b"ustreamer" in body.lower():
                problems.append(f"{path}: {status} {body[:60]!r}")
        report.check("/camera/../ is the site's own /, never ustreamer's", problems)
        status, _, _ = ch.get(rig.base, "/camera/stream?" + "k" * 10000, rig.cookie)
        after = ch.get(rig.base, "/camera/snapshot", rig.cookie)[0]
        report.check(f"a query string of 10,000 bytes is refused ({status}) and the camera serves on",
                     [] if status in (414, 431) and after == 200 else [f"{status}, then {after}"])
        status, _, body = ch.get(rig.base, "/camera/snapshot?" + "k" * 2000, rig.cookie)
        report.check("a long query ustreamer ignores is a snapshot still",
                     [] if status == 200 and body == blank else [f"{status}"])
    finally:
        rig.stop()


def faults(report, build, tmp):
    rig = Rig(build, tmp)
    try:
        backend = rig.ustreamer()
        blank = read(BLANK)
        before = rss_kib(rig.lighttpd.pid), rss_kib(backend.pid)
        viewers = []
        try:
            for _ in range(51):
                viewers.append(ch.Stream(rig.base, "/camera/stream", rig.cookie))
            problems = []
            for i, v in enumerate(viewers):
                problems += [f"viewer {i + 1}: {p}" for p in stream_problems(v, 2, blank)]
            during = rss_kib(rig.lighttpd.pid), rss_kib(backend.pid)
            _, headers, body = ch.get(rig.base, "/camera/state", rig.cookie)
            clients = json.loads(body)["result"]["stream"]["clients"]
        finally:
            for v in viewers:
                v.close()
        # Each viewer's share: at most a few frames buffered on either side
        # of the proxy, never the stream spooled.
        bound = 51 * 8 * len(blank) // 1024
        grown = during[0] - before[0], during[1] - before[1]
        if grown[0] > bound or grown[1] > bound:
            problems.append(f"memory grew by {grown} KiB, over {bound}")
        if clients != 51:
            problems.append(f"ustreamer counts {clients} viewers")
        report.check(f"51 viewers at once each get the stream; lighttpd grew {grown[0]} KiB, ustreamer "
                     f"{grown[1]} KiB (bound {bound} KiB)", problems)

        # A viewer that never reads, with a small window, while another watches.
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        host, port = rig.base.split(":")
        stalled.connect((host, int(port)))
        stalled.sendall(f"GET /camera/stream HTTP/1.1\r\nHost: {rig.base}\r\nCookie: {rig.cookie['Cookie']}\r\n\r\n".encode())
        watcher = ch.Stream(rig.base, "/camera/stream", rig.cookie)
        try:
            start = rss_kib(rig.lighttpd.pid)
            got = watcher.parts(6)
            gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
            spooled = sum(os.path.getsize(os.path.join(rig.upload, f)) for f in os.listdir(rig.upload))
            grown = rss_kib(rig.lighttpd.pid) - start
        finally:
            watcher.close()
            stalled.close()
        # ustreamer's frames come a second apart while it has no camera.
        problems = [f"a gap of {g:.2f} s" for g in gaps if g > 1.6]
        if spooled or grown > 8 * len(blank) // 1024:
            problems.append(f"lighttpd spooled {spooled} bytes and grew {grown} KiB")
        report.check(f"a viewer that never reads neither slows another (gaps {max(gaps):.2f} s at most) "
                     f"nor is spooled (lighttpd grew {grown} KiB)", problems)

        # ustreamer killed: its socket is left behind with nobody on it.
        watcher = ch.Stream(rig.base, "/camera/stream", rig.cookie)
        watcher.part()
        backend.send_signal(signal.SIGKILL)
        backend.wait()
        problems = []
        try:
            watcher.part()
            watcher.part()
            problems.append("the stream went on without ustreamer")
        except (EOFError, OSError, ValueError):
            pass
        watcher.close()
        status = ch.get(rig.base, "/camera/snapshot", rig.cookie)[0]
        if status != 503:
            problems.append(f"snapshot with ustreamer dead: {status}")
        home = ch.get(rig.base, "/home.html", rig.cookie)[0]
        if home != 200:
            problems.append(f"home page: {home}")
        rig.ustreamer()
        # lighttpd leaves a backend that failed alone for a second.
        started = time.monotonic()
        while True:
            status, _, body = ch.get(rig.base, "/camera/snapshot", rig.cookie)
            if status != 503 or time.monotonic() - started > 5:
                break
            time.sleep(0.1)
        back = time.monotonic() - started
        if (status, body) != (200, blank):
            problems.append(f"after the restart: {status}")
        report.check("ustreamer killed: the stream ends, /camera/ answers 503 and the site serves on; "
                     f"started again, the same lighttpd serves it ({back:.1f} s later)", problems)

        rig.backend.terminate()
        rig.backend.wait()
        if os.path.exists(rig.sock):
            os.unlink(rig.sock)
        problems = []
        for path in ("/camera/snapshot", "/camera/stream", "/camera/state"):
            status = ch.get(rig.base, path, rig.cookie)[0]
            if status != 503:
                problems.append(f"{path}: {status}")
        if ch.get(rig.base, "/home.html", rig.cookie)[0] != 200:
            problems.append("the home page is gone too")
        report.check("the socket missing: /camera/ answers 503, the site serves on", problems)
    finally:
        rig.stop()


def standin(report, build, tmp):
    rig = Rig(build, tmp)
    cam = None
    try:
        with open(os.path.join(rig.where["state"], "state.txt"), "w") as f:
            f.write("7\n")
        cam = camera.start(rig.where, fps=10)
        status, headers, body = ch.get(rig.base, "/camera/snapshot", rig.cookie)
        report.check("the stand-in's snapshot: a 640x480 JPEG",
                     [] if (status, headers.get("content-type"), ch.jpeg_size(body)) == (200, "image/jpeg", (640, 480))
                     else [f"{status} {headers.get('content-type')} {ch.jpeg_size(body)}"])
        s = ch.Stream(rig.base, "/camera/stream", rig.cookie)
        try:
            problems = stream_problems(s, 1)
            frames = [body for _, _, body in s.parts(4)]
            if len(set(frames)) != len(frames):
                problems.append("frames repeat")
            state = json.loads(ch.get(rig.base, "/camera/state", rig.cookie)[2])["result"]
            if state["source"]["online"] is not True or state["stream"]["clients"] != 1:
                problems.append(f"state {state}")
            # Unplugged: "no signal" frames and offline; plugged in: live again.
            open(os.path.join(rig.where["run"], camera.OFFLINE), "w").close()
            time.sleep(0.3)
            offline = json.loads(ch.get(rig.base, "/camera/state", rig.cookie)[2])["result"]["source"]["online"]
            still = s.parts(2)
            os.unlink(os.path.join(rig.where["run"], camera.OFFLINE))
            time.sleep(0.3)
            online = json.loads(ch.get(rig.base, "/camera/state", rig.cookie)[2])["result"]["source"]["online"]
            again = s.parts(2)
            if (offline, online) != (False, True):
                problems.append(f"online {offline} unplugged, {online} plugged in")
            if any(ch.jpeg_size(b) != (640, 480) for _, _, b in still + again):
                problems.append("a frame that is no 640x480 JPEG")
        finally:
            s.close()
        report.check("the stand-in's stream: frames that change, the same connection through unplug and plug",
                     problems)
    finally:
        if cam:
            cam.terminate()
            cam.wait()
        rig.stop()


if __name__ == "__main__":
    groups = {"proxy": proxy, "faults": faults, "standin": standin}
    if len(sys.argv) != 3 or sys.argv[2] not in groups:
        sys.exit(__doc__)
    report = harness.Report()
    # Not under the build: its sockets' paths must not grow with its depth.
    with tempfile.TemporaryDirectory(prefix="rover-camera-") as tmp:
        groups[sys.argv[2]](report, os.path.abspath(sys.argv[1]), tmp)
    report.finish()
