"""velmora.pdk: cell lists, predicates, layer ranking, cross-section names, default parameters."""

import inspect
import re

import pytest

from velmora import pdk

from conftest import FakeComponent, FakeCrossSection, clear_caches, run_isolated


def cell(**kwargs):
    return lambda: FakeComponent(**kwargs)


def failing(error=None):
    def factory():
        raise error or ValueError("cannot build")

    return factory


def own_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


class TestModule:
    def test_names_in_load_order(self):
        assert own_names(pdk) == [
            "inspect", "lru_cache", "Any", "lm", "natsorted", "PDK_CELL_NAMES",
            "get_custom_pics", "is_custom_pic", "is_hierarchical_pic", "most_common_layers",
            "get_all_pics", "get_pdk_pics", "is_pdk_pic", "get_bad_and_good_pics",
            "get_bad_pics", "get_good_pics", "check_cross_section", "get_default_params",
        ]
        assert pdk.PDK_CELL_NAMES == set()

    @pytest.mark.parametrize(
        "name, signature, memoised",
        [
            ("get_custom_pics", "() -> 'list[str]'", False),
            ("is_custom_pic", "(name: 'str', needs_to_exist: 'bool' = False) -> 'bool'", True),
            ("is_hierarchical_pic", "(name: 'str', needs_to_exist: 'bool' = False) -> 'bool'",
             True),
            ("most_common_layers", "() -> 'list[tuple[int, int]]'", True),
            ("get_all_pics", "() -> 'list[str]'", False),
            ("get_pdk_pics", "() -> 'list[str]'", True),
            ("is_pdk_pic", "(name: 'str') -> 'bool'", True),
            ("get_bad_and_good_pics", "() -> 'tuple[list[str], list[str]]'", True),
            ("get_bad_pics", "() -> 'list[str]'", False),
            ("get_good_pics", "() -> 'list[str]'", False),
            ("check_cross_section", "(cross_section: 'Any') -> 'str'", False),
            ("get_default_params", "(component: 'str') -> 'dict[str, Any]'", False),
        ],
    )
    def test_functions(self, name, signature, memoised):
        function = getattr(pdk, name)
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ is None
        assert hasattr(function, "cache_info") is memoised
        if memoised:
            assert function.cache_parameters() == {"maxsize": 128, "typed": False}


class TestCellLists:
    def test_empty_registry(self, fake_lm):
        assert pdk.get_all_pics() == []
        assert pdk.get_pdk_pics() == []
        assert pdk.get_bad_and_good_pics() == ([], [])
        assert pdk.is_pdk_pic("x") is False
        assert pdk.is_custom_pic("x") is True
        assert pdk.is_custom_pic("y", True) is False

    def test_names_in_natural_order(self, fake_lm):
        fake_lm.pdk.cells = {"c10": cell(), "c2": cell(), "C1": cell(), "c1": cell()}
        assert pdk.get_all_pics() == ["C1", "c1", "c2", "c10"]
        assert pdk.get_pdk_pics() == pdk.get_all_pics()
        assert pdk.get_custom_pics() == [] and pdk.get_custom_pics() is not pdk.get_custom_pics()

    def test_pdk_pics_are_fixed_at_their_first_call(self, fake_lm):
        fake_lm.pdk.cells = {"a": cell()}
        assert pdk.is_pdk_pic("a")
        fake_lm.pdk.cells["late"] = cell()
        del fake_lm.pdk.cells["a"]
        assert pdk.get_all_pics() == ["late"]
        assert not pdk.is_pdk_pic("late")
        assert pdk.is_pdk_pic("a")
        assert pdk.get_pdk_pics() is pdk.get_pdk_pics()

    @pytest.mark.parametrize(
        "name, needs_to_exist, expected",
        [("reg", None, False), ("reg", True, False), ("new", None, True), ("new", True, False)],
    )
    def test_is_custom_pic(self, fake_lm, name, needs_to_exist, expected):
        fake_lm.pdk.cells = {"reg": cell()}
        args = (name,) if needs_to_exist is None else (name, needs_to_exist)
        assert pdk.is_custom_pic(*args) is expected


