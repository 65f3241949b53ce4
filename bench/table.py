#!/usr/bin/env python3
"""Turns the rows of the benchmark programs into bench/run's table.

Rows (tab-separated):
  result <case> <metric> <peer> <value>    msg/s (higher is better) or Ir/msg (lower)
  ratio  <case> <metric> <peer> <ratio>    ours relative to peer from interleaved rounds
                                           (> 1 is better for us, also for CPU time)
  target <case> <peer> <ratio>             the ratio ours must reach against peer
For Ir/msg the ratio is the peer's instructions over ours, so above 1 is better for us
in both metrics. A ratio below its target is marked with '!'.
"""
import sys

OURS = "ours"
LOWER_IS_BETTER = {"Ir/msg", "CPU us/call", "CPU us/sig"}


def human(v):
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= div:
            return f"{v / div:.3g}{suffix}"
    return f"{v:.3g}"


def main(path):
    results, ratios, targets = {}, {}, {}
    rows_order, peers = [], []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[0] == "result":
            _, case, metric, peer, value = f
            results[(case, metric, peer)] = float(value)
            if (case, metric) not in rows_order:
                rows_order.append((case, metric))
            if peer not in peers:
                peers.append(peer)
        elif f[0] == "ratio":
            _, case, metric, peer, value = f
            ratios[(case, metric, peer)] = float(value)
        elif f[0] == "target":
            _, case, peer, value = f
            if float(value) > 0:
                targets[(case, peer)] = float(value)
    if OURS in peers:
        peers.remove(OURS)
        peers.insert(0, OURS)
    others = [p for p in peers if p != OURS]
    # Rows grouped by case, metrics in the order met.
    cases = []
    for case, _ in rows_order:
        if case not in cases:
            cases.append(case)
    header = ["case", "metric"] + peers + [f"vs {p}" for p in others]
    table = [header]
    missed = []
    for case in cases:
        for c, metric in rows_order:
            if c != case:
                continue
            row = [case, metric]
            for p in peers:
                v = results.get((case, metric, p))
                row.append(human(v) if v is not None else "-")
            for p in others:
                r = ratios.get((case, metric, p))
                if r is None and metric in LOWER_IS_BETTER:
                    ours, theirs = results.get((case, metric, OURS)), results.get((case, metric, p))
                    if ours and theirs:
                        r = theirs / ours
                if r is None:
                    row.append("-")
                    continue
                # CPU time is shown for what it explains; the targets are on the rates.
                t = None if metric.startswith("CPU") else targets.get((case, p))
                mark = ""
                if t is not None and r < t:
                    mark = "!"
                    missed.append(f"{case} {metric} vs {p}: {r:.2f}x < {t:g}x")
                row.append(f"{r:.2f}x{mark}")
            table.append(row)
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for n, r in enumerate(table):
        cells = [r[0].ljust(widths[0]), r[1].ljust(widths[1])]
        cells += [r[i].rjust(widths[i]) for i in range(2, len(r))]
        print("  ".join(cells))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print()
    print("msg/s: median over interleaved rounds (thread CPU time); calls/s, sig/s: the same with")
    print("wall-clock time of whole batches through the daemon; vs: median of the per-round ratios.")
    print("CPU us/call, us/sig: CPU time of client, server and bus daemon per call or signal")
    print("(median over rounds); vs: the peer's over ours, per round. Ir/msg: callgrind")
    print("instructions per message; vs: the peer's over ours.")
    print("Above 1x is better for us; '!' marks a ratio below its target.")
    if missed:
        print(f"targets missed ({len(missed)}):")
        for m in missed:
            print("  " + m)
    else:
        print("all targets met")


if __name__ == "__main__":
    main(sys.argv[1])
