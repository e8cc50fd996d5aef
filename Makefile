# The two commands a newcomer needs: `make run` and `make check`. Everything else is for developers.
BUILD      ?= build
JOBS       ?= $(shell nproc)
# Tests run as many at a time as there are cores (more made timing-sensitive tests flaky here).
TEST_JOBS  ?= $(JOBS)
GENERATOR  := -G Ninja
PORT       ?= 8787
ARGS       ?=

.PHONY: all build run demo check test deps test-deps fuzz sanitize bench clean windows-check

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	web/tools/vendor.sh $(BUILD)

# Serves on 127.0.0.1:$(PORT) with the default configuration (.local/config.json).
run: deps
	@$(MAKE) --no-print-directory build
	$(BUILD)/pelorin-gateway --port $(PORT) $(ARGS)

# The phone page against a simulated desktop App with a few chats (no desktop app needed), on
# 127.0.0.1:$(PORT); its files go to .local/demo/, made afresh each time.
demo: deps
	@$(MAKE) --no-print-directory build
	@BUILD=$(BUILD) PORT=$(PORT) scripts/demo

# Installs, builds and runs every test.
check: test-deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# Unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer (the browser
# suite runs once, in `make check`).
sanitize: test-deps
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=ON -DPELORIN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	web/tools/vendor.sh build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -E '^browser\.'

# libFuzzer targets (clang).
fuzz: test-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPELORIN_FUZZ=ON -DPELORIN_TESTS=OFF -DPELORIN_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

# The Windows platform layer and the portable code above it, cross-compiled with mingw-w64 in its
# own build directory and tested under Wine with no display (the Wine prefix lives in that
# directory; its first start takes a while).
WINDOWS_BUILD ?= build-windows
windows-check: test-deps
	cmake -S tests/platforms/windows -B $(WINDOWS_BUILD) $(GENERATOR) --toolchain $(CURDIR)/cmake/windows-mingw.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: test-deps
	@$(MAKE) --no-print-directory build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bench/http/run.sh $(BUILD)/pelorin-gateway
	bench/chat_api/run.sh $(BUILD)/pelorin-gateway
	bench/crash/run.sh $(BUILD)
	bench/terminal/run.sh $(BUILD)/pelorin-gateway

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-windows
