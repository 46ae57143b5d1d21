# Developer entry points. `make demo` and `make test` work on a fresh Debian
# machine as root: both install the build's packages first.
PREFIX ?= /usr/local
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CMAKE_LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)
# The ordinary and the portable build compile most files with the same
# command in different directories: with paths taken relative to the tree and
# the build directory left out of the hash, the second build reuses the
# first's objects.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# How many tests ctest runs at once. The end-to-end tests spend most of their
# time waiting for the programs they start, so more of them than there are
# cores keeps the cores busy; capped so that a large machine does not start
# dozens of sanitizer processes at once.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n * 4 < 32 ? n * 4 : 32 )))


.PHONY: all build deps test test-all test-unit test-e2e test-wheel test-sanitizers test-asan test-tsan test-portable stress demo install wheel bench fuzz lint clean

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_LAUNCHER) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite (unit tests, then end-to-end tests and the layering check),
# then the sanitizer passes: the whole suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer, and again under ThreadSanitizer (the end-to-end
# tests then run an instrumented `vortan`, so the program's own threads are
# checked in real runs). The sanitizer builds live in their own directories,
# stay incremental, and compile at -O1 with line tables only, which keeps a
# clean-clone `make test` short on two cores.
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" $(CMAKE_LAUNCHER)

test: deps
	$(MAKE) test-all
	$(MAKE) test-portable
	$(MAKE) test-wheel
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-sanitizers: deps
	$(MAKE) test-asan test-tsan

test-all: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The wheel installed the ways Python developers install tools (a venv's pip,
# pipx, uv where present), offline, each uninstalled again.
test-wheel: build-wheel/CMakeCache.txt
	cmake --build build-wheel -j $(JOBS) --target vortan
	tests/packaging/test-wheel "$$(scripts/build-wheel build-wheel/vortan dist)"

# The fast loop: unit tests only (no program runs in temporary projects).
test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L unit

test-e2e: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L e2e

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan -DVORTAN_SANITIZE=address $(SANITIZER_FLAGS)

ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test-asan: build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(TEST_JOBS)

build-tsan/CMakeCache.txt:
	cmake -S . -B build-tsan -DVORTAN_SANITIZE=thread $(SANITIZER_FLAGS)

test-tsan: build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(TEST_JOBS)

# The end-to-end suite STRESS_ROUNDS times under each sanitizer build, with
# STRESS_JOBS tests at once (four per core, at least eight, at most 32): a
# loaded machine is where waits that are really races show up. Stops at the
# first failing round. `taskset -c 0,1 make stress` is the two-core check.
STRESS_ROUNDS ?= 3
STRESS_JOBS ?= $(shell n=$$(nproc); j=$$(( n * 4 < 32 ? n * 4 : 32 )); echo $$(( j > 8 ? j : 8 )))
stress: build-asan/CMakeCache.txt build-tsan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS) --target vortan vortan_e2e_tests vortan_print_keys
	cmake --build build-tsan -j $(JOBS) --target vortan vortan_e2e_tests vortan_print_keys
	@for round in $$(seq $(STRESS_ROUNDS)); do \
	  for sanitizer in asan tsan; do \
	    echo "== stress round $$round of $(STRESS_ROUNDS): $$sanitizer, ctest -j $(STRESS_JOBS) on $$(nproc) cores"; \
	    if [ $$sanitizer = asan ]; then env="$(ASAN_ENV)"; else env="$(TSAN_ENV)"; fi; \
	    (cd build-$$sanitizer && env $$env ctest --output-on-failure -L e2e -j $(STRESS_JOBS) \
	      --schedule-random) || exit 1; \
	  done; \
	done

# The portable build: the Linux-only pieces switched off (the polling watcher
# instead of inotify, process waits without pidfd), so the code another
# Unix-like system compiles runs the whole suite here too. Only the platform
# layer's objects differ from the ordinary build.
build-portable/CMakeCache.txt:
	cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTAN_PORTABLE=ON $(CMAKE_LAUNCHER)

