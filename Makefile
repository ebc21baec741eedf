# Top-level entry: set-up, build, demo and tests. Wraps the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: all setup build demo test test-asan clean setup-windows build-win32 test-windows package-win32

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

demo: build
	build/bin/zqvomc demo

# The gateway's simulated site: stations on pseudo-terminals, a mosquitto of
# its own, zqvomc serve until Ctrl-C (README, Gateway).
.PHONY: demo-gateway
demo-gateway: build
	build/bin/zqvomc serve --demo

# The test suite's own packages (a browser among them) only here.
test: build
	@scripts/setup.sh --tests
	ctest --preset default -j $(JOBS)

test-asan: setup
	@scripts/setup.sh --tests
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Benchmarks (Release, build-bench/): builds and runs them all and prints one
# table (docs/performance.md). Never part of `make test`.
.PHONY: bench
bench:
	@scripts/setup.sh --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/run.sh build-bench

# Robustness: the libFuzzer targets for FUZZ_SECONDS each (clang,
# build-fuzz/; fuzz/run.sh), eight driver instances in threads under
# ThreadSanitizer (build-tsan/), and the fault-injection soaks for SOAK_SECONDS
# under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/): the
# driver's (tests/soak/soak.h) and the gateway's (tests/gateway/soak_test.cpp).
FUZZ_SECONDS ?= 30
SOAK_SECONDS ?= 120
.PHONY: fuzz test-tsan soak
fuzz: setup
	@scripts/setup-fuzz.sh
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run.sh $(FUZZ_SECONDS)

test-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

soak: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target zqv_soak_tests zqv_soak_pty_tests zqv_gateway_soak_tests
	SOAK_SECONDS=$(SOAK_SECONDS) build-asan/bin/zqv_soak_tests
	SOAK_SECONDS=$(SOAK_SECONDS) build-asan/bin/zqv_soak_pty_tests
	SOAK_SECONDS=$(SOAK_SECONDS) build-asan/bin/zqv_gateway_soak_tests

clean:
	rm -rf build build-asan build-fuzz build-tsan

# 32-bit Windows: MinGW-w64 cross build into build-win32/, its tests under Wine
# (the unit tests, the serial-port suite and the test host) against the station
# simulator and the pseudo-terminal peer of a Linux build (build-wintest-linux/),
# and the release zip (build-win32/package/).
setup-windows:
	@scripts/setup-windows.sh

build-win32: setup-windows
	cmake --preset win32
	cmake --build --preset win32 -j $(JOBS)

test-windows: build-win32 setup
	cmake -S . -B build-wintest-linux -DCMAKE_BUILD_TYPE=Release -DZQV_BUILD_TESTS=OFF
	cmake --build build-wintest-linux -j $(JOBS) --target omc-sim zqvomc zqv-pty-peer
	tests/windows/run-wine-tests.sh build-win32 build-wintest-linux/bin/omc-sim build-wintest-linux/bin/zqv-pty-peer

package-win32: build-win32
	cd build-win32 && cpack -G ZIP

# The Debian package of zqvomc, the gateway, the driver and the systemd unit
# (build/package/zqvomc_<version>_<arch>.deb).
.PHONY: package-deb
package-deb: build
	cd build && cpack -G DEB
