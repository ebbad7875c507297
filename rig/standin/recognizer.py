# SPDX-License-Identifier: MIT
"""Stand-in for the leaf recognizer: writes the class number to state.txt.

A careful recognizer writes a new file beside state.txt and renames it into
place, so a page never reads a half-written number. --careless rewrites the
file in place instead (truncate, then write), as a careless one would.

--set N and --none hold what they set: a cycling recognizer in the same
folder leaves state.txt alone until --cycle-again. Both take a lock on the
folder, so a cycling write never lands after a held one.

usage: recognizer.py DIR (--set N | --none | --cycle-again | --cycle [--pace S] [--rounds N]) [--careless]"""

import argparse
import fcntl
import os
import tempfile
import time

# Each class, with "no leaf" between rounds.
CYCLE = list(range(1, 39)) + [0]


class Folder:
    def __init__(self, directory):
        self.dir = directory
        self.hold = os.path.join(directory, ".recognizer-hold")
        self.lock = open(os.path.join(directory, ".recognizer-lock"), "a")

    def __enter__(self):
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        fcntl.flock(self.lock, fcntl.LOCK_UN)

    def held(self):
        return os.path.exists(self.hold)


def write_state(directory, n, careless=False):
    path = os.path.join(directory, "state.txt")
    text = f"{n}\n".encode()
    if careless:
        with open(path, "wb") as f:
            f.write(text)
        return
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".state.")
    try:
        os.write(fd, text)
        os.fchmod(fd, 0o644)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--set", type=int)
    mode.add_argument("--none", action="store_true", help="remove state.txt")
    mode.add_argument("--cycle", action="store_true")
    mode.add_argument("--cycle-again", action="store_true", help="let a cycling recognizer go on")
    parser.add_argument("--pace", type=float, default=1.5)
    parser.add_argument("--rounds", type=int, default=0, help="0: until stopped")
    parser.add_argument("--careless", action="store_true")
    args = parser.parse_args()
    folder = Folder(args.dir)
    if not args.cycle:
        with folder:
            if args.cycle_again:
                if folder.held():
                    os.unlink(folder.hold)
                return
            open(folder.hold, "w").close()
            if args.none:
                try:
                    os.unlink(os.path.join(args.dir, "state.txt"))
                except FileNotFoundError:
                    pass
            else:
                write_state(args.dir, args.set, args.careless)
        return
    rounds = 0
    try:
        while args.rounds == 0 or rounds < args.rounds:
            for n in CYCLE:
                with folder:
                    if not folder.held():
                        write_state(args.dir, n, args.careless)
                time.sleep(args.pace)
            rounds += 1
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
