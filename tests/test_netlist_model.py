"""velmora.netlist: key order, schematic block reset, the amend pipeline and its deep copies."""

import copy
import gc
import inspect
import re
import threading
import weakref

import pytest

import velmora.netlist as netlist

from conftest import load_benchmark, run_isolated, ticker_shares
from netlist_fakes import Cell, FakeLm

CANONICAL = ["pdk", "instances", "connections", "routes", "ports", "placements", "info"]
BLOCK_KEYS = [
    "implicit_connections",
    "component_ports",
    "hierarchical",
    "placements",
    "port_placements",
    "manhattan_fractions",
]


def deep_copy(value):
    """A deep copy made by the module: `_update_good_netlist` copies its first argument when
    the second is empty."""
    return netlist._update_good_netlist(value, None)


class TestModule:
    def test_names_in_load_order(self):
        names = [name for name in vars(netlist) if not name.startswith("__")]
        assert names == [
            "deepcopy", "lru_cache", "partial", "Any", "lm", "gdstk", "np", "sg", "natsorted",
            "_nets_to_connections", "check_cross_section", "get_all_pics", "get_pdk_pics",
            "is_hierarchical_pic", "is_pdk_pic", "most_common_layers", "Netlist",
            "amend_netlist", "amend_netlist_with_hierarchy_info",
            "amend_netlist_with_connection_info", "reset_netlist_schematic_info",
            "amend_netlist_with_port_info", "amend_netlist_with_icon_info",
            "wrap_component_in_netlist", "ensure_netlist_order",
            "amend_netlist_with_placement_info", "_get_icon_poly", "_get_icon_polys",
            "_get_icon_poly_strings", "_get_icon_poly_cached", "_rdp", "_line_dists",
            "_get_orientation", "_replace_cross_sections_recursive",
            "_get_available_connections", "_update_good_netlist", "_is_implicit_connection",
            "_get_component_name", "_get_ports",
        ]
        assert netlist.Netlist is dict
        assert netlist.sg.__name__ == "shapely.geometry"

    def test_pdk_queries_are_the_cache_wrappers_of_velmora_pdk(self):
        from velmora import pdk

        for name in ("check_cross_section", "get_all_pics", "get_pdk_pics",
                     "is_hierarchical_pic", "is_pdk_pic", "most_common_layers"):
            assert getattr(netlist, name) is getattr(pdk, name)

    @pytest.mark.parametrize(
        "name, signature",
        [
            ("amend_netlist", "(name: 'str', netlist: 'Netlist') -> 'Netlist'"),
            ("amend_netlist_with_placement_info",
             "(name: 'str', netlist: 'Netlist', width: 'float' = 400.0, "
             "height: 'float' = 400.0) -> 'Netlist'"),
            ("wrap_component_in_netlist", "(name: 'str') -> 'Netlist'"),
            ("ensure_netlist_order", "(netlist: 'Netlist') -> 'Netlist'"),
            ("_rdp", "(poly: 'np.ndarray', eps: 'float' = 0.1) -> 'np.ndarray'"),
            ("_line_dists", "(points: 'np.ndarray', start, end) -> 'np.ndarray'"),
            ("_get_orientation", "(amended_netlist, port)"),
            ("_replace_cross_sections_recursive", "(obj: 'Any') -> 'Any'"),
            ("_get_available_connections", "(netlist)"),
            ("_update_good_netlist", "(good_netlist, netlist)"),
            ("_is_implicit_connection",
             "(ip1: 'str', ip2: 'str', instances: 'dict[str, Any]', "
             "connections: 'dict[str, str]') -> 'bool'"),
            ("_get_component_name", "(component_dict: 'dict | str', default: 'str' = '') -> 'str'"),
            ("_get_ports", "(child: 'str', parent: 'str | None' = None) -> 'dict[str, str]'"),
        ],
    )
    def test_signatures(self, name, signature):
        assert str(inspect.signature(getattr(netlist, name))) == signature

    def test_no_docstrings_and_two_memos(self):
        functions = [v for v in vars(netlist).values()
                     if getattr(v, "__module__", None) == "velmora.netlist"]
        assert len(functions) == 22 and all(f.__doc__ is None for f in functions)
        memoised = [f.__name__ for f in functions if hasattr(f, "cache_info")]
        assert memoised == ["_get_icon_poly_strings", "_get_icon_poly_cached"]
        assert all(getattr(netlist, name).cache_parameters()["maxsize"] == 128
                   for name in memoised)


