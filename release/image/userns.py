# SPDX-License-Identifier: MIT
"""A user namespace of one's own, for building a foreign root file system:
mmdebstrap's root mode there, and a binfmt_misc of its own, leaving the
host's as it is."""

import os


def run_in_own_userns(argv, uids=65536):
    """argv as root of a user namespace of its own with uids 0..uids-1
    mapped as they are (only real root may map a range), and mount, PID and
    network namespaces it owns: what building a foreign root file system
    needs, without touching the host's binfmt_misc."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, clone_newuser, clone_newpid = 0x20000, 0x10000000, 0x20000000
    ready_r, ready_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_r)
        os.close(mapped_w)
        if libc.unshare(clone_newuser | clone_newns | clone_newpid) != 0:
            os._exit(100)
        os.write(ready_w, b"x")
        os.read(mapped_r, 1)
        os.setgid(0)
        os.setuid(0)
        # The first child in the new PID namespace is its init.
        pid = os.fork()
        if pid == 0:
            libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None)  # MS_REC | MS_PRIVATE
            os.execvp(argv[0], argv)
        _, status = os.waitpid(pid, 0)
        os._exit(os.waitstatus_to_exitcode(status))
    os.close(ready_w)
    os.close(mapped_r)
    if os.read(ready_r, 1) != b"x":
        os.waitpid(child, 0)
        raise RuntimeError("cannot make a user namespace here")
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{child}/{name}", "w") as f:
            f.write(f"0 0 {uids}\n")
    os.write(mapped_w, b"x")
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)
