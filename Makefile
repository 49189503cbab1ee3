# The two commands of the README: `make demo` and `make test`.  Both make the
# virtual environment when it is missing, install the package with its
# dependencies from the package index, build the native modules (incrementally,
# in build/) and run.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2
# The development build: warnings in our own sources are errors, and the
# test-only modules are built (the published wheel has neither).
DEV_BUILD := -C cmake.define.VELANOR_WERROR=ON -C cmake.define.VELANOR_TEST_MODULES=ON

PKG    := build/package

.PHONY: demo test install package bench clean

# The build imports the modules to write their stubs, so its requirements
# (pyproject.toml's build-system list) are installed before it.
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' > $(VENV)/build-requirements.txt
	$(PY) -m pip install --quiet -r $(VENV)/build-requirements.txt cmake ninja build
	$(PY) -m pip install --quiet --no-build-isolation $(DEV_BUILD) ".[test]"
	touch $@

install: $(VENV)/.ready
	$(PY) -m pip install --quiet --no-build-isolation --no-deps $(DEV_BUILD) .

demo: install
	$(PY) -m velanor demo
	$(PY) -m velanor validate
	mkdir -p build/demo
	$(PY) -m velanor report --out build/demo/batch_record.md
	$(PY) -m velanor report --format pdf --out build/demo/batch_record.pdf

test: install
	$(PY) -m pytest -q

# The published form: the source distribution, then the wheel built from it
# (as an installer would build it, in an isolated environment: warnings stay
# warnings, no test-only module), the wheel installed into a fresh
# environment, and every module imported there.
package: $(VENV)/.ready
	rm -rf $(PKG)
	$(PY) -m build --outdir $(PKG)/dist .
	$(PYTHON) -m venv $(PKG)/venv
	$(PKG)/venv/bin/python -m pip install --quiet $(PKG)/dist/*.whl
	cd $(PKG) && venv/bin/python $(CURDIR)/.ci/check_package.py dist

bench: install
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
