# SPDX-License-Identifier: MIT
"""leaf-rover-key's command line, as installed: --help, --version, each
option as --opt value and --opt=value, each wrong one named in its error
with nothing changed, and the QR code's link read back by zbarimg from the
PNG and from the terminal's blocks (piped, and on a terminal in colour).

The link's expected text is the drive page's address under the board's
name (or --url) with the key file's key in the fragment: built here from
those, never read from the program.

usage: key_command.py BUILD_DIR"""

import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

import harness
import versions
from qr_read import decode_blocks, decode_png, on_terminal

USAGE = "usage: leaf-rover-key [--new] [--qr] [--qr-png FILE] [--url BASE]\n"
KEY = re.compile(r"^[0-9a-hjkmnp-tv-z]{4}(-[0-9a-hjkmnp-tv-z]{4}){6}\n$")
ROOT = os.geteuid() == 0


def staged(build, folder, with_key):
    """The build installed under folder as on the board; the key made by
    the command itself, as the package's install makes it."""
    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DESTDIR=folder))
    command = os.path.join(folder, "usr", "sbin", "leaf-rover-key")
    if with_key:
        subprocess.run([command, "--new"], check=True, capture_output=True)
    return command


def snapshot(folder):
    """Every file under folder with its bytes and mode: what "nothing
    changed" is checked against."""
    seen = {}
    for d, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(d, name)
            if os.path.islink(path):
                seen[os.path.relpath(path, folder)] = os.readlink(path)
                continue
            with open(path, "rb") as f:
                seen[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mode)
    return seen


def named(host, argv):
    """argv run with the machine named host (a UTS namespace of its own)."""
    if host is None:
        return argv
    ns = ["unshare", "-u"] if ROOT else ["unshare", "-r", "-u"]
    # sethostname(), not a write to /proc/sys: a build chroot's /proc may
    # not be the new namespace's to write.
    return ns + [sys.executable, "-c", "import os, socket, sys; socket.sethostname(sys.argv[1]); "
                 "os.execvp(sys.argv[2], sys.argv[2:])", host] + argv


def shown(out, base, key, folder):
    """Problems with what --qr printed: the code, then the address to type
    the key at, then the key."""
    lines = out.split("\n")
    if len(lines) < 4 or lines[-1] != "":
        return [f"output {out[-200:]!r}"]
    problems = []
    if lines[-3] != f"Scan it with a phone, or open {base}/drive.html and type the key:":
        problems.append(f"line {lines[-3]!r}")
    if lines[-2] + "\n" != key:
        problems.append(f"last line {lines[-2]!r}, not the key")
    link = decode_blocks(lines[:-3], folder)
    if link != f"{base}/drive.html#key={key.strip()}":
        problems.append(f"the terminal's code holds {link!r}")
    return problems


# label, arguments, whether a key is there, the machine's name (None: as
# it is), status, standard output (None: empty; "help": the help),
# standard error (None: empty).
def misuse(message):
    return f"leaf-rover-key: {message}\n{USAGE}"


