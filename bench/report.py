"""Turns bench/results/results.json into results.md (medians of wall and CPU
time, ratios, the targets, the fleet, the machine) and bench.png (wall and
CPU time side by side for every round trip, the fleet, and the thread
scaling). Run by run.py; can be run on its own:

    bench/.venv/bin/python bench/report.py bench/results/results.json
    bench/.venv/bin/python bench/report.py --compare BEFORE.json AFTER.json

(the second prints kestrum's figures of two runs side by side, as markdown).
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
from matplotlib.patches import Patch  # noqa: E402

CLIENT_ORDER = ["kestrum", "floor", "gufo-snmp", "pysnmp", "puresnmp"]
FLEET_ORDER = [
    "kestrum-gather",
    "kestrum-gather-list",
    "kestrum-16",
    "kestrum-64",
    "gufo-snmp-async",
    "gufo-snmp-16",
    "gufo-snmp-64",
    "pysnmp-async",
]
FLEET_NAMES = {
    "kestrum-gather": "kestrum.gather, results handed out",
    "kestrum-gather-list": "kestrum.gather, results returned together",
    "kestrum-16": "kestrum, 16 threads",
    "kestrum-64": "kestrum, 64 threads",
    "gufo-snmp-async": "gufo-snmp, asyncio",
    "gufo-snmp-16": "gufo-snmp sync, 16 threads",
    "gufo-snmp-64": "gufo-snmp sync, 64 threads",
    "pysnmp-async": "pysnmp v1arch, asyncio",
}
COLOURS = {
    "kestrum": "#d62728",
    "floor": "#7f7f7f",
    "gufo-snmp": "#1f77b4",
    "pysnmp": "#2ca02c",
    "puresnmp": "#9467bd",
    "kestrum-gather": "#8c0000",
    "kestrum-gather-list": "#e377c2",
    "kestrum-16": "#ff9896",
    "kestrum-64": "#d62728",
    "gufo-snmp-async": "#1f77b4",
    "gufo-snmp-16": "#aec7e8",
    "gufo-snmp-64": "#17becf",
    "pysnmp-async": "#2ca02c",
}
RTTS = (0, 500, 5000)
LOOPBACK_WALKS = ("walk_getnext", "walk_getbulk", "v3_walk_getnext", "v3_walk_getbulk")

# The targets. Over a round trip: every walk's wall time at most this many
# times the floor's, a GETNEXT walk's CPU time too, a bulk walk's CPU time
# at most this share of gufo-snmp's.
DELAYED_WALL_FACTOR = 1.05
DELAYED_GETNEXT_CPU_FACTOR = 1.3
BULK_CPU_SHARE_OF_GUFO = 0.5
# On loopback: the walks' wall time at most this many times the floor's.
LOOPBACK_WALL_FACTOR = 1.3
# The fleet: kestrum's peak memory at most this many times gufo-snmp's.
FLEET_MEMORY_FACTOR = 1.3
# kestrum.gather against gufo-snmp's asyncio client: wall and CPU time at
# most these shares of it; wall time within this factor of the ideal (the
# chain of round trips of one agent: a GET and the bulk walk's requests) once
# CPU is not the limit; CPU per agent from the small fleet to the large one
# within this factor (flat).
GATHER_WALL_SHARE_OF_GUFO = 0.7
GATHER_CPU_SHARE_OF_GUFO = 0.3
GATHER_IDEAL_FACTOR = 1.2
GATHER_CPU_PER_AGENT_FACTOR = 1.2
# Growth of the resident size after the first walk that still counts as flat.
MEMORY_SLACK_KIB = 1024


def fleet_text(s: dict) -> str:
    return f"{s.get('agents', 200):,} agents, {rtt_text(s['rtt_us'])}"


def ideal_fleet_seconds(s: dict, max_repetitions: int = 25) -> float:
    """One agent's chain of round trips: the GET, and the bulk walk's
    requests (the last one's answer leaves the table)."""
    return (1 + s["objects"] // max_repetitions + 1) * s["rtt_us"] / 1e6


def rtt_text(rtt_us: int) -> str:
    return "loopback" if rtt_us == 0 else f"{rtt_us / 1000:g} ms"


class Figures:
    """Medians over the rounds of each measurement's median run, of the
    wall time, the CPU time and the memory."""

    def __init__(self, results: dict) -> None:
        per_round: dict[str, dict[tuple[str, str], list[float]]] = {
            "wall": defaultdict(list),
            "cpu": defaultdict(list),
            "peak": defaultdict(list),
            "maxrss": defaultdict(list),
        }
        for m in results["measurements"]:
            if not m["seconds"] or m.get("error"):
                continue
            key = (m["scenario"], m["client"])
            per_round["wall"][key].append(statistics.median(m["seconds"]))
            if m.get("cpu"):
                per_round["cpu"][key].append(statistics.median(m["cpu"]))
            if m.get("peak_mib"):
                per_round["peak"][key].append(max(m["peak_mib"]))
            if m.get("maxrss_mib") is not None:
                per_round["maxrss"][key].append(m["maxrss_mib"])
        self.of = {
            kind: {key: statistics.median(v) for key, v in values.items()}
            for kind, values in per_round.items()
        }
        self.wall, self.cpu = self.of["wall"], self.of["cpu"]

    def ratio(self, kind: str, scenario: str, mine: str, theirs: str) -> float | None:
        a, b = self.of[kind].get((scenario, mine)), self.of[kind].get((scenario, theirs))
        return a / b if a is not None and b else None


def round_ratios(results: dict, scenario: str, other: str, field: str = "seconds") -> list[float]:
    """kestrum's median run divided by the other client's, round by round:
    the two were measured close together, so the machine's drift between
    rounds cancels out of these."""
    runs: dict[tuple[str, int], float] = {}
    for m in results["measurements"]:
        if m["scenario"] == scenario and m.get(field) and not m.get("error"):
            runs[(m["client"], m["round"])] = statistics.median(m[field])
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
    if value >= 0.01:
        return f"{value * 1000:.0f} ms"
    return f"{value * 1000:.2f} ms"


def ratio_text(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}"


def main_scenarios(results: dict, rtt_us: int) -> list[dict]:
    return [
        s for s in results["scenarios"] if s["group"] == "main" and s.get("rtt_us", 0) == rtt_us
    ]


def build_markdown(results: dict, fig: Figures, failed: dict) -> str:
    present = {c for _, c in fig.wall} | {c for _, c in failed}
    clients = [c for c in CLIENT_ORDER if c in present]
    m = results["machine"]
    st = results["settings"]
    loads = results.get("load", [])
    load_text = (
        "; the machine's load (1, 5, 15 minutes) at the start and after each round: "
        + ", ".join(f"{a:.1f}/{b:.1f}/{c:.1f}" for a, b, c in loads)
        if loads
        else ""
    )
    lines = [
        "# Benchmark results",
        "",
        f"Run of {time.strftime('%Y-%m-%d %H:%M', time.localtime())} on {m['cpu']}, "
        f"{m['cores']} cores, Linux {m['kernel']}, Python {m['python']}. "
        + ", ".join(f"{name} {version}" for name, version in m["packages"].items() if version)
        + f"{load_text}.",
        "",
        f"{st['rounds']} rounds, interleaved; each measurement a fresh process: a warm-up, "
        f"then up to {st['repeat']} timed runs (fewer once {st['budget_s']:g} s are spent). "
        "The figure per measurement is its median run; the tables give the median over the "
        "rounds. Each cell is wall time / CPU time (user and system time of the client's "
        "process during the timed runs). Every walk's count of objects is checked.",
        "",
    ]
    for rtt in RTTS:
        scenarios = main_scenarios(results, rtt)
        if not scenarios:
            continue
        lines += [
            f"## Round trip: {rtt_text(rtt)}",
            "",
            "| scenario | " + " | ".join(clients) + " |",
            "|---|" + "---:|" * len(clients),
        ]
        for s in scenarios:
            cells = []
            for c in clients:
                key = (s["key"], c)
                if key in fig.wall:
                    cells.append(
                        f"{seconds_text(fig.wall[key])} / {seconds_text(fig.cpu.get(key))}"
                    )
                else:
                    cells.append("fails" if key in failed else "–")
            lines.append(f"| {s['title']} | " + " | ".join(cells) + " |")
        lines += [
            "",
            "kestrum divided by the floor and by gufo-snmp (wall, CPU; below 1: kestrum "
            "takes less):",
            "",
            "| scenario | wall ÷ floor | CPU ÷ floor | wall ÷ gufo-snmp | CPU ÷ gufo-snmp |",
            "|---|---:|---:|---:|---:|",
        ]
        for s in scenarios:
            k = s["key"]
            cells = [
                fig.ratio("wall", k, "kestrum", "floor"),
                fig.ratio("cpu", k, "kestrum", "floor"),
                fig.ratio("wall", k, "kestrum", "gufo-snmp"),
                fig.ratio("cpu", k, "kestrum", "gufo-snmp"),
            ]
            lines.append(f"| {s['title']} | " + " | ".join(map(ratio_text, cells)) + " |")
        lines.append("")

    main = [s for s in results["scenarios"] if s["group"] == "main"]
    if "floor" in clients:
        lines += [
            "## kestrum divided by the floor, round by round",
            "",
            "The two are measured one right after the other in each round, so the",
            "machine's drift from round to round does not enter these ratios.",
            "",
            "| scenario | wall, each round | CPU, each round |",
            "|---|---|---|",
        ]
        for s in main:
            wall = round_ratios(results, s["key"], "floor")
            cpu = round_ratios(results, s["key"], "floor", "cpu")
            if wall:
                lines.append(
                    f"| {s['title']} | {', '.join(f'{r:.2f}' for r in wall)} | "
                    f"{', '.join(f'{r:.2f}' for r in cpu)} |"
                )
        lines.append("")

    scaling = [s for s in results["scenarios"] if s["group"] == "scaling"]
    if any((s["key"], "kestrum") in fig.wall for s in scaling):
        lines += [
            "## Walks at once in threads, one session each, loopback (total wall / CPU time)",
            "",
            "| walks at once | kestrum | ÷ one walk | floor | ÷ one walk |",
            "|---:|---:|---:|---:|---:|",
        ]
        base_k = fig.wall.get((scaling[0]["key"], "kestrum"))
        base_f = fig.wall.get((scaling[0]["key"], "floor"))
        for s in scaling:
            kk, fk = (s["key"], "kestrum"), (s["key"], "floor")
            k, f = fig.wall.get(kk), fig.wall.get(fk)
            lines.append(
                f"| {s['threads']} | {seconds_text(k)} / {seconds_text(fig.cpu.get(kk))} | "
                f"{ratio_text(k / base_k if k and base_k else None)} | "
                f"{seconds_text(f)} / {seconds_text(fig.cpu.get(fk))} | "
                f"{ratio_text(f / base_f if f and base_f else None)} |"
            )
        lines.append("")

    fleet = [s for s in results["scenarios"] if s["group"] == "fleet"]
    if any(s["key"] == k for s in fleet for k, _ in fig.wall):
        lines += [
            "## Fleet polling: every agent a GET of sysUpTime.0 "
            f"and a bulk walk of {st.get('fleet_objects', 240)} objects, a session opened and "
            "closed for each",
            "",
            "Peak: how far the process's resident size rose during a run (the largest of the "
            "runs); max RSS: the process's largest resident size, imports included.",
            "",
            "| poller | "
            + " | ".join(f"{fleet_text(s)}: wall / CPU | peak / max RSS" for s in fleet)
            + " |",
            "|---|" + "---:|---:|" * len(fleet),
        ]
        for c in FLEET_ORDER:
            cells = []
            for s in fleet:
                key = (s["key"], c)
                if key in fig.wall:
                    peak, rss = fig.of["peak"].get(key), fig.of["maxrss"].get(key)
                    cells.append(
                        f"{seconds_text(fig.wall[key])} / {seconds_text(fig.cpu.get(key))}"
                    )
                    cells.append(f"{peak:.1f} / {rss:.1f} MiB" if peak is not None and rss else "–")
                else:
                    cells += ["fails" if key in failed else "–", ""]
            if any(cells):
                lines.append(f"| {FLEET_NAMES[c]} | " + " | ".join(cells) + " |")
        lines.append("")

    lines += ["## Targets", ""] + targets(results, fig)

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


def verdict(ratios: dict[str, float | None], limit: float) -> str:
    known = {k: v for k, v in ratios.items() if v is not None}
    if not known:
        return "no figures"
    met = all(v <= limit for v in known.values())
    shown = "; ".join(f"{k} {v:.2f}".strip() for k, v in known.items())
    return ("met" if met else "**missed**") + f" ({shown})"


def gather_targets(results: dict, fig: Figures) -> list[str]:
    """kestrum.gather in every fleet: against gufo-snmp's asyncio client,
    against the ideal, and its CPU per agent from the small fleet to the
    large one."""
    out = []
    fleet = [s for s in results["scenarios"] if s["group"] == "fleet"]
    for s in fleet:
        key, at = s["key"], fleet_text(s)
        if (key, "kestrum-gather") not in fig.wall:
            continue
        out.append(
            f"- Fleet of {at}, kestrum.gather's wall time at most {GATHER_WALL_SHARE_OF_GUFO} "
            "of gufo-snmp's asyncio client: "
            + verdict(
                {"": fig.ratio("wall", key, "kestrum-gather", "gufo-snmp-async")},
                GATHER_WALL_SHARE_OF_GUFO,
            )
        )
        out.append(
            f"- Fleet of {at}, kestrum.gather's CPU time at most {GATHER_CPU_SHARE_OF_GUFO} "
            "of gufo-snmp's asyncio client: "
            + verdict(
                {"": fig.ratio("cpu", key, "kestrum-gather", "gufo-snmp-async")},
                GATHER_CPU_SHARE_OF_GUFO,
            )
        )
        ideal = ideal_fleet_seconds(s)
        wall = fig.wall[(key, "kestrum-gather")]
        cpu = fig.cpu.get((key, "kestrum-gather"))
        # One thread does all the work: when its CPU time alone exceeds the
        # ideal, CPU is the limit, and the wall time is set against it.
        cpu_bound = cpu is not None and cpu >= ideal
        out.append(
            f"- Fleet of {at}, kestrum.gather's wall time within {GATHER_IDEAL_FACTOR} of the "
            f"ideal ({ideal * 1000:.1f} ms: one agent's {s['objects'] // 25 + 2} round trips) "
            "once CPU is not the limit: "
            + (
                f"not judged, CPU is the limit ({cpu * 1000:.0f} ms of CPU, more than the ideal; "
                f"wall {wall / ideal:.2f} of the ideal, {wall / cpu:.2f} of the CPU time)"
                if cpu_bound
                else verdict({"": wall / ideal if ideal else None}, GATHER_IDEAL_FACTOR)
            )
        )
        out.append(
            f"- Fleet of {at}, kestrum.gather's peak memory (max RSS) within "
            f"{FLEET_MEMORY_FACTOR} of gufo-snmp's asyncio client: "
            + verdict(
                {"": fig.ratio("maxrss", key, "kestrum-gather", "gufo-snmp-async")},
                FLEET_MEMORY_FACTOR,
            )
        )
    per_agent = {}
    for s in fleet:
        cpu = fig.cpu.get((s["key"], "kestrum-gather"))
        if cpu is not None and s["rtt_us"] == 5000:
            per_agent[s.get("agents", 200)] = cpu / s.get("agents", 200)
    if len(per_agent) >= 2:
        small, large = min(per_agent), max(per_agent)
        out.append(
            f"- kestrum.gather's CPU per agent flat from {small:,} to {large:,} agents at 5 ms "
            f"({per_agent[small] * 1e6:.0f} µs and {per_agent[large] * 1e6:.0f} µs): "
            + verdict({"": per_agent[large] / per_agent[small]}, GATHER_CPU_PER_AGENT_FACTOR)
        )
    return out


def targets(results: dict, fig: Figures) -> list[str]:
    """Each target of this round, met or missed, with its ratios."""

    out = []
    delayed = [s for s in results["scenarios"] if s["group"] == "main" and s.get("rtt_us")]
    walks = [s for s in delayed if s["operation"] in ("walk", "bulkwalk")]
    loopback = [s for s in results["scenarios"] if s["key"] in LOOPBACK_WALKS]
    loopback_bulk = [
        s for s in results["scenarios"] if s["key"] in ("walk_getbulk", "v3_walk_getbulk")
    ]
    # What is said, kestrum's figure, the scenarios, the other client, the limit.
    for text, kind, scenarios, other, limit in (
        (
            f"Over 0.5 and 5 ms, every walk's wall time within {DELAYED_WALL_FACTOR} of the "
            "floor's",
            "wall",
            walks,
            "floor",
            DELAYED_WALL_FACTOR,
        ),
        (
            f"Over 0.5 and 5 ms, a bulk walk's CPU time at most {BULK_CPU_SHARE_OF_GUFO} of "
            "gufo-snmp's",
            "cpu",
            [s for s in walks if s["operation"] == "bulkwalk"],
            "gufo-snmp",
            BULK_CPU_SHARE_OF_GUFO,
        ),
        (
            f"Over 0.5 and 5 ms, a GETNEXT walk's CPU time within {DELAYED_GETNEXT_CPU_FACTOR} of "
            "the floor's",
            "cpu",
            [s for s in walks if s["operation"] == "walk"],
            "floor",
            DELAYED_GETNEXT_CPU_FACTOR,
        ),
        (
            f"On loopback, the walks' wall time within {LOOPBACK_WALL_FACTOR} of the floor's",
            "wall",
            loopback,
            "floor",
            LOOPBACK_WALL_FACTOR,
        ),
        (
            f"On loopback, a bulk walk's CPU time at most {BULK_CPU_SHARE_OF_GUFO} of gufo-snmp's",
            "cpu",
            loopback_bulk,
            "gufo-snmp",
            BULK_CPU_SHARE_OF_GUFO,
        ),
    ):
        ratios = {s["title"]: fig.ratio(kind, s["key"], "kestrum", other) for s in scenarios}
        line = f"- {text}: " + verdict(ratios, limit)
        if other == "gufo-snmp" and kind == "cpu":
            # What the floor, which does nothing but send, wait and glance at
            # the answers, takes of gufo-snmp's CPU: no manager goes below it.
            floor = [fig.ratio("cpu", s["key"], "floor", other) for s in scenarios]
            if all(r is not None for r in floor) and floor:
                line += "; the floor itself: " + ", ".join(f"{r:.2f}" for r in floor)
        out.append(line)
    for s in [s for s in results["scenarios"] if s["group"] == "fleet"]:
        at = rtt_text(s["rtt_us"])
        # Met when a pool of threads is no slower and no costlier than the
        # asyncio client; a pool of 16 at 5 ms cannot be, as its 200 / 16
        # rounds of twelve round trips take 0.75 s whatever the client.
        pools = {}
        for pool in ("kestrum-16", "kestrum-64"):
            pools[pool] = {
                "wall": fig.ratio("wall", s["key"], pool, "gufo-snmp-async"),
                "CPU": fig.ratio("cpu", s["key"], pool, "gufo-snmp-async"),
            }
        known = {p: r for p, r in pools.items() if None not in r.values()}
        agents = s.get("agents", 200)
        if not known and agents != 200:
            continue  # the large fleet: no pool polls it
        best = [p for p, r in known.items() if max(r.values()) <= 1.0]
        shown = "; ".join(
            f"{FLEET_NAMES[p]}: wall {r['wall']:.2f}, CPU {r['CPU']:.2f}" for p, r in known.items()
        )
        state = "no figures" if not known else ("met" if best else "**missed**")
        # A pool polls its agents in rounds of one agent per thread: when
        # those rounds of round trips alone outlast gufo-snmp's whole run, no
        # pool of that size can be as fast, whatever the client.
        gufo_wall = fig.wall.get((s["key"], "gufo-snmp-async"))
        bounds = []
        for pool in known:
            threads = int(pool.rsplit("-", 1)[1])
            rounds = -(-agents // threads)
            ideal = rounds * ideal_fleet_seconds(s)
            if gufo_wall and ideal > gufo_wall:
                bounds.append(
                    f"{FLEET_NAMES[pool]} cannot be as fast: its {rounds} rounds of "
                    f"{s['objects'] // 25 + 2} round trips take {ideal * 1000:.0f} ms, gufo-snmp's "
                    f"asyncio client {gufo_wall * 1000:.0f} ms"
                )
        out.append(
            f"- Fleet at {at}, kestrum in a thread pool no slower and no costlier than gufo-snmp's "
            f"asyncio client (÷ its figures): {state}"
            + (f" ({shown})" if shown else "")
            + ("; " + "; ".join(bounds) if bounds else "")
        )
        out.append(
            f"- Fleet at {at}, peak memory (max RSS) within {FLEET_MEMORY_FACTOR} of gufo-snmp's "
            "asyncio client: "
            + verdict(
                {
                    FLEET_NAMES[p]: fig.ratio("maxrss", s["key"], p, "gufo-snmp-async")
                    for p in ("kestrum-16", "kestrum-64")
                },
                FLEET_MEMORY_FACTOR,
            )
        )
    out += gather_targets(results, fig)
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
                f"- No growth over ten walks of {memory['objects']:,} objects (within "
                f"{MEMORY_SLACK_KIB // 1024} MiB after the first): "
                + ("met" if flat else "**missed**")
                + f" (largest growth {max(growths) / 1024:.2f} MiB)"
            )
    return out


def _bars(
    ax, rows: list[tuple[str, str]], clients: list[str], fig: Figures, names: dict, legend: bool
) -> None:
    """Horizontal bars per row (scenario key, title): for every client its
    wall time (solid) and just below it its CPU time (hatched)."""
    slot = 0.84 / max(1, len(clients))
    shown = [
        fig.of[kind][(key, c)]
        for kind in ("wall", "cpu")
        for key, _ in rows
        for c in clients
        if fig.of[kind].get((key, c))
    ]
    for i, c in enumerate(clients):
        for kind, offset, style in (
            ("wall", 0.0, {}),
            ("cpu", slot / 2, {"hatch": "////", "alpha": 0.55}),
        ):
            ys, xs = [], []
            for j, (key, _) in enumerate(rows):
                value = fig.of[kind].get((key, c))
                if value:
                    ys.append(j - 0.42 + i * slot + offset + slot / 4)
                    xs.append(value)
            ax.barh(
                ys,
                xs,
                height=slot / 2,
                color=COLOURS.get(c),
                edgecolor="white" if kind == "wall" else COLOURS.get(c),
                linewidth=0.4,
                **style,
            )
    ax.set_yticks(range(len(rows)), [title for _, title in rows])
    ax.set_ylim(len(rows) - 0.5, -0.5)
    if shown:
        # Bars start from the left edge: leave room below the shortest. A
        # run of a few scenarios leaves some panels empty, which a log scale
        # cannot draw.
        ax.set_xscale("log")
        ax.set_xlim(min(shown) / 3, max(shown) * 1.3)
    ax.grid(axis="x", which="both", alpha=0.3)
    if legend:
        ax.legend(
            handles=legend_handles(clients, names),
            loc="upper center",
            bbox_to_anchor=(0.5, -0.1),
            ncol=4,
            fontsize=9,
            frameon=False,
        )


def legend_handles(clients: list[str], names: dict) -> list:
    handles = [Patch(color=COLOURS.get(c), label=names.get(c, c)) for c in clients]
    return handles + [
        Patch(facecolor="#555555", label="wall time"),
        Patch(facecolor="#bbbbbb", hatch="////", edgecolor="#555555", label="CPU time"),
    ]


def build_chart(results: dict, fig: Figures, path: Path) -> None:
    clients = [c for c in CLIENT_ORDER if any(k[1] == c for k in fig.wall)]
    fleet_clients = [c for c in FLEET_ORDER if any(k[1] == c for k in fig.wall)]
    figure, axes = plt.subplots(
        2,
        3,
        figsize=(22, 13),
        gridspec_kw={"height_ratios": [1.4, 1]},
        constrained_layout=True,
    )
    for ax, rtt in zip(axes[0], RTTS):
        rows = [
            (s["key"], s["title"].replace(f", {rtt_text(rtt)}", "").replace(", ", ",\n", 1))
            for s in main_scenarios(results, rtt)
        ]
        _bars(ax, rows, clients, fig, {}, legend=False)
        ax.set_title(f"round trip {rtt_text(rtt)}", fontsize=13)
        ax.set_xlabel("median seconds, log scale (shorter is better)")
    fleet = [s for s in results["scenarios"] if s["group"] == "fleet"]
    rows = [(s["key"], fleet_text(s).replace(", ", ",\n")) for s in fleet]
    _bars(axes[1][0], rows, fleet_clients, fig, FLEET_NAMES, legend=True)
    axes[1][0].set_title(
        "fleet: every agent a GET and a bulk walk",
        fontsize=13,
    )
    axes[1][0].set_xlabel("median seconds, log scale (shorter is better)")

    memory_ax = axes[1][1]
    for j, s in enumerate(fleet):
        for i, c in enumerate(fleet_clients):
            value = fig.of["maxrss"].get((s["key"], c))
            if value:
                memory_ax.barh(
                    j - 0.4 + (i + 0.5) * 0.8 / len(fleet_clients),
                    value,
                    height=0.8 / len(fleet_clients),
                    color=COLOURS.get(c),
                    label=FLEET_NAMES[c] if j == 0 else None,
                )
    memory_ax.set_yticks(range(len(fleet)), [fleet_text(s).replace(", ", ",\n") for s in fleet])
    memory_ax.set_ylim(len(fleet) - 0.5, -0.5)
    memory_ax.set_title("fleet: the poller's largest resident size", fontsize=13)
    memory_ax.set_xlabel("MiB (less is better)")
    memory_ax.grid(axis="x", alpha=0.3)
    if memory_ax.get_legend_handles_labels()[0]:
        memory_ax.legend(
            loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=3, fontsize=9, frameon=False
        )

    lines = axes[1][2]
    scaling = [s for s in results["scenarios"] if s["group"] == "scaling"]
    for c in ("kestrum", "floor"):
        for kind, style in (("wall", "-"), ("cpu", "--")):
            points = [
                (s["threads"], fig.of[kind][(s["key"], c)])
                for s in scaling
                if (s["key"], c) in fig.of[kind]
            ]
            if points:
                lines.plot(
                    *zip(*points),
                    style,
                    marker="o",
                    color=COLOURS[c],
                    label=f"{c}, {'wall' if kind == 'wall' else 'CPU'} time",
                )
    lines.set_xscale("log", base=2)
    lines.set_xticks(
        [s["threads"] for s in scaling] or [1], [str(s["threads"]) for s in scaling] or ["1"]
    )
    lines.set_ylim(bottom=0)
    lines.set_xlabel("GETNEXT walks at once, loopback")
    lines.set_ylabel("total seconds")
    lines.set_title("walks at once, a thread and a session each", fontsize=13)
    lines.grid(alpha=0.3)
    if lines.get_legend_handles_labels()[0]:
        lines.legend(fontsize=8)
    figure.legend(
        handles=legend_handles(clients, {}),
        loc="outside upper center",
        title="kestrum and the other clients: wall time and CPU time",
        title_fontsize=14,
        ncol=len(clients) + 2,
        fontsize=10,
        frameon=False,
    )
    figure.savefig(path, dpi=90)


def build_comparison(before: dict, after: dict) -> str:
    """kestrum's figures of an earlier run beside this one's, scenario by
    scenario: wall / CPU time before and after, and after ÷ before."""
    old, new = Figures(before), Figures(after)
    lines = [
        "| scenario | round trip | before: wall / CPU | after: wall / CPU | after ÷ before |",
        "|---|---|---:|---:|---:|",
    ]

    def row(title: str, rtt: int, key: tuple[str, str]) -> None:
        if key not in old.wall and key not in new.wall:
            return
        cells = []
        for f in (old, new):
            cells.append(f"{seconds_text(f.wall.get(key))} / {seconds_text(f.cpu.get(key))}")
        ratios = [
            (b / a if a and b else None)
            for a, b in (
                (old.wall.get(key), new.wall.get(key)),
                (old.cpu.get(key), new.cpu.get(key)),
            )
        ]
        lines.append(
            f"| {title} | {rtt_text(rtt)} | {cells[0]} | {cells[1]} | "
            f"{ratio_text(ratios[0])} / {ratio_text(ratios[1])} |"
        )

    for s in after["scenarios"]:
        if s["group"] in ("main", "scaling"):
            title = s["title"].replace(f", {rtt_text(s.get('rtt_us', 0))}", "")
            row(title, s.get("rtt_us", 0), (s["key"], "kestrum"))
        elif s["group"] == "fleet":
            for pool in ("kestrum-gather", "kestrum-16", "kestrum-64"):
                row(f"fleet, {FLEET_NAMES[pool]}", s["rtt_us"], (s["key"], pool))
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    import json

    if len(argv) == 3 and argv[0] == "--compare":
        before, after = (json.loads(Path(a).read_text()) for a in argv[1:])
        print(build_comparison(before, after), end="")
        return 0
    results_file = Path(argv[0]) if argv else Path(__file__).parent / "results" / "results.json"
    results = json.loads(results_file.read_text())
    fig = Figures(results)
    failed = failures(results)
    out_dir = results_file.parent
    (out_dir / "results.md").write_text(build_markdown(results, fig, failed))
    build_chart(results, fig, out_dir / "bench.png")
    print(f"wrote {out_dir / 'results.md'} and {out_dir / 'bench.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
