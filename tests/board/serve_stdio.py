# SPDX-License-Identifier: MIT
"""One HTTP connection on standard input and output, answered with the
files under FOLDER: how the host serves the package repository to the
Debian board. qemu's user network (restricted: the board reaches nothing
else) starts this for each connection the board opens to the repository's
address (guestfwd=...-cmd:).

usage: serve_stdio.py FOLDER"""

import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    # apt keeps its connection and asks for one file after another.
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.rfile = sys.stdin.buffer
        self.wfile = sys.stdout.buffer

    def finish(self):
        self.wfile.flush()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    Handler(None, ("board", 0), None, directory=sys.argv[1])