NO_KEY = "leaf-rover-key: no drive key yet ({key}); make one with: leaf-rover-key --new\n"
REFUSED = [
    ("an unknown option", ["--frob"], True, None, 2, misuse('not an option: "--frob"')),
    ("an argument", ["now"], True, None, 2, misuse('takes no arguments: "now"')),
    ("--url ftp://x", ["--qr", "--url", "ftp://x"], True, None, 2, misuse('--url: not an http or https URL: "ftp://x"')),
    ("--url=ftp://x", ["--qr", "--url=ftp://x"], True, None, 2, misuse('--url: not an http or https URL: "ftp://x"')),
    ("--url with no scheme", ["--qr", "--url", "board.local"], True, None, 2,
     misuse('--url: not an http or https URL: "board.local"')),
    ("--url with a host that is no DNS name", ["--qr", "--url", "http://my_car.local"], True, None, 2,
     misuse('--url: not a valid host name in "http://my_car.local"')),
    ("--url with a label of 64", ["--qr", "--url", "http://" + "a" * 64 + ".local"], True, None, 2,
     misuse(f'--url: not a valid host name in "http://{"a" * 64}.local"')),
    ("--url with port 65536", ["--qr-png", "x.png", "--url", "http://car.local:65536"], True, None, 2,
     misuse('--url: not a port number in "http://car.local:65536"')),
    ("--url with port 0", ["--qr", "--url=http://car.local:0/"], True, None, 2,
     misuse('--url: not a port number in "http://car.local:0/"')),
    ("--url with a fragment", ["--qr", "--url", "http://car.local/#x"], True, None, 2,
     misuse('--url: not an address to add a page to (it has a space, a ? or a #): "http://car.local/#x"')),
    ("--url with a name and password", ["--qr", "--url", "http://me:pw@car.local"], True, None, 2,
     misuse('--url: a name and password have no place in it: "http://me:pw@car.local"')),
    ("--url with no value", ["--qr", "--url"], True, None, 2, misuse("--url: needs a value")),
    ("--url without --qr or --qr-png", ["--url", "http://car.local"], True, None, 2,
     misuse("--url: only goes with --qr or --qr-png")),
    ("--qr-png with no value", ["--qr-png"], True, None, 2, misuse("--qr-png: needs a value")),
    ("--qr-png= (empty)", ["--qr-png="], True, None, 2, misuse("--qr-png: needs a file name")),
    ("--new=yes", ["--new=yes"], True, None, 2, misuse('--new: takes no value: "--new=yes"')),
    ("--new with a bad --url: no new key", ["--new", "--qr", "--url=gopher://car"], True, None, 2,
     misuse('--url: not an http or https URL: "gopher://car"')),
    ("--qr with no key file", ["--qr"], False, "car", 1, NO_KEY),
    ("--qr-png with no key file", ["--qr-png", "x.png"], False, "car", 1, NO_KEY),
    ("--qr-png into a folder that is not there", ["--qr-png", "{tmp}/none/code.png"], True, "car", 1,
     'leaf-rover-key: --qr-png: no such folder: "{tmp}/none"\n'),
    ("--new with --qr-png into a folder that is not there: no new key", ["--new", "--qr-png={tmp}/none/code.png",
     "--url=http://car.local"], True, None, 1, 'leaf-rover-key: --qr-png: no such folder: "{tmp}/none"\n'),
    ("--qr-png onto a folder", ["--qr-png", "{tmp}"], True, "car", 1,
     'leaf-rover-key: --qr-png: a folder, not a file name: "{tmp}"\n'),
    ("a board name that is no DNS name", ["--qr"], True, "my_car", 1,
     'leaf-rover-key: this board\'s name "my_car" is not a valid DNS name (letters, digits and inner hyphens, '
     "at most 63): give its address with --url\n"),
]

# label, arguments (FILE: the PNG's path), the machine's name, the link's
# base address.
LINKS = [
    ("--qr-png FILE, the board's name", ["--qr-png", "FILE"], "car-07", "http://car-07.local"),
    ("--qr-png=FILE, a long name cut at its first dot as Avahi does", ["--qr-png=FILE"], "car-07.school.example",
     "http://car-07.local"),
    ("--qr-png FILE --url BASE/", ["--qr-png", "FILE", "--url", "https://10.0.0.5:8443/rover/"], "my_car",
     "https://10.0.0.5:8443/rover"),
    ("--url=BASE --qr-png=FILE, an IPv6 address", ["--url=http://[fd00::5]:8080", "--qr-png=FILE"], None,
     "http://[fd00::5]:8080"),
]


