# SPDX-License-Identifier: MIT
"""Stand-in for the board's camera service (ustreamer on a PC, which has no
camera): the same three URLs on a UNIX socket, the way the board's
ustreamer answers them, so lighttpd's /camera/ and the drive page see what
they see on the board.

  /stream    multipart MJPEG, boundary "boundarydonotcross", one part per frame
  /snapshot  the latest frame, a JPEG
  /state     JSON: {"ok": true, "result": {"source": {"online": ..., "resolution": ...}, "stream": {"clients": ...}, ...}}

Each frame is the placeholder photo of what the stand-in recognizer last
wrote to state.txt, with a frame counter and the camera's own clock drawn
on it, so a viewer sees the picture move. A file named .camera-offline in
the run folder unplugs the camera: ustreamer's part then is a "no signal"
frame and "online": false, as here.

A viewer that takes its frames slowly gets the newest frame whenever it
is ready for one; the frames between are dropped for it alone, as
ustreamer does.

usage: camera.py SOCKET --run DIR --photos DIR [--fps N] [--size WxH] [--quality Q]"""

import argparse
import http.server
import io
import json
import os
import socket
import socketserver
import subprocess
import threading
import time

# Debian's python3-pil belongs to Debian's own python3, whichever python3
# the caller runs.
PYTHON = "/usr/bin/python3"
Image = ImageDraw = None  # Pillow: loaded by the camera process alone

BOUNDARY = "boundarydonotcross"
OFFLINE = ".camera-offline"


# The camera's clock in a form a page can read off the picture it shows:
# the time in ms, modulo 2^24, as 24 blocks of 8x8 pixels (white: 1), most
# significant first, ending at the frame's right edge in its bottom bar.
# On the JPEG's own 8x8 grid, they come through its compression whole.
STAMP_BITS, STAMP_BLOCK = 24, 8


def stamp_blocks(pen, width, height, now):
    ms = int(now * 1000) % (1 << STAMP_BITS)
    y = (height - 16) // STAMP_BLOCK * STAMP_BLOCK
    for i in range(STAMP_BITS):
        x = width - (STAMP_BITS - i) * STAMP_BLOCK
        bit = ms >> (STAMP_BITS - 1 - i) & 1
        pen.rectangle((x, y, x + STAMP_BLOCK - 1, y + STAMP_BLOCK - 1), fill=(255, 255, 255) if bit else (0, 0, 0))


