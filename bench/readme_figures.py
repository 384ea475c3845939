"""The README's figures, written from the summaries of `./dev bench` runs kept under bench/results/.

Every figure the README gives from the bench stands between markers that this script rewrites:

  <!-- figures:begin --> ... <!-- figures:end -->   the table of every row of the runs, with the
                                                     commit, the machine and the span of the runs;
  <!-- fig ROW -->...<!-- /fig -->                   one row's value in running text or a table
                                                     cell, ROW being the row's id in summary.json;
  <!-- fig ROW:FIELD -->...<!-- /fig -->             another number of that row, such as
                                                     ours_bytes_per_entry or peer_ms.

A figure is the median of the runs, rounded, with the lowest and highest run beside it. A run is
kept as one JSON file: {"commit", "cores", "load", "seconds", "date", "rows"}, "rows" being the
summary.json of that run as ./dev bench wrote it, "load" the load average (1, 5, 15 minutes) when
the run ended, "seconds" how long the run took, its Release build included, "date" when it was
kept.

  python3 bench/readme_figures.py run [N]       N runs of ./dev bench (default 3), one after the
                                                other; they replace bench/results/, then the
                                                README is written
  python3 bench/readme_figures.py record FILE   keeps one more summary.json (--commit, --seconds
                                                and --load say where it came from)
  python3 bench/readme_figures.py write         writes the README from bench/results/
  python3 bench/readme_figures.py check         fails if the README is not what write writes

It needs only the standard library (Python 3.11 or later), so it runs on the host as well as in
the build root.
"""
import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(TOP, "README.md")
RESULTS = os.path.join(TOP, "bench", "results")

TABLE = re.compile(r"(<!-- figures:begin -->\n).*?(<!-- figures:end -->)", re.S)
INLINE = re.compile(r"(<!-- fig ([A-Za-z0-9_]+)(?::([A-Za-z0-9_]+))? -->)(.*?)(<!-- /fig -->)", re.S)

# How a number of a row is written, by the row's unit or the field's suffix.
SUFFIX = {"x": "x", "ms": " ms", "bytes_per_entry": " bytes", "ns": " ns"}


def rounded(x):
    """Two significant digits below 10, whole numbers above: 4.2, 0.22, 0.017, 12, 511, 1,328."""
    if abs(x) >= 9.95:
        return f"{round(x):,}"
    x = float(f"{x:.2g}")
    if x == 0:
        return "0"
    return f"{x:.{max(1 - int(f'{abs(x):e}'.split('e')[1]), 0)}f}"


def suffix(unit_or_field):
    for key, shown in SUFFIX.items():
        if unit_or_field == key or unit_or_field.endswith("_" + key):
            return shown
    return ""


def load_runs(directory=RESULTS):
    """The kept runs, oldest first."""
    runs = []
    for name in sorted(os.listdir(directory)):
        if name.endswith(".json"):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                runs.append(json.load(f))
    if not runs:
        raise SystemExit(f"no runs under {directory}: python3 bench/readme_figures.py run")
    return runs


def values(runs, rid, field="value"):
    found = [row[field] for run in runs for row in run["rows"] if row["id"] == rid and row.get(field) is not None]
    if not found:
        raise KeyError(f"no run has the figure {rid}:{field}")
    return found


def figure(runs, rid, field="value"):
    """A row's median over the runs, with the span of the runs when it shows once rounded."""
    found = values(runs, rid, field)
    unit = next(row["unit"] for run in runs for row in run["rows"] if row["id"] == rid)
    end = suffix(unit if field == "value" else field)
    median, low, high = rounded(statistics.median(found)), rounded(min(found)), rounded(max(found))
    if low == high:
        return f"{median}{end}"
    return f"{median}{end} ({low} to {high}{end.strip() and end})"


def row_ids(runs):
    seen = []
    for run in runs:
        seen += [row["id"] for row in run["rows"] if row["id"] not in seen]
    return seen


def goal_text(row):
    if row["goal"] is None:
        return "-"
    return f"<= {row['goal']:g}{suffix(row['unit'])}"


def sides(runs, rid):
    """The median figures of ours and of the peer behind a ratio, or two empty cells."""
    row = next(row for run in runs for row in run["rows"] if row["id"] == rid)
    for key in ("ns", "bytes_per_entry", "ms"):
        if f"ours_{key}" in row:
            return tuple(rounded(statistics.median(values(runs, rid, f"{side}_{key}"))) + suffix(key)
                         for side in ("ours", "peer"))
    return "", ""


def span(values_):
    low, high = min(values_), max(values_)
    return rounded(low) if rounded(low) == rounded(high) else f"{rounded(low)} to {rounded(high)}"


