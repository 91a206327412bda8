#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Benchmark suite: quorvane_listener against a receive-only sink and the
usual peers (socat, OpenBSD nc, ncat), run interleaved on loopback.

For each datagram size and receiver it measures:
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
reader on every write. --eager-reader makes it block in read() instead.

Needs root for the drain rate only: the receivers set no receive-buffer
size, so net.core.rmem_default is raised just around each receiver's start
(and restored at once) to give the queue room. Without root the drain
figures are left out.

To compare two builds of the command in one interleaved run, add the other
one as an extra receiver, treated like quorvane_listener (cut at 1024 bytes,
output checked), and keep only the receivers of interest:
  bench/run.py --receiver before=/tmp/old/quorvane_listener \
               --only quorvane_listener,before,sink
The report then also gives the command's paired ratios against each one.

Results go to --out (bench/out by default): results.md and samples.json,
and with --plot the figures as bench.png there, or as the PNG named.

Exits with status 1 when the output of quorvane_listener or of an extra
receiver was damaged or reordered (the sink is held to the same rule): that
is a fault of the command. A peer that damages records is a finding about
the peer, reported and left out of the comparison. Exits with status 2,
and a message, when the run cannot be measured: a bad option, a receiver
that ends or does not bind its port or drain its queue in time, a tool
that fails or does not end in time.

usage: bench/run.py [--quick | --full] [--eager-reader] [--sizes N,...] [--build DIR]
                    [--out DIR] [--plot [PNG]] [--receiver NAME=PATH ...] [--only NAMES]
       bench/run.py --replot [--out DIR] [--plot [PNG]]
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

SIZES = (64, 1024, 1500)
# How much a run measures: rounds, then per round the datagrams sent for the
# drain and for saturation, and the start-ups timed.
QUICK = (2, 60000, 100000, 15)
FULL = (5, 200000, 300000, 40)
# A datagram holds udp_sender's 8-byte sequence number; IPv4 carries at
# most 65507 bytes of UDP payload.
MIN_SIZE, MAX_SIZE = 8, 65507
ME = "quorvane_listener"
PEERS = ("socat", "nc.openbsd", "ncat")
RECEIVER_CPU = {1}
HELPER_CPU = {0}
BIG_QUEUE = 256 << 20
PIPE_SIZE = 1 << 20  # of each receiver's output
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
READER_PAUSE_US = "100"
PLOT_NAME = "bench.png"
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
    """The run cannot be measured; its message says why."""


def now_ns():
    return time.monotonic_ns()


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


def run_tool(argv, **kwargs):
    """Runs one of the bench tools to its end; its standard output, split."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, check=False,
                              timeout=TOOL_TIMEOUT_S, **kwargs)
    except subprocess.TimeoutExpired as error:
        raise BenchError(f"{' '.join(argv)} did not end within {TOOL_TIMEOUT_S:.0f} s") from error
    if done.returncode != 0:
        raise BenchError(f"{' '.join(argv)} failed with status {done.returncode}: "
                         f"{done.stderr.strip()}")
    return done.stdout.split()


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Rmem:
    """Raises net.core.rmem_default for the receiver's socket creation only."""

    path = "/proc/sys/net/core/rmem_default"

    def __init__(self, enabled):
        self.enabled = enabled
        self.saved = None

    def raise_(self):
        if self.enabled:
            with open(self.path) as f:
                self.saved = f.read().strip()
            with open(self.path, "w") as f:
                f.write(str(BIG_QUEUE))

    def restore(self):
        if self.saved is not None:
            with open(self.path, "w") as f:
                f.write(self.saved)
            self.saved = None


def receivers(build, extra):
    """name -> (argv for a port, bytes kept of each datagram or 0, writes output).
    extra: (name, path) of other builds of the command, run like it."""
    found = {
        "quorvane_listener": (lambda p: [f"{build}/quorvane_listener", str(p)], 1024, True),
        "sink": (lambda p: [f"{build}/bench/udp_sink", str(p)], 1024, False),
    }
    if shutil.which("socat"):
        found["socat"] = (
            lambda p: ["socat", "-u", "-b", "1024", f"UDP4-RECV:{p}", "STDOUT"], 1024, True)
    if shutil.which("nc.openbsd"):
        found["nc.openbsd"] = (lambda p: ["nc.openbsd", "-4", "-d", "-u", "-l", str(p)], 0, True)
    if shutil.which("ncat"):
        found["ncat"] = (lambda p: ["ncat", "-4", "-u", "-l", "--recv-only", str(p)], 0, True)
    for name, path in extra:
        found[name] = (lambda p, path=path: [path, str(p)], 1024, True)
    return found


