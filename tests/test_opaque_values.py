"""Values that agents wrap in an Opaque (floats, doubles, 64-bit integers)
come back as Opaque values with their number as text, from every request
that reads values, and whether a MIB describes the object or not."""

from __future__ import annotations

import kestrum
import pytest
from agent_data import LA_ENTRY, LOAD_FLOATS, LOADS, WRAPPED, WRAPPED_VALUES

LA_LOAD_FLOAT = f".{LA_ENTRY}.6"
# Every object of the agent's "linux" community, in walk order, with the
# value it comes back as.
LA_TABLE = [
    (f".{LA_ENTRY}.{column}.{index}", value)
    for column, values in [
        (1, [str(i) for i, *_ in LOADS]),
        (2, [name for _, name, *_ in LOADS]),
        (3, [load for _, _, load, _ in LOADS]),
        (5, [str(round(f * 100)) for *_, f in LOADS]),
        (6, LOAD_FLOATS),
    ]
    for index, value in enumerate(values, 1)
]
WRAPPED_TEXTS = [(f".{oid}", text) for oid, _, _, text in WRAPPED_VALUES]


@pytest.fixture
def linux(agent, open_session):
    """An SNMPv2c session with the agent's Linux host data."""
    return open_session(DestHost=agent.peer, Community="linux", Timeout=2_000_000, Retries=1)


def names_and_values(varlist):
    return [(f"{vb.tag}.{vb.iid}" if vb.iid else vb.tag, vb.val) for vb in varlist]


def test_get_of_wrapped_values_without_a_mib(linux):
    oids = [f"{LA_LOAD_FLOAT}.{i}" for i in (1, 2, 3)] + [oid for oid, _ in WRAPPED_TEXTS]
    varlist = kestrum.VarList(*(kestrum.Varbind(oid, "") for oid in oids))
    expected = tuple(LOAD_FLOATS + [text for _, text in WRAPPED_TEXTS])
    assert linux.get(varlist) == expected, linux.ErrorStr
    assert [vb.val for vb in varlist] == list(expected)
    assert {vb.type for vb in varlist} == {"OPAQUE"}


def test_get_of_a_wrapped_float_in_numeric_names(linux):
    linux.UseNumeric = 1
    varlist = kestrum.VarList(kestrum.Varbind(f"{LA_LOAD_FLOAT}.1", ""))
    assert linux.get(varlist) == ("1.500000",)
    assert (varlist[0].tag, varlist[0].iid, varlist[0].type) == (LA_LOAD_FLOAT, "1", "OPAQUE")


@pytest.mark.parametrize("bulk", [False, True], ids=["walk", "bulkwalk"])
def test_walk_keeps_every_wrapped_value_in_line_with_its_varbind(linux, bulk):
    linux.UseNumeric = 1
    varlist = kestrum.VarList(
        kestrum.Varbind(f".{LA_ENTRY}", ""), kestrum.Varbind(f".{WRAPPED}", "")
    )
    values = linux.bulkwalk(varlist, 4) if bulk else linux.walk(varlist)
    # The two roots' answers come interleaved; each Varbind holds its value.
    assert values == tuple(vb.val for vb in varlist), linux.ErrorStr
    assert sorted(names_and_values(varlist)) == sorted(LA_TABLE + WRAPPED_TEXTS)
    assert [vb.type for vb in varlist if vb.tag == LA_LOAD_FLOAT] == ["OPAQUE"] * 3
