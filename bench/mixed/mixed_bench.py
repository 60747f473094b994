#!/usr/bin/env python3
"""The mixed case through each relay: many connections doing small
request/response exchanges, one in a hundred of them answered by a large
response, plain and TLS, with direct (no relay) as the floor. Prints a
Markdown table per mode of the round-trip percentiles of the small and of the
large exchanges, the time each relay adds to direct's, and the relay's CPU
per exchange (see run.sh and bench/README.md).

Repeats are interleaved: round 1 of every mode and relay, then round 2, so
that the host's drifts hit every relay alike. The peers' configurations are
generated per run with the shared yardstick's settings. The load client
checks itself before the first sample against a backend that answers wrong.
"""
import argparse, json, os, resource, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

CLK = os.sysconf("SC_CLK_TCK")
RELAYS = ["direct", "socat", "haproxy", "nginx", "stunnel", "hitch", "halvorine"]
MODES = ["plain", "tls"]

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import bench_procs  # noqa: E402
from bench_procs import HOST, expand, port_free  # noqa: E402


def log(*a):
    print("mixed-bench %s:" % time.strftime("%H:%M:%S"), *a, file=sys.stderr, flush=True)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Proc(bench_procs.Proc):
    """A process of this bench, with the file limit raised to its hard limit."""

    def __init__(self, argv, cpus, logpath):
        super().__init__(argv, cpus, logpath, preexec_fn=raise_nofile)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        super().stop(sig, timeout)


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and not proc.alive():
            return False
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_ticks(cpus):
    """(all ticks, steal ticks) of the given CPUs, from /proc/stat."""
    want = {"cpu%d" % c for c in cpus}
    tot = steal = 0
    with open("/proc/stat") as f:
        for line in f:
            p = line.split()
            if p and p[0] in want:
                v = [int(x) for x in p[1:9]]
                tot += sum(v)
                steal += v[7]
    return tot, steal


# ------------------------------------------------------------------ relays
# The settings are the shared yardstick's (../shared/bench/harness.py), so
# that the figures compare with its.
class Relay:
    name = "?"
    modes = ("plain", "tls")

    def __init__(self, bench):
        self.b = bench
        self.proc = None

    def available(self):
        return None

    def conf(self, fname, text):
        path = os.path.join(self.b.work, fname)
        with open(path, "w") as f:
            f.write(text)
        return path

    def argv(self, mode, n):
        raise NotImplementedError

    def start(self, mode):
        b = self.b
        if not port_free(b.p_relay):
            raise RuntimeError("port %d still taken" % b.p_relay)
        self.proc = Proc(self.argv(mode, len(expand(b.args.relay_cpus))), b.args.relay_cpus,
                         os.path.join(b.work, self.name + ".log"))
        if not wait_port(b.p_relay, self.proc):
            self.stop()
            raise RuntimeError("%s did not start (see its log)" % self.name)
        time.sleep(0.2)
        return self.proc.pid

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None


class Direct(Relay):
    """No relay: the load talks to the bench's own server placed on the relay's cores."""
    name = "direct"

    def argv(self, mode, n):
        a = [self.b.load, "serve", "--port", str(self.b.p_relay), "--threads", str(n)]
        if mode == "tls":
            a += ["--tls", "--cert", self.b.crt, "--key", self.b.key]
        return a


class Socat(Relay):
    name = "socat"

    def available(self):
        return None if shutil.which("socat") else "socat not installed"

    def argv(self, mode, n):
        b = self.b
        common = "bind=%s,reuseaddr,fork,backlog=4096,nodelay" % HOST
        if mode == "tls":
            lst = "OPENSSL-LISTEN:%d,%s,cert=%s,key=%s,verify=0" % (b.p_relay, common, b.crt, b.key)
        else:
            lst = "TCP4-LISTEN:%d,%s" % (b.p_relay, common)
        # -b 32768: socat's 8 KiB default buffer raised to halvorine's 32 KiB
        return ["socat", "-b", "32768", lst, "TCP4:%s:%d,nodelay" % (HOST, b.p_backend)]