def check_refused(report, build, tmp):
    with_key = os.path.join(tmp, "with-key")
    without = os.path.join(tmp, "without-key")
    commands = {True: staged(build, with_key, True), False: staged(build, without, False)}
    for label, argv, has_key, host, status, err in REFUSED:
        folder = with_key if has_key else without
        argv = [a.replace("{tmp}", tmp) for a in argv]
        want = err.replace("{tmp}", tmp).replace("{key}", os.path.join(folder, "etc", "leaf-rover", "drive.key"))
        before = snapshot(tmp)
        r = subprocess.run(named(host, [commands[has_key]] + argv), capture_output=True, text=True, cwd=tmp)
        problems = []
        if r.returncode != status:
            problems.append(f"status {r.returncode}")
        if r.stderr != want:
            problems.append(f"stderr {r.stderr!r}")
        if r.stdout:
            problems.append(f"stdout {r.stdout[:200]!r}")
        if snapshot(tmp) != before:
            problems.append("files changed")
        report.check(f"refused, status {status}, nothing changed: {label}", problems)
    # The same words as the plain command, whatever asks for the key.
    plain = subprocess.run([commands[False]], capture_output=True, text=True)
    report.check("--qr with no key file fails as leaf-rover-key alone does",
                 [] if plain.returncode == 1 and plain.stderr == NO_KEY.replace(
                     "{key}", os.path.join(without, "etc", "leaf-rover", "drive.key")) else [plain])


def check_unwritable(report, build, tmp):
    """--qr-png into a folder its user may not write into: said so, and
    nothing left behind. Root writes anywhere, so as root the command runs
    as nobody, with the key given to nobody."""
    folder = tempfile.mkdtemp(prefix="leaf-rover-key-")
    try:
        os.chmod(folder, 0o755)
        command = staged(build, folder, True)
        key = os.path.join(folder, "etc", "leaf-rover", "drive.key")
        shut = os.path.join(folder, "shut")
        os.mkdir(shut)
        os.chmod(shut, 0o555)
        prefix = []
        if ROOT:
            nobody = pwd.getpwnam("nobody")
            os.chown(key, nobody.pw_uid, nobody.pw_gid)
            prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        r = subprocess.run(prefix + [command, "--qr-png", os.path.join(shut, "code.png"), "--url", "http://car.local"],
                           capture_output=True, text=True)
        want = (1, "", f'leaf-rover-key: --qr-png: cannot write into "{shut}"\n')
        problems = [] if (r.returncode, r.stdout, r.stderr) == want else [r]
        if os.listdir(shut):
            problems.append(f"left behind: {os.listdir(shut)}")
        report.check("--qr-png into a folder it may not write into: refused, status 1, nothing left", problems)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_help(report, build, tmp):
    command = staged(build, os.path.join(tmp, "help"), False)
    for flag in ("--help", "-h"):
        r = subprocess.run([command, flag], capture_output=True, text=True)
        problems = [] if r.returncode == 0 and not r.stderr and r.stdout.startswith(USAGE) else [r]
        for option in ("--new", "--qr ", "--qr-png FILE", "--url BASE", "--help", "--version", "default: http://"):
            if option not in r.stdout:
                problems.append(f"the help leaves out {option!r}")
        report.check(f"{flag}: the usage and each option on standard output, status 0", problems)
    r = subprocess.run([command, "--version"], capture_output=True, text=True)
    version = versions.changelog_version()
    report.check(f"--version: the changelog's version ({version}), status 0",
                 [] if (r.returncode, r.stdout, r.stderr) == (0, f"leaf-rover-key {version}\n", "") else [r])
    # Each form a Debian version takes, whole: the command configured again
    # with only the changelog's top entry changed.
    for form, folder, failure in versions.builds(build, []):
        name = f"--version with {form} on top of the changelog: leaf-rover-key {form}"
        if failure:
            report.check(name, [failure])
            continue
        r = subprocess.run([os.path.join(folder, "dist", "leaf-rover-key"), "--version"], capture_output=True, text=True)
        report.check(name, [] if (r.returncode, r.stdout, r.stderr) == (0, f"leaf-rover-key {form}\n", "") else [r])
    r = subprocess.run([command, "--help=x"], capture_output=True, text=True)
    report.check("--help=x is refused, status 2",
                 [] if (r.returncode, r.stderr) == (2, misuse('--help: takes no value: "--help=x"')) else [r])


