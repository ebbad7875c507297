"""A lighttpd of our own on 127.0.0.1, run in the foreground: the rig, the
benchmarks and the load tests all serve the pages through it."""

import os
import socket
import subprocess
import time

MIME = {".html": "text/html; charset=utf-8", ".jpg": "image/jpeg", ".png": "image/png",
        ".js": "text/javascript", ".css": "text/css", ".txt": "text/plain"}


def config(run_dir, port, docroot, aliases, cgi_prefixes=("/cgi-bin/",)):
    """Writes run_dir/lighttpd.conf and returns its path. aliases maps a URL
    prefix to a path; under each of cgi_prefixes every file is a CGI program,
    run by lighttpd in its own directory."""
    def q(s):
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = [
        'server.modules = ( "mod_alias", "mod_cgi", "mod_setenv" )',
        f"server.document-root = {q(docroot)}",
        'server.bind = "127.0.0.1"',
        f"server.port = {port}",
        f"server.errorlog = {q(os.path.join(run_dir, 'lighttpd-error.log'))}",
        'server.max-connections = 1024',
        'index-file.names = ( "home.html" )',
        'mimetype.assign = ( ' + ", ".join(f"{q(k)} => {q(v)}" for k, v in MIME.items())
        + ', "" => "application/octet-stream" )',
        'alias.url = ( ' + ", ".join(f"{q(k)} => {q(v)}" for k, v in aliases.items()) + " )",
    ]
    for prefix in cgi_prefixes:
        # The pages' own header names no charset; their captions are UTF-8.
        lines.append(f'$HTTP["url"] =~ {q("^" + prefix)} {{ cgi.assign = ( "" => "" )\n'
                     '  setenv.set-response-header = ( "Content-Type" => "text/html; charset=utf-8" ) }')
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
