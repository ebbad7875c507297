# SPDX-License-Identifier: MIT
"""The drive key's check, as staged, in real lighttpd listening on IPv6 in a
network namespace of its own (run under `unshare --net`, or `unshare
--user --map-root-user --net` as a normal user), where the loopback holds
the addresses given: clients of one /64, or of the link (fe80::/64),
which no suite can be on the host's loopback. Prints "ready" (or "SKIP:
why" and exits 77), then for each line "ADDRESS KEY" read sends POST /drive
key=KEY from ADDRESS and prints "STATUS RETRY-AFTER" (- for none).

usage: netns_key.py STAGE_DIR ADDRESS..."""

import os
import socket
import subprocess
import sys
import tempfile

PORT = 8080
SERVER = "fe80::1"


def skip(why):
    print(f"SKIP: {why}", flush=True)
    sys.exit(77)


def main():
    stage, addresses = sys.argv[1], sys.argv[2:]
    run = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    if run.returncode != 0:
        skip(f"no network namespace of our own: {run.stderr.strip()}")
    for a in [SERVER] + addresses:
        subprocess.run(["ip", "-6", "addr", "add", f"{a}/64", "dev", "lo", "nodad"], check=True)
    folder = tempfile.mkdtemp(prefix="rover-netns-")
    conf = os.path.join(folder, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{folder}"\nserver.port = {PORT}\nserver.bind = "[::]"\n'
                'server.systemd-socket-activation = "enable"\n'
                f'server.errorlog = "{folder}/error.log"\nserver.modules = ( "mod_magnet" )\n'
                f'magnet.attract-raw-url-to = ( "{stage}/usr/share/leaf-rover/drive-key.lua" )\n')
    # Bound here and handed over as systemd hands a socket (descriptor 3):
    # a request sent before lighttpd runs waits in the backlog; once it
    # has gone, nothing listens and a request is refused.
    listener = socket.socket(socket.AF_INET6)
    listener.bind(("::", PORT))
    listener.listen(64)
    handover = 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@" 3<&0 0</dev/null'
    server = subprocess.Popen(["sh", "-c", handover, "sh", "lighttpd", "-D", "-f", conf], stdin=listener)
    listener.close()
    lo = socket.if_nametoindex("lo")
    print("ready", flush=True)
    try:
        for line in sys.stdin:
            source, key = line.split()
            s = socket.socket(socket.AF_INET6)
            s.bind((source, 0, 0, lo))
            s.connect((SERVER, PORT, 0, lo))
            body = f"key={key}"
            s.sendall((f"POST /drive HTTP/1.1\r\nHost: [{SERVER}]:{PORT}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode())
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
            s.close()
            head = answer.split(b"\r\n\r\n")[0].decode().split("\r\n")
            retry = [h.split(":", 1)[1].strip() for h in head[1:] if h.lower().startswith("retry-after:")]
            print(head[0].split()[1], retry[0] if retry else "-", flush=True)
    finally:
        server.terminate()
        server.wait()
        with open(os.path.join(folder, "error.log")) as f:
            sys.stderr.write("".join(l for l in f if "drive key" in l))


if __name__ == "__main__":
    main()
