#!/usr/bin/env python3
"""The Debian package's upgrade under load (see run.sh and bench/README.md).

Installs the first package, starts halvorine by hand (no systemd) from the
default configuration /etc/halvorine/config.json with a plain and a TLS tunnel
before an echo backend, puts bench/reload/reload_load.py's load through both
(new connections at a steady rate, held streams checked byte for byte), runs
`apt-get install NEXT.deb` over it, and reports what the load saw, whether the
old daemon ended and the new one serves, and how the new one is detached from
dpkg. Everything it made is taken away at the end: the package purged, the
configuration, the account when it was not there before,
the processes it started ended by their own ids.
"""
import argparse, json, os, signal, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD = os.path.join(HERE, "..", "reload", "reload_load.py")
ETC = "/etc/halvorine"
CONFIG = ETC + "/config.json"
PROGRAM = "/usr/sbin/halvorine"
CTL = "/usr/sbin/halvorinectl"

sys.path.insert(0, os.path.join(HERE, ".."))
from bench_procs import HOST, Proc, can_connect, wait_until  # noqa: E402


def log(*a):
    print("upgrade-bench:", *a, file=sys.stderr, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def daemons():
    """The halvorine daemon processes of the installed program, replaced or not."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % d)
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if exe.removesuffix(" (deleted)") == PROGRAM and b"--daemon" in argv:
            found.append(int(d))
    return sorted(found)


def status():
    r = run([CTL, "status", "--mono", "--config", CONFIG])
    out = {"status": r.returncode}
    for line in r.stdout.splitlines():
        key, _, value = line.partition(": ")
        if key == "Halvorine PID":
            out["pid"] = int(value)
        elif key == "Version":
            out["version"] = value
    return out


def installed_version():
    r = run(["dpkg-query", "-W", "-f=${Version}", "halvorine"])
    return r.stdout if r.returncode == 0 else None


def write_setup(work, a):
    os.makedirs(ETC, mode=0o755)
    key, cert = ETC + "/key.pem", ETC + "/cert.pem"
    r = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", "/CN=upgrade-bench", "-days", "2", "-keyout", key, "-out", cert])
    if r.returncode != 0:
        sys.exit("upgrade-bench: openssl: " + r.stderr)
    os.chmod(key, 0o600)  # root's alone: the launcher reads it
    backend = {"address": HOST, "port": a.port_base}
    config = {
        "user": "halvorine",
        "group": "halvorine",
        "drain-limit": a.drain_limit,
        # Beside the bench's other files rather than among /run/halvorine's.
        "control": os.path.join(work, "control.sock"),
        "tunnels": [
            {"listen": {"address": HOST, "port": a.port_base + 10}, "connect": backend},
            {"listen": {"address": HOST, "port": a.port_base + 11, "certs": [{"cert": cert, "key": key}]},
             "connect": backend},
        ],
    }
    with open(CONFIG, "w") as f:
        json.dump(config, f, indent=2)


def bench(a, work, undo):
    for p in (a.port_base, a.port_base + 10, a.port_base + 11):
        if can_connect(p):
            sys.exit("upgrade-bench: port %d is taken; choose another --port-base" % p)
    if installed_version() is not None:
        sys.exit("upgrade-bench: the package halvorine is installed already; this bench installs and purges it")
    if os.path.exists(ETC):
        sys.exit("upgrade-bench: %s exists; this bench writes its own and removes it" % ETC)
    had_account = run(["getent", "passwd", "halvorine"]).returncode == 0
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

    undo.append(lambda: purge(had_account, env))
    r = run(["apt-get", "install", "-y", "-q", "--no-install-recommends", a.first], env=env)
    if r.returncode != 0:
        sys.exit("upgrade-bench: installing %s failed:\n%s%s" % (a.first, r.stdout[-2000:], r.stderr[-2000:]))
    first_version = installed_version()
    write_setup(work, a)

    backend = Proc([a.benchd, "--threads", "1", "--echo", str(a.port_base)], a.cpus, os.path.join(work, "benchd.log"))
    undo.append(backend.stop)
    if not wait_until(lambda: can_connect(a.port_base), 10):
        sys.exit("upgrade-bench: the echo backend did not start")
    r = subprocess.run(["taskset", "-c", a.cpus, PROGRAM, "--mono", "--config", CONFIG], stdin=subprocess.DEVNULL,
                       stdout=open(os.path.join(work, "old-daemon.log"), "ab"), stderr=subprocess.STDOUT)
    old = status()
    if r.returncode != 0 or "pid" not in old:
        sys.exit("upgrade-bench: the first daemon did not start (see %s/old-daemon.log)" % work)
    started = [old["pid"]]
    undo.append(lambda: [os.kill(p, signal.SIGKILL) for p in started if alive(p)])
    if not wait_until(lambda: can_connect(a.port_base + 10) and can_connect(a.port_base + 11), 10):
        sys.exit("upgrade-bench: the first daemon does not listen")

    loads = []
    for port, tls, rate in ((a.port_base + 10, False, a.plain_rate), (a.port_base + 11, True, a.tls_rate)):
        argv = [sys.executable, LOAD, "--port", str(port), "--rate", str(rate), "--streams", str(a.streams),
                "--stream-bytes-per-s", str(a.stream_rate)] + (["--tls"] if tls else [])
        load = Proc(argv, a.cpus, os.path.join(work, "load.log"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
        loads.append(load)
        undo.append(lambda load=load: load.stop(signal.SIGKILL))
    for load in loads:
        line = load.p.stderr.readline()
        if line.strip() != "ready":
            sys.exit("upgrade-bench: the load did not get ready: " + line.strip())
    time.sleep(a.settle)

    # Never more than two daemons: watched all along the upgrade.
    most = [0]
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            most[0] = max(most[0], len(daemons()))
            time.sleep(0.01)
    watcher = threading.Thread(target=watch)
    watcher.start()

    log("apt-get install", a.next, "under load")
    t0 = time.monotonic()
    apt = run(["taskset", "-c", a.cpus, "apt-get", "install", "-y", "-q", "--no-install-recommends", a.next], env=env)
    apt_s = time.monotonic() - t0
    with open(os.path.join(work, "apt.log"), "w") as f:
        f.write(apt.stdout + apt.stderr)
    new = status()
    if "pid" in new:
        started.append(new["pid"])
    log("apt-get returned %d after %.2f s; the daemon is now process %s" % (apt.returncode, apt_s, new.get("pid")))

    # The new daemon serves the load a while, then the load ends and with it
    # the old daemon's last connections.
    time.sleep(a.after)
    results = []
    for load in loads:
        load.p.send_signal(signal.SIGTERM)
    for load in loads:
        try:
            out, err = load.p.communicate(timeout=60)
            results.append(json.loads(out))
        except (subprocess.TimeoutExpired, ValueError) as e:
            results.append({"error": repr(e)})
    t_end = time.monotonic()
    old_gone = wait_until(lambda: not alive(old["pid"]), a.drain_limit + 1)
    old_gone_s = time.monotonic() - t_end
    watching.set()
    watcher.join()

    detached = {}
    if "pid" in new and alive(new["pid"]):
        f = stat_fields(new["pid"])
        detached = {
            "session": int(f[3]), "bench_session": os.getsid(0), "tty": int(f[4]),
            "fds": {n: os.readlink("/proc/%d/fd/%d" % (new["pid"], n)) for n in (0, 1, 2)},
            "exe": os.readlink("/proc/%d/exe" % new["pid"]),
        }
    postinst = [line for line in (apt.stdout + apt.stderr).splitlines()
                if line.startswith(("Takeover: ", "SUCCESS: ", "ABORTED: ", "halvorine: "))]
    return {
        "first": first_version, "next": installed_version(), "apt_status": apt.returncode,
        "apt_s": round(apt_s, 2), "old": old, "new": new, "old_gone": old_gone,
        "old_gone_s": round(old_gone_s, 2), "most_daemons": most[0], "loads": results,
        "detached": detached, "postinst": postinst,
        "served_after": {"plain": can_connect(a.port_base + 10), "tls": can_connect(a.port_base + 11)},
    }


def purge(had_account, env):
    for pid in daemons():
        os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not daemons(), 10)
    for pid in daemons():
        os.kill(pid, signal.SIGKILL)
    if installed_version() is not None:
        r = run(["apt-get", "purge", "-y", "-q", "halvorine"], env=env)
        if r.returncode != 0:
            log("purge failed:", r.stderr[-500:])
    subprocess.run(["rm", "-rf", ETC])
    if not had_account and run(["getent", "passwd", "halvorine"]).returncode == 0:
        run(["deluser", "--system", "--quiet", "halvorine"])
        run(["delgroup", "--system", "--quiet", "halvorine"])


def report(res):
    lines = ["| | plain | TLS |", "|---|---|---|"]
    loads = {l.get("kind"): l for l in res["loads"]}
    def cell(kind, f):
        l = loads.get(kind)
        return f(l) if l and "error" not in l else "n/a"
    rows = [
        ("connections attempted", lambda l: str(l["attempted"])),
        ("ok", lambda l: str(l["ok"])),
        ("refused", lambda l: str(len(l["events"]["refused"]))),
        ("reset", lambda l: str(len(l["events"]["reset"]))),
        ("failed handshakes", lambda l: str(len(l["events"]["handshake"]))),
        ("stalled", lambda l: str(len(l["events"]["stalled"]))),
        ("held streams intact", lambda l: "%d of %d (%d KiB each)" % (
            sum(1 for s in l["streams"] if s["fault"] is None), len(l["streams"]),
            min(s["checked"] for s in l["streams"]) // 1024 if l["streams"] else 0)),
    ]
    for name, f in rows:
        lines.append("| %s | %s | %s |" % (name, cell("plain", f), cell("tls", f)))
    d = res["detached"]
    lines += [
        "",
        "- package %s -> %s, apt-get install status %d in %.2f s" % (
            res["first"], res["next"], res["apt_status"], res["apt_s"]),
        "- postinst said: %s" % (" / ".join(res["postinst"]) or "nothing"),
        "- daemon process %s (%s) -> %s (%s); old one %s %.2f s after the load ended; at most %d daemons" % (
            res["old"].get("pid"), res["old"].get("version"), res["new"].get("pid"), res["new"].get("version"),
            "gone" if res["old_gone"] else "STILL THERE", res["old_gone_s"], res["most_daemons"]),
        "- new daemon runs %s, session %s (the bench's %s), controlling tty %s, fds 0-2 %s" % (
            d.get("exe"), d.get("session"), d.get("bench_session"), d.get("tty"),
            ", ".join(d.get("fds", {}).values())),
        "- after: plain %s, TLS %s" % tuple("serves" if res["served_after"][k] else "DOWN" for k in ("plain", "tls")),
    ]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--first", required=True, help="the package installed first")
    ap.add_argument("--next", required=True, help="the package installed over it under load")
    ap.add_argument("--benchd", required=True, help="the echo backend")
    ap.add_argument("--cpus", default="4-7", help="cores of the daemon, the backend, the load and apt-get")
    ap.add_argument("--port-base", type=int, default=26000, help="backend; +10 plain, +11 TLS")
    ap.add_argument("--plain-rate", type=float, default=200.0)
    ap.add_argument("--tls-rate", type=float, default=100.0)
    ap.add_argument("--streams", type=int, default=4)
    ap.add_argument("--stream-rate", type=float, default=262144.0, help="bytes per second of each stream")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds of load before the upgrade")
    ap.add_argument("--after", type=float, default=5.0, help="seconds of load after apt-get returns")
    ap.add_argument("--drain-limit", type=int, default=60)
    ap.add_argument("--json", help="also write the results there")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("upgrade-bench: run as root")
    a.first, a.next = os.path.abspath(a.first), os.path.abspath(a.next)
    work = tempfile.mkdtemp(prefix="upgrade-bench-")
    undo = []
    try:
        res = bench(a, work, undo)
    finally:
        for step in reversed(undo):
            try:
                step()
            except Exception as e:  # noqa: BLE001 - every step of the clean-up is tried
                log("clean-up:", repr(e))
        if not a.keep:
            subprocess.run(["rm", "-rf", work])
        else:
            log("scratch folder kept:", work)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=1)
    print(report(res))
    ok = (res["apt_status"] == 0 and res["old_gone"] and res["most_daemons"] <= 2
          and res["new"].get("pid") not in (None, res["old"].get("pid"))
          and all("error" not in l and not any(l["events"][k] for k in ("refused", "reset", "handshake", "stalled"))
                  and all(s["fault"] is None for s in l["streams"]) for l in res["loads"]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
