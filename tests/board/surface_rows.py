# SPDX-License-Identifier: MIT
"""The Debian board's web surface and sandbox rows: the package's lighttpd
settings under Debian's own main config and 10-cgi.conf, and its units as
systemd runs them on the armhf board. Run by debian_board.py once the
package is installed, driven and its camera seen streaming.

  the units' exposure as the board's systemd rates them, below 1.0;
  the camera's process still holds the video group under PrivateUsers=,
  both services under their system-call filter;
  a call the filter denies: a clear failure in the journal, at once;
  the headers as served; a foreign Host refused; the board's own names
  answered; nothing under /cgi-bin/ run but our pages;
  leaf-rover-key --new ends what the old key opened."""

import http.client
import re
import socket
import time

# What every page carries (the leaf page its own script-src).
POLICY = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
          "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'")
UNITS = ["rover-pilot.service", "rover-camera.service"]


def get(base, path, host=None, method="GET", body=None, headers=None):
    where = base.split("//")[1]
    c = http.client.HTTPConnection(where, timeout=30)
    h = dict(headers or {})
    if host:
        h["Host"] = host
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def check_units(report, board):
    figures = []
    problems = []
    for unit in UNITS:
        _, out = board.run(f"systemd-analyze security --no-pager {unit} | tail -1", seconds=180)
        m = re.search(r"exposure level for \S+: (\d+\.\d+)", out)
        level = float(m.group(1)) if m else None
        figures.append(f"{unit} {level}")
        if level is None or level >= 1.0:
            problems.append(out.strip()[-200:])
    report.check("on the board, systemd-analyze security rates both units below 1.0 (" + ", ".join(figures) + ")",
                 problems)
    _, video = board.run("getent group video | cut -d: -f3")
    _, groups = board.run("grep '^Groups:' /proc/$(systemctl show -p MainPID --value rover-camera.service)/status")
    report.check(f"the camera's process keeps the video group under PrivateUsers= ({groups.strip()})",
                 [] if video.strip() and video.strip() in groups.split() else [video, groups])
    problems = []
    for unit in UNITS:
        _, status = board.run(f"grep -E '^(Seccomp|NoNewPrivs):' /proc/$(systemctl show -p MainPID --value {unit})/status")
        if "Seccomp:\t2" not in status or "NoNewPrivs:\t1" not in status:
            problems.append(f"{unit}: {status.strip()}")
    report.check("both services run under their system-call filter, with no new privileges", problems)


# The camera's unit, its ExecStart= a call the filter refuses: chown of
# its own folder to its own user, a no-op it may make unfiltered, in
# @privileged. It must fail at once and say why, not hang. (nice, in
# @resources, is refused too, but nice runs the command anyway.)
DENIED = """[Service]
ExecStart=
ExecStart=/bin/chown rover-camera /run/leaf-rover/camera
Restart=no
"""


def check_denied(report, board):
    board.run("mkdir -p /run/systemd/system/rover-camera.service.d && cat > "
              "/run/systemd/system/rover-camera.service.d/zz-denied.conf <<'EOF'\n" + DENIED + "EOF\n"
              "systemctl daemon-reload")
    t = time.monotonic()
    board.run("systemctl restart rover-camera.service; sleep 1", seconds=60)
    took = time.monotonic() - t
    _, state = board.run("systemctl show -p ActiveState -p Result --value rover-camera.service | tr '\\n' ' '")
    _, said = board.run("journalctl -b -u rover-camera.service -n 5 --no-pager -o cat")
    board.run("rm -r /run/systemd/system/rover-camera.service.d && systemctl daemon-reload && "
              "systemctl reset-failed rover-camera.service; systemctl restart rover-camera.service", seconds=120)
    _, back = board.run("systemctl is-active rover-camera.service")
    problems = []
    if "failed" not in state:
        problems.append(f"state: {state}")
    if "Operation not permitted" not in said:
        problems.append(f"journal: {said.strip()[-300:]}")
    if back.strip() != "active":
        problems.append(f"the camera after: {back.strip()}")
    line = next((l for l in said.splitlines() if "Operation not permitted" in l), "")
    report.check(f"a call the filter denies fails at once ({took:.1f} s), said in the journal: {line.strip()!r}",
                 problems)