class TestEnsureNetlistOrder:
    def test_canonical_keys_first_then_the_rest_in_their_order(self):
        given = {"b": 1, "pdk": "generic", "a": 2}
        result = netlist.ensure_netlist_order(given)
        assert list(result) == CANONICAL + ["b", "a"]
        assert result["pdk"] == "generic"
        assert all(result[k] == {} for k in CANONICAL[1:])
        assert given == {"b": 1, "pdk": "generic", "a": 2}

    def test_present_values_are_kept_and_shared(self):
        info = {"foreign": [1], "schematic": {"x": 1}}
        given = {"info": info, "x": 3, "instances": {"a": "mmi"}, "routes": None}
        result = netlist.ensure_netlist_order(given)
        assert list(result) == CANONICAL + ["x"]
        assert result["pdk"] == ""
        assert result["routes"] is None
        assert result["info"] is info
        assert result["instances"] is given["instances"]

    def test_defaults_are_new_mappings(self):
        result = netlist.ensure_netlist_order({})
        assert len({id(result[k]) for k in CANONICAL[1:]}) == 6

    def test_applying_it_twice_changes_nothing(self):
        once = netlist.ensure_netlist_order({"z": 1, "ports": {"o1": "a,o1"}})
        twice = netlist.ensure_netlist_order(once)
        assert twice == once and list(twice) == list(once) and twice is not once

    def test_other_mappings_and_none(self):
        assert list(netlist.ensure_netlist_order([("k", 1)])) == CANONICAL + ["k"]
        message = "argument after ** must be a mapping, not NoneType"
        with pytest.raises(TypeError, match=re.escape(message)):
            netlist.ensure_netlist_order(None)