class Haproxy(Relay):
    name = "haproxy"

    def available(self):
        return None if shutil.which("haproxy") else "haproxy not installed"

    def argv(self, mode, n):
        b = self.b
        ssl = " ssl crt %s" % b.pem if mode == "tls" else ""
        maxconn = min(60000, (resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 100) // 2)
        cfg = self.conf("haproxy.cfg", """global
    nbthread %d
    maxconn %d
    ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
    mode tcp
    timeout connect 5s
    timeout client 10m
    timeout server 10m
    maxconn %d
frontend f
    bind %s:%d%s
    default_backend b
backend b
    server s1 %s:%d
""" % (n, maxconn, maxconn, HOST, b.p_relay, ssl, HOST, b.p_backend))
        return ["haproxy", "-db", "-f", cfg]


class Stunnel(Relay):
    name = "stunnel"
    modes = ("tls",)

    def available(self):
        return None if shutil.which("stunnel4") or shutil.which("stunnel") else "stunnel4 not installed"

    def argv(self, mode, n):
        b = self.b
        cfg = self.conf("stunnel.conf", """foreground = yes
pid =
syslog = no
debug = 3
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
[t]
accept = %s:%d
connect = %s:%d
cert = %s
key = %s
""" % (HOST, b.p_relay, HOST, b.p_backend, b.crt, b.key))
        return [shutil.which("stunnel4") or "stunnel", cfg]


class Nginx(Relay):
    name = "nginx"
    MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

    def available(self):
        if not shutil.which("nginx"):
            return "nginx not installed"
        return None if os.path.exists(self.MODULE) else "libnginx-mod-stream not installed"

    def argv(self, mode, n):
        b = self.b
        tls = ""
        if mode == "tls":
            tls = ("        ssl_certificate %s;\n        ssl_certificate_key %s;\n"
                   "        ssl_protocols TLSv1.2 TLSv1.3;\n" % (b.crt, b.key))
        cfg = self.conf("nginx.conf", """load_module %s;
daemon off;
master_process on;
worker_processes %d;
worker_rlimit_nofile 65536;
pid %s/nginx.pid;
error_log stderr error;
events { worker_connections 30000; }
stream {
    server {
        listen %s:%d%s reuseport backlog=4096;
        proxy_pass %s:%d;
%s    }
}
""" % (self.MODULE, n, b.work, HOST, b.p_relay, " ssl" if mode == "tls" else "", HOST, b.p_backend, tls))
        return ["nginx", "-p", b.work, "-e", "stderr", "-c", cfg]


class Hitch(Relay):
    name = "hitch"
    modes = ("tls",)

    def available(self):
        return None if shutil.which("hitch") else "hitch not installed"

    def argv(self, mode, n):
        b = self.b
        return ["hitch", "--frontend=[%s]:%d" % (HOST, b.p_relay), "--backend=[%s]:%d" % (HOST, b.p_backend),
                "--workers=%d" % n, "--backlog=4096", "--log-level=1", "--daemon=off",
                "--user=nobody", "--group=nogroup", "--ocsp-dir=%s" % b.work, "--tls-protos=TLSv1.2 TLSv1.3", b.pem]


class Halvorine(Relay):
    name = "halvorine"

    def available(self):
        b = self.b.args.halvorine_bin or shutil.which("halvorine")
        if not b:
            return "no binary given (--halvorine-bin PATH) or found on PATH"
        if not (os.path.isfile(b) and os.access(b, os.X_OK)):
            return "--halvorine-bin %s is not an executable file" % b
        self.bin = os.path.abspath(b)
        return None

    def argv(self, mode, n):
        b = self.b
        listen = {"address": HOST, "port": b.p_relay}
        if mode == "tls":
            listen["certs"] = [{"cert": b.crt, "key": b.key}]
        cfg = {"user": "", "group": "",
               "tunnels": [{"listen": listen, "connect": {"address": HOST, "port": b.p_backend}}]}
        path = self.conf("halvorine.json", json.dumps(cfg, indent=1) + "\n")
        return [self.bin, "--foreground", "--mono", "--config", path]


CLASSES = {c.name: c for c in (Direct, Socat, Haproxy, Nginx, Stunnel, Hitch, Halvorine)}


# ------------------------------------------------------------------ the bench
class Bench:
    def __init__(self, args):
        self.args = args
        self.load = args.mixed_load
        self.work = tempfile.mkdtemp(prefix="halvorine-mixed-bench-")
        self.p_backend = args.port_base + 1
        self.p_relay = args.port_base + 100
        self.p_check = args.port_base + 2
        self.crt, self.key, self.pem = (os.path.join(self.work, "ecdsa." + e) for e in ("crt", "key", "pem"))
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=localhost", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", self.key, "-out", self.crt],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self.pem, "w") as f:
            f.write(open(self.crt).read() + open(self.key).read())
        os.chmod(self.work, 0o755)  # hitch reads its file after it has become nobody
        for p in (self.crt, self.key, self.pem):
            os.chmod(p, 0o644)
        self.backend = None
        self.samples = {}  # (mode, relay) -> [sample]

    def client(self, port, tls, relay_pid, extra=(), timeout=None):
        """One run of the load; (the JSON line as a dict or None, its error text)."""
        a = self.args
        argv = ["taskset", "-c", a.load_cpus, self.load, "run", "--port", str(port), "--conns", str(a.conns),
                "--seconds", str(a.seconds), "--warmup", str(a.warmup), "--think-us", str(a.think_us),
                "--req", a.req, "--resp", a.resp, "--large", a.large, "--large-every", str(a.large_every),
                "--max-exchanges", str(a.max_exchanges), "--stall-ms", str(a.stall_ms),
                "--relay-pid", str(relay_pid or 0)]
        if a.load_threads:
            argv += ["--threads", str(a.load_threads)]
        if tls:
            argv.append("--tls")
        argv += list(extra)
        try:
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=raise_nofile,
                               timeout=timeout or a.seconds + a.warmup + 60)
        except subprocess.TimeoutExpired:
            return None, "the load did not end in time"
        err = r.stderr.decode(errors="replace").strip()
        lines = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
        if r.returncode != 0 or not lines:
            return None, (err.splitlines() or ["status %d, no output" % r.returncode])[-1][:200]
        return json.loads(lines[-1]), ""

    def self_check(self):
        """The load must pass on a right backend and fail loudly on a wrong one."""
        short = ["--seconds", "0.5", "--warmup", "0", "--conns", "8"]
        cases = [("plain, right answers", [], False, None),
                 ("TLS, right answers", [], True, None),
                 ("a byte flipped in the 200th response", ["--corrupt-after", "200"], False, "response byte"),
                 ("a byte too many after the 200th response", ["--overrun-after", "200"], False, "came back where"),
                 ("TLS, a byte too many after the 200th response", ["--overrun-after", "200"], True, "came back where")]
        for what, serve_extra, tls, expect in cases:
            argv = [self.load, "serve", "--port", str(self.p_check)] + serve_extra
            if tls:
                argv += ["--tls", "--cert", self.crt, "--key", self.key]
            srv = Proc(argv, self.args.backend_cpus, os.path.join(self.work, "self-check.log"))
            try:
                if not wait_port(self.p_check, srv):
                    raise SystemExit("mixed-bench: self-check: the check server did not start")
                res, err = self.client(self.p_check, tls, 0, short, timeout=30)
            finally:
                srv.stop()
            if expect is None and res is None:
                raise SystemExit("mixed-bench: self-check failed: %s: the load failed: %s" % (what, err))
            if expect is not None and (res is not None or expect not in err):
                raise SystemExit("mixed-bench: self-check failed: %s: the load %s" %
                                 (what, "passed" if res else "failed otherwise: " + err))
            log("self-check: %s: %s" % (what, "passed" if expect is None else "caught: " + err))

    def start_backend(self):
        self.backend = Proc([self.load, "serve", "--port", str(self.p_backend), "--threads",
                             str(len(expand(self.args.backend_cpus)))], self.args.backend_cpus,
                            os.path.join(self.work, "backend.log"))
        if not wait_port(self.p_backend, self.backend):
            raise SystemExit("mixed-bench: the backend did not start")

    def sample(self, relay, mode):
        try:
            pid = relay.start(mode)
        except RuntimeError as e:
            return {"error": str(e)}
        try:
            load1 = os.getloadavg()[0]
            k0 = cpu_ticks(expand(self.args.relay_cpus))
            res, err = self.client(self.p_relay, mode == "tls", pid)
            k1 = cpu_ticks(expand(self.args.relay_cpus))
            if not relay.proc.alive():
                err = err or "the relay's process ended during the run"
        finally:
            relay.stop()
        if res is None:
            return {"error": err, "load": load1}
        res["load"] = load1
        res["steal"] = 100.0 * (k1[1] - k0[1]) / max(1, k1[0] - k0[0])
        res["cpu_us_per_exchange"] = res["relay_cpu_s"] * 1e6 / res["exchanges"]
        return res

    def run(self, relays):
        a = self.args
        for rnd in range(a.repeats):
            for mode in a.modes:
                for relay in relays:
                    if mode not in relay.modes:
                        continue
                    s = self.sample(relay, mode)
                    self.samples.setdefault((mode, relay.name), []).append(s)
                    if "error" in s:
                        log("round %d %s %s: failed: %s" % (rnd + 1, mode, relay.name, s["error"]))
                    else:
                        log("round %d %s %-9s %6.0f/s small p50 %7.1f p99 %7.1f large p50 %7.0f p99 %7.0f µs, "
                            "%.1f µs CPU/exchange, load %.1f" %
                            (rnd + 1, mode, relay.name, s["rate"], s["small_p50"], s["small_p99"], s["large_p50"],
                             s["large_p99"], s["cpu_us_per_exchange"], s["load"]))