def extra_receiver(text):
    """NAME=PATH of --receiver, checked."""
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError(f"want NAME=PATH, got {text!r}")
    if not os.access(path, os.X_OK):
        raise argparse.ArgumentTypeError(f"{path} is not an executable")
    return name, os.path.abspath(path)


def sizes_arg(text):
    """The datagram sizes of --sizes, each a whole number in range, once."""
    sizes = []
    for item in text.split(","):
        if not re.fullmatch(r"[0-9]+", item) or not MIN_SIZE <= int(item) <= MAX_SIZE:
            raise argparse.ArgumentTypeError(
                f"each size must be a whole number from {MIN_SIZE} to {MAX_SIZE}, not {item!r}")
        if int(item) in sizes:
            raise argparse.ArgumentTypeError(f"size {item} is given twice")
        sizes.append(int(item))
    return tuple(sizes)


def damaged(table, size, name):
    return bool(table[(size, name)]["bad"][2] or table[(size, name)]["bad_sat"][2])


class Run:
    """One receiver on a fresh port, with a checking reader on its output.
    Used in a with block, which ends both whatever happens."""

    def __init__(self, build, name, spec, size, rmem, eager):
        argv, cut, writes = spec
        self.name = name
        self.port = free_port()
        self.proc = None
        self.reader = None
        read_end, write_end = os.pipe()
        try:
            fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_SIZE)
            rmem.raise_()
            try:
                self.proc = subprocess.Popen(argv(self.port), stdin=subprocess.DEVNULL,
                                             stdout=write_end if writes else subprocess.PIPE,
                                             stderr=subprocess.DEVNULL)
                os.sched_setaffinity(self.proc.pid, RECEIVER_CPU)
                wait_bound(name, self.port, self.proc)
            finally:
                rmem.restore()
                os.close(write_end)
            if writes:
                pause = [] if eager else [READER_PAUSE_US]
                self.reader = subprocess.Popen(
                    [f"{build}/bench/count_reader", str(size), str(cut)] + pause,
                    stdin=read_end, stdout=subprocess.PIPE)
                os.sched_setaffinity(self.reader.pid, HELPER_CPU)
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

    def send(self, build, count, size):
        # The sender inherits the driver's pinning to the helper CPU.
        out = run_tool([f"{build}/bench/udp_sender", str(self.port), str(count), str(size)])
        return int(out[0]), int(out[1]), int(out[2])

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
            out = counter.communicate(timeout=60)[0].split()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired as timeout:
            raise BenchError(f"{self.name}: {timeout}") from timeout
        if counter.returncode != 0 or len(out) != (5 if self.reader else 2):
            raise BenchError(f"{self.name}: no counts from {counter.args[0]} "
                             f"(status {counter.returncode}, output {out})")
        if self.reader:
            return int(out[0]), int(out[1]), int(out[4])
        return int(out[0]), 0, int(out[1])


def measure_drain(build, name, spec, size, count, eager):
    with Run(build, name, spec, size, Rmem(True), eager) as run:
        run.proc.send_signal(signal.SIGSTOP)
        run.send(build, count, size)
        time.sleep(0.05)
        queued = queued_bytes(run.port)
        cpu0 = cpu_ns(run.proc.pid)
        t_cont = now_ns()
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


def measure_saturation(build, name, spec, size, count, eager):
    with Run(build, name, spec, size, Rmem(False), eager) as run:
        sent, start_ns, _ = run.send(build, count, size)
        run.wait_drained()
        time.sleep(0.05)
        records, bad, last_ns = run.finish()
    return {
        "sat_rate": records / ((last_ns - start_ns) / 1e9) if records else 0.0,
        "loss": 1 - records / sent if sent else 0.0,
        "bad_sat": bad,
    }


