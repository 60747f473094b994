#!/usr/bin/env python3
"""Load for the reload benchmark: new connections at a steady rate and a few
long streams through one listener of a relay, until SIGTERM; then a JSON
summary on stdout.

    reload_load.py --port P [--tls] [--rate 200] [--streams 4]
                   [--stream-bytes-per-s 262144] [--fingerprints A,B]
                   [--stream-generations]

Each new connection connects, does its TLS handshake when --tls is given,
sends 32 bytes, reads their echo and closes. It ends as one of:
ok, refused (the connect was refused), handshake (the TLS handshake failed:
an alert, a reset or the end of the stream before it finished), reset (a
reset or an end of stream before the echo was complete), stalled (not done
within --timeout seconds). Connections are started on a fixed schedule,
whatever the earlier ones are doing, so a relay that stops accepting meets
the same rate as one that does not.

A stream sends a byte pattern of its own at a steady pace and checks every
byte of the echo against it; at the end it stops sending, waits for the
last echoed byte and reports intact or the first fault.

With --stream-generations the streams are not opened at the start but in
generations: SIGUSR1 opens --streams new ones (then "opened" on stderr),
SIGUSR2 ends the oldest generation still open as a client that is done
would: it stops sending, waits for the last echoed byte and closes (then
"ended" on stderr). SIGTERM ends every generation still open.
"""
import argparse, asyncio, hashlib, json, os, signal, ssl, sys, time

PERIOD = 65521  # prime, so that chunk boundaries wander over the pattern
MESSAGE = b"reload-bench-32-byte-message...\n"


def pattern(seed):
    out = bytearray()
    block = hashlib.sha256(b"seed%d" % seed).digest()
    while len(out) < PERIOD:
        block = hashlib.sha256(block).digest()
        out += block
    del out[PERIOD:]
    return bytes(out) * 3  # slices of up to 2 * PERIOD from any offset below PERIOD


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the bench compares the served certificate itself
    return ctx


class Counts:
    def __init__(self):
        self.attempted = 0
        self.ok = 0
        self.events = {"refused": [], "handshake": [], "reset": [], "stalled": []}
        self.served = []  # [start time, index of the served certificate] per TLS connection
        self.lag_max = 0.0


async def one_connection(args, ctx, fps, counts):
    t0 = time.time()
    stage = "connect"
    writer = None
    try:
        async with asyncio.timeout(args.timeout):
            reader, writer = await asyncio.open_connection(args.host, args.port)
            if ctx is not None:
                stage = "handshake"
                await writer.start_tls(ctx)
                der = writer.get_extra_info("ssl_object").getpeercert(binary_form=True)
                fp = hashlib.sha256(der).hexdigest() if der else ""
                counts.served.append([round(t0, 4), fps.index(fp) if fp in fps else -1])
            stage = "exchange"
            writer.write(MESSAGE)
            await writer.drain()
            echo = await reader.readexactly(len(MESSAGE))
            if echo != MESSAGE:
                raise ConnectionResetError("echo differs")
        counts.ok += 1
        writer.close()
        writer = None
    except TimeoutError:
        counts.events["stalled"].append(round(t0, 4))
    except ConnectionRefusedError:
        counts.events["refused" if stage == "connect" else "reset"].append(round(t0, 4))
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError, EOFError):
        kind = {"connect": "refused", "handshake": "handshake"}.get(stage, "reset")
        counts.events[kind].append(round(t0, 4))
    finally:
        if writer is not None:
            writer.transport.abort()


async def opener(args, ctx, fps, counts, stop):
    pending = set()
    interval = 1.0 / args.rate
    due = time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        if due > now:
            try:
                await asyncio.wait_for(stop.wait(), due - now)
                break
            except TimeoutError:
                pass
        counts.lag_max = max(counts.lag_max, time.monotonic() - due)
        counts.attempted += 1
        task = asyncio.create_task(one_connection(args, ctx, fps, counts))
        pending.add(task)
        task.add_done_callback(pending.discard)
        due += interval
    if pending:
        await asyncio.wait(pending)


class Stream:
    def __init__(self, index, tls):
        self.index, self.tls = index, tls
        self.pat = pattern(index * 2 + (1 if tls else 0))
        self.sent = 0
        self.checked = 0
        self.fault = None