# ------------------------------------------------------------------ report
def fmt(v):
    if v is None:
        return "–"
    if abs(v) >= 10000:
        return "%.0fk" % (v / 1000) if abs(v) < 1e6 else "%.1fM" % (v / 1e6)
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.2f" % v


def med(samples, key):
    vals = [s[key] for s in samples if "error" not in s and s.get(key) is not None and s[key] >= 0]
    return statistics.median(vals) if vals else None


def span(samples, key):
    vals = [s[key] for s in samples if "error" not in s and s.get(key) is not None and s[key] >= 0]
    if not vals:
        return "–"
    return "%s (%s–%s)" % (fmt(statistics.median(vals)), fmt(min(vals)), fmt(max(vals)))


def report(bench, names, skipped):
    a = bench.args
    S = bench.samples
    out = []
    P = out.append
    P("%d connections (%d load thread%s), each: a request of %s B, then %s B back, one exchange in %d (at random) "
      "%s B back instead; 0.5-1.5 × %d µs (at random) between a response and the next request; %g s measured after %g s of warm-up, "
      "%d interleaved round%s: medians of the rounds. Relay on cores %s, backend on %s, load on %s. "
      "Round trips in µs, from the request's first byte written to the response's last byte read; added = the "
      "relay's minus direct's. CPU = utime+stime of the relay's process tree over the window, per exchange; "
      "load = the host's 1-minute load average at each sample (min–max); steal = the hypervisor's share of the "
      "relay cores' time; load busy = the load's own CPU over the window per load thread." %
      (a.conns, a.load_threads or len(expand(a.load_cpus)), "" if (a.load_threads or len(expand(a.load_cpus))) == 1
       else "s", a.req, a.resp, a.large_every, a.large, a.think_us, a.seconds, a.warmup, a.repeats, "" if a.repeats == 1 else "s", a.relay_cpus,
       a.backend_cpus, a.load_cpus))
    P("")
    for mode in a.modes:
        rows = [r for r in names if (mode, r) in S]
        if not rows:
            continue
        d = S.get((mode, "direct"), [])
        P("### %s\n" % ("Plain TCP" if mode == "plain" else "TLS 1.3 on the listening side, plain to the backend"))
        P("| relay | exchanges/s | small p50 | p90 | p99 | p99.9 | added p50 / p99 | large p50 | p90 | p99 | p99.9 "
          "| added p50 / p99 | relay CPU µs/exchange | load | steal % | load busy % |")
        P("|---|" + "---|" * 15)
        for r in rows:
            s = S[(mode, r)]
            good = [x for x in s if "error" not in x]
            if not good:
                P("| %s | failed: %s |" % (r, s[0]["error"]) + " |" * 14)
                continue

            def added(kind):
                if r == "direct":
                    return "–"
                vals = []
                for q in ("p50", "p99"):
                    m, dm = med(s, kind + "_" + q), med(d, kind + "_" + q)
                    vals.append(fmt(m - dm) if m is not None and dm is not None else "–")
                return " / ".join(vals)

            loads = [x["load"] for x in s if "load" in x]
            P("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                r, fmt(med(s, "rate")),
                fmt(med(s, "small_p50")), fmt(med(s, "small_p90")), fmt(med(s, "small_p99")),
                fmt(med(s, "small_p999")), added("small"),
                fmt(med(s, "large_p50")), fmt(med(s, "large_p90")), fmt(med(s, "large_p99")),
                fmt(med(s, "large_p999")), added("large"),
                span(s, "cpu_us_per_exchange") if r != "direct" else fmt(med(s, "cpu_us_per_exchange")),
                "%.1f–%.1f" % (min(loads), max(loads)) if loads else "–",
                fmt(med(s, "steal")), fmt(med(s, "load_busy"))))
        P("")
        nl = [med(S[(mode, r)], "large_n") for r in rows]
        nl = [x for x in nl if x]
        if nl:
            P("Large exchanges per round: %s–%s (their p99.9 is the largest few)." % (fmt(min(nl)), fmt(max(nl))))
            P("")
        for r in rows:
            for i, x in enumerate(S[(mode, r)]):
                if "error" in x:
                    P("- %s, round %d: %s" % (r, i + 1, x["error"]))
        P("")
    if skipped:
        P("Not measured: " + "; ".join("%s (%s)" % kv for kv in skipped.items()))
        P("")
    return "\n".join(out)