def measure_startup(build, spec, reps):
    """Median milliseconds from spawning the receiver to its port showing as
    bound in /proc/net/udp, timed by startup_probe."""
    every_cpu = set(range(os.cpu_count()))
    out = run_tool([f"{build}/bench/startup_probe", str(reps)] + spec[0]("{port}"),
                   preexec_fn=lambda: os.sched_setaffinity(0, every_cpu))
    return float(out[0]) / 1e3


def spread(values):
    values = sorted(values)
    return statistics.median(values), values[0], values[-1]


def summarize(samples, names):
    """Per size and receiver: median, min, max of each figure."""
    table = {}
    for size in SIZES:
        for name in names:
            rows = samples[(size, name)]
            table[(size, name)] = {
                key: spread([r[key] for r in rows]) for key in rows[0] if key in FIGURES
            }
    return table


LABELS = {"drain_rate": "drain", "cpu_ns": "cpu", "sat_rate": "sat", "rss_kb": "peak RSS",
          "startup_ms": "start"}
FIGURES = ("drain_rate", "sat_rate", "loss", "cpu_ns", "rss_kb", "startup_ms", "bad", "bad_sat")


def paired(samples, size, a, b, key):
    """The ratio a/b of one figure, round by round: median, min, max."""
    ratios = [ra[key] / rb[key] for ra, rb in zip(samples[(size, a)], samples[(size, b)])
              if rb[key]]
    return spread(ratios) if ratios else (0.0, 0.0, 0.0)


def fmt(r):
    return f"{r[0]:.2f} ({r[1]:.2f}-{r[2]:.2f})"


def report(samples, table, names, can_drain, machine, extras):
    lines = [f"machine: {machine}", ""]
    head = ("| size | receiver | drain /s (min-max) | x sink | sat /s | loss | "
            "cpu ns/dgram | peak RSS KiB | start ms | damaged |")
    lines += [head, "|" + "---|" * 10]
    has_sink = "sink" in names
    for size in SIZES:
        sink = table[(size, "sink")] if has_sink else None
        for name in names:
            t = table[(size, name)]
            d = t["drain_rate"]
            ratio = d[0] / sink["drain_rate"][0] if can_drain and sink and sink["drain_rate"][0] \
                else 0
            lines.append(
                f"| {size} | {name} | {d[0]:,.0f} ({d[1]:,.0f}-{d[2]:,.0f}) | {ratio:.2f} | "
                f"{t['sat_rate'][0]:,.0f} | {t['loss'][0]:.1%} | {t['cpu_ns'][0]:,.0f} | "
                f"{t['rss_kb'][0]:,.0f} | {t['startup_ms'][0]:.2f} | "
                f"{'yes' if damaged(table, size, name) else 'no'} |")
    if ME not in names:
        return "\n".join(lines)
    lines += ["", "Ratios of the command's figures, paired round by round: median (min-max).", ""]
    all_peers = [n for n in names if n not in (ME, "sink") and n not in extras]
    for size in SIZES:
        parts = []
        if can_drain and has_sink:
            parts.append(f"drain x sink {fmt(paired(samples, size, ME, 'sink', 'drain_rate'))}")
        # A peer that damaged records at this size is no reference for it.
        peers = [n for n in all_peers if not damaged(table, size, n)]
        for n in sorted(set(all_peers) - set(peers)):
            parts.append(f"{n} damaged records, left out")
        if peers and can_drain:
            best = max(peers, key=lambda n: table[(size, n)]["drain_rate"][0])
            parts.append(f"drain x best peer ({best}) "
                         f"{fmt(paired(samples, size, ME, best, 'drain_rate'))}")
            best = min(peers, key=lambda n: table[(size, n)]["cpu_ns"][0] or float("inf"))
            parts.append(f"cpu x best peer ({best}) {fmt(paired(samples, size, ME, best, 'cpu_ns'))}")
        # Another build of the command: every figure is worth comparing.
        for n in extras:
            keys = (["drain_rate", "cpu_ns"] if can_drain else []) + \
                ["sat_rate", "rss_kb", "startup_ms"]
            parts += [f"{LABELS[key]} x {n} {fmt(paired(samples, size, ME, n, key))}"
                      for key in keys]
        if has_sink:
            parts.append(f"peak RSS x sink {fmt(paired(samples, size, ME, 'sink', 'rss_kb'))}")
            parts.append(f"start x sink {fmt(paired(samples, size, ME, 'sink', 'startup_ms'))}")
        lines.append(f"- {size} B: " + "; ".join(parts))
    return "\n".join(lines)


