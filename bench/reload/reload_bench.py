#!/usr/bin/env python3
"""Reloads each relay N times under load, rotating its TLS certificate each
time, and prints a Markdown table of what the load saw (see run.sh and
bench/README.md).

Per relay: one plain and one TLS listener in front of an echo backend; one
load process per listener opens new connections at a steady rate and holds
a few streams that check every echoed byte; every --interval seconds the
certificate files are swapped for the other certificate and the relay is told
to reload, and a TLS client polls until the new certificate is served.
"""
import argparse, grp, hashlib, json, os, pwd, queue, re, shutil, signal, socket, ssl, statistics, subprocess, sys, \
    tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
RELAYS = ["halvorine", "haproxy", "nginx", "hitch", "stunnel"]
# The binary upgrades: a new program taking over the same listening sockets.
UPGRADES = ["halvorine-takeover", "haproxy-upgrade", "nginx-upgrade"]

sys.path.insert(0, os.path.join(HERE, ".."))
from bench_procs import HOST, Proc, can_connect, expand, port_free, proc_tree, wait_until  # noqa: E402


def log(*a):
    print("reload-bench:", *a, file=sys.stderr, flush=True)


CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT.check_hostname = False
CLIENT.verify_mode = ssl.CERT_NONE


def served_fingerprint(port):
    """SHA-256 of the certificate a new TLS connection is served, or None."""
    try:
        with socket.create_connection((HOST, port), timeout=1.0) as raw:
            with CLIENT.wrap_socket(raw) as s:
                der = s.getpeercert(binary_form=True)
                return hashlib.sha256(der).hexdigest() if der else None
    except (OSError, ssl.SSLError):
        return None


class Certs:
    """Two certificates of the same name and the live files the relays read, swapped by rename."""

    def __init__(self, work):
        self.work = work
        self.pairs = []
        for serial, name in ((1001, "a"), (1002, "b")):
            crt, key = os.path.join(work, name + ".crt"), os.path.join(work, name + ".key")
            subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=localhost",
                            "-set_serial", str(serial), "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", crt],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            der = subprocess.run(["openssl", "x509", "-in", crt, "-outform", "DER"], check=True,
                                 stdout=subprocess.PIPE).stdout
            self.pairs.append((open(crt).read(), open(key).read(), hashlib.sha256(der).hexdigest()))
        self.crt, self.key, self.pem = (os.path.join(work, "live." + e) for e in ("crt", "key", "pem"))

    def fingerprint(self, i):
        return self.pairs[i][2]

    def install(self, i, key_of=None):
        """Makes pair i live; with key_of, the key of the other pair beside pair i's certificate."""
        crt, key, _ = self.pairs[i]
        if key_of is not None:
            key = self.pairs[key_of][1]
        for path, text in ((self.crt, crt), (self.key, key), (self.pem, crt + key)):
            tmp = path + ".new"
            with open(tmp, "w") as f:
                f.write(text)
            os.chmod(tmp, 0o600)
            os.rename(tmp, path)


def run_command(argv, work):
    t0 = time.time()
    # A file, not a pipe: a daemon the command starts (a takeover's) holds its output as long as it runs.
    with tempfile.TemporaryFile(dir=work) as output:
        try:
            status = subprocess.run(argv, stdout=output, stderr=subprocess.STDOUT, timeout=90).returncode
            why = ""
        except subprocess.TimeoutExpired:
            status, why = -1, "no end within 90 s: "
        output.seek(0)
        out = why + output.read().decode(errors="replace").strip()
    with open(os.path.join(work, "reload-commands.log"), "a") as f:
        f.write("%s -> %d %s\n" % (" ".join(argv), status, out))
    return status, time.time() - t0, out


class ProgramFiles:
    """The programs a relay runs, copied into a folder of their own; an upgrade replaces each file by rename
    with a copy whose bytes differ (a tail of its own after the executable), as a package upgrade does."""

    def __init__(self, programs, serving=None):
        # Outside the scratch folder, which an unprivileged daemon account cannot enter.
        self.top = tempfile.mkdtemp(prefix="reload-bench-programs-")
        os.chmod(self.top, 0o755)
        self.sources = programs
        self.serving = self.path(serving or programs[0])  # the program whose processes serve
        self.generation = 0
        self.install()

    def path(self, program):
        return os.path.join(self.top, os.path.basename(program))

    def install(self):
        self.generation += 1
        for program in self.sources:
            tmp = self.path(program) + ".new"
            shutil.copy2(program, tmp)
            with open(tmp, "ab") as f:
                f.write(b"\0reload-bench build %d\n" % self.generation)
            os.rename(tmp, self.path(program))

    def running(self, replaced_only=False):
        """Processes of the serving program: its file now, or one an upgrade replaced (only those: replaced_only)."""
        n = 0
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    exe = os.readlink("/proc/%s/exe" % d)
                except OSError:
                    continue
                if exe.removesuffix(" (deleted)") == self.serving and (exe != self.serving or not replaced_only) \
                        and not zombie(int(d)):
                    n += 1
        return n

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


