#!/usr/bin/env python3
"""Gathers the rows of several bench runs into one markdown table.

    python3 bench/table.py RUN_FILE...

Each file holds what one run printed with NUV_BENCH_LINES=1: lines
"@row {json}" (see bench/table.h) from any bench program or mode, and any
other text. Rows are matched across files by their "work" text. Each row
shows the run whose figure is the median, the median of its checks' values
(and of its ratio when it has no check), the value of every run, and "met":
yes when the medians of all its checks hold, no otherwise, "-" for rows
without a target. Lines that are not rows are printed once, after the table,
from the first file that has them.
"""

import json
import math
import re
import sys

OPS = {
    "<=": lambda v, l: v <= l,
    ">=": lambda v, l: v >= l,
    "<": lambda v, l: v < l,
    ">": lambda v, l: v > l,
}


# The number after the last '×' (or 'x') of a ratio text.
LAST_NUMBER = re.compile(r"([×x]\s*)([0-9]+(?:\.[0-9]+)?)(?!.*[×x])")


def ratio_number(text):
    m = LAST_NUMBER.search(text)
    return float(m.group(2)) if m else None


def median(values):
    s = sorted(values)
    return s[(len(s) - 1) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2


def number(v):
    return v is not None and isinstance(v, (int, float)) and not math.isnan(v)


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def read(paths):
    rows = {}  # work -> list of rows, one per run that printed it
    order = []
    notes = []
    seen_notes = set()
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError as e:
            sys.exit(f"bench/table.py: cannot read {path}: {e.strerror}")
        for line in lines:
            if line.startswith("@row "):
                try:
                    r = json.loads(line[5:])
                    work = str(r["work"])
                except (ValueError, KeyError, TypeError):
                    print(f"bench/table.py: {path}: not a row: {line[:80]}", file=sys.stderr)
                    continue
                if work not in rows:
                    rows[work] = []
                    order.append(work)
                rows[work].append(r)
            elif line.strip() and line not in seen_notes:
                seen_notes.add(line)
                notes.append(line)
    return rows, order, notes


def fmt_value(v):
    return "failed" if not number(v) else f"{v:.3g}"


def summarise(runs):
    """(row to show, ratio cell, met cell) for one row's runs."""
    checks = runs[0].get("checks") or []
    names = [c.get("name", "") for c in checks]
    # Each check's values over the runs; a run that failed or lacks it counts as not met.
    values = {n: [] for n in names}
    for r in runs:
        got = {c.get("name", ""): c for c in (r.get("checks") or [])}
        for n in names:
            c = got.get(n)
            values[n].append(c.get("value") if c and number(c.get("value")) else None)
    met_cell = "-"
    if checks:
        met = True
        for c in checks:
            vs = values[c.get("name", "")]
            op = OPS.get(c.get("op"))
            if op is None or not number(c.get("limit")) or any(v is None for v in vs):
                met = False
                continue
            met = met and op(median(vs), c["limit"])
        met_cell = "yes" if met else "no"

    # The figure that picks the median run: the first check, else the ratio.
    if checks:
        key = values[names[0]]
    else:
        key = [ratio_number(str(r.get("ratio", ""))) for r in runs]
    shown = runs[0]
    ratio = str(shown.get("ratio", "-"))
    if len(runs) > 1 and all(number(v) for v in key):
        mid = median(key)
        shown = min(runs, key=lambda r: abs(key[runs.index(r)] - mid))
        ratio = str(shown.get("ratio", "-"))
        if ratio_number(ratio) is not None and (not checks or names == ["ratio"]):
            ratio = LAST_NUMBER.sub(lambda m: f"{m.group(1)}{mid:.2f}", ratio)
    if len(runs) > 1 and (checks or all(number(v) for v in key)):
        ratio += " (runs: " + ", ".join(fmt_value(v) for v in key) + ")"
    if checks and names != ["ratio"]:
        parts = []
        for n in names:
            vs = values[n]
            part = f"{n} {fmt_value(median(vs)) if all(number(v) for v in vs) else 'failed'}"
            if len(runs) > 1:
                part += " (runs: " + ", ".join(fmt_value(v) for v in vs) + ")"
            parts.append(part)
        ratio = "; ".join(parts)
    return shown, ratio, met_cell


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    rows, order, notes = read(argv[1:])
    runs = len(argv) - 1
    print(f"| work | library | raw baseline in the same run | ratio{' (median of %d runs)' % runs if runs > 1 else ''}"
          " | target | met |")
    print("|---|---|---|---|---|---|")
    unmet = 0
    for work in order:
        shown, ratio, met = summarise(rows[work])
        if met == "no":
            unmet += 1
        missing = "" if len(rows[work]) == runs else f" ({len(rows[work])} of {runs} runs)"
        print(f"| {cell(work)}{missing} | {cell(shown.get('lib', '-'))} | {cell(shown.get('raw', '-'))} | "
              f"{cell(ratio)} | {cell(shown.get('target', '-'))} | {met} |")
    met_rows = sum(1 for w in order if summarise(rows[w])[2] == "yes")
    print()
    print(f"Targets met: {met_rows} of {met_rows + unmet}.")
    if notes:
        print()
        for n in notes:
            print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