def check_web(report, board, base):
    problems = []
    for path in ["/home.html", "/drive.html", "/cgi-bin/specimen_page", "/cgi-bin/greeting_page", "/leaf_photo/0.jpg",
                 "/drive", "/nothing"]:
        status, h, _ = get(base, path)
        csp = h.get("content-security-policy", "")
        want = POLICY if path != "/cgi-bin/specimen_page" else None
        if (want and csp != want) or (not want and "'unsafe-eval'" not in csp) or "frame-ancestors 'none'" not in csp:
            problems.append(f"{path} ({status}): CSP {csp!r}")
        for name, value in [("x-content-type-options", "nosniff"), ("referrer-policy", "no-referrer"),
                            ("x-frame-options", "DENY")]:
            if h.get(name) != value:
                problems.append(f"{path}: {name} {h.get(name)!r}")
    report.check("through Debian's lighttpd every page carries the policy, nosniff, no-referrer and DENY", problems)

    _, name = board.run("hostname")
    name = name.strip()
    _, key = board.run("leaf-rover-key")
    problems = []
    for host in ["evil.example", "evil.example:80", f"{name}.evil.example", "10.0.2.99"]:
        for path in ["/", "/home.html", "/drive.html", "/cgi-bin/specimen_page", "/drive", "/camera/stream"]:
            status, _, _ = get(base, path, host)
            if status != 421:
                problems.append(f"Host {host} {path}: {status}")
        status, h, _ = get(base, "/drive", host, "POST", f"key={key.strip()}",
                           {"Content-Type": "application/x-www-form-urlencoded"})
        if status != 421 or "set-cookie" in h:
            problems.append(f"Host {host}, the right key: {status}")
    for host in [name, f"{name}.local", "localhost", "10.0.2.15", base.split("//")[1]]:
        status, _, _ = get(base, "/home.html", host)
        if status != 200:
            problems.append(f"the board's own {host}: {status}")
    report.check(f"a Host not the board's is refused (421) on every path; its own ({name}, {name}.local, "
                 "localhost, 10.0.2.15, the forwarded address) answered", problems)

    # state.txt made executable, and another package's program beside ours.
    script = "#!/bin/sh\ntouch /run/ran-it\necho Content-Type: text/plain\necho\nid\n"
    board.run("cat > /run/leaf-rover/state/state.txt <<'EOF'\n" + script + "EOF\n"
              "cp /run/leaf-rover/state/state.txt /usr/lib/cgi-bin/other-package && "
              "chmod 755 /run/leaf-rover/state/state.txt /usr/lib/cgi-bin/other-package")
    problems = []
    for path in ["/cgi-bin/state.txt", "/cgi-bin/other-package", "/cgi-bin/", "/cgi-bin/specimen_page/x"]:
        status, _, body = get(base, path)
        if status != 404 or b"uid=" in body:
            problems.append(f"{path}: {status} {body[:60]!r}")
    _, ran = board.run("test -e /run/ran-it && echo ran || echo not")
    if ran.strip() != "not":
        problems.append("a program ran")
    _, enabled = board.run("test -e /etc/lighttpd/conf-enabled/10-cgi.conf && echo on")
    board.run("rm -f /usr/lib/cgi-bin/other-package; echo 23 > /run/leaf-rover/state/state.txt; "
              "chmod 644 /run/leaf-rover/state/state.txt")
    status, _, _ = get(base, "/cgi-bin/specimen_page")
    if status != 200:
        problems.append(f"the leaf page after: {status}")
    report.check(f"with Debian's 10-cgi.conf {'enabled' if enabled.strip() == 'on' else 'NOT enabled'}: an executable "
                 "state.txt and another package's program answer 404, nothing run", problems
                 + ([] if enabled.strip() == "on" else ["10-cgi.conf not enabled"]))


def log_in(base, key):
    status, h, _ = get(base, "/drive", None, "POST", f"key={key}", {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 204, f"the drive key got {status}"
    return h["set-cookie"].split(";")[0]


def opened(base, path, cookie, upgrade):
    """A connection that has had its answer's head: returns (socket, status line)."""
    host, port = base.split("//")[1].split(":")
    s = socket.create_connection((host, int(port)), timeout=20)
    extra = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") if upgrade else "Connection: close\r\n"
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nCookie: {cookie}\r\n{extra}\r\n".encode())
    head = b""
    while b"\r\n" not in head:
        head += s.recv(4096)
    return s, head.split(b"\r\n")[0].decode()


def ended_within(s, seconds):
    """Whether the peer closes s within seconds (reading whatever comes)."""
    deadline = time.monotonic() + seconds
    s.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            if s.recv(65536) == b"":
                return True
        except socket.timeout:
            pass
        except OSError:
            return True
    return False


def check_new_key(report, board, base):
    """leaf-rover-key --new ends the WebSocket and the camera's stream opened
    with the old key. The old key is put back after, for the rows that follow."""
    _, key = board.run("cp -p /etc/leaf-rover/drive.key /root/drive.key.kept && leaf-rover-key")
    cookie = log_in(base, key.strip())
    ws, ws_said = opened(base, "/drive", cookie, True)
    view, view_said = opened(base, "/camera/stream", cookie, False)
    t = time.monotonic()
    board.run("leaf-rover-key --new >/dev/null", seconds=120)
    ws_ended, view_ended = ended_within(ws, 15), ended_within(view, 15)
    took = time.monotonic() - t
    ws.close()
    view.close()
    board.run("cp -p /root/drive.key.kept /etc/leaf-rover/drive.key && rm /root/drive.key.kept")
    problems = []
    if "101" not in ws_said or "200" not in view_said:
        problems.append(f"opened: {ws_said} / {view_said}")
    if not ws_ended:
        problems.append("the WebSocket opened with the old key is still open")
    if not view_ended:
        problems.append("the camera stream opened with the old key still runs")
    report.check(f"leaf-rover-key --new ends the WebSocket and the camera stream of the old key ({took:.1f} s)",
                 problems)


def check(report, board, base):
    t = time.monotonic()
    check_units(report, board)
    check_denied(report, board)
    check_web(report, board, base)
    check_new_key(report, board, base)
    print(f"     these rows took {time.monotonic() - t:.0f} s", flush=True)