# ------------------------------------------------------------------ relays
class Relay:
    name = "?"
    plain = True  # whether it relays plain TCP too (hitch and stunnel terminate TLS only)
    how = ""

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

    def start(self):
        self.proc = Proc(self.argv(), self.b.args.relay_cpus, os.path.join(self.b.work, self.name + ".log"))
        return self.proc

    def alive(self):
        return self.proc is not None and self.proc.alive()

    def root(self):
        return self.proc.pid

    def processes(self):
        """The relay's processes now: those running its program files when it has its own, else its tree."""
        files = getattr(self, "files", None)
        return files.running() if files else len(proc_tree(self.root()))

    def reload(self):
        """Tells the relay to reload; returns (exit status, seconds the command took, its output)."""
        t0 = time.time()
        os.kill(self.proc.pid, signal.SIGHUP)
        return 0, time.time() - t0, ""

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None


class Halvorine(Relay):
    name = "halvorine"
    how = "`halvorinectl reload`"
    drain_limit = None

    def available(self):
        for b in (self.b.args.halvorine_bin, self.b.args.halvorinectl_bin):
            if not (b and os.path.isfile(b) and os.access(b, os.X_OK)):
                return "no executable %s (--halvorine-bin, --halvorinectl-bin)" % (b or "given")
        return None

    def argv(self):
        b = self.b
        tunnel = lambda port, extra: {"listen": dict({"address": HOST, "port": port}, **extra),
                                      "connect": {"address": HOST, "port": b.p_backend, "timeout": 5}}
        cfg = {"control": os.path.join(b.work, "halvorine.sock"),
               "tunnels": [tunnel(b.p_plain, {}),
                           tunnel(b.p_tls, {"certs": [{"cert": b.certs.crt, "key": b.certs.key}]})]}
        if self.drain_limit is not None:
            cfg["drain-limit"] = self.drain_limit
        user = b.args.halvorine_user
        if user:
            cfg = {"user": user, "group": grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name, **cfg}
        self.cfg = self.conf("halvorine.json", json.dumps(cfg, indent=1) + "\n")
        run = ["--show-pid"] if user else ["--foreground"]
        return [os.path.abspath(b.args.halvorine_bin)] + run + ["--mono", "--config", self.cfg]

    def start(self):
        proc = super().start()
        self.daemon = None
        if self.b.args.halvorine_user:
            # The launcher exits once the daemon process runs; the daemon prints its id.
            log_path = os.path.join(self.b.work, self.name + ".log")
            def daemon_pid():
                m = re.search(r"Halvorine PID: (\d+)", open(log_path, errors="replace").read())
                self.daemon = int(m.group(1)) if m else None
                return self.daemon is not None or (not proc.alive() and proc.p.returncode != 0)
            wait_until(daemon_pid, 15)
        return proc

    def root(self):
        return self.daemon or self.proc.pid

    def alive(self):
        if self.daemon is None:
            return super().alive()
        return os.path.exists("/proc/%d" % self.daemon)

    def stop(self):
        if self.proc and self.daemon is not None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(self.daemon, sig)
                except ProcessLookupError:
                    break
                if wait_until(lambda: not self.alive(), 8):
                    break
            self.daemon = None
        super().stop()

    def reload(self):
        return run_command(["taskset", "-c", self.b.args.load_cpus, os.path.abspath(self.b.args.halvorinectl_bin),
                            "reload", "--mono", "--config", self.cfg], self.b.work)