class TestReset:
    def test_creates_the_containers_and_the_block(self):
        given = {"instances": {}, "routes": {}}
        result = netlist.reset_netlist_schematic_info(given)
        assert result is given
        assert list(given) == ["instances", "routes", "connections", "ports", "info"]
        assert list(given["info"]) == ["schematic"]
        block = given["info"]["schematic"]
        assert list(block) == BLOCK_KEYS
        assert block == {k: ([] if k == "hierarchical" else {}) for k in BLOCK_KEYS}

    def test_rebuilt_entries_are_emptied_and_kept_ones_pruned(self):
        block = {
            "foreign": "kept",
            "hierarchical": ["ring"],
            "placements": {"a": {"x": 1}, "c": {"x": 2}},
            "component_ports": {"mmi": {"o1": "w"}},
            "port_placements": {"gone": {"x": 1}, "o1": {"x": 5}},
            "implicit_connections": {"a,o1": "b,o1"},
        }
        placement_a = block["placements"]["a"]
        given = {
            "instances": {"a": "mmi", "b": "mmi"},
            "ports": {"o1": "a,o1"},
            "routes": {},
            "info": {"other": 1, "schematic": block},
        }
        netlist.reset_netlist_schematic_info(given)
        assert given["info"]["schematic"] is block
        assert list(given["info"]) == ["other", "schematic"]
        assert list(block) == [
            "foreign",
            "hierarchical",
            "placements",
            "component_ports",
            "port_placements",
            "implicit_connections",
            "manhattan_fractions",
        ]
        assert block["foreign"] == "kept"
        assert block["hierarchical"] == [] and block["component_ports"] == {}
        assert block["implicit_connections"] == {}
        assert block["placements"] == {"a": {"x": 1}}
        assert block["placements"]["a"] is placement_a
        assert block["port_placements"] == {"o1": {"x": 5}}

    def test_wire_data_is_kept_only_for_available_connection_keys(self):
        fractions = {k: k for k in ["a,o2-b,o1", "b,o1-a,o2", "p-a,o1", "a,o1-p", "r,1-s,1",
                                    "s,1-r,1", "x,1-y,1"]}
        given = {
            "connections": {"a,o2": "b,o1"},
            "ports": {"p": "a,o1"},
            "routes": {"r1": {"links": {"r,1": "s,1"}, "settings": {}}},
            "info": {"schematic": {"manhattan_fractions": fractions}},
        }
        netlist.reset_netlist_schematic_info(given)
        kept = given["info"]["schematic"]["manhattan_fractions"]
        assert list(kept) == ["a,o2-b,o1", "b,o1-a,o2", "p-a,o1", "r,1-s,1", "s,1-r,1"]

    @pytest.mark.parametrize("fractions", [None, {"k": 1, "other": 2}])
    def test_connection_keys_are_asked_after_the_positions_are_pruned(self, monkeypatch,
                                                                      fractions):
        seen = []

        def available(value):
            seen.append(copy.deepcopy(value["info"]["schematic"]))
            return {"k"}

        monkeypatch.setattr(netlist, "_get_available_connections", available)
        block = {"placements": {"gone": 1}} if fractions is None else {
            "placements": {"gone": 1}, "manhattan_fractions": fractions}
        netlist.reset_netlist_schematic_info({"info": {"schematic": block}})
        assert seen == [{**dict.fromkeys(BLOCK_KEYS[:2], {}), "hierarchical": [],
                         "placements": {}, "port_placements": {},
                         **({} if fractions is None else {"manhattan_fractions": fractions})}]
        assert block["manhattan_fractions"] == ({} if fractions is None else {"k": 1})

    def test_available_connections(self):
        given = {"connections": {"a": "b"}, "ports": {"p": "b", 3: 4.5}, "routes": {}}
        assert netlist._get_available_connections(given) == {"a-b", "b-a", "p-b", "3-4.5"}

    def test_missing_routes_fails_after_the_containers_were_made(self):
        given = {"info": {"schematic": {"hierarchical": ["x"]}}}
        with pytest.raises(KeyError, match="routes"):
            netlist.reset_netlist_schematic_info(given)
        assert given["info"]["schematic"]["hierarchical"] == []
        assert "ports" in given and "connections" in given

    @pytest.mark.parametrize(
        "given, error, message",
        [
            ({"routes": {}, "connections": None}, AttributeError,
             "'NoneType' object has no attribute 'items'"),
            ({"routes": None}, AttributeError, "'NoneType' object has no attribute 'values'"),
            ({"routes": {"r": {}}}, KeyError, "links"),
            ({"routes": {"r": {"links": None}}}, AttributeError,
             "'NoneType' object has no attribute 'items'"),
            ({"routes": {}, "info": None}, TypeError, "NoneType"),
            ({"routes": {}, "info": {"schematic": {"placements": None}}}, AttributeError,
             "'NoneType' object has no attribute 'items'"),
            ({"routes": {}, "instances": None, "info": {"schematic": {"placements": {"a": 1}}}},
             TypeError, "NoneType"),
        ],
    )
    def test_containers_that_are_not_mappings(self, given, error, message):
        with pytest.raises(error, match=re.escape(message)):
            netlist.reset_netlist_schematic_info(given)


class Recorder:
    """Stands in for the steps of the pipeline and records what each receives."""

    STEPS = (
        "ensure_netlist_order",
        "reset_netlist_schematic_info",
        "amend_netlist_with_port_info",
        "amend_netlist_with_icon_info",
        "amend_netlist_with_connection_info",
        "amend_netlist_with_hierarchy_info",
        "amend_netlist_with_placement_info",
    )

    def __init__(self, monkeypatch):
        self.calls = []
        self.snapshots = []  # what each step received, as it was then
        self.results = {}
        for step in self.STEPS:
            monkeypatch.setattr(netlist, step, self.step(step))

    def step(self, name):
        def run(*args):
            self.calls.append((name, args))
            self.snapshots.append(copy.deepcopy(args[-1]))
            value = args[-1]
            if name in self.results:
                return self.results[name](value)
            if isinstance(value, dict):
                value[name] = len(self.calls)
            return value

        return run


