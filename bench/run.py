#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Benchmark suite: quorvane_listener against a receive-only sink and the
usual peers (socat, OpenBSD nc, ncat), run interleaved on loopback. What it
measures, and how, is in measure.py; what it reports, in report.py; the
options, with examples, in bench/README.md.

Results go to --out (bench/out by default): samples.json, results.md drawn
from it, and with --plot the figures as bench.png there, or as the PNG
named. --replot measures nothing: it draws results.md and the plot from the
samples in --out again, as they were measured. bench/results holds one
full run, written this way (bench/README.md says how).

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
import os
import re
import shutil
import sys

import measure
import report

SIZES = (64, 1024, 1500)
# A datagram holds udp_sender's 8-byte sequence number; IPv4 carries at
# most 65507 bytes of UDP payload.
MIN_SIZE, MAX_SIZE = 8, 65507
PLOT_NAME = "bench.png"
TOOLS = ("quorvane_listener", "bench/udp_sender", "bench/udp_sink", "bench/count_reader",
         "bench/startup_probe")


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


def parse_args():
    # The usage lines at the top of this file are the ones shown.
    parser = argparse.ArgumentParser(usage=__doc__.partition("usage: ")[2].rstrip(),
                                     description=__doc__.split(". ")[0] + ".")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", dest="mode", action="store_const", const=measure.QUICK,
                      help="2 rounds, smaller queues: under a minute (the default)")
    mode.add_argument("--full", dest="mode", action="store_const", const=measure.FULL,
                      help="5 rounds: a few minutes")
    parser.add_argument("--eager-reader", action="store_true",
                        help="the reader blocks in read(), woken by nearly every write")
    parser.add_argument("--sizes", type=sizes_arg, metavar="N,...",
                        help=f"datagram sizes, comma-separated, each {MIN_SIZE} to {MAX_SIZE} "
                        f"(default {','.join(map(str, SIZES))})")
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
    if args.replot:
        # The samples say how they were measured; an option that would
        # measure otherwise cannot change them.
        given = [name for name, value in (("--quick or --full", args.mode), ("--sizes", args.sizes),
                                          ("--eager-reader", args.eager_reader),
                                          ("--receiver", args.receiver), ("--only", args.only))
                 if value]
        if given:
            parser.error(f"--replot measures nothing: {', '.join(given)} cannot apply")
        return parser, args
    args.mode = args.mode or measure.QUICK
    args.sizes = args.sizes or SIZES
    for tool in TOOLS:
        path = os.path.join(args.build, tool)
        if not os.access(path, os.X_OK):
            parser.error(f"no {path}: build it first (cmake --workflow --preset bench)")
    extras = [name for name, _ in args.receiver]
    if set(extras) & {measure.ME, measure.SINK, *measure.PEERS} or \
            len(set(extras)) != len(extras):
        parser.error("each --receiver needs a name of its own")
    return parser, args


def measure_run(parser, args):
    """The samples of a run as args say, written to args.out."""
    found = measure.receivers(args.build, args.receiver)
    names = list(found)
    if args.only:
        unknown = set(args.only) - set(names)
        if unknown:
            parser.error(f"--only names no such receiver: {', '.join(sorted(unknown))}; "
                         f"there are {', '.join(names)}")
        names = [n for n in names if n in args.only]
    extras = tuple(name for name, _ in args.receiver if name in names)
    drain = os.geteuid() == 0
    if not drain:
        print("not root: drain figures need net.core.rmem_default raised; left out",
              file=sys.stderr)
    settings = measure.Settings(build=args.build, sizes=args.sizes, mode=args.mode, drain=drain,
                                eager_reader=args.eager_reader, cores=measure.choose_cores())
    print(f"receivers: {', '.join(names)}; {settings.mode.rounds} rounds; "
          f"{settings.cores.text}", file=sys.stderr)
    samples = report.Samples(machine=measure.machine_line(), cores=settings.cores.text,
                             drain=drain, extras=extras,
                             rows=measure.measure(settings, found, names))
    os.makedirs(args.out, exist_ok=True)
    report.save(samples, os.path.join(args.out, "samples.json"))
    return samples


def main():
    parser, args = parse_args()
    try:
        if args.replot:
            samples = report.load(os.path.join(args.out, "samples.json"))
        else:
            samples = measure_run(parser, args)
        table = report.summarize(samples)
        text = report.text(samples, table)
        with open(os.path.join(args.out, "results.md"), "w") as f:
            f.write(text + "\n")
        print(text)
        if args.plot:
            report.plot(samples, table, args.plot)
        sys.exit(1 if report.check_output(samples, table) else 0)
    except (measure.BenchError, OSError) as error:  # OSError: a file that cannot be read or written
        print(f"bench/run.py: error: {error}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
