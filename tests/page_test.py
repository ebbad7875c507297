# SPDX-License-Identifier: MIT
"""The three CGI programs, byte for byte, each run in a working directory of
the test's own.

usage: page_test.py BIN_DIR GROUP [--emulator "qemu-arm -L ..."]
GROUP is leaf, demo, hostile or output."""

import os
import subprocess
import tempfile

import harness
from standin import sandbox
from expect import DEMO, leaf, no_leaf, page_of

# state.txt as written (None: no such file), the whole response; every
# value from 0 to 38 is checked besides, in leaf_group.
LEAF = [
    ("1", leaf(1)),
    ("7\n", leaf(7)),
    ("20", leaf(20)),
    ("35\n", leaf(35)),
    ("38", leaf(38)),
    ("4", leaf(4)),
    ("0", no_leaf(0)),
    ("39", no_leaf(39)),
    ("-1", no_leaf(-1)),
    ("   12\n", leaf(12)),
    ("\t\n\v\f\r 12", leaf(12)),
    ("12abc", leaf(12)),
    ("12 13\n", leaf(12)),
    ("1.5", leaf(1)),
    ("+5", leaf(5)),
    ("0000000000000000000000000000021", leaf(21)),
    ("-0", no_leaf(0)),
    ("2147483647", no_leaf(2147483647)),
    ("-2147483648", no_leaf(-2147483648)),
    ("2147483648", no_leaf(0)),
    ("-2147483649", no_leaf(0)),
    ("99999999999999999999999", no_leaf(0)),
    ("", no_leaf(0)),
    ("abc", no_leaf(0)),
    ("-", no_leaf(0)),
    ("+-3", no_leaf(0)),
    ("- 3", no_leaf(0)),
    ("\0" "12", no_leaf(0)),
    (None, no_leaf(0)),
]

# What may stand at state.txt besides a plain file, each made by a function
# of the row: in the page's working directory, or (linked) in a folder of
# its own, "state", the recognizer's, which the working directory links to
# as the board's cgi-bin does (that one link, root's on the board, is
# followed). The page neither waits on it nor shows another file's number
# through it. The page reads the first 64 KiB of state.txt and no more.
READ_AT_MOST = 64 * 1024


def linked(make):
    """The board's layout: the page's state.txt a link to state/state.txt,
    which make lays in state/."""
    def lay(cwd, name):
        os.mkdir(os.path.join(cwd, "state"))
        os.symlink(os.path.join("state", name), os.path.join(cwd, name))
        return make(os.path.join(cwd, "state"), name)
    return lay


def number(cwd, name):
    with open(os.path.join(cwd, name), "w") as f:
        f.write("9\n")


def fifo(cwd, name):
    os.mkfifo(os.path.join(cwd, name))


def fifo_written(cwd, name):
    # Held open at both ends by the test, with a number waiting in it.
    fifo(cwd, name)
    fd = os.open(os.path.join(cwd, name), os.O_RDWR)
    os.write(fd, b"7\n")
    return fd


def symlink_to_number(cwd, name):
    number(cwd, "elsewhere")
    os.symlink("elsewhere", os.path.join(cwd, name))


def symlink_to_fifo(cwd, name):
    fifo(cwd, "elsewhere")
    os.symlink(os.path.join(cwd, "elsewhere"), os.path.join(cwd, name))


def sized(prefix, size):
    def make(cwd, name):
        with open(os.path.join(cwd, name), "wb") as f:
            f.write(prefix)
            f.truncate(size)  # a hole: the rest reads as zero bytes
    return make


SPECIAL = [
    ("a FIFO with no writer", fifo, no_leaf(0)),
    ("a FIFO holding 7, its writer still there", fifo_written, no_leaf(0)),
    ("16 GiB that start with 12", sized(b"12", 16 << 30), leaf(12)),
    ("16 GiB of spaces up to 12 at the end of the first 64 KiB",
     sized(b" " * (READ_AT_MOST - 2) + b"12", 16 << 30), leaf(12)),
    ("spaces past the first 64 KiB, then 12", sized(b" " * READ_AT_MOST + b"12", READ_AT_MOST + 3), no_leaf(0)),
    ("the board's link to a file holding 9", linked(number), leaf(9)),
    ("the board's link to a FIFO with no writer", linked(fifo), no_leaf(0)),
    ("the board's link to a symlink to a file holding 9", linked(symlink_to_number), no_leaf(0)),
    ("the board's link to a symlink to a FIFO", linked(symlink_to_fifo), no_leaf(0)),
    ("the board's link to nothing", linked(lambda cwd, name: None), no_leaf(0)),
]

