"""Stand-in for the leaf recognizer: writes the class number to state.txt.

A careful recognizer writes a new file beside state.txt and renames it into
place, so a page never reads a half-written number. --careless rewrites the
file in place instead (truncate, then write), as a careless one would.

usage: recognizer.py DIR (--set N | --none | --cycle [--pace SECONDS] [--rounds N]) [--careless]"""

import argparse
import os
import tempfile
import time

# Each class, with "no leaf" between rounds.
CYCLE = list(range(1, 39)) + [0]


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
    parser.add_argument("--pace", type=float, default=1.5)
    parser.add_argument("--rounds", type=int, default=0, help="0: until stopped")
    parser.add_argument("--careless", action="store_true")
    args = parser.parse_args()
    if args.none:
        try:
            os.unlink(os.path.join(args.dir, "state.txt"))
        except FileNotFoundError:
            pass
    elif args.set is not None:
        write_state(args.dir, args.set, args.careless)
    else:
        rounds = 0
        try:
            while args.rounds == 0 or rounds < args.rounds:
                for n in CYCLE:
                    write_state(args.dir, n, args.careless)
                    time.sleep(args.pace)
                rounds += 1
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
