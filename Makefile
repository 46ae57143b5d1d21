# Developer entry points. `make test` and `make demo` work on a fresh Debian
# machine as root: both install the build's packages first.
PREFIX ?= /usr/local
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build deps test test-unit test-asan test-tsan demo install clean

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test-unit: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-unit

demo: deps build
	scripts/demo $(BUILD)/vortan

install: build
	install -D -m 0755 $(BUILD)/vortan $(DESTDIR)$(PREFIX)/bin/vortan

clean:
	rm -rf $(BUILD) build-asan build-tsan
