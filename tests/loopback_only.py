"""Run a command in a network namespace of its own whose only interface is
loopback: `python -m tests.loopback_only COMMAND [ARG...]`.

Servers that the tests start (a Milvus server listens on every interface,
whatever its configuration says) are then reachable from this machine's
namespace only through the command's own processes, and nothing in the
command reaches beyond the machine. As root the namespace is made directly;
otherwise inside a user namespace where the caller is root, when the system
allows those. Where neither is allowed the command runs in the open, after a
note on the error stream; servers that must not be started in the open
refuse to start there (tests/vectorstores/providers/milvus_server.py).
"""
import ctypes
import errno
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def _write(path, text):
    with open(path, "w") as fh:
        fh.write(text)


def enter_namespace():
    """Move this process into a new network namespace."""
    try:
        _unshare(CLONE_NEWNET)
        return
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EINVAL, errno.ENOSPC, errno.EACCES):
            raise
    uid, gid = os.getuid(), os.getgid()
    _unshare(CLONE_NEWUSER | CLONE_NEWNET)
    _write("/proc/self/setgroups", "deny")
    _write("/proc/self/uid_map", f"0 {uid} 1")
    _write("/proc/self/gid_map", f"0 {gid} 1")


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def main(argv):
    if not argv:
        print("usage: python -m tests.loopback_only COMMAND [ARG...]", file=sys.stderr)
        return 2
    try:
        enter_namespace()
    except OSError as e:
        print(f"loopback_only: no network namespace ({e}); running in the open: {' '.join(argv)}\n"
              "loopback_only: servers that must not be reachable from outside (the Milvus test server) "
              "refuse to start.", file=sys.stderr)
    else:
        loopback_up()  # a namespace without loopback is no place to run anything
    sys.stdout.flush()
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
