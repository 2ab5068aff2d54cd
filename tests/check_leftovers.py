#!/usr/bin/env python3
"""Fails when a process of the test suite outlives it.

CTest runs this after every other test. A process belongs to the suite when its environment
carries the suite's mark (every test sets it; children inherit it) or when its environment,
command line or working folder names the suite's test homes (a child started with a clean
environment still lives in a worker home there). Processes still exiting get a while to go;
what is left is listed, killed, and fails the check, so the suite leaves nothing behind.
"""

import os
import signal
import sys
import time

MARK = "ZLV_TEST_SUITE="


def ancestors():
    """This process and its ancestors (ctest, the shell that runs it)."""
    found = set()
    pid = os.getpid()
    while pid > 1 and pid not in found:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            pid = int(fields[1])
        except (OSError, IndexError, ValueError):
            break
    return found


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def state(pid):
    stat = read(f"/proc/{pid}/stat")
    try:
        return stat.rsplit(b")", 1)[1].split()[0].decode()
    except IndexError:
        return "?"


def leftovers(mark, homes, skip):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if pid in skip or state(pid) in ("Z", "X", "?"):
            continue
        environ = read(f"/proc/{pid}/environ").split(b"\0")
        cmdline = read(f"/proc/{pid}/cmdline").replace(b"\0", b" ")
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd").encode()
        except OSError:
            cwd = b""
        marked = mark in environ
        named = any(home in text for home in homes for text in [cmdline, cwd] + environ)
        if marked or named:
            found.append((pid, cmdline.decode(errors="replace").strip()[:300]))
    return found


def main():
    if len(sys.argv) < 3:
        print("usage: check_leftovers.py <suite mark> <test home> [<test home> ...]", file=sys.stderr)
        return 2
    mark = (MARK + sys.argv[1]).encode()
    homes = [os.fsencode(home) for home in sys.argv[2:]]
    skip = ancestors()
    deadline = time.monotonic() + float(os.environ.get("ZLV_LEFTOVER_GRACE", "60"))
    found = leftovers(mark, homes, skip)
    while found and time.monotonic() < deadline:
        time.sleep(0.5)
        found = leftovers(mark, homes, skip)
    if not found:
        print("check_leftovers: nothing of the suite runs")
        return 0
    print(f"check_leftovers: {len(found)} process(es) of the suite still run:")
    for pid, cmdline in found:
        print(f"  {pid}: {cmdline}")
    for pid, _ in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
