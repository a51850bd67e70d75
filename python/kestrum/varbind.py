"""Varbind and VarList: the objects a request reads its names from and
writes its answers into."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Union, overload


def _is_number(component: str) -> bool:
    return component.isdigit()


def split_name(name: str) -> tuple[str, str]:
    """Cuts an object name into its tag and its instance (iid).

    The instance is the run of numeric components after the last label:
    ``sysDescr.0`` gives ``("sysDescr", "0")``, ``ipAdEntIfIndex.10.0.0.1``
    gives ``("ipAdEntIfIndex", "10.0.0.1")`` and
    ``SNMPv2-MIB::sysDescr.0`` gives ``("SNMPv2-MIB::sysDescr", "0")``. A
    name made of numbers alone (``.1.3.6.1.2.1.1.1.0``) loses its last
    component to the instance; a name that ends in a label has the empty
    instance.
    """
    components = name.split(".")
    last_label = -1
    for i in range(len(components) - 1, -1, -1):
        if components[i] and not _is_number(components[i]):
            last_label = i
            break
    if last_label >= 0:
        return ".".join(components[: last_label + 1]), ".".join(components[last_label + 1 :])
    cut = name.rfind(".")
    if cut <= 0:
        return name, ""
    return name[:cut], name[cut + 1 :]


class Varbind:
    """One variable of a request: ``tag`` (the object's name), ``iid`` (its
    instance), ``val`` (its value: ``str``, ``bytes`` or ``None``) and
    ``type`` (the type name, such as ``OCTETSTR`` or ``INTEGER``).

    A tag given without an iid is split into the two: ``Varbind("sysDescr.0")``
    has the tag ``sysDescr`` and the iid ``0``.
    """

    __slots__ = ("tag", "iid", "val", "type")

    def __init__(
        self,
        tag: str | None = None,
        iid: str | None = None,
        val: str | bytes | None = None,
        type: str | None = None,  # noqa: A002 - the attribute's name
    ) -> None:
        if tag is not None and iid is None:
            tag, iid = split_name(tag)
        self.tag = tag
        self.iid = iid
        self.val = val
        self.type = type

    @property
    def name(self) -> str:
        """The full name: tag and iid joined by a dot."""
        tag = self.tag or ""
        return f"{tag}.{self.iid}" if self.iid else tag

    def __repr__(self) -> str:
        return f"Varbind(tag={self.tag!r}, iid={self.iid!r}, val={self.val!r}, type={self.type!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Varbind):
            return NotImplemented
        return (self.tag, self.iid, self.val, self.type) == (
            other.tag,
            other.iid,
            other.val,
            other.type,
        )

    __hash__ = None  # type: ignore[assignment]  # mutable


VarbindLike = Union[Varbind, str]


def as_varbind(item: VarbindLike) -> Varbind:
    """A Varbind for an item of a variable list: Varbinds stay as they are,
    names become new Varbinds."""
    if isinstance(item, Varbind):
        return item
    if isinstance(item, str):
        return Varbind(item)
    raise TypeError(f"a variable list holds Varbind objects or names, not {type(item).__name__}")


class VarList:
    """A list of Varbind objects, kept in the ``varbinds`` list.

    Requests read their names from it and write their answers into it; GETBULK
    and WALK replace its contents with one new Varbind per result. Names given
    as text become Varbind objects.
    """

    __slots__ = ("varbinds",)

    def __init__(self, *items: VarbindLike) -> None:
        self.varbinds: list[Varbind] = list(items)  # type: ignore[arg-type]
        # Names become Varbinds; a list of Varbinds, the usual case, is
        # taken as it is.
        for item in self.varbinds:
            if type(item) is not Varbind:
                self.varbinds = [as_varbind(item) for item in items]
                break

    def __len__(self) -> int:
        return len(self.varbinds)

    def __iter__(self) -> Iterator[Varbind]:
        return iter(self.varbinds)

    @overload
    def __getitem__(self, index: int) -> Varbind: ...
    @overload
    def __getitem__(self, index: slice) -> list[Varbind]: ...
    def __getitem__(self, index):
        return self.varbinds[index]

    def __setitem__(self, index: int, item: VarbindLike) -> None:
        self.varbinds[index] = as_varbind(item)

    def __delitem__(self, index: int | slice) -> None:
        del self.varbinds[index]

    def append(self, item: VarbindLike) -> None:
        self.varbinds.append(as_varbind(item))

    def extend(self, items: Iterable[VarbindLike]) -> None:
        self.varbinds.extend(as_varbind(item) for item in items)

    def __repr__(self) -> str:
        return f"VarList({', '.join(repr(vb) for vb in self.varbinds)})"
