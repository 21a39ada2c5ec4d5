# The two commands of the README: `make run` and `make test` (and `make all`, `make pair`, `make lint`).
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
FUZZ := build/fuzz
BENCH := build/bench
BENCH_CHECK := build/bench-check
FUZZ_SECONDS ?= 60
# One fuzzer a line, each found by name under its build tree. A fuzzer's seeds are beside its
# source: <its folder>/seeds/<name> when that exists, else <its folder>/seeds. The benchmarks'
# list is bench/CMakeLists.txt's.
FUZZERS := \
  qm_proto_fuzz_value \
  qm_proto_fuzz_record \
  qm_desktop_fuzz_png \
  qm_agents_fuzz_risk \
  qm_proto_fuzz_admin_request \
  qm_config_fuzz_settings \
  qm_hub_fuzz_http_head \
  qm_hub_fuzz_http_reply \
  qm_hub_fuzz_client_frame


# Every program of a build lands in its bin/ folder.
BIN := $(RELEASE)/bin
HUB := $(BIN)/qm-hub

.PHONY: run pair all test lint build setup setup-hub fuzz bench bench-check bench-smoke clean

setup:
	@JOBS=$(JOBS) scripts/setup

# Only what qm-hub needs: no whisper.cpp, no test packages.
setup-hub:
	@JOBS=$(JOBS) scripts/setup --hub

configure-release = cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF >/dev/null

# Every program, into $(BIN).
all build: setup
	@$(configure-release)
	@cmake --build $(RELEASE) -j $(JOBS)
	@echo "make all: the programs are in $(BIN): $$(cd $(BIN) && echo qm-*)"

run: setup-hub
	@$(configure-release)
	@cmake --build $(RELEASE) -j $(JOBS) --target qm-hub
	@echo "make run: once qm-hub says it is listening, open $$(scripts/hub-link) in a browser on this machine;"
	@echo "make run: to pair it, run in another terminal:   make pair    (that is: $(HUB) admin pair device)"
	@exec $(HUB) serve

# A pairing code for a new device, from the hub that `make run` started; CHAT=telegram or
# CHAT=slack gives the "/pair CODE" to send to the bot instead.
pair:
	@test -x $(HUB) || { echo "make pair: $(HUB) is not built; run make run first" >&2; exit 1; }
	@$(HUB) admin pair $(if $(CHAT),chat $(CHAT),device)

# Ends with the wall time of each phase (setup, configure, build, tests), also when one fails.
# LINT=beside (CI) runs the lint beside the build and the tests, at the lowest priority;
# BENCHES=smoke (CI) builds the benchmarks with the tests and runs each once in its short form.
test:
	@JOBS=$(JOBS) LINT=$(LINT) BENCHES=$(BENCHES) scripts/test

# clang-tidy (its checks and the unused #includes, one parse a source) over src/, on the test build's compile commands.
lint: setup
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_TESTS=ON >/dev/null
	@JOBS=$(JOBS) scripts/lint $(ASAN)

# libFuzzer targets (clang), each run for FUZZ_SECONDS; new inputs are kept in $(FUZZ)/corpus.
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF -DQM_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target $(FUZZERS)
	@for f in $(FUZZERS); do \
	  bin=$$(find $(FUZZ)/src -type f -name $$f | head -1); \
	  src=$$(dirname $${bin#$(FUZZ)/}); \
	  seeds=$$src/seeds; [ -d $$seeds/$$f ] && seeds=$$seeds/$$f; \
	  mkdir -p $(FUZZ)/corpus/$$f; \
	  echo "fuzz: $$f for $(FUZZ_SECONDS) s"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -print_final_stats=1 \
	    $(FUZZ)/corpus/$$f $$seeds || exit 1; \
	done

# Benchmarks: an optimised build, run once; they never gate anything on a time.
bench: setup
	@cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
	@cmake --build $(BENCH) -j $(JOBS) --target qm_benches
	@for b in $$(cat $(BENCH)/bench/benches.txt); do $$(find $(BENCH) -type f -name $$b | head -1) || exit 1; done

# Every benchmark built in the test build's tree, which then compiles only the benchmarks' own
# sources, and each run once in its short form (one round, small counts): fails when one cannot
# complete, never on a time. NAMES=... runs only those.
bench-smoke: setup
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_TESTS=ON -DQM_BENCH=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS) --target qm_benches
	@scripts/bench-smoke $(ASAN) $(NAMES)

# A configure with the tests off (CI), which fails when a benchmark lacks a target or links one that
# only the tests define; nothing is built.
bench-check:
	@cmake -S . -B $(BENCH_CHECK) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null

clean:
	rm -rf build
