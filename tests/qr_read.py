# SPDX-License-Identifier: MIT
"""A QR code read back as a phone would read it: zbarimg over a PNG, or
over qrencode's terminal blocks drawn into a picture; and what a command
writes to a terminal (a pty), for codes drawn in a terminal's colours."""

import os
import pty
import subprocess

# qrencode's terminal blocks, each two modules one above the other; a block
# is light (the quiet zone around the code is light).
HALVES = {"█": (1, 1), "▀": (1, 0), "▄": (0, 1), " ": (0, 0)}


def decode_png(path):
    r = subprocess.run(["zbarimg", "-q", "--raw", path], capture_output=True, text=True)
    return r.stdout.rstrip("\n") if r.returncode == 0 else f"(zbarimg: status {r.returncode})"


def decode_blocks(rows, folder):
    """The terminal's code, drawn as a grey-scale picture for zbarimg."""
    pixels = []
    for row in rows:
        if any(c not in HALVES for c in row):
            return f"(not QR blocks: {row!r})"
        pixels.append([HALVES[c][0] for c in row])
        pixels.append([HALVES[c][1] for c in row])
    scale = 4
    path = os.path.join(folder, "terminal.pgm")
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (len(pixels[0]) * scale, len(pixels) * scale))
        for line in pixels:
            f.write(bytes(255 if v else 0 for v in line for _ in range(scale)) * scale)
    return decode_png(path)


def on_terminal(argv):
    """(status, output) of argv with a terminal as its standard output."""
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end is gone
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    p.wait()
    return p.returncode, out.decode("utf-8", "replace").replace("\r\n", "\n")
