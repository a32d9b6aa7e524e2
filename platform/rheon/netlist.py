"""Netlist helpers: turning nets into instance-port connections."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from itertools import pairwise
from typing import Any


def _net_ports(net: Any) -> list[str]:
    """The instance-port references of one net, in their order.

    A net is a mapping such as {"p1": "a,o2", "p2": "b,o1"} (only "p1" and "p2"
    count when present, else every text value) or a sequence of references.
    """
    if isinstance(net, Mapping):
        if "p1" in net and "p2" in net:
            return [net["p1"], net["p2"]]
        return [v for v in net.values() if isinstance(v, str)]
    if isinstance(net, str):
        raise TypeError(f"A net is a mapping or a sequence of references, got the text {net!r}")
    return list(net)


def _nets_to_connections(nets: Iterable[Any], connections: Mapping[str, str]) -> dict[str, str]:
    """Merge `connections` with the port pairs that `nets` make.

    The given connections come first, unchanged. A net of n ports joins its
    ports as a chain: first->second, second->third, ... A pair already present
    in either direction is skipped. When the left port of a new pair already
    starts another connection, the pair is stored the other way round; when both
    ends are taken, the port is connected twice, which a connection mapping
    cannot hold, and a ValueError names it.
    """
    result: dict[str, str] = dict(connections)
    for net in nets:
        ports = _net_ports(net)
        for p1, p2 in pairwise(ports):
            if result.get(p1) == p2 or result.get(p2) == p1:
                continue
            if p1 not in result:
                result[p1] = p2
            elif p2 not in result:
                result[p2] = p1
            else:
                raise ValueError(
                    f"Cannot connect {p1!r} to {p2!r}: both already start a connection "
                    f"({p1!r} -> {result[p1]!r}, {p2!r} -> {result[p2]!r})"
                )
    return result
