# SPDX-License-Identifier: MIT
"""What a card image holds, file by file: each file of its boot partition
and of its root with its type, mode, owner and SHA-256 (a link: its
target), read out of the image with mtools and debugfs. Given two images,
what differs between them: the files, and then the bytes of each
partition (what two builds of one release may differ in, and where).

usage: python3 tests/board/image_files.py A.img [B.img]"""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import image_card  # noqa: E402


def tree(folder):
    rows = {}
    for d, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = os.path.join(d, name)
            st = os.lstat(path)
            rel = "/" + os.path.relpath(path, folder)
            if stat.S_ISLNK(st.st_mode):
                what = "-> " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            else:
                what = ""
            rows[rel] = f"{stat.filemode(st.st_mode)} {st.st_uid}:{st.st_gid} {what}".rstrip()
    return rows


def files(img):
    """{"boot:/path" or "root:/path": "mode uid:gid sha256"}."""
    work = tempfile.mkdtemp(prefix="image-files.")
    try:
        os.makedirs(os.path.join(work, "boot"))
        image_card.mtools("mcopy", "-s", "-n", "-i", f"{img}@@{image_card.BOOT_AT}", "::*", os.path.join(work, "boot"))
        os.makedirs(os.path.join(work, "root"))
        root = f"{img}?offset={image_card.BOOT_AT + image_card.BOOT_SIZE}"
        subprocess.run(["debugfs", "-R", f"rdump / {work}/root", root], check=True, capture_output=True)
        rows = {f"boot:{k}": v.split(" ", 2)[-1] for k, v in tree(os.path.join(work, "boot")).items()}
        rows.update({f"root:{k}": v for k, v in tree(os.path.join(work, "root")).items()})
        return rows
    finally:
        shutil.rmtree(work)


def partition_bytes(a, b):
    """For each partition, how many 4 KiB blocks differ."""
    parts = {"before the partitions": (0, image_card.BOOT_AT),
             "boot (FAT)": (image_card.BOOT_AT, image_card.BOOT_SIZE),
             "root (ext4)": (image_card.BOOT_AT + image_card.BOOT_SIZE, None)}
    said = {}
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for name, (at, size) in parts.items():
            fa.seek(at)
            fb.seek(at)
            left = size if size is not None else max(os.path.getsize(a), os.path.getsize(b)) - at
            differ = 0
            while left > 0:
                n = min(4096, left)
                if fa.read(n) != fb.read(n):
                    differ += 1
                left -= n
            said[name] = differ
    return said


def main():
    a = files(sys.argv[1])
    if len(sys.argv) == 2:
        for k in sorted(a):
            print(f"{k} {a[k]}")
        return
    b = files(sys.argv[2])
    differ = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
    print(f"{len(a)} and {len(b)} files; {len(differ)} differ")
    for k in differ:
        print(f"  {k}\n    {a.get(k, '(none)')}\n    {b.get(k, '(none)')}")
    for name, count in partition_bytes(sys.argv[1], sys.argv[2]).items():
        print(f"{name}: {count} blocks of 4 KiB differ")


if __name__ == "__main__":
    main()
