# SPDX-License-Identifier: BSD-2-Clause
"""Measuring: quorvane_listener, a receive-only sink and the usual peers
(socat, OpenBSD nc, ncat), run interleaved on loopback.

For each datagram size and receiver, one round measures:
  drain   the receiver is stopped with SIGSTOP while a large queue builds in
          its socket, then continued and timed until the queue is empty:
          its pure capacity, in datagrams per second;
  sat     the sender blasts without pause: datagrams per second that reach
          the receiver's output, and the share the kernel dropped;
  cpu     receiver CPU time per datagram while draining (from schedstat);
  rss     the receiver's peak resident memory (VmHWM);
  start   time from spawning the receiver to its port being bound.

The counting reader on each receiver's output (a 1 MiB pipe) reads in bulk,
as a consumer that works in batches: it sleeps 0.1 ms after a short read, so
that receivers are measured for their own work rather than for waking a
reader on every write. An eager reader blocks in read() instead.

The drain needs root: the receivers set no receive-buffer size, so
net.core.rmem_default is raised just around each receiver's start (and
restored at once) to give the queue room. Without it the drain figures are
left at zero.
"""
import contextlib
import dataclasses
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable

ME = "quorvane_listener"
SINK = "sink"
PEERS = ("socat", "nc.openbsd", "ncat")
# What the command keeps of each datagram; the sink and socat are held to it.
CUT = 1024
BIG_QUEUE = 256 << 20
PIPE_SIZE = 1 << 20  # of each receiver's output
READER_PAUSE_US = "100"
# How long a receiver may take to bind its port, and to empty its queue.
BIND_TIMEOUT_S = 10.0
DRAIN_TIMEOUT_S = 60.0
# How long the sender or the start-up probe may run: far more than either
# needs, so that only a fault reaches it.
TOOL_TIMEOUT_S = 120.0
# Between two looks at /proc/net/udp, so that the driver leaves the
# processor to the receiver it waits for.
POLL_PAUSE_S = 0.002


class BenchError(Exception):
    """The run cannot be measured or reported; its message says why."""


@dataclasses.dataclass(frozen=True)
class Mode:
    """How much one run measures: rounds, and per round the datagrams sent
    for the drain and for saturation, and the start-ups timed."""
    rounds: int
    drain_count: int
    sat_count: int
    start_reps: int


QUICK = Mode(rounds=2, drain_count=60000, sat_count=100000, start_reps=15)
FULL = Mode(rounds=5, drain_count=200000, sat_count=300000, start_reps=40)


@dataclasses.dataclass(frozen=True)
class Settings:
    """Everything one run measures with."""
    build: str  # the bench preset's build folder
    sizes: tuple  # datagram sizes, in bytes
    mode: Mode
    drain: bool  # net.core.rmem_default can be raised: the drain is measured
    eager_reader: bool  # the reader blocks in read(), woken by nearly every write
    cores: "Cores"  # where each process runs


@dataclasses.dataclass(frozen=True)
class Cores:
    """Where each process runs: the receiver on a core of its own, the
    sender, the reader and this driver on another, so that the receiver's
    figures are its own work; on a single core, all of them share it."""
    receiver: frozenset
    helpers: frozenset
    allowed: frozenset  # every core this process may use, for the start-up probe
    text: str  # the layout, for the report


def choose_cores():
    """The Cores of a run on the cores this process may use (taskset and
    cpusets narrow them)."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) == 1:
        return Cores(frozenset(allowed), frozenset(allowed), frozenset(allowed),
                     f"one core ({allowed[0]}), shared by the receiver, sender and reader: "
                     "not comparable with a run on two")
    return Cores(frozenset(allowed[1:2]), frozenset(allowed[:1]), frozenset(allowed),
                 f"receiver on core {allowed[1]}, sender and reader on core {allowed[0]}")


@dataclasses.dataclass(frozen=True)
class Receiver:
    """How to run one receiver: its command line for a port, the bytes it
    keeps of each datagram (0: all) and whether it writes what it receives."""
    argv: Callable[[object], list]  # port -> the arguments
    cut: int
    writes: bool


def receivers(build, extra):
    """name -> Receiver, for every receiver installed here. extra: (name,
    path) of other builds of the command, run like it."""
    found = {
        ME: Receiver(lambda p: [f"{build}/quorvane_listener", str(p)], CUT, True),
        SINK: Receiver(lambda p: [f"{build}/bench/udp_sink", str(p)], CUT, False),
    }
    if shutil.which("socat"):
        found["socat"] = Receiver(
            lambda p: ["socat", "-u", "-b", str(CUT), f"UDP4-RECV:{p}", "STDOUT"], CUT, True)
    if shutil.which("nc.openbsd"):
        found["nc.openbsd"] = Receiver(
            lambda p: ["nc.openbsd", "-4", "-d", "-u", "-l", str(p)], 0, True)
    if shutil.which("ncat"):
        found["ncat"] = Receiver(
            lambda p: ["ncat", "-4", "-u", "-l", "--recv-only", str(p)], 0, True)
    for name, path in extra:
        found[name] = Receiver(lambda p, path=path: [path, str(p)], CUT, True)
    return found


def machine_line():
    """The processor, its cores and the kernel, for the report's first line."""
    model = "unknown cpu"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {os.uname().release}"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def queued_bytes(port):
    """Bytes waiting in the queue of the socket bound to port, or None."""
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            f = line.split()
            if int(f[1].split(":")[1], 16) == port:
                return int(f[4].split(":")[1], 16)
    return None


