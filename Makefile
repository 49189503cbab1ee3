# The two commands of the README: `make demo` and `make test`.  Both make the
# virtual environment when it is missing, install the package with its
# dependencies from the package index, build the native modules (incrementally,
# in build/) and run.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2

.PHONY: demo test install bench clean

# The build imports the modules to write their stubs, so its requirements
# (pyproject.toml's build-system list) are installed before it.
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' > $(VENV)/build-requirements.txt
	$(PY) -m pip install --quiet -r $(VENV)/build-requirements.txt cmake ninja
	$(PY) -m pip install --quiet --no-build-isolation ".[test]"
	touch $@

install: $(VENV)/.ready
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .

demo: install
	$(PY) -m velanor demo
	$(PY) -m velanor validate
	mkdir -p build/demo
	$(PY) -m velanor report --out build/demo/batch_record.md
	$(PY) -m velanor report --format pdf --out build/demo/batch_record.pdf

test: install
	$(PY) -m pytest -q

bench: install
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
