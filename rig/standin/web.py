# SPDX-License-Identifier: MIT
"""Our lighttpd on 127.0.0.1 (or an address given), in the foreground: the board's own settings
(the packaged snippet, included as it ships) inside a frame that stands in
for Debian's main lighttpd.conf and its 10-cgi.conf, with the rig's paths
and port. The rig, the load tests and the benchmarks all serve through it.

The port is bound here, before lighttpd starts, and the listening socket
handed to it as systemd would (socket activation): port 0 takes one the
kernel picks, and nothing else can take it between the choice and the
server. lighttpd's own server.port = 0 means port 80."""

import http.client
import os
import socket
import subprocess
import time

from . import sandbox


def listen(port=0, address="127.0.0.1"):
    """A listening TCP socket on address:port (0: any free port); its port
    and address go into config(), the socket itself to start()."""
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    try:
        s.bind((address, port))
        s.listen(1024)
    except OSError:
        s.close()
        raise
    return s


def port(listener):
    return listener.getsockname()[1]


def _q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def config(run_dir, port, www, cgi, snippet, run=None, aliases=None, bind="127.0.0.1"):
    """Writes run_dir/lighttpd.conf and returns its path. www stands for the
    package's www folder, cgi for /usr/lib/cgi-bin, run for /run/leaf-rover;
    snippet is the board's lighttpd settings from a build folder; aliases
    are the caller's own extra URL prefixes."""
    lines = [
        "# Debian's lighttpd.conf, as far as the board's settings rely on it.",
        'server.modules = ( "mod_indexfile", "mod_access", "mod_alias", "mod_redirect" )',
        f"server.document-root = {_q(www)}",
        f"server.bind = {_q(bind)}",
        f"server.port = {port}",
        "# The socket is bound already (listen()): lighttpd takes it over.",
        'server.systemd-socket-activation = "enable"',
        f"server.errorlog = {_q(os.path.join(run_dir, 'lighttpd-error.log'))}",
        "# Each request logged, as Debian's 10-accesslog.conf does once enabled.",
        'server.modules += ( "mod_accesslog" )',
        f"accesslog.filename = {_q(os.path.join(run_dir, 'lighttpd-access.log'))}",
        'index-file.names = ( "home.html" )',
        'url.access-deny = ( "~", ".inc" )',
        'include_shell "/usr/share/lighttpd/create-mime.conf.pl"',
        "# Debian's 10-cgi.conf.",
        'server.modules += ( "mod_cgi" )',
        f'$HTTP["url"] =~ "^/cgi-bin/" {{ cgi.assign = ( "" => "" ) alias.url += ( "/cgi-bin/" => {_q(cgi + "/")} ) }}',
        "# The board's own settings, as the package ships them.",
        f"var.leaf_rover_share = {_q(os.path.dirname(snippet))}",
        f"var.leaf_rover_www = {_q(www)}",
        f"var.leaf_rover_run = {_q(run or run_dir)}",
        f"include {_q(snippet)}",
    ]
    if aliases:
        lines.append("alias.url += ( " + ", ".join(f"{_q(k)} => {_q(v)}" for k, v in aliases.items()) + " )")
    path = os.path.join(run_dir, "lighttpd.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def port_of(conf):
    with open(conf) as f:
        return int(next(line.split("=")[1] for line in f if line.startswith("server.port")))


def bind_of(conf):
    """The address conf serves on."""
    with open(conf) as f:
        return next(line.split("=", 1)[1].strip().strip('"') for line in f if line.startswith("server.bind"))


def url_of(conf):
    """The base URL a browser reaches conf's server at."""
    host = bind_of(conf)
    return f"http://{f'[{host}]' if ':' in host else host}:{port_of(conf)}"


def start(conf, listener, with_parent=False, **popen):
    """lighttpd in the foreground (-D) as a child, serving on listener (from
    listen(), the port conf names), which it takes over: this process keeps
    no copy, so a lighttpd that ends refuses connections rather than leave
    them waiting. Returns once it has answered a request. with_parent: it
    ends when the caller does, however the caller ends."""
    assert listener.getsockname()[1] == port_of(conf), "the listener is not on the port the settings name"
    assert "stdin" not in popen, "the listener reaches lighttpd as its standard input"
    # systemd's protocol: the socket as descriptor 3, LISTEN_PID naming the
    # process that is to take it (the shell's pid, which exec keeps).
    handover = 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@" 3<&0 0</dev/null'
    try:
        argv = ["sh", "-c", handover, "sh", "lighttpd", "-D", "-f", conf]
        server = subprocess.Popen(sandbox.with_parent(argv) if with_parent else argv, stdin=listener, **popen)
    finally:
        listener.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            c = http.client.HTTPConnection(bind_of(conf), port_of(conf), timeout=2)
            c.request("HEAD", "/")
            c.getresponse()
            c.close()
            return server
        except (OSError, http.client.HTTPException):
            pass
        if server.poll() is not None:
            raise RuntimeError(f"lighttpd exited with status {server.returncode}; see {conf} and its error log")
        if time.monotonic() > deadline:
            stop(server)
            raise RuntimeError("lighttpd did not answer")
        time.sleep(0.05)


def stop(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
