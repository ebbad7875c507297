# SPDX-License-Identifier: MIT
"""The Debian board's firewall table (leaf-rover-web-limit.service): the
kernel's count of web connections from each address, before lighttpd reads
a byte of them. Run by debian_board.py once the package is installed.

Every connection the host opens through qemu's port forward reaches the
board from one address, 10.0.2.2 (qemu's user network translates them all).
So the host is the neighbour here, and the owner cannot be: while the host
holds its 64, a page load of the host's is refused as the neighbour's 65th
is. The owner's page load comes from the board itself (loopback, another
address), and the host's own requests get in again once it lets its
connections go."""

import re
import shlex
import socket
import threading
import time

import boards

LIMIT = 64
OPENED = 300
NEIGHBOUR = "10.0.2.2"


# What the table's rules need of the kernel: the emulated board's image
# carries no kernel modules of its own (a real board's do), so they come
# on the inputs disk.
MODULES = ["nft_ct", "nft_connlimit", "nft_reject_inet"]
UNIT = "leaf-rover-web-limit.service"


def stage(k, inputs):
    boards.stage_modules(k, MODULES, inputs)


def loaded(report, board, when):
    problems = []
    _, active = board.run(f"systemctl is-active {UNIT}")
    if active.strip().splitlines()[-1:] != ["active"]:
        _, journal = board.run(f"journalctl -b -u {UNIT} --no-pager | tail -5")
        problems.append(f"{UNIT}: {active.strip()}: {journal.strip()}")
    _, table = board.run("nft list table inet leaf-rover")
    if f"ct count over {LIMIT}" not in table:
        problems.append(f"the table: {table.strip()[-300:]}")
    _, tables = board.run("nft list tables")
    report.check(f"{when}: the firewall table of the package's own is loaded, beside the board's others "
                 f"({' '.join(tables.split()) or 'none'})", problems)


def refused_by_table(board):
    """The packets the table's IPv4 rule has reset so far (its counter)."""
    _, out = board.run("nft list chain inet leaf-rover input")
    m = re.search(r"ip saddr ct count over \d+ \} counter packets (\d+)", out)
    return int(m.group(1)) if m else None


def what_the_board_saw(board):
    """For a row that fails: the table's set, the states of the board's
    web connections, lighttpd's last words."""
    _, seen = board.run("nft list set inet leaf-rover web4; ss -Htan '( sport = :80 )' | awk '{print $1}' | sort | uniq -c; "
                        "tail -n 5 /var/log/lighttpd/error.log")
    return seen.strip()[-1500:]


def held_on_board(board):
    """Connections to the board's port 80 from the host's address that the
    board's kernel holds established."""
    _, out = board.run(f"ss -Htn state established '( sport = :80 and dst {NEIGHBOUR} )' | wc -l")
    return int(out.strip().splitlines()[-1])


def until(what, why, seconds=120):
    """Polls until what() holds; the deadline only keeps a row that never
    sees it from hanging the run."""
    deadline = time.monotonic() + seconds
    while not what():
        if time.monotonic() > deadline:
            raise AssertionError(f"{why}: not within {seconds} s")
        time.sleep(0.2)


def owner_page(board):
    """The leaf page's status line, fetched on the board itself (bash's
    /dev/tcp: the image has no HTTP client)."""
    script = ("exec 3<>/dev/tcp/127.0.0.1/80 && printf 'GET /cgi-bin/specimen_page HTTP/1.0\\r\\n\\r\\n' >&3 "
              "&& head -n 1 <&3 | tr -d '\\r'")
    _, out = board.run("bash -c " + shlex.quote(script))
    return out.strip().splitlines()[-1] if out.strip() else ""


def half_requests(where, n, socks):
    """Opens n connections into socks, each having sent half a request
    header (qemu takes each from its backlog in its own time: a trickle
    runs over socks meanwhile, or the first would be dropped as silent)."""
    for _ in range(n):
        s = socket.create_connection(where, timeout=30)
        s.sendall(b"GET /cgi-bin/specimen_page HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        s.setblocking(False)
        socks.append(s)
    return socks


def gone(s):
    """Whether the board's end has closed (or reset) this connection."""
    if s.fileno() < 0:
        return True
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class Trickle(threading.Thread):
    """A byte on each connection every 2 s, as a trickling neighbour sends:
    lighttpd drops none of them as silent while the row looks."""

    def __init__(self, socks):
        super().__init__(daemon=True)
        self.socks, self.done = socks, threading.Event()

    def run(self):
        while not self.done.wait(2):
            for s in list(self.socks):
                try:
                    s.send(b"a")
                except OSError:
                    pass


def check(report, board, base):
    # The modules are there from now on (at the next boot too): the unit,
    # which failed at this first boot without them, is started again.
    board.run(f"cp -r /root/in/modules/. /lib/modules/$(uname -r)/ && depmod -a && systemctl restart {UNIT}")
    loaded(report, board, "its kernel modules in place, the unit started again")
    host, port = base.split("//")[1].rsplit(":", 1)
    where = (host, int(port))
    problems = []
    reset_before = refused_by_table(board)
    socks = []
    trickle = Trickle(socks)
    trickle.start()
    try:
        half_requests(where, OPENED, socks)
        # qemu takes each connection on the host and opens its own to the
        # board; the board resets the ones past the limit, and qemu closes
        # their host ends.
        until(lambda: sum(gone(s) for s in socks) >= OPENED - LIMIT, f"{OPENED - LIMIT} of {OPENED} refused")
        held = held_on_board(board)
        if held != LIMIT:
            problems.append(f"the board holds {held} connections from {NEIGHBOUR}, not {LIMIT}")
        refused = sum(gone(s) for s in socks)
        if refused != OPENED - LIMIT:
            problems.append(f"{refused} refused, not {OPENED - LIMIT}")
        line = owner_page(board)
        if " 200 " not in line + " ":
            problems.append(f"the owner's page from another address: {line!r}")
        # One more from the neighbour's address: refused like the others.
        half_requests(where, 1, socks)
        until(lambda: gone(socks[-1]), "the 65th refused")
        reset = refused_by_table(board) - reset_before
        if reset != OPENED - LIMIT + 1:
            problems.append(f"the table reset {reset} openings, not {OPENED - LIMIT + 1}")
    except (AssertionError, OSError, TypeError) as e:
        problems.append(str(e))
    finally:
        trickle.done.set()
        trickle.join()
        for s in socks:
            s.close()
    if problems:
        problems.append(what_the_board_saw(board))
    status = None
    try:
        until(lambda: held_on_board(board) == 0, "the neighbour's connections closed")
        c = socket.create_connection(where, timeout=30)
        c.sendall(b"GET /home.html HTTP/1.0\r\nHost: localhost\r\n\r\n")
        status = c.recv(64).split(b" ")[1]
        c.close()
    except (AssertionError, OSError, IndexError) as e:
        status = str(e).encode()
    if status != b"200":
        problems.append(f"the host's own page load after it let go: {status!r}")
    report.check(f"{OPENED} half-sent requests from one address ({NEIGHBOUR}, all of the host's through qemu), trickled: "
                 f"{LIMIT} held, the rest reset, a 65th too; the owner's page from another address (the board's "
                 "own) answered; the host let in again once it closes them", problems)
