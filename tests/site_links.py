# SPDX-License-Identifier: MIT
"""Every link of the installed site resolves on the board's setup: the
package's files, unpacked, served with the settings it ships, crawled from
its home page (links, photos, scripts, and the pages they lead to).

usage: site_links.py ROOT   (a .deb unpacked with dpkg-deb -x)"""

import html.parser
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

import harness
from standin import web


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value:
                self.found.append(value)


# Behind the drive key: a link there resolves when it asks for the key.
PRIVATE = ("/drive", "/camera/")


def crawl(base, start):
    seen, queue, problems = set(), [start], []
    while queue:
        url = queue.pop(0)
        if url in seen:
            continue
        seen.add(url)
        try:
            with urllib.request.urlopen(base + url, timeout=10) as r:
                body, kind = r.read(), r.headers.get("Content-Type", "")
        except urllib.error.HTTPError as e:
            if not (e.code == 403 and url.startswith(PRIVATE)):
                problems.append(f"{url}: {e}")
            continue
        except urllib.error.URLError as e:
            problems.append(f"{url}: {e}")
            continue
        if kind.startswith("text/html"):
            parser = Links()
            parser.feed(body.decode("utf-8", "replace"))
            for link in parser.found:
                target = urllib.parse.urlsplit(urllib.parse.urljoin(base + url, link))
                if target.netloc == urllib.parse.urlsplit(base).netloc:
                    queue.append(target.path)
                else:
                    problems.append(f"{url} links off the board: {link}")
    return sorted(seen), problems


def main():
    root = os.path.abspath(sys.argv[1])
    report = harness.Report()
    share = os.path.join(root, "usr", "share", "leaf-rover")
    # The key the package's install would make: without one the check
    # refuses everything private with 503, as it must.
    subprocess.run([os.path.join(root, "usr", "sbin", "leaf-rover-key"), "--new"], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as run:
        listener = web.listen()
        conf = web.config(run, web.port(listener), os.path.join(share, "www"), os.path.join(root, "usr", "lib", "cgi-bin"),
                          os.path.join(share, "lighttpd.conf"))
        server = web.start(conf, listener)
        try:
            seen, problems = crawl(f"http://127.0.0.1:{web.port_of(conf)}", "/home.html")
        finally:
            web.stop(server)
    print(f"     reached: {' '.join(seen)}")
    if len(seen) < 5:
        problems.append(f"only {len(seen)} addresses reached from the home page")
    report.check("every link from the home page resolves", problems)
    report.finish()


if __name__ == "__main__":
    main()