class Frames:
    """The latest frame and its number; viewers wait on it."""

    def __init__(self, args):
        self.args = args
        self.width, self.height = (int(v) for v in args.size.split("x"))
        self.cond = threading.Condition()
        self.seq = 0
        self.jpeg = b""
        self.stamp = 0.0
        self.online = False
        self.clients = 0
        self.photos = {}

    def photo(self, name):
        if name not in self.photos:
            path = os.path.join(self.args.photos, f"{name}.jpg")
            try:
                with Image.open(path) as im:
                    self.photos[name] = im.convert("RGB").resize((self.width, self.height))
            except OSError:
                self.photos[name] = None
        return self.photos[name]

    def seen(self):
        """What the recognizer last reported, as a photo's name (0: no leaf)."""
        try:
            with open(os.path.join(self.args.run, "state", "state.txt")) as f:
                n = int(f.read().split()[0])
            return str(n) if 1 <= n <= 38 else "0"
        except (OSError, ValueError, IndexError):
            return "0"

    def draw(self):
        online = not os.path.exists(os.path.join(self.args.run, OFFLINE))
        base = self.photo(self.seen()) if online else None
        im = base.copy() if base is not None else Image.new("RGB", (self.width, self.height))
        pen = ImageDraw.Draw(im)
        now = time.time()
        clock = time.strftime("%H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
        if online:
            pen.rectangle((0, self.height - 22, self.width, self.height), fill=(0, 0, 0))
            pen.text((8, self.height - 17), f"stand-in camera  frame {self.seq + 1}  {clock}", fill=(255, 255, 255))
            stamp_blocks(pen, self.width, self.height, now)
        else:
            pen.text((self.width // 2 - 30, self.height // 2 - 6), "NO SIGNAL", fill=(255, 255, 255))
        out = io.BytesIO()
        im.save(out, "JPEG", quality=self.args.quality)
        with self.cond:
            self.seq += 1
            self.jpeg = out.getvalue()
            self.stamp = now
            self.online = online
            self.cond.notify_all()

    def run(self):
        period = 1.0 / self.args.fps
        due = time.monotonic()
        while True:
            self.draw()
            due += period
            time.sleep(max(0.0, due - time.monotonic()))
            if time.monotonic() - due > period:  # fell behind: keep the pace from now
                due = time.monotonic()

    def after(self, seq, timeout):
        """The first frame newer than seq: (seq, jpeg, stamp, online)."""
        with self.cond:
            self.cond.wait_for(lambda: self.seq > seq, timeout)
            return self.seq, self.jpeg, self.stamp, self.online


def handler_for(frames):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"
        server_version = "leaf-rover-standin-camera"

        def log_message(self, *_):
            pass

        def address_string(self):
            return "unix"

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/stream":
                self.stream()
            elif path == "/snapshot":
                _, jpeg, stamp, online = frames.after(0, 5)
                self.answer("image/jpeg", jpeg, {"X-Timestamp": f"{stamp:.6f}",
                                                 "X-UStreamer-Online": "true" if online else "false",
                                                 "X-UStreamer-Width": str(frames.width),
                                                 "X-UStreamer-Height": str(frames.height)})
            elif path == "/state":
                with frames.cond:
                    state = {"ok": True, "result": {
                        "encoder": {"type": "CPU", "quality": frames.args.quality},
                        "source": {"resolution": {"width": frames.width, "height": frames.height},
                                   "online": frames.online, "desired_fps": frames.args.fps,
                                   "captured_fps": frames.args.fps},
                        "stream": {"queued_fps": frames.args.fps, "clients": frames.clients, "clients_stat": {}}}}
                self.answer("application/json", json.dumps(state).encode())
            else:
                self.answer("text/plain", b"not found\n", status=404)

        def answer(self, kind, body, headers=None, status=200):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def stream(self):
            self.send_response(200)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Type", f"multipart/x-mixed-replace;boundary={BOUNDARY}")
            self.end_headers()
            with frames.cond:
                frames.clients += 1
            seq = 0
            try:
                # As ustreamer does: the first boundary with the headers, and
                # each frame followed at once by the boundary after it.
                self.wfile.write(f"--{BOUNDARY}\r\n".encode())
                while True:
                    got, jpeg, stamp, _ = frames.after(seq, 5)
                    if got == seq:
                        continue
                    seq = got
                    part = (f"Content-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n"
                            f"X-Timestamp: {stamp:.6f}\r\n\r\n").encode()
                    self.wfile.write(part + jpeg + f"\r\n--{BOUNDARY}\r\n".encode())
                    self.wfile.flush()
            except OSError:
                pass
            finally:
                with frames.cond:
                    frames.clients -= 1

    return Handler


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def start(where, fps=5, size="640x480", quality=60, with_parent=False):
    """The stand-in camera on the board's socket path (run/camera/camera.sock),
    drawing the photos of the staged site; returns once it listens. Its pid
    is in run/camera/pid. with_parent: it ends when the caller does, however
    the caller ends."""
    folder = os.path.join(where["run"], "camera")
    os.makedirs(folder, exist_ok=True)
    sock = os.path.join(folder, "camera.sock")
    argv = [PYTHON, os.path.abspath(__file__), sock, "--run", where["run"], "--photos", os.path.join(where["www"], "leaf_photo"),
            "--fps", str(fps), "--size", size, "--quality", str(quality)]
    # Imported here: this file also runs as the camera itself, no package
    # around it. setpriv execs the camera: the pid is the camera's.
    from . import sandbox
    camera = subprocess.Popen(sandbox.with_parent(argv) if with_parent else argv)
    with open(os.path.join(folder, "pid"), "w") as f:
        f.write(f"{camera.pid}\n")
    deadline = time.monotonic() + 20
    while True:
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(sock)
                return camera
            except OSError:
                pass
        if camera.poll() is not None or time.monotonic() > deadline:
            camera.terminate()
            raise RuntimeError(f"the stand-in camera did not start listening on {sock}")
        time.sleep(0.05)


def main():
    global Image, ImageDraw
    from PIL import Image, ImageDraw
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("--run", required=True, help="the folder standing in for /run/leaf-rover")
    parser.add_argument("--photos", required=True, help="the site's leaf_photo folder")
    parser.add_argument("--fps", type=float, default=5)
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--quality", type=int, default=60)
    args = parser.parse_args()
    frames = Frames(args)
    frames.draw()
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    old = os.umask(0o117)  # 0660, as --unix-mode 660 leaves ustreamer's
    server = Server(args.socket, handler_for(frames))
    os.umask(old)
    threading.Thread(target=frames.run, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        os.unlink(args.socket)


if __name__ == "__main__":
    main()