def check_links(report, build, tmp):
    folder = os.path.join(tmp, "links")
    command = staged(build, folder, True)
    with open(os.path.join(folder, "etc", "leaf-rover", "drive.key")) as f:
        key = f.read()
    for label, argv, host, base in LINKS:
        png = os.path.join(tmp, "code.png")
        if os.path.exists(png):
            os.unlink(png)
        r = subprocess.run(named(host, [command] + [png if a == "FILE" else a.replace("FILE", png) for a in argv]),
                           capture_output=True, text=True)
        problems = [] if (r.returncode, r.stdout, r.stderr) == (0, "", "") else [r]
        want = f"{base}/drive.html#key={key.strip()}"
        got = decode_png(png) if os.path.exists(png) else "(no file)"
        if got != want:
            problems.append(f"the PNG holds {got!r}, not {want!r}")
        if os.path.exists(png) and os.stat(png).st_mode & 0o077:
            problems.append(f"the PNG, which holds the key, is mode {os.stat(png).st_mode & 0o777:o}")
        leftovers = [n for n in os.listdir(tmp) if n.startswith(".")]
        if leftovers:
            problems.append(f"left behind: {leftovers}")
        report.check(f"{label}: zbarimg reads {base}/drive.html#key=KEY", problems)

    r = subprocess.run(named("car-07", [command, "--qr"]), capture_output=True, text=True)
    problems = [r.stderr] if r.returncode or r.stderr else []
    report.check("--qr, piped: the code in UTF-8 blocks, the address and the key",
                 problems + shown(r.stdout, "http://car-07.local", key, tmp))
    status, out = on_terminal(named("car-07", [command, "--qr", "--url", "http://car-07.local:8080"]))
    colours = set(re.findall(r"\x1b\[[0-9;]*m", out))
    plain = re.sub(r"\x1b\[[0-9;]*m", "", out)
    report.check("--qr on a terminal: the code in colours of its own, so it reads on any background",
                 ([f"status {status}"] if status else []) + ([] if colours else ["no colours set"]) +
                 shown(plain, "http://car-07.local:8080", key, tmp))

    # --new with --qr: the new key, in the code and in the file.
    r = subprocess.run([command, "--new", "--qr", "--url", "http://car.local"], capture_output=True, text=True)
    with open(os.path.join(folder, "etc", "leaf-rover", "drive.key")) as f:
        fresh = f.read()
    lines = r.stdout.split("\n")
    problems = [] if r.returncode == 0 and KEY.match(fresh) and fresh != key else [r.returncode, fresh]
    if lines[0] + "\n" != fresh:
        problems.append(f"--new's line {lines[0]!r}, not the new key")
    report.check("--new --qr: the new key printed, then its code", problems + shown("\n".join(lines[1:]),
                                                                                    "http://car.local", fresh, tmp))
    mode = os.stat(os.path.join(folder, "etc", "leaf-rover", "drive.key"))
    problems = [] if mode.st_mode & 0o777 == 0o640 else [f"mode {mode.st_mode & 0o777:o}"]
    if ROOT and (mode.st_uid, mode.st_gid) != (0, grp.getgrnam("www-data").gr_gid):
        problems.append(f"owner {mode.st_uid}:{mode.st_gid}")
    report.check("the new key file is 0640 (root:www-data when made as root)", problems)


def main():
    build = os.path.abspath(sys.argv[1])
    report = harness.Report()
    if not shutil.which("qrencode") or not shutil.which("zbarimg"):
        report.check("qrencode and zbarimg are installed (deps.sh build)", ["missing"])
        report.finish()
    with tempfile.TemporaryDirectory() as tmp:
        for group in (check_help, check_refused, check_links, check_unwritable):
            work = os.path.join(tmp, group.__name__)
            os.makedirs(work)
            group(report, build, work)
    report.finish()


if __name__ == "__main__":
    main()
