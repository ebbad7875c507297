# SPDX-License-Identifier: MIT
"""The placeholder leaf photos and the page's captions, held together: each
site/leaf_photo/N.jpg carries, as its JPEG comment, the caption it was drawn
with (site/make_photos.sh puts it there), and that must be the caption the
leaf page shows for N, from the board's own table. A caption changed
without the photos made again fails here.

usage: photo_captions.py SITE_DIR"""

import os
import sys

import harness
from expect import LEAF_NAMES, PROMPT

CLASSES = 38


def comments(path):
    """The COM segments of a JPEG, in order, read from its markers up to
    the start of the image data."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG")
    found, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        size = int.from_bytes(data[at + 2:at + 4], "big")
        if marker == 0xFE:
            found.append(data[at + 4:at + 2 + size])
        if marker == 0xDA:  # start of scan: no more headers
            break
        at += 2 + size
    return found


def main():
    site = sys.argv[1]
    photos = os.path.join(site, "leaf_photo")
    report = harness.Report()
    names = sorted(os.listdir(photos))
    wanted = sorted(f"{n}.jpg" for n in range(CLASSES + 1))
    report.check("one photo for no leaf and each of the 38 classes, and nothing else",
                 [] if names == wanted else [f"found {names}"])
    for n in range(CLASSES + 1):
        # The caption as the page shows it, without the spaces it starts with.
        caption = b"Please put a leaf in front of camera " + PROMPT if n == 0 else LEAF_NAMES[n]
        path = os.path.join(photos, f"{n}.jpg")
        try:
            found = comments(path)
        except (OSError, ValueError) as e:
            report.check(f"{n}.jpg", [str(e)])
            continue
        report.check(f"{n}.jpg drawn with the caption {caption.decode()!r}",
                     [] if found == [caption] else [f"its comment is {found!r} (site/make_photos.sh BUILD_DIR makes them again)"])
    report.finish()


if __name__ == "__main__":
    main()