class HalvorineTakeover(Halvorine):
    """A new program takes over at each step: halvorine and halvorinectl are replaced in their folder by copies
    whose bytes differ, and the new halvorinectl starts the new halvorine beside it. The version and OpenSSL stay
    the same, so `--takeover` asks for it (a new version would without the flag)."""
    name = "halvorine-takeover"
    how = "the program files replaced, then `halvorinectl reload --takeover` (started on the relay's cores, " \
          "which the new daemon inherits)"

    def __init__(self, bench):
        super().__init__(bench)
        self.drain_limit = bench.args.drain_limit

    def argv(self):
        self.files = ProgramFiles([self.b.args.halvorine_bin, self.b.args.halvorinectl_bin])
        argv = super().argv()
        return [self.files.path("halvorine")] + argv[1:]

    def reload(self):
        self.files.install()
        rc, took, out = run_command(["taskset", "-c", self.b.args.relay_cpus, self.files.path("halvorinectl"),
                                     "reload", "--takeover", "--mono", "--config", self.cfg], self.b.work)
        m = re.search(r"Took over successfully: daemon process (\d+)", out)
        if m:
            self.old.append(self.daemon or self.proc.pid)
            self.daemon = int(m.group(1))
        return rc, took, out

    def start(self):
        self.old = []
        return super().start()

    def stop(self):
        for pid in getattr(self, "old", []):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.old = []
        super().stop()
        if getattr(self, "files", None):
            self.files.remove()
            self.files = None


class Haproxy(Relay):
    name = "haproxy"
    how = "master CLI `reload` (master-worker, `expose-fd listeners`)"
    drain_limit = None

    def available(self):
        return None if shutil.which("haproxy") else "haproxy not installed"

    def argv(self):
        b = self.b
        self.master = os.path.join(b.work, "haproxy-master.sock")
        stop_after = "\n    hard-stop-after %ds" % self.drain_limit if self.drain_limit is not None else ""
        cfg = self.conf("haproxy.cfg", f"""global{stop_after}
    nbthread {b.threads}
    maxconn 9000
    stats socket {b.work}/haproxy.sock mode 600 level admin expose-fd listeners
defaults
    mode tcp
    timeout connect 5s
    timeout client 10m
    timeout server 10m
frontend plain
    bind {HOST}:{b.p_plain}
    default_backend echo
frontend tls
    bind {HOST}:{b.p_tls} ssl crt {b.certs.pem}
    default_backend echo
backend echo
    server s1 {HOST}:{b.p_backend}
""")
        # The master passes -x (the stats socket above) to every new worker by itself.
        return ["haproxy", "-W", "-db", "-f", cfg, "-S", self.master]

    def reload(self):
        t0 = time.time()
        out = b""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(30)
                s.connect(self.master)
                s.sendall(b"reload\n")
                while d := s.recv(4096):
                    out += d
        except OSError as e:
            return -1, time.time() - t0, "master CLI: %s" % e
        return 0, time.time() - t0, out.decode(errors="replace").strip()


class HaproxyUpgrade(Haproxy):
    """haproxy's binary upgrade: the program file replaced, then the master's reload, which executes the program
    again and hands the new worker the old one's listening sockets (`-x` through `expose-fd listeners`); the old
    worker finishes its connections, at most until `hard-stop-after`."""
    name = "haproxy-upgrade"
    how = "the program file replaced, then master CLI `reload` (master-worker, `expose-fd listeners`, " \
          "`hard-stop-after`)"

    def __init__(self, bench):
        super().__init__(bench)
        self.drain_limit = bench.args.drain_limit

    def argv(self):
        self.files = ProgramFiles([shutil.which("haproxy")])
        argv = super().argv()
        return [self.files.path("haproxy")] + argv[1:]

    def reload(self):
        self.files.install()
        return super().reload()

    def stop(self):
        super().stop()
        if getattr(self, "files", None):
            self.files.remove()
            self.files = None


class Nginx(Relay):
    name = "nginx"
    how = "`nginx -s reload`"
    drain_limit = None
    MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

    def available(self):
        if not shutil.which("nginx"):
            return "nginx not installed"
        return None if os.path.exists(self.MODULE) else "libnginx-mod-stream not installed"

    def argv(self):
        b = self.b
        shutdown = "worker_shutdown_timeout %ds;\n" % self.drain_limit if self.drain_limit is not None else ""
        self.cfg = self.conf("nginx.conf", f"""load_module {self.MODULE};
{shutdown}daemon off;
master_process on;
user nobody nogroup;
worker_processes {b.threads};
worker_rlimit_nofile 65536;
pid {b.work}/nginx.pid;
error_log stderr error;
events {{ worker_connections 30000; }}
stream {{
    server {{
        listen {HOST}:{b.p_plain} reuseport backlog=4096;
        proxy_pass {HOST}:{b.p_backend};
    }}
    server {{
        listen {HOST}:{b.p_tls} ssl reuseport backlog=4096;
        proxy_pass {HOST}:{b.p_backend};
        ssl_certificate {b.certs.crt};
        ssl_certificate_key {b.certs.key};
        ssl_protocols TLSv1.2 TLSv1.3;
    }}
}}
""")
        return ["nginx", "-p", b.work, "-e", "stderr", "-c", self.cfg]

    def reload(self):
        return run_command(["nginx", "-p", self.b.work, "-e", "stderr", "-c", self.cfg, "-s", "reload"], self.b.work)