class TestPipeline:
    def test_steps_run_in_order_each_on_what_the_check_returned(self, monkeypatch):
        recorder = Recorder(monkeypatch)
        given = {"instances": {"a": "mmi"}}
        result = netlist.amend_netlist("top", given)
        names = [name for name, _ in recorder.calls]
        assert names == [*Recorder.STEPS, "ensure_netlist_order"]
        assert recorder.calls[6][1][0] == "top"
        assert len(recorder.calls[6][1]) == 2
        # every step gets the object the previous one returned (the steps change in place)
        received = [args[-1] for _, args in recorder.calls]
        assert all(r is received[0] for r in received)
        assert received[0] is not given
        assert result is received[0]
        assert given == {"instances": {"a": "mmi"}}

    def test_a_step_that_returns_nothing_is_undone(self, monkeypatch):
        recorder = Recorder(monkeypatch)

        def spoil(value):
            value["spoiled"] = True
            return {}

        recorder.results["amend_netlist_with_port_info"] = spoil
        netlist.amend_netlist("top", {"x": 1})
        before = recorder.calls[2][1][0]
        after = recorder.calls[3][1][0]
        assert after is not before
        assert recorder.snapshots[3] == {
            "x": 1,
            "ensure_netlist_order": 1,
            "reset_netlist_schematic_info": 2,
        }

    @pytest.mark.parametrize("given", [None, {}, False])
    def test_empty_input_becomes_the_canonical_defaults(self, monkeypatch, given):
        recorder = Recorder(monkeypatch)
        monkeypatch.setattr(netlist, "ensure_netlist_order", recorder.step("order"))
        recorder.results["order"] = lambda value: dict.fromkeys(CANONICAL, "x")
        netlist.amend_netlist("top", given)
        assert recorder.calls[0] == ("order", ({},))

    @pytest.mark.parametrize("given", [None, {}])
    def test_empty_input_reaches_the_reset_in_canonical_order(self, monkeypatch, given):
        received = []

        def reset(value):
            received.append(value)
            raise RuntimeError("stop")

        monkeypatch.setattr(netlist, "reset_netlist_schematic_info", reset)
        with pytest.raises(RuntimeError, match="stop"):
            netlist.amend_netlist("top", given)
        (value,) = received
        assert list(value) == CANONICAL
        assert value["pdk"] == "" and all(value[k] == {} for k in CANONICAL[1:])
        assert len({id(value[k]) for k in CANONICAL[1:]}) == 6

    @pytest.mark.parametrize("name", [None, type("Text", (str,), {})("x"), 3])
    def test_name_must_be_text_before_anything_is_copied(self, monkeypatch, name):
        copies = []
        monkeypatch.setattr(netlist, "deepcopy", lambda value: copies.append(value) or value)
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            netlist.amend_netlist(name, {})
        assert copies == []

    def test_the_argument_is_unchanged_when_a_step_fails(self, monkeypatch):
        def failing(value):
            value["instances"]["a"]["settings"]["length"] = 99
            raise RuntimeError("step failed")

        monkeypatch.setattr(netlist, "amend_netlist_with_port_info", failing)
        given = {"instances": {"a": {"component": "wg", "settings": {"length": 1}}}}
        before = copy.deepcopy(given)
        with pytest.raises(RuntimeError, match="step failed"):
            netlist.amend_netlist("top", given)
        assert given == before

    def test_icon_step_returns_its_argument(self):
        value = {"x": []}
        assert netlist.amend_netlist_with_icon_info(value) is value
        assert netlist.amend_netlist_with_icon_info(None) is None


class TestUpdateGoodNetlist:
    def test_a_non_empty_result_is_kept_as_a_deep_snapshot(self):
        good = {"old": 1}
        value = {"instances": {"a": {"settings": [1, 2]}}}
        assert netlist._update_good_netlist(good, value) is value
        assert good == value
        assert good["instances"] is not value["instances"]
        assert good["instances"]["a"]["settings"] is not value["instances"]["a"]["settings"]

    @pytest.mark.parametrize("empty", [{}, None, False, 0])
    def test_an_empty_result_gives_a_copy_of_the_last_good_one(self, empty):
        good = {"instances": {"a": [1]}}
        result = netlist._update_good_netlist(good, empty)
        assert result == good and result is not good
        assert result["instances"] is not good["instances"]
        assert good == {"instances": {"a": [1]}}


class Opaque:
    """An object of no plain type: copy.deepcopy copies it, through __deepcopy__."""

    def __init__(self, payload):
        self.payload = payload
        self.memos = []

    def __deepcopy__(self, memo):
        self.memos.append(memo)
        return Opaque(copy.deepcopy(self.payload, memo))


