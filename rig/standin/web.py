"""Our lighttpd on 127.0.0.1, in the foreground: the board's own settings
(the packaged snippet, included as it ships) inside a frame that stands in
for Debian's main lighttpd.conf and its 10-cgi.conf, with the rig's paths
and port. The rig, the load tests and the benchmarks all serve through it."""

import os
import socket
import subprocess
import time


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def config(run_dir, port, www, cgi, snippet, run=None, aliases=None):
    """Writes run_dir/lighttpd.conf and returns its path. www stands for the
    package's www folder, cgi for /usr/lib/cgi-bin, run for /run/leaf-rover;
    snippet is the board's lighttpd settings from a build folder; aliases
    are the caller's own extra URL prefixes."""
    lines = [
        "# Debian's lighttpd.conf, as far as the board's settings rely on it.",
        'server.modules = ( "mod_indexfile", "mod_access", "mod_alias", "mod_redirect" )',
        f"server.document-root = {_q(www)}",
        'server.bind = "127.0.0.1"',
        f"server.port = {port}",
        f"server.errorlog = {_q(os.path.join(run_dir, 'lighttpd-error.log'))}",
        "server.max-connections = 1024",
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


def start(conf, **popen):
    """lighttpd in the foreground (-D) as a child; returns once it listens."""
    server = subprocess.Popen(["lighttpd", "-D", "-f", conf], **popen)
    port = port_of(conf)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise RuntimeError(f"lighttpd exited with status {server.returncode}; see {conf} and its error log")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server
        except OSError:
            time.sleep(0.05)
    server.terminate()
    raise RuntimeError("lighttpd did not start listening")


def stop(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
