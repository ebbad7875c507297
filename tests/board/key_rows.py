# SPDX-License-Identifier: MIT
"""The drive key on the Debian board: made by the package's install, kept
when the package is installed again, voided by leaf-rover-key --new (the
old cookie refused, a WebSocket open with it ended), kept by dpkg -r and
removed by dpkg -P. debian_board.py calls these at those points."""

import json
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "/etc/leaf-rover/drive.key"
# Seven groups of four of the 32 letters and digits without i, l, o, u.
FORM = re.compile(r"^[0-9a-hjkmnp-tv-z]{4}(-[0-9a-hjkmnp-tv-z]{4}){6}$")


def count_of(secret):
    """A shell command counting the lines of its input that hold secret,
    whose own text does not hold it: sudo logs the commands it runs, and
    the count would find itself."""
    escaped = "".join(f"\\{ord(c):03o}" for c in secret)
    return f"grep -c -F \"$(printf '{escaped}')\""


def read_key(board):
    _, out = board.run(f"cat {KEY}")
    return out.strip()


def made_at_install(report, board):
    """Returns the key the install made."""
    _, mode = board.run(f"stat -c %U:%G:%a {KEY}")
    key = read_key(board)
    _, printed = board.run("leaf-rover-key")
    problems = []
    if mode.strip() != "root:www-data:640":
        problems.append(f"{KEY}: {mode.strip()}")
    if not FORM.match(key):
        problems.append(f"the key is not seven groups of four: {len(key)} characters")
    if printed.strip() != key:
        problems.append("leaf-rover-key does not print the key file's key")
    report.check(f"dpkg -i made the board a drive key, root:www-data 0640, that leaf-rover-key prints", problems)
    return key


def kept_on_upgrade(report, board, key):
    status, out = board.run("dpkg -i /root/in/*.deb", seconds=300)
    report.check("installed again over itself, the package keeps the drive key",
                 [out[-300:]] if status else ([] if read_key(board) == key else ["the key changed"]))


def _outside(*args):
    r = subprocess.run(["node", os.path.join(HERE, "key_once.mjs"), *args], capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout.strip().splitlines()[-1] if r.stdout.strip() else "{}")


def new_voids(report, base, board, key):
    """Returns the new key."""
    host = base.split("//")[1]
    holder = subprocess.Popen(["node", os.path.join(HERE, "key_once.mjs"), host, key],
                              stdout=subprocess.PIPE, text=True)
    problems = []
    try:
        opened = json.loads(holder.stdout.readline() or "{}")
        cookie = opened.get("cookie")
        if not cookie:
            problems.append(f"the old key's WebSocket: {opened}")
        before = _outside(host, "-", cookie or "")
        if before != {"get": 204, "upgrade": 101}:
            problems.append(f"before --new the cookie got {before}")
        status, out = board.run("leaf-rover-key --new")
        fresh = out.strip()
        if status or not FORM.match(fresh) or fresh == key or read_key(board) != fresh:
            problems.append(f"leaf-rover-key --new: {status} {len(fresh)} characters")
        closed = json.loads(holder.stdout.readline() or "{}")
        if not closed.get("closed"):
            problems.append(f"the WebSocket open with the old key: {closed}")
        after = _outside(host, "-", cookie or "")
        if after != {"get": 403, "upgrade": 403}:
            problems.append(f"after --new the old cookie got {after}")
    finally:
        holder.kill()
        holder.wait()
    report.check("leaf-rover-key --new: the old key's cookie refused, its open WebSocket ended", problems)
    return fresh


def kept_on_remove(report, board, key):
    report.check("dpkg -r keeps the drive key", [] if read_key(board) == key else ["the key is gone or changed"])


def gone_on_purge(report, board):
    status, out = board.run("test ! -e /etc/leaf-rover && echo gone")
    report.check("dpkg -P removes the drive key and its folder", [] if out.strip() == "gone" else [out])
