# SPDX-License-Identifier: BSD-2-Clause
"""Reporting: one run's samples as a table of medians with their spread,
the command's ratios paired round by round, the check of every receiver's
output, and a plot. The samples file keeps what a report needs, so that a
report drawn again later is the same wherever and by whomever it is drawn.
"""
import dataclasses
import json
import os
import statistics
import subprocess
import sys

from measure import ME, SINK, BenchError

LABELS = {"drain_rate": "drain", "cpu_ns": "cpu", "sat_rate": "sat", "rss_kb": "peak RSS",
          "startup_ms": "start"}
FIGURES = ("drain_rate", "sat_rate", "loss", "cpu_ns", "rss_kb", "startup_ms", "bad", "bad_sat")


@dataclasses.dataclass(frozen=True)
class Samples:
    """One run's figures and how they were taken."""
    machine: str  # where: processor, cores, kernel
    cores: str  # which cores the receiver and the helpers ran on
    drain: bool  # whether the drain was measured (zeros stand in when not)
    extras: tuple  # the receivers that are other builds of the command
    rows: dict  # (size, name) -> one dict of figures per round

    @property
    def sizes(self):
        return tuple(dict.fromkeys(s for s, _ in self.rows))

    @property
    def names(self):
        return list(dict.fromkeys(n for _, n in self.rows))


def save(samples, path):
    with open(path, "w") as f:
        json.dump({"machine": samples.machine, "cores": samples.cores, "drain": samples.drain,
                   "extras": list(samples.extras),
                   "samples": {f"{s} {n}": v for (s, n), v in samples.rows.items()}},
                  f, indent=1)


def load(path):
    try:
        with open(path) as f:
            saved = json.load(f)
        return Samples(machine=saved["machine"], cores=saved["cores"], drain=bool(saved["drain"]),
                       extras=tuple(saved["extras"]),
                       rows={(int(k.split()[0]), k.split()[1]): v
                             for k, v in saved["samples"].items()})
    except (OSError, ValueError, KeyError, TypeError, IndexError) as error:
        raise BenchError(f"no samples of this run.py to report again in {path}: "
                         f"{error!r}") from error


def spread(values):
    values = sorted(values)
    return statistics.median(values), values[0], values[-1]


def summarize(samples):
    """(size, name) -> figure -> (median, min, max)."""
    return {key: {fig: spread([r[fig] for r in rows]) for fig in rows[0] if fig in FIGURES}
            for key, rows in samples.rows.items()}


def damaged(table, size, name):
    return bool(table[(size, name)]["bad"][2] or table[(size, name)]["bad_sat"][2])


def paired(samples, size, a, b, key):
    """The ratio a/b of one figure, round by round: median, min, max."""
    ratios = [ra[key] / rb[key] for ra, rb in zip(samples.rows[(size, a)], samples.rows[(size, b)])
              if rb[key]]
    return spread(ratios) if ratios else (0.0, 0.0, 0.0)


def fmt(r):
    return f"{r[0]:.2f} ({r[1]:.2f}-{r[2]:.2f})"


def text(samples, table):
    """The report: the machine, the table, and the command's paired ratios."""
    names, can_drain = samples.names, samples.drain
    lines = [f"machine: {samples.machine}", f"cores: {samples.cores}", ""]
    head = ("| size | receiver | drain /s (min-max) | x sink | sat /s | loss | "
            "cpu ns/dgram | peak RSS KiB | start ms | damaged |")
    lines += [head, "|" + "---|" * 10]
    has_sink = SINK in names
    for size in samples.sizes:
        sink = table[(size, SINK)] if has_sink else None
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
    all_peers = [n for n in names if n not in (ME, SINK) and n not in samples.extras]
    for size in samples.sizes:
        parts = []
        if can_drain and has_sink:
            parts.append(f"drain x sink {fmt(paired(samples, size, ME, SINK, 'drain_rate'))}")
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
        for n in samples.extras:
            keys = (["drain_rate", "cpu_ns"] if can_drain else []) + \
                ["sat_rate", "rss_kb", "startup_ms"]
            parts += [f"{LABELS[key]} x {n} {fmt(paired(samples, size, ME, n, key))}"
                      for key in keys]
        if has_sink:
            parts.append(f"peak RSS x sink {fmt(paired(samples, size, ME, SINK, 'rss_kb'))}")
            parts.append(f"start x sink {fmt(paired(samples, size, ME, SINK, 'startup_ms'))}")
        lines.append(f"- {size} B: " + "; ".join(parts))
    return "\n".join(lines)


def check_output(samples, table):
    """Reports damaged output; True if a receiver that must be exact damaged it:
    the command, another build of it, or the sink. A peer's damage is its own."""
    failed = False
    for size in samples.sizes:
        for name in samples.names:
            if not damaged(table, size, name):
                continue
            if name in (ME, SINK) or name in samples.extras:
                print(f"ERROR: {name} damaged or reordered records at {size} B", file=sys.stderr)
                failed = True
            else:
                print(f"note: peer {name} damaged records at {size} B", file=sys.stderr)
    return failed


def plot(samples, table, png):
    """Draws drain rate and CPU per datagram, by receiver and size, into png
    with gnuplot."""
    sizes, names = samples.sizes, samples.names
    os.makedirs(os.path.dirname(png) or ".", exist_ok=True)
    data = png + ".dat"
    with open(data, "w") as f:
        f.write("# receiver " + " ".join(f"drain{s} cpu{s}" for s in sizes) + "\n")
        for name in names:
            bad_sizes = [str(s) for s in sizes if damaged(table, s, name)]
            label = f"{name} (damages {','.join(bad_sizes)} B)" if bad_sizes else name
            f.write(f'"{label}" ' + " ".join(
                f"{table[(s, name)]['drain_rate'][0] / 1e3:.1f} {table[(s, name)]['cpu_ns'][0]:.0f}"
                for s in sizes) + "\n")

    def columns(first):
        """One bar per size measured: its figure sits in every other column
        of the data, from first on."""
        return ", ".join(f"'{data if i == 0 else ''}' using {first + 2 * i}"
                         f"{':xtic(1)' if i == 0 else ''} title '{size} B'"
                         for i, size in enumerate(sizes))

    script = f"""
set terminal pngcairo size 1100,480 font ',10' noenhanced
set output '{png}'
set multiplot layout 1,2 title "quorvane_listener and peers on loopback\\n{samples.machine}; {samples.cores}"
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