class TestDeepCopy:
    def test_plain_data_is_copied_like_copy_deepcopy(self):
        value = {"a": [1, 2.5, True, None, "x", {"b": []}], "c": {}, 7: -3, "big": 10**40}
        result = deep_copy(value)
        assert result == value
        assert result is not value and result["a"] is not value["a"]
        assert result["a"][5] is not value["a"][5]
        assert result["big"] is value["big"] and result["a"][4] is value["a"][4]

    def test_an_object_met_twice_is_copied_once(self):
        shared = [1, {"k": "v"}]
        value = {"first": shared, "second": shared, "third": [shared]}
        result = deep_copy(value)
        assert result["first"] is result["second"] is result["third"][0]
        assert result["first"] is not shared

    def test_cycles_are_kept(self):
        cyclic = {"name": "loop"}
        cyclic["self"] = [cyclic]
        result = deep_copy(cyclic)
        assert result["self"][0] is result and result is not cyclic

    def test_other_objects_go_to_copy_deepcopy_with_the_same_memo(self):
        shared = {"s": 1}
        opaque = Opaque([shared])
        value = {"before": shared, "opaque": opaque, "after": shared, "tuple": (shared, 1)}
        result = deep_copy(value)
        assert isinstance(result["opaque"], Opaque) and result["opaque"] is not opaque
        assert result["opaque"].payload[0] is result["before"] is result["after"]
        assert result["tuple"][0] is result["before"]
        assert len(opaque.memos) == 1

    def test_subclasses_are_copied_by_copy_deepcopy(self):
        class Mapping(dict):
            pass

        value = {"m": Mapping(a=[1])}
        result = deep_copy(value)
        assert type(result["m"]) is Mapping and result["m"] == {"a": [1]}
        assert result["m"]["a"] is not value["m"]["a"]

    def test_the_result_matches_copy_deepcopy_on_a_netlist(self):
        shared = {"length": 10}
        value = {
            "instances": {f"i{k}": {"component": "wg", "settings": shared} for k in range(50)},
            "routes": {"r": {"links": {"a,o1": "b,o1"}, "points": [(0, 1), (2, 3)]}},
        }
        ours, theirs = deep_copy(value), copy.deepcopy(value)
        assert ours == theirs
        assert ours["instances"]["i0"]["settings"] is ours["instances"]["i49"]["settings"]

    def test_deep_nesting_raises_recursion_error(self):
        value = []
        for _ in range(100_000):
            value = [value]
        with pytest.raises(RecursionError):
            deep_copy(value)

    def test_a_mapping_changed_during_the_copy_fails(self):
        value = {}

        class Grower:
            def __deepcopy__(self, memo):
                value["new"] = 1
                return self

        value["g"] = Grower()
        value["h"] = 1
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            deep_copy(value)

    @pytest.mark.parametrize("copier", [deep_copy, copy.deepcopy], ids=["module", "copy"])
    def test_a_key_moved_to_the_end_during_the_copy_fails(self, copier):
        # Keys moved to the end of a mapping as it is copied would otherwise come round again
        # and again, as long as something keeps moving them.
        value = {}

        class Mover:
            def __deepcopy__(self, memo):
                value["a"] = value.pop("a")
                return self

        value["a"] = 1
        value["m"] = Mover()
        with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
            copier(value)

    def test_a_replaced_deepcopy_global_is_used(self, monkeypatch):
        copies = []

        def recording(value):
            copies.append(value)
            return copy.deepcopy(value)

        monkeypatch.setattr(netlist, "deepcopy", recording)
        value = {"a": [1]}
        assert deep_copy(value) == value
        assert copies == [value]


def disable_from_another_thread():
    thread = threading.Thread(target=gc.disable)
    thread.start()
    thread.join()


class Hook:
    """Runs `action` when copied, in the middle of the copy, and records the collector's switch
    as it saw it."""

    def __init__(self, action):
        self.action = action
        self.seen = []

    def __deepcopy__(self, memo):
        self.seen.append(gc.isenabled())
        self.action()
        return self


class Payload:
    """An object that copy.deepcopy copies, which a weak reference can watch."""


