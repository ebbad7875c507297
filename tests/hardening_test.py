# SPDX-License-Identifier: MIT
"""Under pressure: the leaf page served by lighttpd while a careless
recognizer rewrites state.txt in place, car commands racing each other on
one driver, and the pages traced for any file they might write.

usage: hardening_test.py BIN_DIR GROUP [--emulator ...] [--requests N] [--clients N] [--rounds N]
GROUP is load, race or quiet."""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import harness
from standin import board, sandbox, web
from expect import PROGRAMS

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECOGNIZER = os.path.join(TOP, "rig", "standin", "recognizer.py")


def page_for(bin_dir, content, emulator=()):
    with tempfile.TemporaryDirectory() as cwd:
        with open(os.path.join(cwd, "state.txt"), "w") as f:
            f.write(content)
        out = subprocess.run(list(emulator) + [f"{bin_dir}/specimen_page"], cwd=cwd,
                             capture_output=True, check=True).stdout
    # What reaches a browser: the server takes the CGI header.
    header = b"Content-type: text/html\n\n"
    assert out.startswith(header)
    return out[len(header):]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def load(report, bin_dir, emulator, requests, clients, **_):
    run = tempfile.mkdtemp(prefix="rover-load-")
    try:
        cgi = os.path.join(run, "cgi-bin")
        os.makedirs(cgi)
        page = os.path.join(cgi, "specimen_page")
        if emulator:
            # lighttpd runs the board's build through the emulator, in the
            # same working directory.
            board.emulated(os.path.join(bin_dir, "specimen_page"), emulator, page)
        else:
            shutil.copy2(os.path.join(bin_dir, "specimen_page"), cgi)
        # A torn read may show any prefix of a number: every value the
        # recognizer writes and each of their prefixes gives a correct page.
        valid = {page_for(bin_dir, str(n), emulator): n for n in range(0, 39)}
        valid[page_for(bin_dir, "", emulator)] = "empty"
        listener = web.listen()
        port = web.port(listener)
        conf = web.config(run, port, os.path.join(TOP, "site"), cgi, os.path.join(bin_dir, "dist", "lighttpd.conf"))
        server = web.start(conf, listener)
        careless = subprocess.Popen([sys.executable, RECOGNIZER, cgi,
                                     "--cycle", "--pace", "0.0005", "--careless"])
        fds_before = open_fds(server.pid)
        lock = threading.Lock()
        tally = {"sent": 0, "ok": 0, "bad": [], "seen": set()}
        deadline = time.monotonic() + 240

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            while time.monotonic() < deadline:
                with lock:
                    if tally["sent"] >= requests:
                        break
                    tally["sent"] += 1
                try:
                    conn.request("GET", "/cgi-bin/specimen_page")
                    r = conn.getresponse()
                    body = r.read()
                except (OSError, http.client.HTTPException) as e:
                    with lock:
                        tally["bad"].append(f"request failed: {e}")
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    continue
                with lock:
                    if r.status == 200 and body in valid:
                        tally["ok"] += 1
                        tally["seen"].add(valid[body])
                    elif len(tally["bad"]) < 5:
                        tally["bad"].append(f"status {r.status}: {body[-200:]!r}")
                    else:
                        tally["bad"].append("")
            conn.close()

        started = time.monotonic()
        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        careless.terminate()
        careless.wait()
        time.sleep(0.2)
        fds_after = open_fds(server.pid)
        leftovers = subprocess.run(["pgrep", "-f", os.path.join(cgi, "specimen_page")], capture_output=True).stdout
        web.stop(server)
        print(f"     {tally['sent']} requests from {clients} clients in {elapsed:.1f} s "
              f"({tally['sent'] / elapsed:.0f}/s): {tally['ok']} correct pages, {len(tally['bad'])} failures, "
              f"{len(tally['seen'])} different values seen; server descriptors {fds_before} before, {fds_after} after")
        problems = [b for b in tally["bad"] if b][:5]
        if tally["ok"] != requests:
            problems.append(f"{tally['ok']} of {requests} responses correct")
        if len(tally["seen"]) < 10:
            problems.append(f"only {len(tally['seen'])} values seen: the recognizer did not move")
        if fds_after > fds_before:
            problems.append(f"lighttpd holds {fds_after} descriptors, {fds_before} before")
        if leftovers:
            problems.append(f"page processes left: {leftovers!r}")
        report.check(f"{requests} leaf page requests while state.txt is rewritten in place", problems)
    finally:
        shutil.rmtree(run, ignore_errors=True)


# Pairs started together; each attribute must end holding one whole value.
RACES = [("rover_ahead", "rover_sunwise"), ("rover_portside", "rover_starboard"),
         ("rover_astern", "rover_halt"), ("rover_widdershins", "rover_portside")]


def race(report, bin_dir, emulator, rounds, **_):
    for a, b in RACES:
        allowed = {}
        for program in (a, b):
            for attribute, data in PROGRAMS[program]:
                allowed.setdefault(attribute, set()).add(data)
        problems = []
        for _ in range(rounds):
            sandbox.lay_driver()
            procs = [subprocess.Popen(list(emulator) + [f"{bin_dir}/{p}"], stdout=subprocess.PIPE)
                     for p in (a, b)]
            outs = [p.communicate()[0] for p in procs]
            if any(p.returncode for p in procs) or any(outs):
                problems.append(f"status {[p.returncode for p in procs]}, output {outs}")
                break
            for attribute in sandbox.ATTRIBUTES:
                with open(f"{sandbox.DRIVER}/{attribute}", "rb") as f:
                    held = f.read()
                if held not in allowed[attribute]:
                    problems.append(f"{attribute} holds {held!r}")
        report.check(f"{a} and {b} together, {rounds} times", problems[:5])


# How the leaf page opens state.txt, a file of the recognizer's that may be
# anything: read only, no symlink followed, no wait on a FIFO, not passed
# on. The demo pages open no state.txt at all.
STATE_OPENS = {"specimen_page": [("state.txt", "O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC")]}


def quiet(report, bin_dir, emulator, **_):
    """The pages open nothing for writing, whatever the request, and the
    leaf page opens state.txt once, with its flags."""
    for program in ("specimen_page", "greeting_page", "lamp_probe"):
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(cwd, "state.txt"), "w") as f:
                f.write("5")
            status, out, events, foreign, err, files = harness.traced(
                [f"{bin_dir}/{program}", "extra", "args"], emulator, cwd=cwd)
            problems = []
            state = [(path, flags) for path, flags in files if os.path.basename(path) == "state.txt"]
            if state != STATE_OPENS.get(program, []):
                problems.append(f"state.txt opened as {state}, not {STATE_OPENS.get(program, [])}")
            if foreign:
                problems.append(f"opened for writing: {foreign}")
            if status != 0 or not out.endswith(b"</html>\n"):
                problems.append(f"status {status}, response ends {out[-30:]!r}")
            if sorted(os.listdir(cwd)) != ["state.txt"]:
                problems.append(f"working directory now {os.listdir(cwd)}")
            report.check(f"{program} writes no file", problems)


if __name__ == "__main__":
    sandbox.reexec_private()
    sandbox.scratch_sys_class()
    harness.run_group({"load": load, "race": race, "quiet": quiet},
                      options={"requests": 20000, "clients": 8, "rounds": 150})