def check_output(table, names, extras):
    """Reports damaged output; True if a receiver that must be exact damaged it:
    the command, another build of it, or the sink. A peer's damage is its own."""
    failed = False
    for size in SIZES:
        for name in names:
            if not damaged(table, size, name):
                continue
            if name in (ME, "sink") or name in extras:
                print(f"ERROR: {name} damaged or reordered records at {size} B", file=sys.stderr)
                failed = True
            else:
                print(f"note: peer {name} damaged records at {size} B", file=sys.stderr)
    return failed


def plot(table, names, png, machine):
    os.makedirs(os.path.dirname(png) or ".", exist_ok=True)
    data = png + ".dat"
    with open(data, "w") as f:
        f.write("# receiver " + " ".join(f"drain{s} cpu{s}" for s in SIZES) + "\n")
        for name in names:
            bad_sizes = [str(s) for s in SIZES if damaged(table, s, name)]
            label = f"{name} (damages {','.join(bad_sizes)} B)" if bad_sizes else name
            f.write(f'"{label}" ' + " ".join(
                f"{table[(s, name)]['drain_rate'][0] / 1e3:.1f} {table[(s, name)]['cpu_ns'][0]:.0f}"
                for s in SIZES) + "\n")

    def columns(first):
        """One bar per size measured: its figure sits in every other column
        of the data, from first on."""
        return ", ".join(f"'{data if i == 0 else ''}' using {first + 2 * i}"
                         f"{':xtic(1)' if i == 0 else ''} title '{size} B'"
                         for i, size in enumerate(SIZES))

    script = f"""
set terminal pngcairo size 1100,480 font ',10' noenhanced
set output '{png}'
set multiplot layout 1,2 title 'quorvane_listener and peers on loopback ({machine})'
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set key top right
set grid ytics
set yrange [0:*]
set xtics rotate by -20
set title 'drain rate (thousand datagrams/s, higher is better)'
plot {columns(2)}
set title 'CPU time per datagram (ns, lower is better)'
plot {columns(3)}
unset multiplot
"""
    drawn = subprocess.run(["gnuplot"], input=script, text=True, check=False)
    os.remove(data)
    if drawn.returncode != 0:
        raise BenchError(f"gnuplot could not draw {png} (status {drawn.returncode})")


def machine_line():
    model = "unknown cpu"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {os.uname().release}"


def check_tools(parser, build):
    """Stops with a message if a program the run needs is not built."""
    for tool in ("quorvane_listener", "bench/udp_sender", "bench/udp_sink", "bench/count_reader",
                 "bench/startup_probe"):
        path = os.path.join(build, tool)
        if not os.access(path, os.X_OK):
            parser.error(f"no {path}: build it first (cmake --workflow --preset bench)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", dest="mode", action="store_const", const=QUICK,
                      help="2 rounds, smaller queues: under a minute (the default)")
    mode.add_argument("--full", dest="mode", action="store_const", const=FULL,
                      help="5 rounds: a few minutes")
    parser.set_defaults(mode=QUICK)
    parser.add_argument("--eager-reader", action="store_true",
                        help="the reader blocks in read(), woken by nearly every write")
    parser.add_argument("--sizes", type=sizes_arg, default=SIZES, metavar="N,...",
                        help=f"datagram sizes, comma-separated, each {MIN_SIZE} to {MAX_SIZE}")
    parser.add_argument("--replot", action="store_true",
                        help="measure nothing: report and plot the samples of the last run")
    parser.add_argument("--build", default="build/bench", help="the bench preset's build dir")
    parser.add_argument("--out", default="bench/out", help="where results are written")
    parser.add_argument("--plot", nargs="?", const="", metavar="PNG",
                        help=f"also draw the figures into this PNG, or into {PLOT_NAME} in the "
                        "--out folder when none is named (needs gnuplot)")
    parser.add_argument("--receiver", type=extra_receiver, action="append", default=[],
                        metavar="NAME=PATH",
                        help="another build of the command, run as one more receiver")
    parser.add_argument("--only", type=lambda t: [n for n in t.split(",") if n],
                        help="run only these receivers, comma-separated")
    args = parser.parse_args()
    if args.plot == "":
        args.plot = os.path.join(args.out, PLOT_NAME)
    if args.plot and not shutil.which("gnuplot"):
        parser.error("--plot needs gnuplot (apt-get install gnuplot-nox)")
    try:
        sys.exit(run(parser, args))
    except (BenchError, OSError) as error:  # OSError: a file that cannot be read or written
        print(f"bench/run.py: error: {error}", file=sys.stderr)
        sys.exit(2)