class TestDeepCopyAndTheCollector:
    @pytest.fixture(autouse=True)
    def collector_switch_restored(self):
        was_enabled = gc.isenabled()
        yield
        (gc.enable if was_enabled else gc.disable)()

    @pytest.mark.parametrize("copier", [deep_copy, copy.deepcopy], ids=["module", "copy"])
    @pytest.mark.parametrize(
        "enabled_before, action, enabled_after",
        [
            (True, lambda: None, True),
            (False, lambda: None, False),
            (True, gc.disable, False),
            (False, gc.enable, True),
            (True, disable_from_another_thread, False),
        ],
        ids=["on", "off", "hook disables", "hook enables", "another thread disables"],
    )
    def test_the_switch_is_the_programs(self, copier, enabled_before, action, enabled_after):
        (gc.enable if enabled_before else gc.disable)()
        hook = Hook(action)
        value = {"before": [{"k": [1]}] * 3, "hook": [hook], "after": [{"k": [2]}] * 3}
        assert copier(value) == value
        assert hook.seen == [enabled_before]
        assert gc.isenabled() is enabled_after

    def test_the_copy_is_tracked_like_copy_deepcopys(self):
        value = {"plain": {"a": 1, "b": "x"}, "nested": {"l": [1]}, "list": [], "empty": {}}
        ours, theirs = deep_copy(value), copy.deepcopy(value)
        for key in [None, *value]:
            our, their = (ours, theirs) if key is None else (ours[key], theirs[key])
            assert gc.is_tracked(our) is gc.is_tracked(their), key

    def test_a_cycle_in_the_copy_is_collected_once_dropped(self):
        value = {"payload": Payload()}
        value["loop"] = [value]
        result = deep_copy(value)
        assert result["loop"][0] is result
        payload = weakref.ref(result["payload"])
        del result
        gc.collect()
        assert payload() is None

    def test_a_part_of_the_copy_changed_by_a_hook_is_tracked_once(self):
        finished = {"k": 1}

        def add_a_list():
            # `finished` is copied already; the hook reaches its copy through the memo.
            hook_memo[id(finished)]["added"] = []

        class Reaching:
            def __deepcopy__(self, memo):
                hook_memo.update(memo)
                add_a_list()
                return self

        hook_memo = {}
        result = deep_copy({"finished": finished, "hook": Reaching(), "after": [[1]]})
        assert result["finished"] == {"k": 1, "added": []}
        assert gc.is_tracked(result["finished"]) and gc.is_tracked(result["after"])
        gc.collect()


# A copy made again and again while another thread changes what it reads: it replaces values
# (freeing the ones replaced, soon after the copy reads them), empties lists and takes entries out
# for a moment. Each copy ends with a whole copy or the error that a Python loop over a changed
# mapping raises; a copy that reads an object another thread freed crashes the process. It
# prints how many copies ran while the other thread changed the value.
COPIED_WHILE_CHANGED = """
import threading, time
import velmora.netlist as netlist

ENTRIES, KEYS = 1_000, 20
instances = {f"i{i}": {f"k{k}": [i, k, "x"] for k in range(KEYS)} for i in range(ENTRIES)}
value = {"instances": instances}
changes, stop = [0], threading.Event()

def change():
    while not stop.is_set():
        n = changes[0]
        entry = instances[f"i{n // KEYS % ENTRIES}"]
        entry[f"k{n % KEYS}"].clear()
        entry[f"k{n % KEYS}"] = [n, -1, "y"]
        if n % KEYS == 0:
            entry["moving"] = entry.pop(f"k{n % KEYS}")
            entry[f"k{n % KEYS}"] = entry.pop("moving")
        changes[0] += 1

changer = threading.Thread(target=change)
changer.start()
interleaved, deadline = 0, time.monotonic() + 60
while interleaved < 3 and time.monotonic() < deadline:
    before = changes[0]
    try:
        copy = netlist._update_good_netlist(value, None)
    except RuntimeError as error:
        assert str(error).startswith("dictionary "), error
    else:
        entries = copy["instances"].values()
        assert all(type(item) is list for entry in entries for item in entry.values())
    interleaved += changes[0] != before
stop.set()
changer.join()
print(interleaved)
"""


class TestLongCalls:
    """Calls on big netlists let other threads run meanwhile, and stay safe while those threads
    change what the calls read."""

    def test_another_thread_keeps_ticking_during_a_big_amend(self):
        bench = load_benchmark("amend")
        size = 20_000  # each step of the pipeline takes well over a switch interval
        with bench.run_with_library(bench.Library(size)):
            value = bench.generated_netlist(size)
            shares = ticker_shares(netlist.amend_netlist, "top", value, enough=0.2)
        # The ticker takes the lock at each release and holds it for a switch interval, until
        # this thread asks for it back: letting go of it every one and a half switch intervals
        # gives the ticker about two fifths of the CPU time; holding it through each step, a
        # twentieth to a tenth, in turns taken while the steps call back into Python code.
        assert max(shares) >= 0.2, shares

    def test_a_copy_while_another_thread_changes_the_value(self):
        returncode, printed = run_isolated(COPIED_WHILE_CHANGED)
        assert returncode == 0 and printed == "3\n", printed


