# SPDX-License-Identifier: MIT
"""The pilot's faults, one row each: the real rover_pilot against a folder of
fake car programs that log each run, driven by plain UNIX-socket clients
(pilot/fixture.py). Each row asserts the order of the runs the fakes log
and the lines the clients hear; where a time is the behaviour (a default,
the retries' schedule, the watchdog's half), its bounds come from that
number, with the fakes' own clocks, never from how fast the pilot happens
to be. The rows live in pilot/, a file for each part of the pilot's job.

usage: pilot_faults.py BIN_DIR [--emulator "..."] [WORDS...]"""

import argparse
import shlex
import signal
import subprocess
import sys
import time

from pilot import fixture
from pilot.car_rows import cannot_start_hung_halt, default_run_limit, halt_cannot_start, halt_failing, halt_not_replaced, hung_group_killed, late_joiner, motion_fails, motion_hangs, parent_ignores_sigchld, retries_and_stop, run_limit_alone
from pilot.descriptor_rows import nothing_to_standard_input, out_of_descriptors, out_while_spare_used, spare_after_failed_start, stray_descriptor
from pilot.connection_rows import delete_refused, every_slot_taken, flood_across_a_second, flood_at_fifty, pressed_again_keeps_seat, turned_away_quietly, watching_count
from pilot.life_rows import crash_tells_guard, default_silence, frozen_killed_by_guard, idle_sleeps, live_socket_kept, stop_without_halt, stopped_by, told_systemd, watchdog_at_half


ROWS = [
    halt_cannot_start,
    halt_failing("fail"),
    halt_failing("killed"),
    halt_failing("cantopen"),
    halt_failing("hang"),
    motion_hangs,
    motion_fails,
    halt_not_replaced,
    hung_group_killed,
    late_joiner,
    retries_and_stop,
    parent_ignores_sigchld,
    stray_descriptor,
    spare_after_failed_start,
    out_while_spare_used,
    turned_away_quietly,
    default_silence,
    default_run_limit,
    flood_at_fifty,
    delete_refused,
    idle_sleeps,
    cannot_start_hung_halt,
    watchdog_at_half,
    stopped_by(signal.SIGTERM),
    stopped_by(signal.SIGHUP),
    stopped_by(signal.SIGQUIT),
    stop_without_halt,
    out_of_descriptors,
    flood_across_a_second,
    every_slot_taken,
    watching_count,
    nothing_to_standard_input,
    told_systemd("a path", "unset"),
    told_systemd("an abstract name", "unset"),
    told_systemd("a path", "other"),
    frozen_killed_by_guard,
    crash_tells_guard,
    run_limit_alone,
    pressed_again_keeps_seat,
    live_socket_kept,
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--emulator", default="")
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    failed = 0
    for row in ROWS:
        name = row.__name__ if row.__name__ != "row" else row.__doc__.split(":")[0]
        if args.rows and not any(r in name for r in args.rows):
            continue
        fixture.row_deadline = float("inf")
        if getattr(row, "own_pilot", False):
            fixture.row_deadline = time.monotonic() + fixture.ROW_SECONDS
            try:
                skipped = row(args.bin, emulator) == "skip"
                print(f"{'skip' if skipped else 'ok  '} {' '.join(row.__doc__.split())}")
            except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
                failed += 1
                print(f"FAIL {' '.join(row.__doc__.split())}\n     {e}")
            continue
        try:
            p = fixture.Pilot(args.bin, emulator, ["--run-limit", "300"])
        except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
            failed += 1
            print(f"FAIL {' '.join(row.__doc__.split())}\n     the pilot did not come up: {e}")
            continue
        fixture.row_deadline = time.monotonic() + fixture.ROW_SECONDS
        try:
            for c in row(p) or []:
                c.close()
            status = p.stop()
            assert status == p.expect_status, f"the pilot ended with {status}: {p.stderr}"
            print(f"ok   {' '.join(row.__doc__.split())}")
        except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
            failed += 1
            p.stop(signal.SIGKILL)
            print(f"FAIL {' '.join(row.__doc__.split())}\n     {e}\n     pilot said: {p.stderr.strip()}")
        finally:
            subprocess.run(["rm", "-rf", p.dir])
    print(f"{failed} of the rows failed" if failed else "all rows passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
