"""What the benchmark drivers (reload/, upgrade/, mixed/) share: the processes
they start, pinned to cores and ended by their own id and their descendants'
ids, and the waits on loopback ports, each bounded."""

import os
import signal
import socket
import subprocess
import time

HOST = "127.0.0.1"


def expand(cpus):
    """The cores of a taskset list such as "0-3,6"."""
    out = []
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        if lo:
            out += range(int(lo), int(hi or lo) + 1)
    return out


def proc_tree(pid):
    """pid and every process descended from it."""
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


class Proc:
    """A process a bench started on cpus, its output appended to logpath
    unless given otherwise, ended by its own id and its descendants' ids."""

    def __init__(self, argv, cpus, logpath, **kw):
        self.logf = open(logpath, "ab")
        self.p = subprocess.Popen(["taskset", "-c", cpus] + argv, stdin=subprocess.DEVNULL,
                                  stdout=kw.pop("stdout", self.logf), stderr=kw.pop("stderr", self.logf), **kw)
        self.pid = self.p.pid  # taskset execs the program: the same id

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=8.0):
        tree = proc_tree(self.pid)
        if self.p.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        for q in tree:  # forked children (socat's, nginx's workers) by their ids
            try:
                os.kill(q, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.p.wait(2)
        except subprocess.TimeoutExpired:
            pass
        self.logf.close()


def can_connect(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


def port_free(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((HOST, port))
                return True
            except OSError:
                time.sleep(0.1)
    return False


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()