class NginxUpgrade(Nginx):
    """nginx's binary upgrade: USR2 starts a new master from the binary on the same listening sockets, QUIT
    then ends the old master, whose workers finish their connections first."""
    name = "nginx-upgrade"
    how = "the program file replaced, then USR2, then QUIT to the old master (binary upgrade, " \
          "`worker_shutdown_timeout`)"

    def __init__(self, bench):
        super().__init__(bench)
        self.drain_limit = bench.args.drain_limit

    def argv(self):
        # The new master is started from the program file the old one was
        # started from, and nginx ignores USR2 while the parent that started
        # it lives: the master goes to the background, and its pid file names it.
        self.files = ProgramFiles([shutil.which("nginx")])
        argv = super().argv()
        with open(self.cfg) as f:
            text = f.read()
        self.conf("nginx.conf", text.replace("daemon off;", "daemon on;"))
        return [self.files.path("nginx")] + argv[1:]

    def start(self):
        self.master = None
        self.old = []
        proc = super().start()
        pidfile = os.path.join(self.b.work, "nginx.pid")
        def started():
            try:
                self.master = int(open(pidfile).read().strip())
            except (OSError, ValueError):
                return False
            return True
        wait_until(started, 15)
        return proc

    def root(self):
        return self.master or self.proc.pid

    def alive(self):
        if self.master is None:
            return super().alive()
        return os.path.exists("/proc/%d" % self.master)

    def reload(self):
        self.files.install()
        t0 = time.time()
        old = self.root()
        pidfile = os.path.join(self.b.work, "nginx.pid")
        os.kill(old, signal.SIGUSR2)
        def new_master():
            try:
                pid = int(open(pidfile).read().strip())
            except (OSError, ValueError):
                return False
            return pid != old and os.path.exists(os.path.join(self.b.work, "nginx.pid.oldbin"))
        # A new master ignores USR2 while the old one it came from still
        # finishes its connections.
        if not wait_until(new_master, 10):
            return -1, time.time() - t0, "no new master within 10 s of USR2"
        self.master = int(open(pidfile).read().strip())
        self.old.append(old)
        os.kill(old, signal.SIGQUIT)
        return 0, time.time() - t0, ""

    def stop(self):
        for old in getattr(self, "old", []):
            for pid in proc_tree(old) if os.path.exists("/proc/%d" % old) else []:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.old = []
        if self.master is not None:
            for pid in proc_tree(self.master):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.master = None
        super().stop()
        if getattr(self, "files", None):
            self.files.remove()
            self.files = None


class Hitch(Relay):
    name = "hitch"
    plain = False
    how = "SIGHUP"

    def available(self):
        return None if shutil.which("hitch") else "hitch not installed"

    def argv(self):
        b = self.b
        cfg = self.conf("hitch.conf", f"""frontend = "[{HOST}]:{b.p_tls}"
backend = "[{HOST}]:{b.p_backend}"
workers = {b.threads}
backlog = 4096
daemon = off
user = "nobody"
group = "nogroup"
log-level = 1
ocsp-dir = "{b.work}"
tls-protos = TLSv1.2 TLSv1.3
pem-file = "{b.certs.pem}"
""")
        return ["hitch", "--config=" + cfg]


class Stunnel(Relay):
    name = "stunnel"
    plain = False
    how = "SIGHUP"

    def available(self):
        return None if shutil.which("stunnel4") or shutil.which("stunnel") else "stunnel4 not installed"

    def argv(self):
        b = self.b
        cfg = self.conf("stunnel.conf", f"""foreground = yes
pid =
syslog = no
debug = 3
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
[t]
accept = {HOST}:{b.p_tls}
connect = {HOST}:{b.p_backend}
cert = {b.certs.crt}
key = {b.certs.key}
""")
        return [shutil.which("stunnel4") or shutil.which("stunnel"), cfg]