def table(runs):
    commits = sorted({run["commit"] for run in runs})
    cores = sorted({run["cores"] for run in runs})
    loads = [run["load"][0] for run in runs]
    seconds = [run["seconds"] for run in runs]
    dates = sorted(run["date"][:10] for run in runs)
    lines = [
        f"{len(runs)} {'run' if len(runs) == 1 else 'runs'} of `./dev bench` at commit {', '.join(commits)}, "
        f"{dates[0] if dates[0] == dates[-1] else dates[0] + ' to ' + dates[-1]}, on a machine with "
        f"{', '.join(map(str, cores))} cores whose load average (one minute) was {span(loads)} when a run "
        f"ended; a run took {span([s / 60 for s in seconds])} minutes (a Release build included where one was due). "
        "Each figure is the median of the runs, the span their lowest and highest; a ratio is ours over "
        "the peer's (below 1 ours is faster or smaller), from each side's best round of a run.",
        "",
        "| row of `./dev bench` | figure | span of the runs | ours | peer's | goal | met in | compared with |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for rid in row_ids(runs):
        rows = [row for run in runs for row in run["rows"] if row["id"] == rid]
        unit = suffix(rows[0]["unit"])
        found = [row["value"] for row in rows]
        ours, peer = sides(runs, rid)
        met = "-" if rows[0]["goal"] is None else f"{sum(bool(row['met']) for row in rows)} of {len(rows)}"
        lines.append(f"| `{rid}` | {rounded(statistics.median(found))}{unit} | {span(found)} | {ours} | {peer} "
                     f"| {goal_text(rows[0])} | {met} | {rows[0]['peer'] or '-'} |")
    return "\n".join(lines) + "\n"


def render(text, runs):
    """The README text with every figure written from the runs."""
    if not TABLE.search(text):
        raise ValueError("the README has no <!-- figures:begin --> ... <!-- figures:end --> block")
    text = TABLE.sub(lambda m: m.group(1) + table(runs) + m.group(2), text)
    return INLINE.sub(lambda m: m.group(1) + figure(runs, m.group(2), m.group(3) or "value") + m.group(5), text)


def git(*args):
    try:
        return subprocess.run(["git", "-C", TOP, *args], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(f"git cannot name the commit here ({e}): pass --commit") from e


def commit():
    """The checkout's commit, marked when tracked files differ from it."""
    head = git("rev-parse", "--short", "HEAD")
    return head + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def keep(rows, name, commit_, seconds, load):
    os.makedirs(RESULTS, exist_ok=True)
    run = {"commit": commit_, "cores": os.cpu_count(), "load": [round(x, 2) for x in load],
           "seconds": round(seconds), "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%dT%H:%M:%SZ"),
           "rows": rows}
    with open(os.path.join(RESULTS, name), "w", encoding="utf-8") as f:
        json.dump(run, f, indent=1)
        f.write("\n")


def write():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    new = render(text, load_runs())
    if new != text:
        with open(README, "w", encoding="utf-8") as f:
            f.write(new)
    print(f"README.md: figures of {len(load_runs())} runs written")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run_p = sub.add_parser("run")
    run_p.add_argument("n", type=int, nargs="?", default=3)
    run_p.add_argument("--commit", default=None, help="where git cannot be asked (inside the build root)")
    rec = sub.add_parser("record")
    rec.add_argument("summary")
    rec.add_argument("--commit", default=None)
    rec.add_argument("--seconds", type=float, required=True)
    rec.add_argument("--load", type=float, nargs=3, required=True)
    sub.add_parser("write")
    sub.add_parser("check")
    args = parser.parse_args()

    if args.command == "run":
        made = args.commit or commit()
        runs = []
        for _ in range(args.n):  # one after the other: runs side by side would slow each other
            start = time.monotonic()
            subprocess.run([os.path.join(TOP, "dev"), "bench"], cwd=TOP, check=True)
            seconds = time.monotonic() - start
            with open(os.path.join(TOP, "build", "bench", "summary.json"), encoding="utf-8") as f:
                runs.append((json.load(f), seconds, os.getloadavg()))
        # The kept runs are replaced only once every new run has succeeded.
        for name in os.listdir(RESULTS) if os.path.isdir(RESULTS) else []:
            if name.endswith(".json"):
                os.remove(os.path.join(RESULTS, name))
        for i, (rows, seconds, load) in enumerate(runs, 1):
            keep(rows, f"run-{i:02d}.json", made, seconds, load)
        write()
    elif args.command == "record":
        with open(args.summary, encoding="utf-8") as f:
            rows = json.load(f)
        n = len([name for name in os.listdir(RESULTS) if name.endswith(".json")]) if os.path.isdir(RESULTS) else 0
        keep(rows, f"run-{n + 1:02d}.json", args.commit or commit(), args.seconds, args.load)
    elif args.command == "write":
        write()
    else:
        with open(README, encoding="utf-8") as f:
            text = f.read()
        if render(text, load_runs()) != text:
            sys.exit("README.md differs from its figures: python3 bench/readme_figures.py write")
        print("README.md: every figure is what the runs give")


if __name__ == "__main__":
    main()