class TestHierarchy:
    def test_empty_name_and_pdk_pics_build_nothing(self, fake_lm):
        fake_lm.pdk.cells = {"ring": cell(references=[1])}
        assert pdk.is_hierarchical_pic("") is False
        assert pdk.is_hierarchical_pic("ring") is False
        assert fake_lm.built == []

    def test_unlisted_cells_are_built(self, fake_lm):
        pdk.get_pdk_pics()  # fixes the PDK pics while the registry is empty
        fake_lm.pdk.cells = {"flat": cell(), "nested": cell(references=["x"])}
        assert pdk.is_hierarchical_pic("flat") is False
        assert pdk.is_hierarchical_pic("nested") is True
        assert fake_lm.built == ["flat", "nested"]

    def test_unbuildable_answer_stays_for_the_process(self, fake_lm):
        pdk.get_pdk_pics()
        assert pdk.is_hierarchical_pic("ghost") is True
        assert pdk.is_hierarchical_pic("ghost", needs_to_exist=True) is False
        fake_lm.pdk.cells["ghost"] = cell()
        assert pdk.is_hierarchical_pic("ghost") is True

    def test_interrupt_during_build_passes_through(self, fake_lm):
        pdk.get_pdk_pics()
        fake_lm.pdk.cells = {"stop": failing(KeyboardInterrupt())}
        with pytest.raises(KeyboardInterrupt):
            pdk.is_hierarchical_pic("stop")
        assert pdk.is_hierarchical_pic.cache_info().currsize == 0

    def test_failing_references_reach_the_caller(self, fake_lm):
        class Odd:
            @property
            def references(self):
                raise RuntimeError("broken references")

        pdk.get_pdk_pics()
        fake_lm.pdk.cells = {"odd": Odd}
        with pytest.raises(RuntimeError, match="broken references"):
            pdk.is_hierarchical_pic("odd")


class TestBadAndGood:
    def test_build_and_netlist_failures_count_as_bad(self, fake_lm):
        fake_lm.pdk.cells = {
            "ok2": cell(),
            "ok10": cell(),
            "no_build": failing(),
            "no_netlist": cell(netlist_error=KeyError("ports")),
        }
        assert pdk.get_bad_and_good_pics() == (["no_build", "no_netlist"], ["ok2", "ok10"])

    def test_lists_are_the_cached_objects(self, fake_lm):
        fake_lm.pdk.cells = {"a": failing()}
        bad = pdk.get_bad_pics()
        assert bad is pdk.get_bad_pics() and bad is pdk.get_bad_and_good_pics()[0]
        bad.append("extra")
        assert pdk.get_bad_pics() == ["a", "extra"]
        assert pdk.get_good_pics() == []


class TestMemo:
    def test_positional_and_keyword_forms_are_two_entries(self, fake_lm):
        pdk.is_pdk_pic("n")
        pdk.is_pdk_pic(name="n")
        assert pdk.is_pdk_pic.cache_info().currsize == 2

    def test_failures_are_not_stored(self, fake_lm, monkeypatch):
        with pytest.raises(TypeError, match=re.escape("(expected str, got NoneType)")):
            pdk.is_pdk_pic(None)
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            pdk.is_pdk_pic([])
        assert pdk.is_pdk_pic.cache_info().currsize == 0


class TestMostCommonLayers:
    def test_ranking_is_stable_and_counts_cells(self, fake_lm):
        fake_lm.pdk.cells = {
            "a": cell(layers=[(3, 0), (1, 0)]),
            "broken": failing(),
            "needs_args": lambda width: FakeComponent(layers=[(9, 9)]),
            "b": cell(layers=[(2, 0), (1, 0)]),
            "c": cell(layers=[(2, 0)]),
        }
        assert pdk.most_common_layers() == [(1, 0), (2, 0), (3, 0)]

    def test_empty_result_stays(self, fake_lm):
        assert pdk.most_common_layers() == []
        fake_lm.pdk.cells = {"a": cell(layers=[(1, 0)])}
        assert pdk.most_common_layers() == []

    def test_unhashable_layer_reaches_the_caller(self, fake_lm):
        fake_lm.pdk.cells = {"a": cell(layers=[[1, 0]])}
        with pytest.raises(TypeError, match="unhashable"):
            pdk.most_common_layers()


    def test_a_layer_whose_hash_changes_counts_as_a_new_layer(self):
        code = (
            "import itertools\n"
            "from types import SimpleNamespace as NS\n"
            "from velmora import pdk\n"
            "hashes = itertools.count()\n"
            "class Layer:\n"
            "    def __hash__(self):\n"
            "        return next(hashes)\n"
            "    def __repr__(self):\n"
            "        return 'L'\n"
            "layer = Layer()\n"
            "cells = {'a': lambda: NS(layers=[layer, layer])}\n"
            "pdk.lm = NS(get_active_pdk=lambda: NS(cells=cells))\n"
            "print(pdk.most_common_layers())\n"
        )
        assert run_isolated(code) == (0, "[L, L]\n")