class TestCrossSections:
    @pytest.fixture
    def names(self, monkeypatch):
        seen = []

        def check_cross_section(value):
            seen.append(value)
            if value == "bad":
                raise ValueError(f"Invalid cross section: {value}")
            return f"name-of-{value if isinstance(value, str) else 'mapping'}"

        monkeypatch.setattr(netlist, "check_cross_section", check_cross_section)
        return seen

    def test_every_cross_section_of_nested_mappings_is_replaced(self, names):
        spec = {"width": 1}
        given = {
            "a": {"component": "wg", "settings": {"cross_section": "strip", "width": 2}},
            "b": {"settings": {"inner": {"deeper": {"cross_section": spec}}}},
            "c": [{"cross_section": "rib"}],
            "d": "text",
        }
        result = netlist._replace_cross_sections_recursive(given)
        assert result is given
        assert given["a"]["settings"] == {"cross_section": "name-of-strip", "width": 2}
        assert given["b"]["settings"]["inner"]["deeper"] == {"cross_section": "name-of-mapping"}
        assert given["c"] == [{"cross_section": "rib"}]
        assert names == ["strip", spec] and spec == {"width": 1}

    def test_each_key_is_compared_before_its_value_is_read(self, names):
        events = []

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                events.append(f"compare {self}")
                return str.__eq__(self, other)

        class Logged(dict):
            def __getitem__(self, key):
                events.append(f"read {key}")
                return super().__getitem__(key)

        given = Logged({Key("cross_section"): "strip", Key("width"): 1})
        netlist._replace_cross_sections_recursive(given)
        assert events == ["compare cross_section", "read cross_section", "compare width",
                          "read width"]
        assert given == {"cross_section": "name-of-strip", "width": 1}

    @pytest.mark.parametrize("value", ["text", 3, None, {}, [{"cross_section": "x"}]])
    def test_other_values_come_back_unchanged(self, names, value):
        assert netlist._replace_cross_sections_recursive(value) is value
        assert names == []

    def test_an_invalid_cross_section_stops_the_walk_in_place(self, names):
        given = {"a": {"cross_section": "strip"}, "b": {"cross_section": "bad"},
                 "c": {"cross_section": "rib"}}
        with pytest.raises(ValueError, match="Invalid cross section: bad"):
            netlist._replace_cross_sections_recursive(given)
        assert given == {"a": {"cross_section": "name-of-strip"}, "b": {"cross_section": "bad"},
                         "c": {"cross_section": "rib"}}


class TestWrapComponent:
    @pytest.fixture
    def lm(self, monkeypatch):
        fake = FakeLm()
        monkeypatch.setattr(netlist, "lm", fake)
        return fake

    def test_one_instance_with_every_port_exposed_in_natural_order(self, lm):
        lm.cells["mmi"] = Cell("mmi", ports=[("o2", (0, 0)), ("o10", (1, 0)), ("o1", (2, 0))])
        result = netlist.wrap_component_in_netlist("mmi")
        assert result == {
            "instances": {"mmi": {"component": "mmi", "settings": {}}},
            "connections": {},
            "ports": {"o1": "mmi,o1", "o2": "mmi,o2", "o10": "mmi,o10"},
        }
        assert list(result) == ["instances", "connections", "ports"]
        assert list(result["ports"]) == ["o1", "o2", "o10"]

    def test_a_cell_without_ports(self, lm):
        lm.cells["blank"] = Cell("blank")
        assert netlist.wrap_component_in_netlist("blank")["ports"] == {}

    def test_an_unbuildable_cell_fails_at_the_missing_instance(self, lm):
        with pytest.raises(IndexError):
            netlist.wrap_component_in_netlist("missing")
        assert lm.built == ["missing"]

    def test_name_must_be_text(self, lm):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            netlist.wrap_component_in_netlist(b"mmi")