async def run_stream(args, ctx, stream, stop, ready):
    chunk = 16384
    pace = chunk / args.stream_bytes_per_s
    try:
        async with asyncio.timeout(args.timeout):
            reader, writer = await asyncio.open_connection(args.host, args.port)
            if ctx is not None:
                await writer.start_tls(ctx)
    except Exception as e:  # noqa: BLE001 - any failure to open is the stream's fault
        stream.fault = "open: %r" % e
        ready.set()
        return
    ready.set()

    async def send():
        due = time.monotonic()
        while not stop.is_set() and stream.fault is None:
            off = stream.sent % PERIOD
            writer.write(stream.pat[off:off + chunk])
            stream.sent += chunk
            await writer.drain()
            due += pace
            delay = due - time.monotonic()
            if delay > 0:
                try:
                    await asyncio.wait_for(stop.wait(), delay)
                except TimeoutError:
                    pass

    async def check():
        while stream.fault is None:
            data = await reader.read(65536)
            if not data:
                stream.fault = "closed by the relay after %d bytes" % stream.checked
                return
            off = stream.checked % PERIOD
            if data != stream.pat[off:off + len(data)]:
                stream.fault = "byte mismatch after %d bytes" % stream.checked
                return
            stream.checked += len(data)

    sender = asyncio.create_task(send())
    try:
        await check_until_drained(check, stream, stop, sender, args)
    except TimeoutError:
        stream.fault = "echo incomplete: %d of %d bytes back" % (stream.checked, stream.sent)
    except (OSError, ssl.SSLError) as e:
        stream.fault = "%s after %d bytes" % (type(e).__name__, stream.checked)
    sender.cancel()
    try:
        await sender
    except (asyncio.CancelledError, OSError, ssl.SSLError) as e:
        if stream.fault is None and not isinstance(e, asyncio.CancelledError):
            stream.fault = "send: %s" % type(e).__name__
    # A client that is done closes (close_notify on TLS); one that cannot, within a second, resets.
    writer.close()
    try:
        async with asyncio.timeout(1.0):
            await writer.wait_closed()
    except (TimeoutError, OSError, ssl.SSLError):
        writer.transport.abort()


async def check_until_drained(check, stream, stop, sender, args):
    task = asyncio.create_task(check())
    done, _ = await asyncio.wait([task, asyncio.create_task(stop.wait())], return_when=asyncio.FIRST_COMPLETED)
    if task not in done:
        # Once stopped, the rest of the echo must come back within the time limit.
        await asyncio.wait([sender], timeout=args.timeout)
        deadline = time.monotonic() + args.timeout
        while not task.done() and stream.checked < stream.sent and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        if not task.done():
            task.cancel()
            if stream.checked < stream.sent:
                raise TimeoutError
            return
    task.result()


class Generations:
    """Held streams opened and ended in groups, oldest first."""

    def __init__(self, args, ctx, streams, loop):
        self.args, self.ctx, self.streams, self.loop = args, ctx, streams, loop
        self.open_ones = []  # [stop event, tasks] of each generation still open, oldest first
        self.busy = asyncio.Lock()  # one signal's work at a time, so that replies come in order

    def open(self):
        return self.loop.create_task(self._open())

    async def _open(self):
        async with self.busy:
            stop = asyncio.Event()
            batch = [Stream(len(self.streams) + i, self.args.tls) for i in range(self.args.streams)]
            self.streams += batch
            readies = [asyncio.Event() for _ in batch]
            tasks = [asyncio.create_task(run_stream(self.args, self.ctx, s, stop, r)) for s, r in zip(batch, readies)]
            for r in readies:
                await r.wait()
            self.open_ones.append((stop, tasks))
            if self.args.stream_generations:
                print("opened", file=sys.stderr, flush=True)

    def end(self):
        return self.loop.create_task(self._end(reply=True))

    async def _end(self, reply):
        async with self.busy:
            if self.open_ones:
                stop, tasks = self.open_ones.pop(0)
                stop.set()
                await asyncio.gather(*tasks)
            if reply:
                print("ended", file=sys.stderr, flush=True)

    async def end_all(self):
        while self.open_ones:
            await self._end(reply=False)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--rate", type=float, default=200.0)
    ap.add_argument("--streams", type=int, default=4)
    ap.add_argument("--stream-bytes-per-s", type=float, default=262144.0)
    ap.add_argument("--timeout", type=float, default=5.0)
    ap.add_argument("--fingerprints", default="")
    ap.add_argument("--stream-generations", action="store_true",
                    help="open and end the streams in generations on SIGUSR1 and SIGUSR2")
    args = ap.parse_args()
    ctx = client_context() if args.tls else None
    fps = [f for f in args.fingerprints.split(",") if f]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    counts = Counts()
    streams = []
    generations = Generations(args, ctx, streams, loop)
    if args.stream_generations:
        loop.add_signal_handler(signal.SIGUSR1, generations.open)
        loop.add_signal_handler(signal.SIGUSR2, generations.end)
    else:
        await generations.open()
    print("ready", file=sys.stderr, flush=True)

    async def end_streams():
        await stop.wait()
        await generations.end_all()

    await asyncio.gather(opener(args, ctx, fps, counts, stop), end_streams())
    json.dump({
        "kind": "tls" if args.tls else "plain",
        "attempted": counts.attempted, "ok": counts.ok, "events": counts.events,
        "served": counts.served, "lag_max": round(counts.lag_max, 3),
        "streams": [{"sent": s.sent, "checked": s.checked, "fault": s.fault} for s in streams],
    }, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    asyncio.run(main())
