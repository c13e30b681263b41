"""bench/table.py: medians over runs, the met column, failed and missing runs."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "table.py")


def line(work, ratio, target="-", checks=(), lib="1 MB/s", raw="2 MB/s"):
    return "@row " + json.dumps({"work": work, "lib": lib, "raw": raw, "ratio": ratio, "target": target,
                                 "checks": [dict(zip(("name", "value", "op", "limit"), c)) for c in checks]},
                                ensure_ascii=False)


def run_table(tmp_path, runs):
    paths = []
    for i, lines in enumerate(runs):
        p = tmp_path / f"run.{i}"
        p.write_text("\n".join(lines) + "\n", encoding="utf-8")
        paths.append(str(p))
    out = subprocess.run([sys.executable, TABLE, *paths], capture_output=True, text=True, check=True).stdout
    rows = {}
    for l in out.splitlines():
        if l.startswith("| ") and not l.startswith("| work"):
            cells = [c.strip() for c in l.strip("|").split(" | ")]
            rows[cells[0]] = cells
    return out, rows


@pytest.mark.parametrize(
    "values, op, limit, met",
    [
        ((0.85, 0.95, 0.91), ">=", 0.9, "yes"),  # one run under the limit: the median holds
        ((0.85, 0.95, 0.88), ">=", 0.9, "no"),
        ((1.1, 1.3, 1.25), "<=", 1.2, "no"),
        ((1.1, 1.3, 1.15), "<=", 1.2, "yes"),
        ((3.9, 4.0, 4.1), "<", 4, "no"),  # the limit itself does not meet "<"
        ((0.9, None, 0.95), ">=", 0.9, "no"),  # a failed run is never met
    ],
)
def test_median_decides_met(tmp_path, values, op, limit, met):
    runs = [[line("row", f"×{v}" if v is not None else "-", f"{op} ×{limit}", [("ratio", v, op, limit)],
                  lib=f"lib {i}")] for i, v in enumerate(values)]
    _, rows = run_table(tmp_path, runs)
    assert rows["row"][5] == met


def test_shows_the_median_run_and_every_value(tmp_path):
    runs = [[line("dl", f"×{v}", "≥ ×0.9", [("ratio", v, ">=", 0.9)], lib=f"{v * 100:.0f} MB/s")]
            for v in (0.80, 0.95, 0.91)]
    out, rows = run_table(tmp_path, runs)
    work, lib, raw, ratio, target, met = rows["dl"]
    assert lib == "91 MB/s"  # the run whose value is the median
    assert ratio.startswith("×0.91") and "0.8, 0.95, 0.91" in ratio
    assert target == "≥ ×0.9" and met == "yes"
    assert "Targets met: 1 of 1." in out
    assert "median of 3 runs" in out


def test_information_rows_and_notes(tmp_path):
    runs = [[line("info", "p50 ×2.00"), "handshake: 70 us"], [line("info", "p50 ×4.00"), "handshake: 70 us"],
            [line("info", "p50 ×3.00"), "handshake: 71 us"]]
    out, rows = run_table(tmp_path, runs)
    assert rows["info"][3].startswith("p50 ×3.00") and rows["info"][5] == "-"
    # Other lines once each, in their order.
    assert out.count("handshake: 70 us") == 1 and "handshake: 71 us" in out


def test_several_checks_and_a_row_missing_from_a_run(tmp_path):
    checks = lambda kb, p99: [("KB per entry", kb, "<", 4), ("p99 ms", p99, "<", 5)]
    runs = [[line("scale", "-", "< 4 KB, p99 < 5 ms", checks(3.2, 4.1)), line("other", "×1")],
            [line("scale", "-", "< 4 KB, p99 < 5 ms", checks(3.3, 6.0))],
            [line("scale", "-", "< 4 KB, p99 < 5 ms", checks(3.1, 4.9))]]
    _, rows = run_table(tmp_path, runs)
    assert rows["scale"][5] == "yes"
    assert "KB per entry 3.2" in rows["scale"][3] and "p99 ms 4.9" in rows["scale"][3]
    assert "other (1 of 3 runs)" in rows


def test_a_garbled_row_is_reported_not_fatal(tmp_path):
    p = tmp_path / "run.0"
    p.write_text("@row {not json\n" + line("ok", "×1.0", "≥ ×0.9", [("ratio", 1.0, ">=", 0.9)]) + "\n")
    r = subprocess.run([sys.executable, TABLE, str(p)], capture_output=True, text=True)
    assert r.returncode == 0 and "not a row" in r.stderr and "| ok |" in r.stdout


def test_the_programs_line_form(tmp_path):
    """A bench program's own rows, printed with NUV_BENCH_LINES=1, go through the table."""
    entry = os.environ.get("NUV_BENCH_ENTRY")
    if not entry:
        pytest.skip("NUV_BENCH_ENTRY (the nuv_bench_entry program) not given")
    out = subprocess.run([entry, "500"], capture_output=True, text=True, check=True,
                         env={**os.environ, "NUV_BENCH_LINES": "1"}).stdout
    assert out.startswith("@row ")
    row = json.loads(out.splitlines()[0][5:])
    # Under a sanitizer's allocator the heap count reads 0: the value is only checked against the limit.
    check = row["checks"][0]
    assert (check["name"], check["op"], check["limit"]) == ("KB per entry", "<", 4)
    _, rows = run_table(tmp_path, [out.splitlines()])
    met = rows["idle device entry (500 linked, status and counts received)"][5]
    assert met == ("yes" if check["value"] < 4 else "no")
