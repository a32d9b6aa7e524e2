"""velmora.bbox: bounding-box abstracts of GDS files."""

import re

import gdstk
import numpy as np
import pytest

import lithomill as lm
from velmora.bbox import bbox


@pytest.fixture
def ring_gds(tmp_path):
    """The generic ring as ring.gds: hierarchical, a heater on (3, 0) and two port labels."""
    path = tmp_path / "ring.gds"
    ring = lm.get_component("ring")
    ring.write_gds(str(path))
    return path, ring


def read_single_cell(path):
    (cell,) = gdstk.read_gds(str(path)).cells
    return cell


def test_default_output_holds_box_and_port_labels(ring_gds):
    path, ring = ring_gds
    out = bbox(str(path))
    assert out == str(path.parent / "ring-bbox.gds")
    cell = read_single_cell(out)
    (box,) = cell.polygons
    assert (box.layer, box.datatype) == (99, 0)
    assert np.allclose(box.bounding_box(), ring.bbox, atol=1e-6) and len(box.points) == 4
    assert sorted(label.text for label in cell.labels) == ["o1", "o2"]


def test_kept_layers_other_box_layer_and_no_ports(ring_gds, tmp_path):
    path, _ = ring_gds
    out = tmp_path / "sub-abstract.gds"
    assert bbox(str(path), str(out), [(3, 0)], (50, 2), True) == str(out)
    cell = read_single_cell(out)
    layers = sorted((p.layer, p.datatype) for p in cell.polygons)
    assert layers == [(3, 0), (50, 2)] and cell.labels == []


@pytest.mark.parametrize(
    "cells, message",
    [
        (["a", "b"], "expected exactly one top cell, found 2 (a, b)"),
        (["empty"], "the top cell 'empty' is empty"),
    ],
)
def test_files_without_one_drawn_top_cell(tmp_path, cells, message):
    library = gdstk.Library()
    for name in cells:
        cell = library.new_cell(name)
        if name != "empty":
            cell.add(gdstk.rectangle((0, 0), (1, 1)))
    path = tmp_path / "in.gds"
    library.write_gds(str(path))
    with pytest.raises(ValueError, match=re.escape(message)):
        bbox(str(path))


def test_bad_layer(ring_gds):
    with pytest.raises(ValueError, match="bbox_layer must be a"):
        bbox(str(ring_gds[0]), bbox_layer=(99,))


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"bbox_layer": (65536, 0)}, "bbox_layer must have a layer and a datatype from 0 to 65535 (the GDS range), got (65536, 0)"),
        ({"bbox_layer": (99, -1)}, "bbox_layer must have a layer and a datatype from 0 to 65535 (the GDS range), got (99, -1)"),
        ({"layers_to_keep": [(3, 0), (1, 70000)]}, "Each of layers_to_keep must have a layer and a datatype from 0 to 65535 (the GDS range), got (1, 70000)"),
    ],
    ids=["layer", "negative datatype", "kept layer"],
)
def test_layers_outside_the_gds_range_are_refused_before_writing(ring_gds, tmp_path, arguments, message):
    out = tmp_path / "new" / "abstract.gds"
    with pytest.raises(ValueError) as raised:
        bbox(str(ring_gds[0]), str(out), **arguments)
    assert str(raised.value) == message
    assert not out.parent.exists()


def test_output_folder_is_created(ring_gds, tmp_path):
    out = tmp_path / "new" / "deeper" / "abstract.gds"
    assert bbox(str(ring_gds[0]), str(out), [], (65535, 65535)) == str(out)
    ((box,),) = [read_single_cell(out).polygons]
    assert (box.layer, box.datatype) == (65535, 65535)