def run(parser, args):
    """Measures (or, with --replot, reports again) as args say; returns the
    exit status."""
    global SIZES
    extras = [name for name, _ in args.receiver]

    reps, drain_count, sat_count, start_reps = args.mode
    if args.replot:
        # Whether the drain was measured, and where, are the samples' own:
        # whoever reports them again, wherever, reports the same figures.
        path = os.path.join(args.out, "samples.json")
        try:
            with open(path) as f:
                saved = json.load(f)
            can_drain, machine = bool(saved["drain"]), saved["machine"]
            samples = {(int(k.split()[0]), k.split()[1]): v for k, v in saved["samples"].items()}
        except (OSError, ValueError, KeyError, TypeError, IndexError) as error:
            raise BenchError(f"no samples of this run.py to report again in {path}: "
                             f"{error!r}") from error
        names = list(dict.fromkeys(n for _, n in samples))
        SIZES = tuple(dict.fromkeys(s for s, _ in samples))
        table = summarize(samples, names)
        extras = [n for n in names if n not in (ME, "sink") + PEERS]
        print(report(samples, table, names, can_drain, machine, extras))
        if args.plot:
            plot(table, names, args.plot, machine)
        return 1 if check_output(table, names, extras) else 0
    can_drain = os.geteuid() == 0
    if not can_drain:
        print("not root: drain figures need net.core.rmem_default raised; left out",
              file=sys.stderr)
    check_tools(parser, args.build)
    os.sched_setaffinity(0, HELPER_CPU)
    SIZES = args.sizes
    if set(extras) & {ME, "sink", *PEERS} or len(set(extras)) != len(extras):
        parser.error("each --receiver needs a name of its own")
    specs = receivers(args.build, args.receiver)
    names = list(specs)
    if args.only:
        unknown = set(args.only) - set(names)
        if unknown:
            parser.error(f"--only names no such receiver: {', '.join(sorted(unknown))}; "
                         f"there are {', '.join(names)}")
        names = [n for n in names if n in args.only]
        extras = [n for n in extras if n in names]
    print(f"receivers: {', '.join(names)}; {reps} rounds", file=sys.stderr)

    samples = {(s, n): [] for s in SIZES for n in names}
    started = time.monotonic()
    for rnd in range(reps):
        for size in SIZES:
            for name in names:  # interleaved: A B C A B C ...
                row = {"drain_rate": 0.0, "cpu_ns": 0.0, "rss_kb": 0, "bad": 0}
                if can_drain:
                    row.update(measure_drain(args.build, name, specs[name], size, drain_count,
                                             args.eager_reader))
                row.update(measure_saturation(args.build, name, specs[name], size, sat_count,
                                              args.eager_reader))
                row["startup_ms"] = measure_startup(args.build, specs[name], start_reps)
                samples[(size, name)].append(row)
        print(f"round {rnd + 1}/{reps} done after {time.monotonic() - started:.0f} s",
              file=sys.stderr)

    table = summarize(samples, names)
    machine = machine_line()
    text = report(samples, table, names, can_drain, machine, extras)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, "samples.json"), "w") as f:
        json.dump({"machine": machine, "drain": can_drain,
                   "samples": {f"{s} {n}": v for (s, n), v in samples.items()}}, f, indent=1)
    print(text)
    if args.plot:
        plot(table, names, args.plot, machine)
    return 1 if check_output(table, names, extras) else 0


if __name__ == "__main__":
    main()