STRIP = FakeCrossSection(sections=("core", 0.5))
RIB = FakeCrossSection(sections=("core", 0.5, "slab"))
STRIP_EQUAL = FakeCrossSection(sections=("core", 0.5))


class TestCheckCrossSection:
    @pytest.fixture
    def registry(self, fake_lm):
        fake_lm.pdk.cross_sections = {
            "strip": STRIP,
            "strip_copy": lambda: FakeCrossSection(sections=("core", 0.5)),
            "rib": lambda: RIB,
        }
        return fake_lm

    @pytest.mark.parametrize(
        "value, expected",
        [
            (FakeCrossSection(sections=("core", 0.5)), "strip"),
            (FakeCrossSection(sections=["core", 0.5, "slab"]), "rib"),
            ({"sections": ("core", 0.5, "slab")}, "rib"),
        ],
    )
    def test_objects_and_mappings_give_the_first_registered_name(self, registry, value, expected):
        assert pdk.check_cross_section(value) == expected

    def test_registered_name_is_returned_itself(self, registry):
        name = "".join(["st", "rip"])  # noqa: FLY002  (a text object of its own)
        assert pdk.check_cross_section(name) is name

    @pytest.mark.parametrize(
        "value, message",
        [
            ("nope", "Invalid cross section: nope"),
            (None, "Invalid cross section: None"),
            (5, "Invalid cross section: 5"),
            ([STRIP], "Invalid cross section: [<"),
            ({"sections": ("x",)}, "Invalid cross section: FakeCrossSection({'sections': ('x',)})"),
        ],
    )
    def test_invalid(self, registry, value, message):
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            pdk.check_cross_section(value)

    @pytest.mark.parametrize("value", [None, 5, [STRIP], len])
    def test_other_values_fail_without_reading_the_registry(self, fake_lm, value):
        del fake_lm.pdk.cross_sections
        with pytest.raises(ValueError, match="^Invalid cross section: "):
            pdk.check_cross_section(value)

    def test_result_must_be_exact_text(self, registry):
        Name = type("Name", (str,), {})
        registry.pdk.cross_sections[Name("sub")] = STRIP
        with pytest.raises(TypeError, match="^Expected unicode, got Name$"):
            pdk.check_cross_section(Name("sub"))
        registry.pdk.cross_sections = {("tuple", "key"): STRIP}
        with pytest.raises(TypeError, match="^Expected unicode, got tuple$"):
            pdk.check_cross_section(FakeCrossSection(sections=("core", 0.5)))


class TestDefaultParams:
    def test_parameters_in_order_without_star_info_and_callables(self, fake_lm):
        def factory(a, b=1, *args, info=None, post_process=None, f=len, **kwargs):
            pass

        fake_lm.pdk.cells = {"c": factory}
        params = pdk.get_default_params("c")
        assert params == {"a": None, "b": 1} and list(params) == ["a", "b"]

    def test_unknown_cell_gives_empty_mapping(self, fake_lm):
        assert pdk.get_default_params("missing") == {}

    def test_cross_section_parameters(self, fake_lm):
        fake_lm.pdk.cross_sections = {"strip": STRIP}

        def by_object(cross_section=STRIP_EQUAL):
            pass

        def without_default(cross_section):
            pass

        fake_lm.pdk.cells = {"obj": by_object, "bare": without_default}
        assert pdk.get_default_params("obj") == {"cross_section": "strip"}
        with pytest.raises(ValueError, match="^Invalid cross section: None$"):
            pdk.get_default_params("bare")


class TestGenericPdk:
    """The queries on the built-in PDK of the layout library."""

    @pytest.fixture(autouse=True)
    def generic(self):
        import lithomill

        lithomill.get_generic_pdk().activate()
        clear_caches(pdk)
        yield lithomill
        clear_caches(pdk)

    def test_queries(self, generic):
        names = pdk.get_all_pics()
        assert {"straight", "ring"} <= set(names)
        assert pdk.is_pdk_pic("straight") and not pdk.is_hierarchical_pic("ring")
        bad, good = pdk.get_bad_and_good_pics()
        assert sorted(bad + good) == sorted(names) and "straight" in good
        assert pdk.most_common_layers()[0] == (1, 0)
        assert pdk.get_default_params("straight")["cross_section"] == "strip"