# What a web server or a visitor may put in front of a page: none of it counts.
HOSTILE = [
    ("query string", [], {"QUERY_STRING": "state=5&n=../../etc/passwd", "REQUEST_METHOD": "GET"}, b""),
    ("request body", [], {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "9", "CONTENT_TYPE": "text/plain"}, b"state=17\n"),
    ("arguments", ["5", "--state", "%s%n%x"], {}, b""),
    ("format directives everywhere", ["%n%n%n"], {"QUERY_STRING": "%s%n", "PATH_INFO": "/%x", "HTTP_USER_AGENT": "%n"}, b"%n"),
    ("odd environment", [], {"LANG": "tr_TR.UTF-8", "LC_ALL": "C.UTF-8", "MALLOC_CHECK_": "3", "TZ": "x"}, b""),
    ("empty environment", [], None, b""),
]


# Far longer than any page takes: a page that waits on state.txt for ever
# fails its row here instead of hanging the suite.
HUNG = 120


def run(program, cwd, emulator, args=(), env=None, stdin=b"", user=None):
    prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
    try:
        r = subprocess.run(prefix + emulator + [program] + list(args), cwd=cwd, input=stdin,
                           capture_output=True, env=env, timeout=HUNG)
    except subprocess.TimeoutExpired:
        return f"still running after {HUNG} s", b"", b""
    return r.returncode, r.stdout, r.stderr


def compare(report, name, got, want):
    status, out, err = got
    problems = []
    if status != 0:
        problems.append(f"exit status {status}")
    if err:
        problems.append(f"standard error {err[:200]!r}")
    if out != want:
        at = next((i for i in range(min(len(out), len(want))) if out[i] != want[i]), min(len(out), len(want)))
        shown = slice(max(0, at - 20), at + 40)
        problems.append(f"response differs at byte {at}: got {out[shown]!r} want {want[shown]!r}")
    report.check(name, problems)


def leaf_group(report, bin_dir, emulator):
    page = f"{bin_dir}/specimen_page"
    cases = [(f"{n}\n", page_of(n)) for n in range(39)] + LEAF
    for content, want in cases:
        with tempfile.TemporaryDirectory() as cwd:
            if content is not None:
                with open(os.path.join(cwd, "state.txt"), "w") as f:
                    f.write(content)
            compare(report, f"state.txt {content!r}", run(page, cwd, emulator), want)
    with tempfile.TemporaryDirectory() as cwd:
        os.mkdir(os.path.join(cwd, "state.txt"))
        compare(report, "state.txt is a directory", run(page, cwd, emulator), no_leaf(0))
    for name, make, want in SPECIAL:
        with tempfile.TemporaryDirectory() as cwd:
            held = make(cwd, "state.txt")
            try:
                compare(report, f"state.txt is {name}", run(page, cwd, emulator), want)
            finally:
                if held is not None:
                    os.close(held)
    with tempfile.TemporaryDirectory() as cwd:
        path = os.path.join(cwd, "state.txt")
        with open(path, "w") as f:
            f.write("9")
        os.chmod(path, 0)
        os.chmod(cwd, 0o755)
        if os.geteuid() != 0:
            compare(report, "state.txt unreadable", run(page, cwd, emulator), no_leaf(0))
        elif sandbox.really_root():
            compare(report, "state.txt unreadable", run(page, cwd, emulator, user=65534), no_leaf(0))
        else:
            report.skip("state.txt unreadable", "root in a user namespace reads everything")


def demo_group(report, bin_dir, emulator):
    for program, want in DEMO.items():
        with tempfile.TemporaryDirectory() as cwd:
            compare(report, program, run(f"{bin_dir}/{program}", cwd, emulator), want)


def unwritable_output_group(report, bin_dir, emulator):
    """A response that cannot be written still ends the program normally."""
    for program in ["specimen_page"] + list(DEMO):
        for name, redirect in (("full", ">/dev/full"), ("closed", ">&-")):
            with tempfile.TemporaryDirectory() as cwd:
                with open(os.path.join(cwd, "state.txt"), "w") as f:
                    f.write("3\n")
                r = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh"] + emulator + [f"{bin_dir}/{program}"],
                                   cwd=cwd, capture_output=True)
                problems = [f"exit status {r.returncode}"] if r.returncode else []
                if r.stderr:
                    problems.append(f"standard error {r.stderr[:200]!r}")
                report.check(f"{program}: standard output {name}", problems)


def hostile_group(report, bin_dir, emulator):
    programs = [("specimen_page", leaf(23))] + list(DEMO.items())
    for program, want in programs:
        for name, args, extra, body in HOSTILE:
            env = {} if extra is None else dict(os.environ, **extra)
            with tempfile.TemporaryDirectory() as cwd:
                with open(os.path.join(cwd, "state.txt"), "w") as f:
                    f.write("23\n")
                got = run(f"{bin_dir}/{program}", cwd, emulator, args, env, body)
                after = sorted(os.listdir(cwd))
                compare(report, f"{program}: {name}", got, want)
                if after != ["state.txt"]:
                    report.check(f"{program}: {name} leaves the directory alone", [f"files now {after}"])


if __name__ == "__main__":
    harness.run_group({"leaf": leaf_group, "demo": demo_group, "hostile": hostile_group,
                       "output": unwritable_output_group})