CLASSES = {c.name: c for c in (Halvorine, HalvorineTakeover, Haproxy, HaproxyUpgrade, Nginx, NginxUpgrade, Hitch,
                               Stunnel)}


# ------------------------------------------------------------------ one relay's run
class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="reload-bench-")
        self.p_backend, self.p_plain, self.p_tls = args.port_base, args.port_base + 10, args.port_base + 11
        self.threads = len(expand(args.relay_cpus))
        self.certs = Certs(self.work)

    def start_backend(self):
        for p in (self.p_backend, self.p_plain, self.p_tls):
            if not port_free(p, 2.0):
                sys.exit("reload-bench: port %d is taken; choose another --port-base" % p)
        self.backend = Proc([self.args.benchd, "--threads", str(len(expand(self.args.backend_cpus))),
                             "--echo", str(self.p_backend)], self.args.backend_cpus,
                            os.path.join(self.work, "benchd.log"))
        if not wait_until(lambda: can_connect(self.p_backend), 10):
            sys.exit("reload-bench: the echo backend did not start")

    def wait_served(self, index, timeout):
        want = self.certs.fingerprint(index)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if served_fingerprint(self.p_tls) == want:
                return True
            time.sleep(0.005)
        return False

    def run_relay(self, relay):
        a = self.args
        self.certs.install(0)
        relay.start()
        ports = [self.p_tls] + ([self.p_plain] if relay.plain else [])
        if not wait_until(lambda: all(can_connect(p) for p in ports) or not relay.alive(), 15) \
                or not relay.alive() or not self.wait_served(0, 10):
            relay.stop()
            return {"error": "did not start (see %s.log in the scratch folder)" % relay.name}

        loads = []
        for port, tls, rate in ([(self.p_plain, False, a.plain_rate)] if relay.plain else []) + \
                [(self.p_tls, True, a.tls_rate)]:
            argv = [sys.executable, os.path.join(HERE, "reload_load.py"), "--port", str(port),
                    "--rate", str(rate), "--streams", str(a.streams),
                    "--stream-bytes-per-s", str(a.stream_rate),
                    "--fingerprints", ",".join(self.certs.fingerprint(i) for i in (0, 1))]
            if tls:
                argv.append("--tls")
            if a.stream_generations:
                argv.append("--stream-generations")
            loads.append(Load(argv, a.load_cpus, os.path.join(self.work, relay.name + "-load.log")))
        for load in loads:
            line = load.line(30)
            if line != "ready":
                log(relay.name, "load did not get ready:", line)
        time.sleep(a.settle)
        procs_before = relay.processes()
        sampler = Sampler(relay)

        reloads = []
        current = 0
        for i in range(a.reloads):
            time.sleep(a.interval)
            if a.stream_generations:
                # Streams opened before this upgrade and ended after it: each lives across exactly one.
                for load in loads:
                    load.ask(signal.SIGUSR1, "opened")
                time.sleep(a.hold)
            target = 1 - current
            self.certs.install(target)
            t0 = time.time()
            rc, took, out = relay.reload()
            t1 = time.time()
            served = self.wait_served(target, a.served_timeout)
            t2 = time.time()
            if served:
                current = target
            gone = on_new = None
            if a.stream_generations:
                # Watched from now, as the process of before may end at its drain limit while the streams run.
                drained = Drained(relay, procs_before)
                time.sleep(max(0.0, t1 + a.hold - time.time()))
                for load in loads:
                    load.ask(signal.SIGUSR2, "ended")
                # The next upgrade waits for the process of before to finish draining.
                at = drained.wait((a.drain_limit or 0) + 10)
                gone = at - t0 if at is not None else None
                files = getattr(relay, "files", None)
                on_new = files.running(replaced_only=True) == 0 if files else None
            reloads.append({"start": t0, "returned": t1, "status": rc, "target": target, "command_s": took,
                            "served_s": (t2 - t0) if served else None, "gone_s": gone, "on_new": on_new, "output": out[-300:]})
            log("%s %s %d: status %d, command %.3f s, new certificate %s%s" %
                (relay.name, "upgrade" if a.relays == "upgrades" else "reload", i + 1, rc, took, "after %.3f s" % (t2 - t0) if served else "not served",
                 "" if not a.stream_generations else ", the process of before %s" %
                 ("gone after %.3f s" % gone if gone is not None else "not gone")))
        time.sleep(a.settle)
        procs_after = relay.processes()
        procs_most = sampler.stop()

        results = []
        for load in loads:
            results.append(load.finish(60))
        alive = relay.alive()
        # Last, with no load: a reload whose new key does not match its certificate.
        self.certs.install(1 - current, key_of=current)
        rc, _, out = relay.reload() if relay.alive() else (None, 0, "")
        time.sleep(a.settle)
        fp = served_fingerprint(self.p_tls)
        broken = {"status": rc, "output": out[-300:], "alive": relay.alive(),
                  "serving": "the certificate of before" if fp == self.certs.fingerprint(current)
                  else "nothing" if fp is None else "another certificate"}
        self.certs.install(current)
        relay.stop()
        return {"broken": broken, "reloads": reloads, "loads": results, "alive": alive,
                "procs": [procs_before, procs_after], "procs_most": procs_most}


