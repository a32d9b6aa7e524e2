# Set-up, build and checks. `make demo` and `make test` work on a fresh machine.
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
DEPS_STAMP := $(VENV)/.deps-stamp
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all install test test-pythons test-floors demo lint clean

all: install

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS_STAMP): requirements-dev.txt pyproject.toml platform/pyproject.toml | $(BIN)/python
	$(BIN)/python -m pip install --upgrade -r requirements-dev.txt
	touch $@

# The platform stand-ins come from this folder, never from the package registry.
install: $(DEPS_STAMP)
	$(BIN)/python -m pip install --no-build-isolation --no-deps ./platform
	$(BIN)/python -m pip install --no-build-isolation -Ccmake.define.VELMORA_WERROR=ON .

# The tests run side by side, one worker per processor (pytest-xdist); the viewer tests, which
# need 127.0.0.1:7777 to themselves, share one worker.
test: install
	$(BIN)/python -m pytest -n auto

# The whole suite on every supported CPython found (3.10 to 3.13), each in its own environment.
test-pythons:
	.ci/test-pythons

# The whole suite with every runtime dependency at its declared floor (pyproject.toml's `>=`),
# wheels only, on CPython 3.10.
test-floors:
	.ci/test-floors

demo: install
	$(BIN)/velmora make-pics examples/demo
	$(BIN)/velmora amend-netlist examples/demo/butt_joint.pic.yml \
		--schemapath examples/build/butt_joint.schema.json

# ruff comes with the development dependencies, so a fresh clone can lint at once.
lint: $(DEPS_STAMP)
	$(BIN)/python -m ruff check python platform tests benchmarks examples

clean:
	rm -rf build examples/build
