"""Turns bench/results/results.json into results.md (medians, ratios, the
targets, the machine) and bench.png (a bar chart of the medians and the
thread scaling). Run by run.py; can be run on its own:

    bench/.venv/bin/python bench/report.py bench/results/results.json
"""

from __future__ import annotations

import statistics
import sys
import time
from collections import defaultdict
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CLIENT_ORDER = ["kestrum", "floor", "gufo-snmp", "pysnmp", "puresnmp"]
COLOURS = {
    "kestrum": "#d62728",
    "floor": "#7f7f7f",
    "gufo-snmp": "#1f77b4",
    "pysnmp": "#2ca02c",
    "puresnmp": "#9467bd",
}
WALKS = ("walk_getnext", "walk_getbulk", "v3_walk_getnext", "v3_walk_getbulk")
# The targets: kestrum's time at most this share of pysnmp's, at most this
# many times the floor's on the walks, and four walks at once at most this
# many times one walk.
PYSNMP_SHARE = 0.15
FLOOR_FACTOR = 1.5
PARALLEL_FACTOR = 1.5
# Growth of the resident size after the first walk that still counts as flat.
MEMORY_SLACK_KIB = 1024


def medians(results: dict) -> dict[tuple[str, str], float]:
    """Median over the rounds of each measurement's median run."""
    per_round: dict[tuple[str, str], list[float]] = defaultdict(list)
    for m in results["measurements"]:
        if m["seconds"] and not m.get("error"):
            per_round[(m["scenario"], m["client"])].append(statistics.median(m["seconds"]))
    return {key: statistics.median(values) for key, values in per_round.items()}


def round_ratios(results: dict, scenario: str, other: str) -> list[float]:
    """kestrum's median run divided by the other client's, round by round:
    the two were measured close together, so the machine's drift between
    rounds cancels out of these."""
    runs: dict[tuple[str, int], float] = {}
    for m in results["measurements"]:
        if m["scenario"] == scenario and m["seconds"] and not m.get("error"):
            runs[(m["client"], m["round"])] = statistics.median(m["seconds"])
    rounds = sorted({r for c, r in runs if c == "kestrum"})
    return [runs[("kestrum", r)] / runs[(other, r)] for r in rounds if runs.get((other, r))]


def failures(results: dict) -> dict[tuple[str, str], str]:
    out = {}
    for m in results["measurements"]:
        if m.get("error"):
            out.setdefault((m["scenario"], m["client"]), m["error"])
    for f in results.get("known_failures", []):
        out[(f["scenario"], f["client"])] = f["reason"]
    return out


def seconds_text(value: float | None) -> str:
    if value is None:
        return "–"
    if value >= 10:
        return f"{value:.1f} s"
    if value >= 1:
        return f"{value:.2f} s"
    return f"{value * 1000:.1f} ms"


def ratio_text(value: float | None) -> str:
    return "–" if value is None else f"{value:.3f}"


