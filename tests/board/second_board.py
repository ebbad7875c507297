# SPDX-License-Identifier: MIT
"""A second Debian board, started from the first one's state instead of a
boot: the first board paused, its state saved into its disk (a qcow2
overlay on the image) with qemu's savevm, that disk copied and the first
board resumed; the second loads the copy's state (-loadvm, under a second
where a boot takes half a minute or more) and runs the package's life rows
(upgrade_board.py) beside the first board's rows that follow. Both boards
get the host's time, which a pause and a load leave behind. Its rows are
printed whole once it has ended, after the first board's.

On a small host each emulated board wants a core of its own: debian_board.py
starts this only once the rows that measure a pace (the camera's) are done."""

import os
import threading
import time

import boards
import debian_machine
import key_rows
import upgrade_board

SNAPSHOT = "installed"


def overlay(image, path):
    """A qcow2 overlay at path on the raw image: the board's writes go to
    it, and it can hold the board's saved state."""
    if os.path.exists(path):
        os.remove(path)
    boards.sh("qemu-img", "create", "-q", "-f", "qcow2", "-b", image, "-F", "raw", path)
    return path


class Kept:
    """A report whose rows wait until replay(): the second board's, whole."""

    def __init__(self):
        self.rows = []

    def check(self, name, problems):
        self.rows.append(("check", name, problems))

    def skip(self, name, why):
        self.rows.append(("skip", name, why))

    def replay(self, report):
        for kind, name, detail in self.rows:
            getattr(report, kind)(name, detail)


def start(board, key, checks, times):
    """From board (a debian_board.Board on a .qcow2 disk) as it is now,
    with the drive key key on it: the second board and its rows, running.
    checks: debian_board. Returns what finish() takes."""
    t = time.monotonic()
    copy = board.disk.replace(".qcow2", "-second.qcow2")
    said = board.monitor("stop") + board.monitor(f"savevm {SNAPSHOT}")
    try:
        boards.sh("cp", "--sparse=always", board.disk, copy)
    finally:
        said += board.monitor("cont")
    board.set_clock()
    boards.took(times, "the first board's state saved and copied", t)
    kept = Kept()
    second = {"said": said.strip()}

    def run():
        started = time.monotonic()
        try:
            if second["said"]:
                raise RuntimeError(f"qemu's monitor: {second['said']}")
            k, initrd_path, inputs, repo = board.made_with
            b = second["board"] = debian_machine.Board(k, initrd_path, copy, inputs, repo,
                                                       log="debian-board-second.log", loadvm=SNAPSHOT)
            b.set_clock()
            second["loaded"] = time.monotonic() - started
            # The .debs apt downloaded for the install are apt's, not the
            # package's: gone, as on the first board after its apt rows,
            # so that the purge's rows find only what the package left.
            b.run("apt-get clean")
            base = f"http://{b.forwarded()}"
            upgrade_board.run(kept, b, base, checks,
                              after_remove=lambda: key_rows.kept_on_remove(kept, b, key),
                              after_purge=lambda: key_rows.gone_on_purge(kept, b))
        except Exception as e:  # noqa: BLE001 (reported by finish(), the first board's rows still checked)
            second["error"] = e
        finally:
            if "board" in second:
                second["board"].stop()
            second["seconds"] = time.monotonic() - started
    thread = threading.Thread(target=run)
    thread.start()
    return thread, kept, second


def finish(report, started, times):
    """Waits for the second board; its rows into report."""
    thread, kept, second = started
    thread.join()
    times["the second board: loaded, then remove, purge, upgrades"] = second["seconds"]
    print(f"     -- the second board, from the first one's saved state (loaded and answering in "
          f"{second.get('loaded', 0):.1f} s): its rows, {second['seconds']:.0f} s beside the first board's",
          flush=True)
    kept.replay(report)
    if "error" in second:
        report.check("the second board, from the first one's saved state, answered throughout",
                     [f"{second['error']}; see out/board/debian-board-second.log"])