class Load:
    """One load process: its stderr lines (replies to signals) read as they come, its JSON summary at the end."""

    def __init__(self, argv, cpus, logpath):
        self.proc = Proc(argv, cpus, logpath, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.err = []
        self.out = []
        threading.Thread(target=self._read_err, daemon=True).start()
        self.reader = threading.Thread(target=lambda: self.out.append(self.proc.p.stdout.read()), daemon=True)
        self.reader.start()

    def _read_err(self):
        for line in self.proc.p.stderr:
            self.err.append(line)
            self.lines.put(line.strip())
        self.lines.put(None)

    def line(self, timeout):
        try:
            return self.lines.get(timeout=timeout) or "(ended)"
        except queue.Empty:
            return "(nothing within %g s)" % timeout

    def ask(self, sig, reply, timeout=30):
        self.proc.p.send_signal(sig)
        while (line := self.line(timeout)) != reply:
            log("load: waiting for %s, got: %s" % (reply, line))
            if line.startswith("("):
                return False
        return True

    def finish(self, timeout):
        self.proc.p.send_signal(signal.SIGTERM)
        self.reader.join(timeout)
        if self.reader.is_alive():
            self.proc.stop(signal.SIGKILL)
            self.reader.join(5)
        try:
            self.proc.p.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.proc.logf.close()
        try:
            return json.loads(self.out[0] if self.out else "")
        except ValueError:
            return {"error": "".join(self.err).strip()[-300:] or "no summary"}


class Drained:
    """When the relay was back to the processes it had before an upgrade, watched every 10 ms."""

    def __init__(self, relay, processes):
        self.at = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(relay, processes), daemon=True)
        self.thread.start()

    def _run(self, relay, processes):
        while not self.done.is_set():
            if relay.processes() <= processes:
                self.at = time.time()
                return
            time.sleep(0.01)

    def wait(self, timeout):
        self.thread.join(timeout)
        self.done.set()
        self.thread.join()
        return self.at


class Sampler:
    """The most processes the relay ran at once, sampled every 50 ms."""

    def __init__(self, relay):
        self.relay = relay
        self.most = relay.processes()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.05):
            self.most = max(self.most, self.relay.processes())

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.most


def summarize(run, n):
    if "error" in run:
        return None
    s = {"reloads_ok": sum(1 for r in run["reloads"] if r["status"] == 0 and r["served_s"] is not None)}
    served = [r["served_s"] for r in run["reloads"] if r["served_s"] is not None]
    s["served"] = served
    s["procs"] = run["procs"]
    s["broken"] = run["broken"]
    s["command"] = [r["command_s"] for r in run["reloads"]]
    s["gone"] = [r["gone_s"] for r in run["reloads"] if r.get("gone_s") is not None]
    s["gone_count"] = sum(1 for r in run["reloads"] if r.get("gone_s") is not None)
    s["procs_most"] = run.get("procs_most")
    s["on_new"] = [r.get("on_new") for r in run["reloads"] if r.get("on_new") is not None]
    for load in run["loads"]:
        if "error" in load:
            s[load.get("kind", "load") + "_error"] = load["error"]
            continue
        k = load["kind"]
        s[k] = {"attempted": load["attempted"], "ok": load["ok"], "lag": load["lag_max"],
                **{e: len(v) for e, v in load["events"].items()}}
        s[k + "_streams"] = load["streams"]
        if k == "tls":
            # New connections begun after a reload command returned that were served the old certificate.
            stale = 0
            for i, r in enumerate(run["reloads"]):
                if r["status"] != 0 or r["served_s"] is None:
                    continue
                end = run["reloads"][i + 1]["start"] if i + 1 < len(run["reloads"]) else float("inf")
                stale += sum(1 for t, idx in load["served"] if r["returned"] <= t < end and idx != r["target"])
            s["stale"] = stale
    return s


