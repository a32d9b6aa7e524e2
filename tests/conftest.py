import os

import pytest

os.environ.setdefault("MPLBACKEND", "Agg")


class FakeComponent:
    """A built cell as the PDK queries see it."""

    def __init__(self, layers=(), references=(), netlist_error=None):
        self.layers = list(layers)
        self.references = list(references)
        self._netlist_error = netlist_error

    def get_netlist(self, allow_multiple=False):
        assert allow_multiple is True
        if self._netlist_error is not None:
            raise self._netlist_error
        return {"nets": [], "connections": {}, "ports": {}}


class FakePdk:
    def __init__(self, cells=None, cross_sections=None):
        self.cells = dict(cells or {})
        self.cross_sections = dict(cross_sections or {})
        self.name = "fake"


class FakeCrossSection:
    def __init__(self, **settings):
        self.sections = settings.get("sections", ())
        self.settings = settings

    def __format__(self, spec):
        return f"FakeCrossSection({self.settings})"


class FakeLm:
    """Stands in for the layout library: an active PDK and builds by name, with a call log."""

    CrossSection = FakeCrossSection

    def __init__(self, cells=None, cross_sections=None):
        self.pdk = FakePdk(cells, cross_sections)
        self.built = []

    def get_active_pdk(self):
        return self.pdk

    def get_component(self, name):
        self.built.append(name)
        return self.pdk.cells[name]()


@pytest.fixture
def fake_lm(monkeypatch):
    """velmora.pdk on a fake layout library, with empty memo caches."""
    from velmora import pdk

    lm = FakeLm()
    monkeypatch.setattr(pdk, "lm", lm)
    clear_caches(pdk)
    yield lm
    clear_caches(pdk)


@pytest.fixture
def generic_pdk():
    """A fresh PDK with the generic cells, active for one test; then the previous one again."""
    import lithomill

    previous = lithomill.get_active_pdk()
    fresh = lithomill.get_generic_pdk()
    fresh.activate()
    yield fresh
    previous.activate()


def clear_caches(module):
    for value in vars(module).values():
        if hasattr(value, "cache_clear"):
            value.cache_clear()
