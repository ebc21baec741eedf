# Top-level entry: set-up, build, demo and tests. Wraps the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: all setup build demo test test-asan clean

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

demo: build
	build/bin/zqvomc demo

test: build
	ctest --preset default -j $(JOBS)

test-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf build build-asan
