# SPDX-License-Identifier: MIT
"""Writes the leaf page test's state.txt contents as the fuzzer's seeds.
usage: seeds.py DIR"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the page test's table
import page_test  # noqa: E402

seeds = sys.argv[1]
os.makedirs(seeds, exist_ok=True)
for i, (content, _) in enumerate(page_test.LEAF):
    with open(os.path.join(seeds, f"case{i:02d}"), "wb") as f:
        f.write((content or "").encode())