def build_markdown(results: dict, med: dict, failed: dict) -> str:
    scenarios = [s for s in results["scenarios"] if s["group"] == "main"]
    scaling = [s for s in results["scenarios"] if s["group"] == "scaling"]
    clients = [
        c for c in CLIENT_ORDER if any(k[1] == c for k in med) or any(k[1] == c for k in failed)
    ]
    others = [c for c in clients if c != "kestrum"]
    m = results["machine"]
    st = results["settings"]
    lines = [
        "# Benchmark results",
        "",
        f"Run of {time.strftime('%Y-%m-%d', time.localtime())} on {m['cpu']}, {m['cores']} cores, "
        f"Linux {m['kernel']}, Python {m['python']}. "
        + ", ".join(f"{name} {version}" for name, version in m["packages"].items() if version)
        + ".",
        "",
        f"{st['rounds']} rounds, interleaved; each measurement a fresh process: a warm-up, "
        f"then up to {st['repeat']} timed runs (fewer once {st['budget_s']:g} s are spent). "
        "The figure per measurement is its median run; the table gives the median over the rounds. "
        f"Walks cover the agent's {st['objects']:,} objects and every client's count is checked.",
        "",
        "## Median time",
        "",
        "| scenario | " + " | ".join(clients) + " |",
        "|---|" + "---:|" * len(clients),
    ]
    for s in scenarios:
        cells = []
        for c in clients:
            key = (s["key"], c)
            cells.append(
                seconds_text(med.get(key)) if key in med else ("fails" if key in failed else "–")
            )
        lines.append(f"| {s['title']} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "## kestrum's time divided by each client's (below 1: kestrum is faster)",
        "",
        "| scenario | " + " | ".join(f"÷ {c}" for c in others) + " |",
        "|---|" + "---:|" * len(others),
    ]
    for s in scenarios:
        mine = med.get((s["key"], "kestrum"))
        cells = []
        for c in others:
            theirs = med.get((s["key"], c))
            cells.append(ratio_text(mine / theirs) if mine is not None and theirs else "–")
        lines.append(f"| {s['title']} | " + " | ".join(cells) + " |")

    if "floor" in others:
        lines += [
            "",
            "## kestrum's time divided by the floor's, round by round",
            "",
            "The two are measured one right after the other in each round, so the",
            "machine's drift from round to round does not enter these ratios.",
            "",
            "| scenario | each round | median |",
            "|---|---|---:|",
        ]
        for s in scenarios:
            ratios = round_ratios(results, s["key"], "floor")
            if ratios:
                each = ", ".join(f"{r:.2f}" for r in ratios)
                lines.append(f"| {s['title']} | {each} | {statistics.median(ratios):.3f} |")

    if scaling:
        lines += [
            "",
            "## Walks at once in threads, one session each (total time)",
            "",
            "| walks at once | kestrum | ÷ one walk | floor | ÷ one walk |",
            "|---:|---:|---:|---:|---:|",
        ]
        base_k = med.get((scaling[0]["key"], "kestrum"))
        base_f = med.get((scaling[0]["key"], "floor"))
        for s in scaling:
            k, f = med.get((s["key"], "kestrum")), med.get((s["key"], "floor"))
            k_ratio = ratio_text(k / base_k if k and base_k else None)
            f_ratio = ratio_text(f / base_f if f and base_f else None)
            k_text, f_text = seconds_text(k), seconds_text(f)
            lines.append(f"| {s['threads']} | {k_text} | {k_ratio} | {f_text} | {f_ratio} |")

    lines += ["", "## Targets", ""] + targets(results, med)

    memory = results.get("memory")
    if memory:
        lines += ["", "## Memory", ""]
        if memory.get("error"):
            lines.append(f"The memory check failed: {memory['error']}")
        else:
            for kind in ("walk", "bulkwalk"):
                sizes = memory.get(kind, [])
                if sizes:
                    growth = max(sizes[1:], default=sizes[0]) - sizes[0]
                    lines.append(
                        f"- kestrum, {kind} of {memory['objects']:,} objects ten times: "
                        "resident size after each walk (MiB) "
                        + ", ".join(f"{v / 1024:.1f}" for v in sizes)
                        + f"; growth after the first: {growth / 1024:.2f} MiB"
                    )
            if not memory.get("counts_ok", True):
                lines.append(
                    "- a walk of the memory check came back with the wrong number of objects"
                )

    if failed:
        lines += ["", "## Measurements that failed", ""]
        for (scenario, client), reason in sorted(failed.items()):
            lines.append(f"- {client}, {scenario}: {reason}")
    lines.append("")
    return "\n".join(lines)


