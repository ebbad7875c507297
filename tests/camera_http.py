# SPDX-License-Identifier: MIT
"""Reading the camera's URLs as a viewer does: an MJPEG stream part by part,
over TCP (through lighttpd) or straight from the camera's UNIX socket, and
the size a JPEG declares in its own frame header. Shared by the camera
suite, the Debian board's camera rows and the camera benchmark. Through
lighttpd each request needs the drive key's cookie (log_in)."""

import http.client
import socket
import struct
import time


class UnixConnection(http.client.HTTPConnection):
    """http.client over a UNIX socket: the camera's backend, bypassing lighttpd."""

    def __init__(self, path, timeout=10):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def connection(where, timeout=10):
    """where: "host:port" for TCP, or a path for the UNIX socket."""
    if where.startswith("/"):
        return UnixConnection(where, timeout)
    host, port = where.rsplit(":", 1)
    return http.client.HTTPConnection(host, int(port), timeout=timeout)


def log_in(where, key):
    """The board's drive key given as its page gives it (POST /drive, the
    form body key=KEY): the Cookie header's value a viewer of /camera/
    needs, as {"Cookie": ...}."""
    c = connection(where)
    try:
        c.request("POST", "/drive", body="key=" + key, headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie")
        if r.status != 204 or not cookie:
            raise RuntimeError(f"the drive key got {r.status}")
        return {"Cookie": cookie.split(";")[0]}
    finally:
        c.close()


def get(where, path, headers=None, timeout=10):
    """(status, headers as a dict of lower-case names, body) of one GET."""
    c = connection(where, timeout)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


class Stream:
    """An open /stream: parts() yields (arrival time, part headers, JPEG)."""

    def __init__(self, where, path, headers=None, timeout=10):
        self.conn = connection(where, timeout)
        self.conn.request("GET", path, headers=headers or {})
        self.response = self.conn.getresponse()
        self.status = self.response.status
        self.type = self.response.getheader("Content-Type", "")
        self.boundary = self.type.partition("boundary=")[2].encode()

    def part(self):
        r = self.response
        line = r.readline()
        while line in (b"\r\n", b"\n"):
            line = r.readline()
        if not line:
            raise EOFError("the stream ended")
        if line.rstrip(b"\r\n") != b"--" + self.boundary:
            raise ValueError(f"not a boundary: {line[:80]!r}")
        headers = {}
        while True:
            line = r.readline()
            if not line:
                raise EOFError("the stream ended in a part's headers")
            if line in (b"\r\n", b"\n"):
                break
            k, _, v = line.decode("latin-1").partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers["content-length"])
        body = r.read(length)
        if len(body) != length:
            raise EOFError("the stream ended in a frame")
        return time.monotonic(), headers, body

    def parts(self, count):
        return [self.part() for _ in range(count)]

    def close(self):
        self.conn.close()


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame, None if data is not a
    whole JPEG (SOI first, EOI last, markers well formed up to the scan)."""
    if len(data) < 4 or data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        return None
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        (length,) = struct.unpack(">H", data[i + 2:i + 4])
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        if marker == 0xDA:
            return None
        i += 2 + length
    return None
