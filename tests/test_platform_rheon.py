"""The rheon stand-in: merging nets into instance-port connections."""

import re

import pytest

from rheon.netlist import _nets_to_connections


@pytest.mark.parametrize(
    "nets, connections, expected",
    [
        ([], {"a,o1": "b,o1"}, {"a,o1": "b,o1"}),
        ([{"p1": "a,o2", "p2": "b,o1"}], {}, {"a,o2": "b,o1"}),
        # Given connections come first; a net repeating one (either way round) adds nothing.
        (
            [{"p1": "b,o1", "p2": "a,o2"}, {"p1": "c,o1", "p2": "d,o1"}],
            {"a,o2": "b,o1"},
            {"a,o2": "b,o1", "c,o1": "d,o1"},
        ),
        # Three ports at one place, as pairs: the third pair is stored the other way round.
        (
            [
                {"p1": "a,o2", "p2": "b,o1"},
                {"p1": "a,o2", "p2": "c,o1"},
                {"p1": "b,o1", "p2": "c,o1"},
            ],
            {},
            {"a,o2": "b,o1", "c,o1": "a,o2", "b,o1": "c,o1"},
        ),
        # A net given as a sequence is chained.
        ([("a,o1", "b,o1", "c,o1")], {}, {"a,o1": "b,o1", "b,o1": "c,o1"}),
    ],
)
def test_nets_to_connections(nets, connections, expected):
    given = dict(connections)
    result = _nets_to_connections(nets, connections)
    assert result == expected and list(result)[: len(given)] == list(given)
    assert connections == given and result is not connections


def test_a_port_connected_twice_is_refused():
    nets = [
        {"p1": "a,o1", "p2": "b,o1"},
        {"p1": "c,o1", "p2": "d,o1"},
        {"p1": "a,o1", "p2": "c,o1"},
    ]
    with pytest.raises(ValueError, match=re.escape("Cannot connect 'a,o1' to 'c,o1'")):
        _nets_to_connections(nets, {})