def targets(results: dict, med: dict) -> list[str]:
    def ok(flag: bool) -> str:
        return "met" if flag else "**missed**"

    out = []
    main = [s for s in results["scenarios"] if s["group"] == "main"]
    both = [s for s in main if (s["key"], "kestrum") in med and (s["key"], "gufo-snmp") in med]
    if both:
        behind = [
            s["title"] for s in both if med[(s["key"], "kestrum")] >= med[(s["key"], "gufo-snmp")]
        ]
        out.append(
            f"- Ahead of gufo-snmp in every scenario both support: {ok(not behind)}"
            + (f" (behind in: {'; '.join(behind)})" if behind else "")
        )
    with_pysnmp = [s for s in main if (s["key"], "kestrum") in med and (s["key"], "pysnmp") in med]
    if with_pysnmp:
        worst = max(med[(s["key"], "kestrum")] / med[(s["key"], "pysnmp")] for s in with_pysnmp)
        out.append(
            f"- At most {PYSNMP_SHARE} of pysnmp's time: {ok(worst <= PYSNMP_SHARE)} "
            f"(worst {worst:.3f})"
        )
    walks = [
        s
        for s in main
        if s["key"] in WALKS and (s["key"], "kestrum") in med and (s["key"], "floor") in med
    ]
    if walks:
        factors = {s["title"]: med[(s["key"], "kestrum")] / med[(s["key"], "floor")] for s in walks}
        worst = max(factors.values())
        out.append(
            f"- Within {FLOOR_FACTOR}x the floor on the walks: {ok(worst <= FLOOR_FACTOR)} ("
            + "; ".join(f"{title} {f:.2f}x" for title, f in factors.items())
            + ")"
        )
    one, four = med.get(("walk_getnext", "kestrum")), med.get(("parallel4_walk", "kestrum"))
    if one and four:
        cores = results["machine"]["cores"] or 0
        note = "" if cores >= 4 else f"; this machine has only {cores} cores"
        # Four walks last as long as the slowest of the four, so the machine's
        # own spread enters; the floor's figure shows how much.
        floor_one = med.get(("walk_getnext", "floor"))
        floor_four = med.get(("parallel4_walk", "floor"))
        if floor_one and floor_four:
            note += f"; the floor: {floor_four / floor_one:.2f}x"
        out.append(
            f"- Four walks at once at most {PARALLEL_FACTOR}x one walk: "
            f"{ok(four / one <= PARALLEL_FACTOR)} ({four / one:.2f}x{note})"
        )
    memory = results.get("memory")
    if memory and not memory.get("error"):
        growths = [
            max(v[1:], default=v[0]) - v[0]
            for k, v in memory.items()
            if k in ("walk", "bulkwalk") and v
        ]
        if growths:
            flat = max(growths) <= MEMORY_SLACK_KIB
            out.append(
                f"- No growth after the first walk (within {MEMORY_SLACK_KIB // 1024} MiB): "
                f"{ok(flat)} "
                f"(largest growth {max(growths) / 1024:.2f} MiB)"
            )
    return out or ["- no kestrum figures in this run"]


def build_chart(results: dict, med: dict, path: Path) -> None:
    main = [s for s in results["scenarios"] if s["group"] == "main"]
    scaling = [s for s in results["scenarios"] if s["group"] == "scaling"]
    clients = [c for c in CLIENT_ORDER if any(k[1] == c for k in med)]
    fig, (bars, lines) = plt.subplots(
        1, 2, figsize=(15, 6.5), gridspec_kw={"width_ratios": [2.3, 1]}, constrained_layout=True
    )
    height = 0.8 / max(1, len(clients))
    for i, c in enumerate(clients):
        ys, xs = [], []
        for j, s in enumerate(main):
            value = med.get((s["key"], c))
            if value is not None:
                ys.append(j + (i - (len(clients) - 1) / 2) * height)
                xs.append(value)
        bars.barh(ys, xs, height=height, color=COLOURS.get(c), label=c)
    bars.set_yticks(range(len(main)), [s["title"] for s in main])
    bars.invert_yaxis()
    bars.set_xscale("log")
    bars.set_xlabel("median time, seconds (log scale; shorter is better)")
    bars.set_title("kestrum and the other clients on the benchmark agent")
    bars.legend(loc="upper center", bbox_to_anchor=(0.5, -0.09), ncol=len(clients), frameon=False)
    bars.grid(axis="x", which="both", alpha=0.3)

    for c in ("kestrum", "floor"):
        points = [(s["threads"], med[(s["key"], c)]) for s in scaling if (s["key"], c) in med]
        if points:
            lines.plot(*zip(*points), marker="o", color=COLOURS[c], label=c)
    lines.set_xscale("log", base=2)
    lines.set_xticks(
        [s["threads"] for s in scaling] or [1], [str(s["threads"]) for s in scaling] or ["1"]
    )
    lines.set_ylim(bottom=0)
    lines.set_xlabel("GETNEXT walks at once (threads, one session each)")
    lines.set_ylabel("total time, seconds")
    lines.set_title("walks at once")
    lines.grid(alpha=0.3)
    lines.legend()
    fig.savefig(path, dpi=110)


def main(argv: list[str]) -> int:
    import json

    results_file = Path(argv[0]) if argv else Path(__file__).parent / "results" / "results.json"
    results = json.loads(results_file.read_text())
    med = medians(results)
    failed = failures(results)
    out_dir = results_file.parent
    (out_dir / "results.md").write_text(build_markdown(results, med, failed))
    build_chart(results, med, out_dir / "bench.png")
    print(f"wrote {out_dir / 'results.md'} and {out_dir / 'bench.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