def wait_bound(name, port, proc, timeout=BIND_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while queued_bytes(port) is None:
        if proc.poll() is not None:
            raise BenchError(f"{name} ended (status {proc.returncode}) before binding port {port}")
        if time.monotonic() > deadline:
            raise BenchError(f"{name} did not bind port {port} within {timeout:.0f} s")
        time.sleep(POLL_PAUSE_S)


def named_figures(tool, text, names):
    """The figures called names in a tool's output line of NAME=VALUE
    words, as numbers; fails the run if one is missing or no number."""
    given = dict(word.partition("=")[::2] for word in text.split())
    figures = {}
    for name in names:
        try:
            value = given[name]
            figures[name] = float(value) if "." in value else int(value)
        except (KeyError, ValueError) as error:
            raise BenchError(f"{tool} printed no number called {name}: {text.strip()!r}") \
                from error
    return figures


def run_tool(argv, names, **kwargs):
    """Runs one of the bench tools to its end; the figures called names
    that it printed."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, check=False,
                              timeout=TOOL_TIMEOUT_S, **kwargs)
    except subprocess.TimeoutExpired as error:
        raise BenchError(f"{' '.join(argv)} did not end within {TOOL_TIMEOUT_S:.0f} s") from error
    if done.returncode != 0:
        raise BenchError(f"{' '.join(argv)} failed with status {done.returncode}: "
                         f"{done.stderr.strip()}")
    return named_figures(argv[0], done.stdout, names)


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def big_queue(enabled):
    """Raises net.core.rmem_default while the block runs, when enabled: a
    socket created meanwhile gets room for a large queue."""
    if not enabled:
        yield
        return
    path = "/proc/sys/net/core/rmem_default"
    with open(path) as f:
        saved = f.read().strip()
    with open(path, "w") as f:
        f.write(str(BIG_QUEUE))
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(saved)


class Run:
    """One receiver on a fresh port, with a checking reader on its output.
    Used in a with block, which ends both whatever happens."""

    def __init__(self, settings, name, receiver, size, queue_room):
        self.settings = settings
        self.name = name
        self.port = free_port()
        self.proc = None
        self.reader = None
        read_end, write_end = os.pipe()
        try:
            try:
                fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
                with big_queue(queue_room):
                    self.proc = subprocess.Popen(
                        receiver.argv(self.port), stdin=subprocess.DEVNULL,
                        stdout=write_end if receiver.writes else subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
                    os.sched_setaffinity(self.proc.pid, settings.cores.receiver)
                    wait_bound(name, self.port, self.proc)
            finally:
                os.close(write_end)
            if receiver.writes:
                pause = [] if settings.eager_reader else [READER_PAUSE_US]
                self.reader = subprocess.Popen(
                    [f"{settings.build}/bench/count_reader", str(size), str(receiver.cut)] + pause,
                    stdin=read_end, stdout=subprocess.PIPE)
                os.sched_setaffinity(self.reader.pid, settings.cores.helpers)
        except BaseException:
            self.end()
            raise
        finally:
            os.close(read_end)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()

    def end(self):
        """Kills the receiver and its reader if they still run (SIGKILL ends
        a stopped process too) and reaps them."""
        for proc in (self.proc, self.reader):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate()

    def send(self, count, size):
        """(sent, start_ns, end_ns) of count datagrams of size bytes."""
        # The sender inherits the driver's pinning to the helpers' core.
        out = run_tool([f"{self.settings.build}/bench/udp_sender", str(self.port), str(count),
                        str(size)], ("sent", "start_ns", "end_ns"))
        return out["sent"], out["start_ns"], out["end_ns"]

    def wait_drained(self, timeout=DRAIN_TIMEOUT_S):
        """Returns once the receiver's queue is empty; fails the run if the
        receiver ends first or the queue is still not empty after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            # Checked before the queue: a receiver that ended has no queue.
            if self.proc.poll() is not None:
                raise BenchError(f"{self.name} ended (status {self.proc.returncode}) "
                                 f"with datagrams still to read on port {self.port}")
            left = queued_bytes(self.port)
            if not left:
                return
            if time.monotonic() > deadline:
                raise BenchError(f"{self.name} did not drain port {self.port} within "
                                 f"{timeout:.0f} s: {left} bytes still queued")
            time.sleep(POLL_PAUSE_S)

    def finish(self):
        """Stops the receiver; (records, bad, last_ns) from the reader on its
        output, or from the sink itself."""
        self.proc.send_signal(signal.SIGCONT)
        self.proc.terminate()
        counter = self.reader or self.proc
        try:
            out, _ = counter.communicate(timeout=60)
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired as timeout:
            raise BenchError(f"{self.name}: {timeout}") from timeout
        if counter.returncode != 0:
            raise BenchError(f"{self.name}: no counts from {counter.args[0]} "
                             f"(status {counter.returncode}, output {out!r})")
        # The sink checks nothing: what it received is all it can count.
        got = named_figures(counter.args[0], out.decode(),
                            ("records", "last_ns") + (("bad",) if self.reader else ()))
        return got["records"], got.get("bad", 0), got["last_ns"]


def measure_drain(settings, name, receiver, size):
    with Run(settings, name, receiver, size, queue_room=True) as run:
        run.proc.send_signal(signal.SIGSTOP)
        run.send(settings.mode.drain_count, size)
        time.sleep(0.05)
        queued = queued_bytes(run.port)
        cpu0 = cpu_ns(run.proc.pid)
        t_cont = time.monotonic_ns()
        run.proc.send_signal(signal.SIGCONT)
        run.wait_drained()
        time.sleep(0.05)  # let the last writes reach the reader
        cpu1 = cpu_ns(run.proc.pid)
        rss = peak_rss_kb(run.proc.pid)
        records, bad, last_ns = run.finish()
    return {
        "drain_rate": records / ((last_ns - t_cont) / 1e9) if records else 0.0,
        "drained": records,
        "queued_bytes": queued,
        "cpu_ns": (cpu1 - cpu0) / records if records else 0.0,
        "rss_kb": rss,
        "bad": bad,
    }


def measure_saturation(settings, name, receiver, size):
    with Run(settings, name, receiver, size, queue_room=False) as run:
        sent, start_ns, _ = run.send(settings.mode.sat_count, size)
        run.wait_drained()
        time.sleep(0.05)
        records, bad, last_ns = run.finish()
    return {
        "sat_rate": records / ((last_ns - start_ns) / 1e9) if records else 0.0,
        "loss": 1 - records / sent if sent else 0.0,
        "bad_sat": bad,
    }


def measure_startup(settings, receiver):
    """Median milliseconds from spawning the receiver to its port showing as
    bound in /proc/net/udp, timed by startup_probe."""
    out = run_tool([f"{settings.build}/bench/startup_probe", str(settings.mode.start_reps)] +
                   receiver.argv("{port}"), ("median_us",),
                   preexec_fn=lambda: os.sched_setaffinity(0, settings.cores.allowed))
    return out["median_us"] / 1e3


def measure(settings, found, names):
    """Every figure of the receivers named (keys of found), round after
    round: (size, name) -> one row of figures per round. The drain's
    figures are zero when settings leave the drain out."""
    os.sched_setaffinity(0, settings.cores.helpers)
    samples = {(s, n): [] for s in settings.sizes for n in names}
    started = time.monotonic()
    for rnd in range(settings.mode.rounds):
        for size in settings.sizes:
            for name in names:  # interleaved: A B C A B C ...
                receiver = found[name]
                row = {"drain_rate": 0.0, "cpu_ns": 0.0, "rss_kb": 0, "bad": 0}
                if settings.drain:
                    row.update(measure_drain(settings, name, receiver, size))
                row.update(measure_saturation(settings, name, receiver, size))
                row["startup_ms"] = measure_startup(settings, receiver)
                samples[(size, name)].append(row)
        print(f"round {rnd + 1}/{settings.mode.rounds} done after "
              f"{time.monotonic() - started:.0f} s", file=sys.stderr)
    return samples
