# One place for every developer command. `make test` works on a fresh clone.
#
# Any CPython the project supports: PYTHON names the interpreter and VENV its
# own environment, e.g. `make test PYTHON=$(pyenv prefix 3.13.0)/bin/python3.13
# VENV=.venv-3.13`, or `make test-3.13` / `make bench-3.13` for that one.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
STAMP  := $(VENV)/.installed
# Build tools live in the venv so that rebuilds stay incremental.
BUILD_TOOLS := scikit-build-core==1.2.0 pybind11==3.1.0 cmake==4.5.1 ninja==1.13.2
# Pins shared by every runtime, plus constraints-<major.minor>.txt where a
# runtime needs its own version of a package (none does today).
PYVER       := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
CONSTRAINTS := -c constraints.txt $(addprefix -c ,$(wildcard constraints-$(PYVER).txt))
# CPython 3.13 through pyenv (pyenv selects only the default runtime, so a
# bare python3.13 is not on PATH).
PYTHON313 ?= $(shell pyenv prefix 3.13.0 2>/dev/null)/bin/python3.13

.PHONY: setup build test bench run run-orchestrator clean test-3.13 bench-3.13

$(STAMP): pyproject.toml constraints.txt $(wildcard constraints-*.txt)
	@test -n "$(PYVER)" || { echo "no Python at PYTHON=$(PYTHON)" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip==26.3
	$(PIP) install -q $(CONSTRAINTS) $(BUILD_TOOLS)
	@echo "== building every C++ module of varnholt on CPython $(PYVER) ($(VENV)): the first build takes a while" \
	  "(7 minutes on an idle 8-core machine, over 20 on a busy one), with no output until it ends =="
	$(PIP) install -q $(CONSTRAINTS) --no-build-isolation -e '.[test]'
	touch $(STAMP)

# A real Milvus standalone server (binaries inside the wheel) for the Milvus
# provider's tests. Installed without its dependencies: its client extra pins
# a pymilvus far older than the one the package uses.
MILVUS_SERVER := $(VENV)/.milvus-server
$(MILVUS_SERVER): $(STAMP)
	$(PIP) install -q --no-deps milvus==2.3.5
	touch $@

setup: $(STAMP) $(MILVUS_SERVER)

# Rebuild changed C++ (incremental: the build folder is kept, one per runtime).
build: setup
	@echo "== building varnholt ($(VENV)): only what changed since the last build =="
	$(PIP) install -q --no-build-isolation --no-deps -e .

# Tests and benchmarks run in a network namespace of their own whose only
# interface is loopback (tests/loopback_only.py): a server they start (the
# Milvus server listens on every interface) cannot be reached from beyond the
# machine, and nothing in them reaches beyond it. The recipe's shell stays
# outside; the tests are given its pid to look at the machine's network from
# there. Where no namespace can be made, they run in the open after a note,
# and the Milvus server refuses to start (its tests fail, saying why).
LOOPBACK_ONLY = VARNHOLT_TEST_OUTSIDE_PID=$$$$ $(PY) -m tests.loopback_only

# pytest's exit code 5 (no test collected) fails the target and says so.
test: build
	@echo "== tests on CPython $$($(PY) -c 'import platform; print(platform.python_version())') ($(VENV)) =="
	@$(LOOPBACK_ONLY) $(PY) -m pytest -q; rc=$$?; \
	if [ $$rc -eq 5 ]; then echo "pytest collected no tests on CPython $(PYVER)" >&2; fi; \
	exit $$rc

# Every benchmark (or the files named by BENCH), each in a process of its own;
# every line carries the runtime it was measured on. Goals are checked: after
# the last benchmark the lines over their goals are listed, and make fails.
BENCH ?=
bench: build
	@$(LOOPBACK_ONLY) $(PY) bench/run.py $(BENCH)

test-3.13 bench-3.13:
	@test -x "$(PYTHON313)" || { echo "CPython 3.13.0 not found through pyenv (pyenv install 3.13.0)" >&2; exit 1; }
	$(MAKE) $(@:-3.13=) PYTHON="$(PYTHON313)" VENV=.venv-3.13

# The system's main job on its embedded defaults; the settings record is
# shown with the credentials of its addresses masked ("http://***@host"), as
# the orchestrator's command shows them.
# The request is
# run-orchestrator's, on the build made here (`-o build`: built once).
run: build
	$(PY) -m varnholt config
	$(PY) -c "from varnholt.utils.roleprefs import Roleprefs, _shown_record; print(_shown_record(Roleprefs.from_legacy_config()))"
	CHROMA_EMBEDDING=hash CHROMADB_PERSIST_DIR=data/chromadb ANONYMIZED_TELEMETRY=False $(PY) -m varnholt huecensus
	@$(PY) -m varnholt bootstrap || echo "(the start-up check wants OPENAI_API_KEY in the environment)"
	@RUN_REQUEST="$$RUN_REQUEST_AS_TYPED" $(MAKE) --no-print-directory -o build run-orchestrator

# One request answered end to end by the orchestrator, memory on the embedded
# stores under data/. The model service is the one the orchestrator resolves
# from the configuration file and the environment (`crewmarshal
# --model-service` asks it); with none configured, Ollama on 127.0.0.1:11434
# when it answers, else the bundled local fake model service, as a
# demonstration. A configured service that does not answer gets one line.
# The request reaches the program exactly as typed, on make's command line or
# in the environment, also through `make run` (`$`, quotes and backquotes
# included): make never expands it. It reads it with `value` alone, and never
# exports it (make would expand a variable from its command line to do so);
# the program gets the copy below, the sub-make of `make run` the same copy
# in its environment (and a command-line one through MAKEFLAGS, which make
# escapes). The recipe hands it over as data, never through a shell, after
# `--` (a request is words, even one that starts with `-`).
RUN_REQUEST ?= Which of our open invoices should we chase first, and why?
unexport RUN_REQUEST
# The copy is make's own: one given on the command line is not taken.
override export RUN_REQUEST_AS_TYPED = $(value RUN_REQUEST)
run-orchestrator: build
	@export CHROMA_EMBEDDING=$${CHROMA_EMBEDDING:-hash} CHROMADB_PERSIST_DIR=$${CHROMADB_PERSIST_DIR:-data/chromadb} \
	  ANONYMIZED_TELEMETRY=False ORG_ID=$${ORG_ID:-demo}; \
	err=$$(mktemp); service=$$($(PY) -m varnholt crewmarshal --model-service 2>$$err); status=$$?; \
	[ $$status -eq 0 ] || cat $$err >&2; rm -f $$err; \
	if [ $$status -eq 0 ]; then \
	  $(PY) -m varnholt crewmarshal -- "$$RUN_REQUEST_AS_TYPED"; \
	elif [ $$status -ne 3 ]; then \
	  [ -z "$$service" ] || echo "$$service"; exit $$status; \
	elif $(PY) -c "import urllib.request as u; u.urlopen('http://127.0.0.1:11434/api/tags', timeout=2)" 2>/dev/null; then \
	  echo "Ollama answers at http://127.0.0.1:11434: the request goes there."; \
	  LLM_PROVIDER=ollama OLLAMA_HOST=http://127.0.0.1:11434 $(PY) -m varnholt crewmarshal -- "$$RUN_REQUEST_AS_TYPED"; \
	else \
	  echo "DEMONSTRATION: the request goes to the bundled local fake model service (tests/fakes), not a language model."; \
	  url_file=$$(mktemp -u); $(PY) -m tests.fakes.openai_compat --agentic --url-file $$url_file >/dev/null & fake=$$!; \
	  for i in $$(seq 50); do [ -s $$url_file ] && break; sleep 0.1; done; \
	  LLM_PROVIDER=openai OPENAI_API_KEY=demo-not-a-key OPENAI_BASE_URL=$$(cat $$url_file) $(PY) -m varnholt crewmarshal -- "$$RUN_REQUEST_AS_TYPED"; \
	  status=$$?; kill $$fake; rm -f $$url_file; \
	  echo "(DEMONSTRATION answer from the local fake model service; see the README to use a real one.)"; exit $$status; \
	fi

# Development builds also make the test-only modules (the kit's probe); a
# package built outside this Makefile leaves them out.
export SKBUILD_CMAKE_DEFINE := VARNHOLT_TEST_MODULES=ON

clean:
	rm -rf build .venv .venv-3.13 $(VENV)