def fmt_s(v):
    if v is None:
        return "n/a"
    return "%.3f" % v if v < 10 else "%.1f" % v


def report(bench, runs):
    a = bench.args
    n = a.reloads
    names = [r for r in runs]
    sums = {r: summarize(runs[r], n) for r in names}
    rows = []

    def per(kind, event):
        def cell(s):
            if kind not in s:
                return "n/a"
            v = s[kind][event]
            return "%d (%.2f)" % (v, v / n) if v else "0"
        return cell

    def streams(kinds):
        def cell(s):
            got = [st for k in kinds for st in s.get(k + "_streams", [])]
            if not got:
                return "n/a"
            intact = sum(1 for st in got if st["fault"] is None and st["checked"] == st["sent"])
            return "%s, %d/%d" % ("yes" if intact == len(got) else "no", intact, len(got))
        return cell

    def checked(s):
        got = [st for k in ("plain", "tls") for st in s.get(k + "_streams", [])]
        return "%.1f" % (sum(st["checked"] for st in got) / 1e6) if got else "n/a"

    def broken(s):
        b = s["broken"]
        return "%s, %s%s" % ("n/a" if b["status"] is None else b["status"], b["serving"],
                              "" if b["alive"] else " (the relay had ended)")

    def median_max(key):
        def cell(s):
            v = s[key]
            if not v:
                return "n/a"
            return "%s / %s" % (fmt_s(statistics.median(v)), fmt_s(max(v)))
        return cell

    rows = [
        ("reloads done (command succeeded, new certificate served)", lambda s: "%d/%d" % (s["reloads_ok"], n)),
        ("plain connections opened", lambda s: str(s["plain"]["attempted"]) if "plain" in s else "n/a"),
        ("plain refused, total (per reload)", per("plain", "refused")),
        ("plain reset, total (per reload)", per("plain", "reset")),
        ("plain stalled over %g s, total (per reload)" % 5, per("plain", "stalled")),
        ("TLS connections opened", lambda s: str(s["tls"]["attempted"]) if "tls" in s else "n/a"),
        ("TLS refused, total (per reload)", per("tls", "refused")),
        ("TLS reset, total (per reload)", per("tls", "reset")),
        ("TLS failed handshakes, total (per reload)", per("tls", "handshake")),
        ("TLS stalled over %g s, total (per reload)" % 5, per("tls", "stalled")),
        ("plain streams intact", streams(["plain"])),
        ("TLS streams intact", streams(["tls"])),
        ("stream bytes checked, MB", checked),
        ("reload command, s (median / max)", median_max("command")),
        ("command to new certificate served, s (median / max)", median_max("served")),
        ("TLS connections begun after the command returned, served the old certificate", lambda s: str(s.get("stale", "n/a"))),
        ("load behind its schedule at most, s", lambda s: fmt_s(max((s[k]["lag"] for k in ("plain", "tls") if k in s), default=None))),
        ("relay processes before / after the reloads (streams still open)", lambda s: "%d / %d" % tuple(s["procs"])),
        ("relay processes at most (sampled every 50 ms)", lambda s: str(s["procs_most"])),
    ]
    if a.stream_generations:
        rows += [
            ("the process of before gone after the command, s (median / max; gone before the next)",
             lambda s: median_max("gone")(s) + ("" if s["gone_count"] == n else " (%d/%d gone)" % (s["gone_count"], n))),
            ("then every process of the relay ran the new program file",
             lambda s: "%d/%d" % (sum(s["on_new"]), len(s["on_new"])) if s["on_new"] else "n/a"),
        ]
    rows += [
        ("then a reload with a key not matching its certificate: command status, what is served %g s later"
         % a.settle, broken),
    ]
    out = []
    out.append("| figure | " + " | ".join(names) + " |")
    out.append("|---|" + "---|" * len(names))
    upgrades = a.relays == "upgrades"
    for title, fn in rows:
        if upgrades:
            title = title.replace("a reload", "an upgrade").replace("reload", "upgrade")
        out.append("| %s | %s |" % (title, " | ".join(fn(sums[r]) if sums[r] else "did not run" for r in names)))
    out.append("")
    for r in names:
        if "error" in runs[r]:
            out.append("- %s: %s" % (r, runs[r]["error"]))
        elif not runs[r]["alive"]:
            out.append("- %s: the relay's process had ended by the end of the run" % r)
        for key in ("plain_error", "tls_error"):
            if sums[r] and key in sums[r]:
                out.append("- %s: the %s load failed: %s" % (r, key.split("_")[0], sums[r][key]))
        for st_kind in ("plain", "tls"):
            for i, st in enumerate((sums[r] or {}).get(st_kind + "_streams", [])):
                if st["fault"]:
                    out.append("- %s: %s stream %d: %s" % (r, st_kind, i, st["fault"]))
        for i, rl in enumerate(runs[r].get("reloads", [])):
            if rl["status"] != 0:
                out.append("- %s: reload %d: status %d: %s" % (r, i + 1, rl["status"], rl["output"].replace("\n", " ")))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--relays", default=",".join(RELAYS),
                    help="a list of %s; or \"upgrades\": %s" % (", ".join(CLASSES), ", ".join(UPGRADES)))
    ap.add_argument("--reloads", type=int, default=20)
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between one reload's end and the next")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds of load before the first and after the last reload")
    ap.add_argument("--plain-rate", type=float, default=200.0)
    ap.add_argument("--tls-rate", type=float, default=100.0)
    ap.add_argument("--streams", type=int, default=4, help="held streams per listener")
    ap.add_argument("--stream-rate", type=float, default=262144.0, help="bytes per second each stream sends")
    ap.add_argument("--served-timeout", type=float, default=15.0)
    ap.add_argument("--stream-generations", action="store_true", default=None,
                    help="open new streams before each reload and end them after it (on with \"upgrades\")")
    ap.add_argument("--hold", type=float, default=2.0,
                    help="with --stream-generations: seconds the streams run before and after each reload")
    ap.add_argument("--drain-limit", type=int, default=10,
                    help="for the upgrades: halvorine's drain-limit, haproxy's hard-stop-after, "
                         "nginx's worker_shutdown_timeout (seconds)")
    ap.add_argument("--halvorine-bin")
    ap.add_argument("--halvorinectl-bin")
    ap.add_argument("--halvorine-user", default="nobody",
                    help="account of the daemon process (the default launch); '' runs it in the foreground as root")
    ap.add_argument("--benchd", required=True)
    ap.add_argument("--relay-cpus", default="10-11")
    ap.add_argument("--backend-cpus", default="12")
    ap.add_argument("--load-cpus", default="13-14")
    ap.add_argument("--port-base", type=int, default=24000)
    ap.add_argument("--json", help="also write the raw samples here")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder (configurations, logs)")
    args = ap.parse_args()
    if args.stream_generations is None:
        args.stream_generations = args.relays == "upgrades"
    os.sched_setaffinity(0, expand(args.load_cpus))

    bench = Bench(args)
    log("scratch folder", bench.work)
    bench.start_backend()
    runs = {}
    try:
        for name in (UPGRADES if args.relays == "upgrades" else args.relays.split(",")):
            relay = CLASSES[name](bench)
            why = relay.available()
            if why:
                log(name, "skipped:", why)
                continue
            if not all(port_free(p) for p in (bench.p_plain, bench.p_tls)):
                log(name, "skipped: a listening port is still taken")
                continue
            log(name, "runs")
            runs[name] = run_relay_safely(bench, relay)
    finally:
        bench.backend.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(runs, f)
    print("%d %ss per relay, one every %g s after the last was served; %g plain and %g TLS connections/s; "
          "%d plain and %d TLS streams of %g KiB/s each\n" %
          (args.reloads, "upgrade" if args.relays == "upgrades" else "reload", args.interval, args.plain_rate, args.tls_rate, args.streams, args.streams,
           args.stream_rate / 1024))
    if args.stream_generations:
        print("The streams in generations: each one's own, opened %g s before it and ended %g s after its command "
              "returned; the next once the relay is back to the processes it had before the first "
              "(drain limit %d s)\n" % (args.hold, args.hold, args.drain_limit))
    print(report(bench, runs))
    for name in runs:
        print("- %s %s by %s" % (name, "upgraded" if args.relays == "upgrades" else "reloaded", CLASSES[name].how))
    if not args.keep:
        shutil.rmtree(bench.work, ignore_errors=True)


def run_relay_safely(bench, relay):
    try:
        return bench.run_relay(relay)
    finally:
        relay.stop()


if __name__ == "__main__":
    main()
