"""`kestrum mib`: names and OIDs looked up in the MIB tree, and where the
MIB modules came from.

    kestrum mib show sysDescr.0
    kestrum mib show -On IF-MIB::ifOperStatus.3
    kestrum mib show -b 1 'ifOper.*'
    kestrum mib paths
"""

from __future__ import annotations

import argparse
import os
import sys

_BEST_GUESS_HELP = (
    "1: the name's first part is a regular expression matched against every label "
    "(the best match wins); 2: the label or MODULE::label is looked up directly"
)


def add_parser(sub) -> None:
    """Adds the `mib` command to the top-level subparsers."""
    mibs = argparse.ArgumentParser(add_help=False)
    g = mibs.add_argument_group("MIBs")
    g.add_argument("-m", dest="mibs", help="MIB modules to load, colon-separated (ALL for all)")
    g.add_argument("-M", dest="mibdirs", help="folders to find MIB modules in, colon-separated")

    mib = sub.add_parser(
        "mib",
        help="look names and OIDs up in the MIB tree",
        description="Look names and OIDs up in the MIB tree.",
    )
    what = mib.add_subparsers(dest="mib_command", required=True, metavar="WHAT")
    show = what.add_parser(
        "show",
        parents=[mibs],
        help="the OID, the names and the definition of objects",
        description="The OID, the short, full and module-qualified names, and the definition "
        "the MIB tree holds (module, syntax, values, display hint, access, status, indexes).",
    )
    show.add_argument(
        "-O",
        dest="output",
        action="append",
        default=[],
        choices=["n", "f"],
        help="-On: print only the OID in numbers; -Of: print only the full name",
    )
    show.add_argument(
        "-b", dest="best_guess", type=int, default=0, choices=[1, 2], help=_BEST_GUESS_HELP
    )
    show.add_argument("names", nargs="+", metavar="NAME-OR-OID")
    what.add_parser(
        "paths",
        parents=[mibs],
        help="the MIB folders searched and the modules loaded",
        description="The MIB folders searched, the modules loaded and from which file, and "
        "those that failed to load with the reason.",
    )


def _describe(obj, out) -> None:
    rows: list[tuple[str, str]] = [
        ("OID", obj.oid_text),
        ("full name", obj.full_name),
        ("module", obj.module_name),
    ]
    if obj.instance:
        rows.append(("instance", ".".join(map(str, obj.instance))))
    if obj.kind:
        rows.append(("kind", obj.kind))
    if obj.syntax or obj.base_type:
        syntax = obj.syntax or obj.base_type
        if obj.base_type == "Integer32" and syntax == "INTEGER":
            syntax = "Integer32"
        if obj.base_type and obj.base_type != syntax:
            syntax += f" ({obj.base_type})"
        rows.append(("syntax", syntax))
    if obj.enums:
        rows.append(("values", ", ".join(f"{label}({value})" for value, label in obj.enums)))
    if obj.display_hint:
        rows.append(("display hint", obj.display_hint))
    if obj.units:
        rows.append(("units", obj.units))
    if obj.access:
        rows.append(("access", obj.access))
    if obj.status:
        rows.append(("status", obj.status))
    if obj.indexes:
        indexes = list(obj.indexes)
        if obj.implied:
            indexes[-1] = "IMPLIED " + indexes[-1]
        rows.append(("indexes", ", ".join(indexes)))
    if obj.augments:
        rows.append(("augments", obj.augments))
    out.write(f"{obj.short_name}\n")
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        out.write(f"  {name + ':':<{width + 1}} {value}\n")


def _show(args, out) -> int:
    from . import mib

    status = 0
    for i, name in enumerate(args.names):
        obj = mib.lookup(name, args.best_guess)
        if obj is None:
            print(f"kestrum: unknown object: {name} ({mib.unknown_object_hint()})", file=sys.stderr)
            status = 2
            continue
        if "n" in args.output:
            out.write(obj.oid_text + "\n")
        elif "f" in args.output:
            out.write(obj.full_name + "\n")
        else:
            if i:
                out.write("\n")
            if obj.known:
                _describe(obj, out)
            else:
                out.write(f"{obj.oid_text}\n  (no part of this OID has a name in the MIB tree)\n")
    return status


def _paths(out) -> int:
    from . import mib

    report = mib.report()
    out.write("MIB folders, searched in this order:\n")
    for folder in report.folders:
        note = "" if os.path.isdir(folder) else "  (not there)"
        out.write(f"  {folder}{note}\n")
    out.write(f"\nModules loaded ({len(report.loaded)}):\n")
    width = max((len(name) for name, _ in report.loaded), default=0)
    for name, path in report.loaded:
        out.write(f"  {name:<{width}}  {path}\n")
    if report.failed:
        out.write(f"\nNot loaded ({len(report.failed)}):\n")
        for name, path, reason in report.failed:
            where = f" ({path})" if path and name else ""
            out.write(f"  {name or path}{where}: {reason}\n")
    if report.missing_defaults:
        out.write(
            "\nModules of the default list that no folder holds: "
            + ", ".join(report.missing_defaults)
            + "\n"
        )
    if report.problems:
        out.write(f"\nProblems ({len(report.problems)}):\n")
        for line in report.problems:
            out.write(f"  {line}\n")
    out.write(
        "\nMIBDIRS sets the folders (colon-separated; +DIR adds one), MIBS the modules "
        "(ALL loads every module of the folders; +MODULE adds one).\n"
    )
    return 0


def run(args) -> int:
    """Runs `kestrum mib ...`; returns the exit status."""
    if args.mibdirs:
        os.environ["MIBDIRS"] = args.mibdirs
    if args.mibs:
        os.environ["MIBS"] = args.mibs
    if args.mib_command == "show":
        return _show(args, sys.stdout)
    return _paths(sys.stdout)
