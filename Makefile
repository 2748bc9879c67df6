# The README's commands. Every target installs what it needs first.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
# Seconds each fuzz target runs (`make fuzz FUZZ_SECONDS=600` for a long run).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := hook_payload agent_event node_protocol event_stream websocket time_text config_files device_answers firmware_upgrade firmware_checksums bluez_objects update_journal archive_names
GENERATOR := -G Ninja
# ccache keys on paths relative to the checkout, so another clone of the project
# (CI's) finds what this one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# CI treats warnings as errors; a developer's build only shows them.
WERROR    := $(if $(CI),ON,OFF)
CTEST     := ctest --output-on-failure --timeout 300 -j2

.PHONY: all deps build run test sanitize tsan bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DDV_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/deskvigil daemon

test: build
	cd $(BUILD_DIR) && $(CTEST)

# The sanitizer run leaves out the browser tests: they check the page, which
# the sanitizers do not look into, and the daemon's side of what they ask is
# covered by the other end-to-end tests. It leaves out the self-update end to
# end too: the sanitized program (over 200 MiB) cannot travel in a release
# package (64 MiB, 128 MiB expanded); the update code runs sanitized in its
# unit tests, against real archives, servers and the stand-in manager. The
# stand-in manager's own tests stay out as well: they never run the program.
sanitize: deps
	@cmake -S . -B $(ASAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_SANITIZE=ON -DDV_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN_DIR)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) -E '^e2e\.(browser_|update_test$$|systemctl_standin_test$$)'

tsan: deps
	@cmake -S . -B $(TSAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_TSAN=ON -DDV_WERROR=$(WERROR) >/dev/null
	@cmake --build $(TSAN_DIR) --target concurrency_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -L concurrency

bench: deps
	@cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DDV_BENCH=ON -DDV_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR)
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done
	@echo "== daemon"; bash bench/daemon.sh $(BUILD_DIR)/deskvigil

# libFuzzer targets (clang 16, ASan, UBSan), each run from its seed corpus for
# FUZZ_SECONDS; new inputs stay in the build folder, findings in its artifacts/.
fuzz:
	@bash scripts/install-deps fuzz
	@CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
