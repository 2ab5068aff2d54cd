#!/usr/bin/env python3
"""Starts the client many times, several at once, on a virtual screen and checks that each start
shows its main window with something drawn in it. A start that hangs is reported with the
stacks of the hung process.

    check_start.py <client> <home> [--starts N] [--at-once K] [--document FILE]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

# Long enough for a start on a loaded machine; a start that takes this long is a fault.
START_LIMIT_S = 90


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def start_screen():
    """A virtual screen on a free display number; answers (process, display)."""
    read_fd, write_fd = os.pipe()
    screen = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                               "-nolisten", "tcp"], pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as f:
        while not number.endswith(b"\n"):
            chunk = f.read(1)
            if not chunk:
                raise SystemExit("the virtual screen did not start")
            number += chunk
    return screen, ":" + number.decode().strip()


def windows_of(display, pid):
    """Ids of the viewable top-level windows process `pid` has on the screen."""
    tree = run(["xwininfo", "-display", display, "-root", "-children"]).stdout
    found = []
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        props = run(["xprop", "-display", display, "-id", wid, "_NET_WM_PID"]).stdout
        if props.strip().endswith("= %d" % pid):
            info = run(["xwininfo", "-display", display, "-id", wid]).stdout
            if "IsViewable" in info:
                found.append(wid)
    return found


def drawn(display, wid):
    """Whether the window shows more than one flat colour (a mapped window not yet painted is flat)."""
    shot = subprocess.run(["import", "-display", display, "-window", wid, "png:-"], capture_output=True)
    if shot.returncode != 0 or not shot.stdout:
        return False
    colours = subprocess.run(["identify", "-format", "%k", "png:-"], input=shot.stdout, capture_output=True)
    try:
        return int(colours.stdout.decode().strip() or "0") > 8
    except ValueError:
        return False


def stacks(pid):
    """The main thread's stack and the names of the others: where a hung start waits."""
    try:
        out = run(["gdb", "-p", str(pid), "-batch", "-ex", "info threads", "-ex", "thread 1", "-ex", "bt 30"],
                  timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "(no stacks: %s)" % e
    return out.stdout[-12000:]


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client")
    parser.add_argument("home")
    parser.add_argument("--starts", type=int, default=50)
    parser.add_argument("--at-once", type=int, default=5)
    parser.add_argument("--document")
    args = parser.parse_args()

    os.makedirs(args.home, exist_ok=True)
    # A screen for each of the starts at once: a window under another one shows nothing of its
    # own on a virtual screen.
    screens = [start_screen() for _ in range(args.at_once)]
    env = dict(os.environ, HOME=args.home, QTWEBENGINE_DISABLE_SANDBOX="1", DBUS_SESSION_BUS_ADDRESS="")
    env.pop("QT_QPA_PLATFORM", None)
    failures = []
    slowest = 0.0
    logs = tempfile.mkdtemp(prefix="zlv-start-")
    try:
        started = 0
        while started < args.starts:
            batch = []
            for slot in range(min(args.at_once, args.starts - started)):
                command = [args.client]
                # Every other start opens a document, as a start from a file manager does.
                if args.document and started % 2:
                    command.append(args.document)
                log = open(os.path.join(logs, "start-%d.txt" % started), "w")
                # A screen that went away is the harness's fault, not the start's: a new one.
                if screens[slot][0].poll() is not None:
                    print("screen %s ended (code %s); starting another" % (screens[slot][1], screens[slot][0].returncode))
                    screens[slot] = start_screen()
                display = screens[slot][1]
                proc = subprocess.Popen(command, env=dict(env, DISPLAY=display), stdout=log, stderr=subprocess.STDOUT)
                batch.append({"n": started, "proc": proc, "t0": time.monotonic(), "log": log, "display": display,
                              "slot": slot, "command": command})
                started += 1
            waiting = list(batch)
            while waiting:
                for item in list(waiting):
                    proc = item["proc"]
                    if proc.poll() is not None:
                        item["log"].flush()
                        with open(item["log"].name, errors="replace") as f:
                            output = f.read()[-4000:]
                        slot = item["slot"]
                        # A client that cannot reach its screen says nothing about its start:
                        # the screen gets replaced and the start runs again, once.
                        if "could not connect to display" in output and not item.get("again"):
                            screen, display = screens[slot]
                            print("start %d could not reach screen %s (screen %s); starting it again on a new screen"
                                  % (item["n"], display, "ended" if screen.poll() is not None else "still up"))
                            screen.kill()
                            screen.wait()
                            screens[slot] = start_screen()
                            item["log"].close()
                            log = open(item["log"].name, "w")
                            item.update(proc=subprocess.Popen(item["command"], env=dict(env, DISPLAY=screens[slot][1]),
                                                              stdout=log, stderr=subprocess.STDOUT),
                                        t0=time.monotonic(), log=log, display=screens[slot][1], again=True)
                            continue
                        failures.append("start %d ended with code %d before its window showed; it wrote:\n%s"
                                        % (item["n"], proc.returncode, output))
                        waiting.remove(item)
                        continue
                    display = item["display"]
                    if any(drawn(display, wid) for wid in windows_of(display, proc.pid)):
                        slowest = max(slowest, time.monotonic() - item["t0"])
                        waiting.remove(item)
                    elif time.monotonic() - item["t0"] > START_LIMIT_S:
                        failures.append("start %d showed no window in %d s; its threads:\n%s"
                                        % (item["n"], START_LIMIT_S, stacks(proc.pid)))
                        waiting.remove(item)
                time.sleep(0.2)
            for item in batch:
                stop(item["proc"])
                item["log"].close()
    finally:
        for screen, _ in screens:
            screen.terminate()
            screen.wait()
    print("%d starts, %d at once: %d showed their window; slowest %.1f s"
          % (args.starts, args.at_once, args.starts - len(failures), slowest))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