def versions():
    def first(cmd):
        try:
            return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=5).stdout.strip().splitlines()
        except Exception:
            return []
    v = []
    o = first(["openssl", "version"])
    if o:
        v.append(" ".join(o[0].split()[:2]))
    for l in first(["socat", "-V"]):
        if l.startswith("socat version"):
            v.append("socat " + l.split()[2])
    o = first(["haproxy", "-v"])
    if o and len(o[0].split()) > 2:
        v.append("haproxy " + o[0].split()[2])
    for l in first([shutil.which("stunnel4") or "stunnel", "-version"]):
        if l.startswith("stunnel "):
            v.append("stunnel " + l.split()[1])
            break
    o = first(["nginx", "-v"])
    if o:
        v.append(o[-1].split(":")[-1].strip().replace("/", " "))
    o = first(["hitch", "--version"])
    if o:
        v.append(o[0])
    return ", ".join(v)


def interrupted(signum, frame):
    """A SIGTERM ends the run as an interrupt does: every process started is stopped."""
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mixed-load", required=True, help="the built mixed_load program (run.sh builds it)")
    ap.add_argument("--halvorine-bin", default="")
    ap.add_argument("--relays", default=",".join(RELAYS), help="from %s (direct is always added)" % ",".join(RELAYS))
    ap.add_argument("--modes", default="plain,tls")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5.0, help="measured seconds per sample")
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--think-us", type=int, default=2000, help="pause of a connection between a response and its next request")
    ap.add_argument("--req", default="64-512", help="request sizes in bytes, uniform")
    ap.add_argument("--resp", default="64-1024", help="small response sizes in bytes, uniform")
    ap.add_argument("--large", default="262144-1048576", help="large response sizes in bytes, uniform")
    ap.add_argument("--large-every", type=int, default=100, help="one exchange in N, at random, gets a large response")
    ap.add_argument("--max-exchanges", type=int, default=5_000_000, help="per sample, at most")
    ap.add_argument("--stall-ms", type=int, default=5000, help="a connection without progress this long fails the sample")
    ap.add_argument("--relay-cpus", default="4-5")
    ap.add_argument("--backend-cpus", default="6")
    ap.add_argument("--load-cpus", default="7")
    ap.add_argument("--load-threads", type=int, default=0, help="default: one per load core")
    ap.add_argument("--port-base", type=int, default=27000, help="uses BASE+1, BASE+2 and BASE+100")
    ap.add_argument("--json", help="also write the raw samples here")
    ap.add_argument("--out", help="also write the Markdown here")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder (configurations, logs)")
    args = ap.parse_args()
    args.modes = [m for m in args.modes.split(",") if m]
    names = [r for r in args.relays.split(",") if r]
    if "direct" not in names:
        names.insert(0, "direct")
    for r in names:
        if r not in CLASSES:
            ap.error("unknown relay %s" % r)
    for m in args.modes:
        if m not in MODES:
            ap.error("unknown mode %s" % m)
    if args.repeats < 1 or not 0 < args.seconds <= 120:
        ap.error("--repeats >= 1 and 0 < --seconds <= 120")
    raise_nofile()
    os.sched_setaffinity(0, expand(args.load_cpus))

    bench = Bench(args)
    log("scratch folder", bench.work)
    relays, skipped = [], {}
    for name in names:
        r = CLASSES[name](bench)
        why = r.available()
        if why:
            skipped[name] = why
            log("skipping %s: %s" % (name, why))
        else:
            relays.append(r)
    signal.signal(signal.SIGTERM, interrupted)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    try:
        bench.self_check()
        bench.start_backend()
        bench.run(relays)
    except KeyboardInterrupt:
        log("interrupted; reporting what was measured")
    finally:
        for r in relays:
            r.stop()
        if bench.backend:
            bench.backend.stop()
    md = "Run of %s; %s; halvorine: %s\n\n%s" % (
        started, versions(), getattr(next((r for r in relays if r.name == "halvorine"), None), "bin", "not run"),
        report(bench, [r.name for r in relays], skipped))
    print(md)
    if args.out:
        with open(args.out, "w") as f:
            f.write(md + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"%s|%s" % k: v for k, v in bench.samples.items()}, f, indent=1)
    if args.keep:
        log("scratch kept in", bench.work)
    else:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
