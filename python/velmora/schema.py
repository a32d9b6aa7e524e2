"""JSON schema of a netlist, for editors that check `.pic.yml` files as they are typed."""

from __future__ import annotations

import inspect
import math
from collections.abc import Mapping
from typing import Any

from natsort import natsorted

import lithomill as lm


def _reference() -> dict[str, Any]:
    """An "instance,port" text (a new mapping each time: callers own the whole schema)."""
    return {"type": "string", "pattern": "^[^,]+,[^,]+$", "description": "instance,port"}


def _value_schema(value: Any) -> dict[str, Any] | None:
    """The schema of one parameter judged from its default, or None when nothing can be said."""
    if isinstance(value, bool):
        return {"type": "boolean", "default": value}
    if isinstance(value, (int, float)):  # an integer default does not forbid fractions
        return {"type": "number", "default": value} if math.isfinite(value) else {"type": "number"}
    if isinstance(value, str):
        return {"type": "string", "default": value}
    if isinstance(value, (list, tuple)) and all(
        isinstance(v, (int, float)) and not isinstance(v, bool) for v in value
    ):
        return {"type": "array", "items": {"type": "number"}}
    return None


def _settings_schema(factory: Any, cross_sections: list[str]) -> dict[str, Any]:
    """Schema of the settings of one cell factory, from its signature."""
    try:
        parameters = inspect.signature(factory).parameters
    except (TypeError, ValueError):
        return {"type": "object"}
    properties: dict[str, Any] = {}
    open_ended = False
    for name, param in parameters.items():
        if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            open_ended = open_ended or param.kind is param.VAR_KEYWORD
            continue
        if name == "cross_section":  # a registered name, or the keywords of a CrossSection
            properties[name] = {
                "anyOf": [{"type": "string", "enum": cross_sections}, {"type": "object"}]
            }
            continue
        default = None if param.default is param.empty else param.default
        properties[name] = _value_schema(default) or {}
    schema: dict[str, Any] = {"type": "object", "properties": properties}
    if not open_ended:
        schema["additionalProperties"] = False
    return schema


def get_netlist_schema(netlist: Any = None) -> dict[str, Any]:
    """The JSON schema (draft-07) of a netlist under the active PDK.

    An instance's `component` must be one of the active PDK's cells (natural
    order). For each instance of `netlist` whose component is such a cell, the
    schema also states that cell's settings, taken from its parameters and
    their defaults. `netlist` may be anything; only a mapping adds detail.
    """
    pdk = lm.get_active_pdk()
    cells = pdk.cells
    names = natsorted(cells)
    cross_sections = natsorted(pdk.cross_sections)
    instance = {
        "type": "object",
        "properties": {
            "component": {"type": "string", "enum": names},
            "settings": {"type": "object"},
        },
        "required": ["component"],
    }
    instances: dict[str, Any] = {
        "type": "object",
        "additionalProperties": {
            "anyOf": [{"$ref": "#/definitions/instance"}, {"type": "string", "enum": names}]
        },
    }
    declared = netlist.get("instances") if isinstance(netlist, Mapping) else None
    if isinstance(declared, Mapping):
        specific = {}
        for inst_name, entry in declared.items():
            component = entry.get("component") if isinstance(entry, Mapping) else entry
            if isinstance(inst_name, str) and isinstance(component, str) and component in cells:
                # Settings are checked while the entry still names this component.
                specific[inst_name] = {
                    "anyOf": [
                        {"type": "string", "enum": names},
                        {
                            "allOf": [
                                {"$ref": "#/definitions/instance"},
                                {
                                    "if": {"properties": {"component": {"const": component}}},
                                    "then": {
                                        "properties": {
                                            "settings": _settings_schema(
                                                cells[component], cross_sections
                                            )
                                        }
                                    },
                                },
                            ]
                        },
                    ]
                }
        if specific:
            instances["properties"] = specific

    return {
        "$schema": "http://json-schema.org/draft-07/schema#",
        "title": "Netlist",
        "type": "object",
        "properties": {
            "pdk": {"type": "string"},
            "instances": instances,
            "connections": {
                "type": "object",
                "propertyNames": _reference(),
                "additionalProperties": _reference(),
            },
            "routes": {"type": "object", "additionalProperties": {"$ref": "#/definitions/route"}},
            "ports": {"type": "object", "additionalProperties": _reference()},
            "placements": {
                "type": "object",
                "additionalProperties": {"$ref": "#/definitions/placement"},
            },
            "info": {"type": "object"},
        },
        "definitions": {
            "instance": instance,
            "placement": {
                "type": "object",
                "properties": {
                    "x": {"type": "number"},
                    "y": {"type": "number"},
                    "dx": {"type": "number"},
                    "dy": {"type": "number"},
                    "rotation": {"type": "number"},
                    "mirror": {"type": "boolean"},
                    "port": {"type": "string"},
                },
                "additionalProperties": False,
            },
            "route": {
                "type": "object",
                "properties": {
                    "links": {
                        "type": "object",
                        "propertyNames": _reference(),
                        "additionalProperties": _reference(),
                    },
                    "routing_strategy": {"type": "string"},
                    "settings": {"type": "object"},
                },
                "required": ["links"],
            },
        },
    }