test-portable: build-portable/CMakeCache.txt
	cmake --build build-portable -j $(JOBS)
	cd build-portable && ctest --output-on-failure -j $(TEST_JOBS)

# Each fuzz target for FUZZ_SECONDS, starting from a scratch copy of its
# checked-in seeds; new crashes land in build-fuzz/ as crash-* files.
FUZZ_SECONDS ?= 60
build-fuzz/CMakeCache.txt:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DVORTAN_FUZZ=ON -DVORTAN_WERROR=OFF $(CMAKE_LAUNCHER)

fuzz: deps build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS) --target fuzz_config fuzz_dotenv fuzz_interpolate fuzz_glob fuzz_gitignore fuzz_cli fuzz_action_entry fuzz_tree_object
	@for t in config dotenv interpolate glob gitignore cli action_entry tree_object; do \
	  mkdir -p build-fuzz/corpus/$$t && cp -n fuzz/corpus/$$t/* build-fuzz/corpus/$$t/ ; \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS)s)"; \
	  (cd build-fuzz && ./fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 corpus/$$t > fuzz_$$t.log 2>&1); \
	  rc=$$?; tail -n 2 build-fuzz/fuzz_$$t.log; [ $$rc = 0 ] || exit 1; \
	done

LINT_SOURCES = $(shell git ls-files 'src/*.cc' 'src/*.h' 'fuzz/*.cc' 'fuzz/*.h' 'tests/*.cc' 'bench/*.cc')
# Compiled only in the portable build, so absent from build/'s compile
# commands; clang-tidy reads it through that build's (configured, not built).
PORTABLE_ONLY = src/platform/watcher_poll.cc
# The layering, the documentation's links, the formatting, then clang-tidy
# over every file (.clang-tidy says which checks; a finding fails). CI runs
# it after `make test`; the clang-tidy pass takes several CPU-minutes.
lint: build build-portable/CMakeCache.txt
	scripts/check-layers .
	scripts/check-doc-links
	clang-format --dry-run -Werror $(LINT_SOURCES)
	printf '%s\n' $(filter-out bench/% fuzz/fuzz_main.cc $(PORTABLE_ONLY),$(filter %.cc,$(LINT_SOURCES))) | \
	  xargs -P $(JOBS) -n 4 clang-tidy -p $(BUILD) --quiet --extra-arg=-Wno-unknown-warning-option
	clang-tidy -p build-portable --quiet --extra-arg=-Wno-unknown-warning-option $(PORTABLE_ONLY)

# Release build of the benchmark suite, then every workload against its peers
# (make, ninja, doit, ripgrep where installed) and the micro-benchmarks: one
# table of medians and ratios.
bench:
	scripts/install-deps hyperfine ripgrep python3-doit ninja-build
	cmake -S bench -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_LAUNCHER)
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vortan
	scripts/demo $(BUILD)/vortan

install: build
	install -D -m 0755 $(BUILD)/vortan $(DESTDIR)$(PREFIX)/bin/vortan

# dist/vortan-<version>-py3-none-manylinux_<glibc>_<arch>.whl for pip, pipx
# and uv: a Release build of the program in its own directory (linked
# statically but for the C library), packed by python3-build and hatchling.
build-wheel/CMakeCache.txt:
	cmake -S . -B build-wheel -DCMAKE_BUILD_TYPE=Release -DVORTAN_STATIC=ON $(CMAKE_LAUNCHER)

# The build's packages (python3-build and hatchling among them) first: the
# configure step below needs cmake, the packing needs the Python backend.
wheel: deps
	$(MAKE) build-wheel/CMakeCache.txt
	cmake --build build-wheel -j $(JOBS) --target vortan
	scripts/build-wheel build-wheel/vortan dist

clean:
	rm -rf $(BUILD) build-asan build-tsan build-portable build-bench build-fuzz build-wheel dist
