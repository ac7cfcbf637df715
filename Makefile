# One place for every developer command. `make test` works on a fresh clone.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
STAMP  := $(VENV)/.installed
# Build tools live in the venv so that rebuilds stay incremental.
BUILD_TOOLS := scikit-build-core==1.2.0 pybind11==3.1.0 cmake==4.5.1 ninja==1.13.2

.PHONY: setup build test bench run clean

$(STAMP): pyproject.toml constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip==26.3
	$(PIP) install -q $(BUILD_TOOLS)
	$(PIP) install -q -c constraints.txt --no-build-isolation -e '.[test]'
	touch $(STAMP)

# A real Milvus standalone server (binaries inside the wheel) for the Milvus
# provider's tests. Installed without its dependencies: its client extra pins
# a pymilvus far older than the one the package uses.
MILVUS_SERVER := $(VENV)/.milvus-server
$(MILVUS_SERVER): $(STAMP)
	$(PIP) install -q --no-deps milvus==2.3.5
	touch $@

setup: $(STAMP) $(MILVUS_SERVER)

# Rebuild changed C++ (incremental: the build folder is kept).
build: setup
	$(PIP) install -q --no-build-isolation --no-deps -e .

test: build
	$(PY) -m pytest -q

bench: build
	@for f in bench/bench_*.py; do $(PY) $$f || exit 1; done

# The system's main job on its embedded defaults.
run: build
	$(PY) -m varnholt config
	$(PY) -c "from varnholt.utils.roleprefs import Roleprefs; print(Roleprefs.from_legacy_config().model_dump_json(indent=2))"
	CHROMA_EMBEDDING=hash CHROMADB_PERSIST_DIR=data/chromadb ANONYMIZED_TELEMETRY=False $(PY) -m varnholt huecensus
	@$(PY) -m varnholt bootstrap || echo "(the start-up check wants OPENAI_API_KEY in the environment)"

clean:
	rm -rf build $(VENV)
